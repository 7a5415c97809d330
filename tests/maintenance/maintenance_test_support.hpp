#pragma once
// Small helpers shared by the maintenance tests.
#include <string>
#include <utility>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk::testing::maintenance {

// Runs one task to its end on a fresh event loop.
template <class T>
T run(aio::Task<T> task) {
  aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

inline std::vector<std::string> ids(const std::vector<zelk_core::Chunk>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace zelk::testing::maintenance
