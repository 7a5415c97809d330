#pragma once
// The backend adapter of the in-process Mem0 engine. It accepts a configuration object with
// the backend key "mem0", a public-shape mapping (all of "memory_store", "embedding", "llm")
// or an engine-native mapping (any engine-native root key), compiles it into the
// engine-native configuration and builds a Mem0SDKClient, which builds its engine only on its
// first memory operation.
#include <memory>
#include <string_view>

#include <zelk/value.hpp>
#include "backends/base.hpp"

namespace zelk_memory::backends::mem0 {

class Mem0BackendAdapter : public BaseMemoryBackendAdapter {
 public:
  // "mem0".
  std::string_view backend_key() const override;

  // A configuration object: whether its backend key is "mem0". A mapping: whether it looks
  // engine-native or has every public section. Any other value: false. Never throws.
  bool can_handle_config(const BackendConfig& config) const override;

  // A Mem0SDKClient on the compiled configuration, with the instruction and time limit as
  // given. Expects a configuration that can_handle_config accepted; compilation errors
  // propagate.
  std::shared_ptr<clients::BaseMemoryClient> build_configured_client(
      const BackendConfig& config, ConfiguredClientOptions options = {}) const override;

 protected:
  // The engine-native configuration, first match wins: a configuration object's sections and
  // backend options, compiled; a public-shape mapping's sections, compiled with default
  // options; a copy of an engine-native mapping, unchanged. Anything else: ValueError
  // "Unsupported configured memory payload for Mem0 backend".
  zelk::ValueMap _compile_config(const BackendConfig& config) const;
};

}  // namespace zelk_memory::backends::mem0
