#pragma once
// The memory client that runs the Mem0 engine inside the process.
//
//   Mem0SDKClient client({.config = engine_config, .instruction = "Keep food preferences"});
//
// Construction checks the arguments and cleans the engine configuration for the installed
// engine release; it builds no engine, installs no patch and opens no connection.
//
// Building the engine is not available yet: the first memory operation fails to initialise
// the engine client with zelk::NotImplementedError, which the shared operation frame reports
// as a failed operation.
#include <cstdint>
#include <optional>
#include <string>

#include <zelk/aio/task.hpp>
#include <zelk/value.hpp>
#include <zelk_memory/clients/mem0/core/mem0_base_client.hpp>
#include <zelk_memory/clients/mem0/sdk/mem0_sdk_patches.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace aio = zelk::aio;

// Default row count from which retrieve rows are parsed in worker threads.
inline constexpr std::int64_t DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE = 4;

// Named-only constructor arguments of Mem0SDKClient.
struct Mem0SDKClientOptions {
  // The engine-native configuration (required): root keys such as "version", "vector_store",
  // "embedder", "llm", "history_db_path", plus the library's own engine keys.
  std::optional<zelk::ValueMap> config;
  // Replaces the default extraction instruction; none: the default one.
  std::optional<std::string> instruction;
  int timeout_sec = 30;
  std::int64_t min_payloads_for_parallel_parse = DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE;
};

class Mem0SDKClient : public core::Mem0BaseClient {
 public:
  // ValueError "config dict must be provided" for a missing or empty configuration, then
  // "min_payloads_for_parallel_parse must be >= 1"; the cleaning's RuntimeError when the
  // installed engine version cannot be read.
  explicit Mem0SDKClient(Mem0SDKClientOptions options);

  // The configuration as the caller handed it.
  const zelk::ValueMap raw_config;
  // The cleaned configuration the engine is built from. On engine 2.0.0 or newer it carries
  // the caller's instruction as "custom_instructions" when one was given and the cleaned
  // configuration had no such key (a configured value, even an empty one, wins).
  const zelk::ValueMap config;
  // Switches handed to every patch installation.
  const Mem0SDKCompatOptions sdk_compat_options;
  const std::int64_t min_payloads_for_parallel_parse;

 protected:
  // Not available yet: throws zelk::NotImplementedError.
  aio::Task<void> _init_client() override;

  // Whether the constructor was given an instruction at all (the empty text included).
  const bool _has_custom_instruction;
  // Set once a clean-up of the engine has started.
  bool _cleanup_completed = false;
  // Set once the engine's clean-up is registered on an event loop.
  bool _cleanup_registered = false;

 private:
  struct CleanedConfig;
  Mem0SDKClient(const Mem0SDKClientOptions& options, CleanedConfig cleaned);
};

}  // namespace zelk_memory::clients::mem0::sdk
