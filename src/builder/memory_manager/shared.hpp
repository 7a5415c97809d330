#pragma once
// The configuration builder's common names in one place: the vocabulary and payload copy of
// zelk_memory::config, the validation and option readers, the environment accessors, and the
// environment-defaults module under the name `default_resolver`. Code below the builder includes
// the narrow headers instead.
#include "builder/default_resolver.hpp"
#include "builder/memory_manager/environment.hpp"
#include "builder/memory_manager/validation.hpp"
#include "config/payload.hpp"
#include <zelk_memory/config.hpp>

namespace zelk_memory::builder::memory_manager {

using config::CONFIG_KEYS;
using config::DEFAULT_MEMORY_INPUT_GUARDRAIL_MODEL_NAME;
using config::DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES;
using config::DEFAULTS;
using config::IN_MEMORY_CONVERSATION_STORE_PATH;
using config::MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES_ENV;
using config::MEMORY_INPUT_GUARDRAIL_MODEL_NAME_ENV;
using config::MEMORY_INPUT_GUARDRAIL_PROVIDER_ENV;
using config::PROVIDERS;
using config::clone_memory_config_payload;
using config::deep_merge_dicts;
namespace default_resolver = ::zelk_memory::builder;

}  // namespace zelk_memory::builder::memory_manager
