#pragma once
// The Mem0 package: the hosted platform's client and the package services.
#include <zelk/mem0/client/main.hpp>
#include <zelk/mem0/client/utils.hpp>
#include <zelk/mem0/memory/setup.hpp>
#include <zelk/mem0/memory/telemetry.hpp>
