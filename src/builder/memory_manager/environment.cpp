#include "builder/memory_manager/environment.hpp"

#include "builder/default_resolver.hpp"

namespace zelk_memory::builder::memory_manager {

namespace {
constexpr std::string_view LOGGER_NAME = "zelk_memory.builder.memory_manager.shared";
}  // namespace

// ---- Environment accessors -------------------------------------------------------------------

std::string get_required_env(std::string_view name) {
  return ::zelk_memory::builder::get_required_env(name);
}
std::optional<std::string> get_optional_env(std::string_view name) {
  return ::zelk_memory::builder::get_optional_env(name);
}
std::int64_t parse_int_env_value(std::string_view name, std::string_view raw_value) {
  return ::zelk_memory::builder::detail::parse_int_env_value(LOGGER_NAME, name, raw_value);
}
std::int64_t get_required_int_env(std::string_view name) {
  return parse_int_env_value(name, get_required_env(name));
}
std::optional<std::int64_t> get_optional_int_env(std::string_view name) {
  auto value = get_optional_env(name);
  if (!value) return std::nullopt;
  return parse_int_env_value(name, *value);
}
zelk::ValueMap build_default_elasticsearch_config() {
  return ::zelk_memory::builder::build_default_elasticsearch_config();
}
zelk::ValueMap build_default_openai_embedding_config() {
  return ::zelk_memory::builder::build_default_openai_embedding_config();
}
zelk::ValueMap build_default_openai_llm_config() {
  return ::zelk_memory::builder::build_default_openai_llm_config();
}

}  // namespace zelk_memory::builder::memory_manager
