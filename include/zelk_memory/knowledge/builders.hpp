#pragma once
#include <zelk_memory/knowledge/builders/default_builder.hpp>
