#pragma once
// The Mem0 package: the hosted platform's client and the package services.
#include "mem0/client/main.hpp"
#include "mem0/client/utils.hpp"
#include "mem0/memory/setup.hpp"
#include "mem0/memory/telemetry.hpp"
