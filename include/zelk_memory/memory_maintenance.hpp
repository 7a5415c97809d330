#pragma once
// Scheduled memory maintenance: the job of one run, its result and the settings.
#include <zelk_memory/memory_maintenance/job.hpp>
#include <zelk_memory/memory_maintenance/settings.hpp>
