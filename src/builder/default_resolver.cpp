#include "builder/default_resolver.hpp"

#include <cstdlib>
#include <exception>
#include <memory>

#include <zelk/py/number.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_inference/openai_invoker.hpp>

namespace zelk_memory::builder {

namespace {

constexpr std::string_view LOGGER_NAME = "zelk_memory.builder.default_resolver";
constexpr double DEFAULT_OPENAI_LLM_TEMPERATURE = 0.1;

const std::shared_ptr<zelk_core::Logger>& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& log = *new auto(zelk_core::LoggerManager().get_logger(LOGGER_NAME));
  return log;
}

}  // namespace

namespace detail {

std::int64_t parse_int_env_value(std::string_view logger_name, std::string_view name,
                                 std::string_view raw_value) {
  try {
    return zelk::py::parse_int(raw_value);
  } catch (const zelk::ValueError&) {
    zelk_core::LoggerManager().get_logger(logger_name)->error(
        "Environment variable for default memory config must be an integer: %s", name);
    std::throw_with_nested(
        zelk::ValueError("Environment variable " + std::string(name) + " must be an integer"));
  }
}

}  // namespace detail

std::optional<std::string> get_optional_env(std::string_view name) {
  return zelk::getenv_nonempty(name);
}

std::string get_required_env(std::string_view name) {
  auto value = get_optional_env(name);
  if (!value) {
    logger()->error("Missing required environment variable for default memory config: %s", name);
    throw zelk::ValueError("Missing required environment variable: " + std::string(name));
  }
  return *value;
}

std::int64_t get_required_int_env(std::string_view name) {
  return detail::parse_int_env_value(LOGGER_NAME, name, get_required_env(name));
}

std::optional<std::int64_t> get_optional_int_env(std::string_view name) {
  auto value = get_optional_env(name);
  if (!value) return std::nullopt;
  return detail::parse_int_env_value(LOGGER_NAME, name, *value);
}

zelk::ValueMap build_default_elasticsearch_config() {
  zelk::ValueMap config;
  config.set("host", get_required_env(ELASTICSEARCH_HOST_ENV));
  config.set("port", get_required_int_env(ELASTICSEARCH_PORT_ENV));
  config.set("collection_name", get_required_env(ELASTICSEARCH_COLLECTION_ENV));
  config.set("embedding_model_dims", get_required_int_env(ELASTICSEARCH_EMBEDDING_DIMS_ENV));
  config.set("auto_create_index", DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX);
  config.set("use_ssl", DEFAULT_ELASTICSEARCH_USE_SSL);
  config.set("verify_certs", DEFAULT_ELASTICSEARCH_VERIFY_CERTS);
  auto user = get_optional_env(ELASTICSEARCH_USER_ENV);
  auto password = get_optional_env(ELASTICSEARCH_PASSWORD_ENV);
  if (user) config.set("user", *user);
  if (password) config.set("password", *password);
  return config;
}

zelk::ValueMap build_default_openai_embedding_config() {
  std::string api_key = get_required_env(OPENAI_API_KEY_ENV);
  std::string model(DEFAULT_OPENAI_EMBEDDER_MODEL);
  std::optional<std::int64_t> dims = get_optional_int_env(ELASTICSEARCH_EMBEDDING_DIMS_ENV);

  zelk::ValueMap hyperparameters;
  if (dims) hyperparameters.set("dimensions", *dims);
  zelk_inference::OpenAIInvokerOptions options{.model_name = model, .api_key = api_key};
  options.base_url = get_optional_env(OPENAI_BASE_URL_ENV);
  if (!hyperparameters.empty()) options.default_hyperparameters = std::move(hyperparameters);

  zelk::ValueMap config;
  config.set("em_invoker", std::make_shared<zelk_inference::OpenAIEMInvoker>(std::move(options)));
  config.set("model", model);
  if (dims) config.set("embedding_dims", *dims);
  return config;
}

zelk::ValueMap build_default_openai_llm_config() {
  // Used whenever the variable exists, the empty text included.
  std::string model = zelk::getenv(OPENAI_MODEL_NAME_ENV).value_or(std::string(DEFAULT_OPENAI_LLM_MODEL));
  std::string api_key = get_required_env(OPENAI_API_KEY_ENV);

  zelk_inference::OpenAIInvokerOptions options{.model_name = model, .api_key = api_key};
  options.base_url = get_optional_env(OPENAI_BASE_URL_ENV);

  zelk::ValueMap config;
  config.set("lm_invoker", std::make_shared<zelk_inference::OpenAILMInvoker>(std::move(options)));
  config.set("model", model);
  config.set("temperature", DEFAULT_OPENAI_LLM_TEMPERATURE);
  return config;
}

zelk::ValueMap build_default_backend_options() {
  return backends::mem0::build_default_mem0_backend_options();
}

}  // namespace zelk_memory::builder
