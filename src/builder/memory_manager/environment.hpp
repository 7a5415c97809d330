#pragma once
// Environment accessors and default sections under the configuration builder's names: the text
// accessors and section builders are those of the environment defaults; the integer accessors
// convert here and log a conversion failure under this module's logger name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/value.hpp>

namespace zelk_memory::builder::memory_manager {

std::string get_required_env(std::string_view name);
std::optional<std::string> get_optional_env(std::string_view name);
std::int64_t parse_int_env_value(std::string_view name, std::string_view raw_value);
std::int64_t get_required_int_env(std::string_view name);
std::optional<std::int64_t> get_optional_int_env(std::string_view name);
zelk::ValueMap build_default_elasticsearch_config();
zelk::ValueMap build_default_openai_embedding_config();
zelk::ValueMap build_default_openai_llm_config();

}  // namespace zelk_memory::builder::memory_manager
