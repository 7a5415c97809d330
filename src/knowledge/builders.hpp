#pragma once
#include "knowledge/builders/default_builder.hpp"
