#pragma once
// The caller's configuration, read once where it enters the library (a client build, a memory
// manager's construction), into the slices the components take. Nothing is validated here: each
// component checks its slice when it is built, so errors keep their order.
#include <optional>
#include <string>

#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::config {

// What the backend adapters decide on and compile.
struct BackendConfig {
  enum class Form {
    object,   // a configuration object: backend_key, payload (its sections), backend_options
    mapping,  // a mapping: payload is the mapping as handed in
    other,    // any other value, which the library's own adapter refuses
  };
  Form form = Form::other;
  std::string backend_key;
  zelk::ValueMap payload;
  zelk::ValueMap backend_options;
};

struct ResolvedMemoryConfig {
  // None for no configuration (none, a null configuration object, an empty mapping): the client
  // then comes from the arguments and the environment.
  std::optional<BackendConfig> backend;
  // The "memory_input_guardrail" and "knowledge_graph" options: a configuration object's backend
  // options, a mapping's top-level keys; empty when absent or not a mapping.
  zelk::ValueMap memory_input_guardrail;
  zelk::ValueMap knowledge_graph;

  // The section payload (a configuration object's sections or the mapping), or nullptr.
  const zelk::ValueMap* payload() const;
  // A reading that nothing of the caller's reaches: the payload and the backend options copied,
  // the options read again from the copies. Invokers and LM components stay the same objects.
  ResolvedMemoryConfig snapshot() const;
};

ResolvedMemoryConfig resolve_memory_config(const backends::MemoryConfigInput& config);

}  // namespace zelk_memory::config
