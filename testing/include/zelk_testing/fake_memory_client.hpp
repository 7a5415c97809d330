#pragma once
// A memory client over rows held in memory, for maintenance tests: search finds the rows of one
// user and agent in the asked scopes whose stored metadata matches the filter, scored by a
// similarity function and cut by threshold and top_k; update and delete change the rows. Every
// call is recorded; failures can be scripted per memory id.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <zelk_memory/memory_client.hpp>

namespace zelk::testing {

class FakeMemoryClient : public zelk_memory::clients::BaseMemoryClient {
 public:
  using Similarity = std::function<double(const std::string& query, const zelk_core::Chunk& row)>;
  struct SearchCall {
    std::string query;
    zelk_memory::clients::SearchOptions options;
  };
  struct UpdateCall {
    std::string memory_id;
    zelk_memory::clients::UpdateOptions options;
  };

  explicit FakeMemoryClient(std::vector<zelk_core::Chunk> rows = {});

  aio::Task<std::vector<zelk_core::Chunk>> add(std::string user_id, std::string agent_id,
                                               zelk_memory::clients::AddOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> search(std::string query,
                                                  zelk_memory::clients::SearchOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> list_memories(zelk_memory::clients::ListMemoriesOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> delete_(zelk_memory::clients::DeleteOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> delete_by_user_query(
      std::string query, zelk_memory::clients::DeleteByUserQueryOptions options = {}) override;
  aio::Task<std::optional<zelk_core::Chunk>> update(std::string memory_id,
                                                    zelk_memory::clients::UpdateOptions options = {}) override;

  // Default: 0.9 when the case-folded first words of query and row text agree, else 0.1.
  Similarity similarity;
  // Updates of these ids answer none; deletes of these ids are not confirmed.
  std::set<std::string> fail_update_ids;
  std::set<std::string> fail_delete_ids;
  // A store that applies its filters loosely: search answers rows of any owner and metadata.
  bool ignore_filters = false;

  std::vector<zelk_core::Chunk> rows() const;
  std::vector<SearchCall> search_calls() const;
  std::vector<UpdateCall> update_calls() const;
  std::vector<std::vector<std::string>> delete_calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<zelk_core::Chunk> rows_;
  std::vector<SearchCall> search_calls_;
  std::vector<UpdateCall> update_calls_;
  std::vector<std::vector<std::string>> delete_calls_;
};

}  // namespace zelk::testing
