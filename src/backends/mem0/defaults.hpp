#pragma once
// Root options of the in-process Mem0 backend and their defaults. The configuration builder
// starts every set of backend options from here, so the builder itself holds no
// engine-specific names or values.
#include <string_view>

#include <zelk/value.hpp>

namespace zelk_memory::backends::mem0 {

inline constexpr std::string_view MEM0_VERSION_KEY = "version";
inline constexpr std::string_view MEM0_HISTORY_DB_PATH_KEY = "history_db_path";
inline constexpr std::string_view MEM0_BACKEND_DISABLE_GRAPH_KEY = "disable_graph";

struct Mem0BackendDefaults {
  const std::string_view version = "v1.1";
  // ":memory:" keeps the engine's history database in memory, with no file.
  const std::string_view history_db_path = ":memory:";
  const bool disable_graph = true;

  // A new mapping {"version", "history_db_path", "disable_graph"} from these fields.
  zelk::ValueMap to_backend_options() const;
};

inline constexpr Mem0BackendDefaults DEFAULT_MEM0_BACKEND_OPTIONS{};

// A new, independent backend-options mapping with the defaults, owned by the caller.
zelk::ValueMap build_default_mem0_backend_options();

}  // namespace zelk_memory::backends::mem0
