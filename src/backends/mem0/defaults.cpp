#include "backends/mem0/defaults.hpp"

namespace zelk_memory::backends::mem0 {

zelk::ValueMap Mem0BackendDefaults::to_backend_options() const {
  zelk::ValueMap options;
  options.set(std::string(MEM0_VERSION_KEY), version);
  options.set(std::string(MEM0_HISTORY_DB_PATH_KEY), history_db_path);
  options.set(std::string(MEM0_BACKEND_DISABLE_GRAPH_KEY), disable_graph);
  return options;
}

zelk::ValueMap build_default_mem0_backend_options() {
  return DEFAULT_MEM0_BACKEND_OPTIONS.to_backend_options();
}

}  // namespace zelk_memory::backends::mem0
