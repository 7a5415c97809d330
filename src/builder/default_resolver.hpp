#pragma once
// Defaults of a memory configuration taken from environment variables: the Elasticsearch
// memory store, the OpenAI embedding and the OpenAI language model, and the starting backend
// options. Variables are read when an operation runs, never cached. An absent variable and
// one set to the empty text both count as unset; values are used as stored, untrimmed.
// Errors and log lines name a variable, never its value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/value.hpp>
#include "backends/mem0/defaults.hpp"
#include <zelk_memory/config.hpp>

namespace zelk_memory::builder {

using config::DEFAULT_OPENAI_EMBEDDER_MODEL;
using config::DEFAULT_OPENAI_LLM_MODEL;
using config::DEFAULT_ELASTICSEARCH_AUTO_CREATE_INDEX;
using config::DEFAULT_ELASTICSEARCH_USE_SSL;
using config::DEFAULT_ELASTICSEARCH_VERIFY_CERTS;
inline constexpr std::string_view CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY =
    backends::mem0::MEM0_HISTORY_DB_PATH_KEY;

inline constexpr std::string_view ELASTICSEARCH_HOST_ENV = "ELASTICSEARCH_HOST";
inline constexpr std::string_view ELASTICSEARCH_PORT_ENV = "ELASTICSEARCH_PORT";
inline constexpr std::string_view ELASTICSEARCH_USER_ENV = "ELASTICSEARCH_USER";
inline constexpr std::string_view ELASTICSEARCH_PASSWORD_ENV = "ELASTICSEARCH_PASSWORD";
inline constexpr std::string_view ELASTICSEARCH_COLLECTION_ENV = "ELASTICSEARCH_COLLECTION_NAME";
inline constexpr std::string_view ELASTICSEARCH_EMBEDDING_DIMS_ENV =
    "ELASTICSEARCH_EMBEDDING_MODEL_DIMS";
inline constexpr std::string_view OPENAI_API_KEY_ENV = "OPENAI_API_KEY";
inline constexpr std::string_view OPENAI_BASE_URL_ENV = "OPENAI_BASE_URL";
inline constexpr std::string_view OPENAI_MODEL_NAME_ENV = "OPENAI_MODEL_NAME";

// The value of a set variable; an unset one is logged at error level and raised as ValueError
// "Missing required environment variable: <name>".
std::string get_required_env(std::string_view name);
// The value, or nothing when unset. Never logs, never fails.
std::optional<std::string> get_optional_env(std::string_view name);
// Python int() rules (blanks around, sign, leading zeros, single underscores between digits).
// A set value that does not convert is logged and raised as ValueError
// "Environment variable <name> must be an integer", with the conversion error nested.
std::int64_t get_required_int_env(std::string_view name);
std::optional<std::int64_t> get_optional_int_env(std::string_view name);

// {"host", "port", "collection_name", "embedding_model_dims", "auto_create_index", "use_ssl",
// "verify_certs", then "user" and "password" when set}.
zelk::ValueMap build_default_elasticsearch_config();
// {"em_invoker": a new OpenAIEMInvoker, "model", then "embedding_dims" when set}.
zelk::ValueMap build_default_openai_embedding_config();
// {"lm_invoker": a new OpenAILMInvoker, "model", "temperature": 0.1}.
zelk::ValueMap build_default_openai_llm_config();
// The Mem0 backend defaults; a new mapping at every call. Reads no variable.
zelk::ValueMap build_default_backend_options();

namespace detail {
// The integer rule shared by both sets of accessors; a failure is logged through the logger
// of the given name.
std::int64_t parse_int_env_value(std::string_view logger_name, std::string_view name,
                                 std::string_view raw_value);
}  // namespace detail

}  // namespace zelk_memory::builder
