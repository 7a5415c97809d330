#pragma once
// Small fixtures shared by the configuration tests.
#include <memory>
#include <string>

#include <zelk/errors.hpp>
#include <zelk_testing/outcome.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_testing/env_guard.hpp>

namespace config_test {

struct FakeLMInvoker : zelk_inference::BaseLMInvoker {
  std::string type_name() const override { return "FakeLMInvoker"; }
};
struct FakeEMInvoker : zelk_inference::BaseEMInvoker {
  std::string type_name() const override { return "FakeEMInvoker"; }
};

using zelk::testing::outcome;

// The runtime object held at `value`, or nullptr.
inline const zelk::RuntimeObject* object_at(const zelk::Value& value) {
  return value.is_object() ? value.as_object().get() : nullptr;
}

// Every variable the configuration defaults read, unset for the guard's lifetime.
inline void unset_default_env(zelk::testing::EnvGuard& env) {
  for (const char* name :
       {"ELASTICSEARCH_HOST", "ELASTICSEARCH_PORT", "ELASTICSEARCH_COLLECTION_NAME",
        "ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "ELASTICSEARCH_USER", "ELASTICSEARCH_PASSWORD",
        "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL_NAME"})
    env.unset(name);
}

// A complete environment for the three default sections.
inline void set_default_env(zelk::testing::EnvGuard& env) {
  unset_default_env(env);
  env.set("ELASTICSEARCH_HOST", "es.local")
      .set("ELASTICSEARCH_PORT", "9200")
      .set("ELASTICSEARCH_COLLECTION_NAME", "memories")
      .set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "1536")
      .set("OPENAI_API_KEY", "sk-test");
}

// Writes the three required sections so that building needs no environment default.
inline void write_required_sections(zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder& b) {
  b.set_provider_config("memory_store", "custom", zelk::ValueMap{})
      .set_provider_config("embedding", "openai", zelk::ValueMap{{"model", "e"}})
      .set_provider_config("llm", "openai", zelk::ValueMap{{"model", "m"}});
}

}  // namespace config_test
