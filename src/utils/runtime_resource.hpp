#pragma once
// How an object makes its clean-up operations known to an owner that holds it for a while and
// must release it afterwards (one scheduled maintenance run holds a memory client, a store
// scanner and a knowledge client). Each operation may be missing; such an owner calls only the
// first one offered, in the order of the fields: a dedicated composite clean-up comes before a
// generic close.
//
//   class Store : public utils::RuntimeResource {
//     utils::RuntimeResourceCleanups runtime_resource_cleanups() override {
//       return {.aclose = [this] { return aclose(); }};
//     }
//   };
#include <functional>

#include <zelk/aio/event_loop.hpp>

namespace zelk_memory::utils {

struct RuntimeResourceCleanups {
  std::function<zelk::aio::Task<void>()> cleanup_runtime_resources;
  std::function<zelk::aio::Task<void>()> aclose;
  std::function<zelk::aio::Task<void>()> close;
};

class RuntimeResource {
 public:
  virtual ~RuntimeResource() = default;
  // The operations offered; they may be called while the object lives.
  virtual RuntimeResourceCleanups runtime_resource_cleanups() = 0;
};

}  // namespace zelk_memory::utils
