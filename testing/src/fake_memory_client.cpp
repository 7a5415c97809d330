#include <zelk_testing/fake_memory_client.hpp>

#include <algorithm>

#include <zelk/errors.hpp>
#include <zelk/py/text.hpp>
#include "utils/memory_partition.hpp"

namespace zelk::testing {

namespace cl = zelk_memory::clients;
using zelk_core::Chunk;

namespace {

std::string first_word(const std::string& text) {
  const std::string folded = py::casefold(py::strip(text));
  return folded.substr(0, folded.find(' '));
}

// Whether a stored row lies in the scopes of the given user and agent.
bool owned_by(const Chunk& row, const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
              const cl::ScopeSet& scopes) {
  const auto partition = zelk_memory::utils::memory_partition::resolve_memory_partition(row.metadata);
  if (!partition || !scopes.contains(partition->scope())) return false;
  return (!user_id || partition->user_id() == *user_id) && (!agent_id || partition->agent_id() == *agent_id);
}

bool matches(const Chunk& row, const std::optional<Json>& filter) {
  if (!filter || !filter->is_object()) return true;
  for (const auto& [key, value] : filter->items()) {
    const auto it = row.metadata.find(key);
    if (it == row.metadata.end() || *it != value) return false;
  }
  return true;
}

}  // namespace

FakeMemoryClient::FakeMemoryClient(std::vector<Chunk> rows)
    : similarity([](const std::string& query, const Chunk& row) {
        return first_word(query) == first_word(row.content) ? 0.9 : 0.1;
      }),
      rows_(std::move(rows)) {}

aio::Task<std::vector<Chunk>> FakeMemoryClient::add(std::string, std::string, cl::AddOptions) {
  throw NotImplementedError("FakeMemoryClient does not add memories");
  co_return std::vector<Chunk>{};
}

aio::Task<std::vector<Chunk>> FakeMemoryClient::search(std::string query, cl::SearchOptions options) {
  std::lock_guard lock(mutex_);
  if ((!options.user_id && !options.agent_id) || py::strip(query).empty()) co_return std::vector<Chunk>{};
  search_calls_.push_back({query, options});
  const cl::ScopeSet scopes =
      options.scopes && !options.scopes->empty() ? *options.scopes : cl::ScopeSet{zelk_memory::enums::MemoryScope::USER};
  std::vector<Chunk> hits;
  for (const auto& row : rows_) {
    if (!ignore_filters && (!owned_by(row, options.user_id, options.agent_id, scopes) || !matches(row, options.metadata)))
      continue;
    Chunk hit = row;
    hit.score = similarity(query, row);
    if (options.threshold && *hit.score < *options.threshold) continue;
    hits.push_back(std::move(hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Chunk& a, const Chunk& b) { return *a.score > *b.score; });
  if (options.top_k && static_cast<std::int64_t>(hits.size()) > *options.top_k) hits.resize(*options.top_k);
  co_return hits;
}

aio::Task<std::vector<Chunk>> FakeMemoryClient::list_memories(cl::ListMemoriesOptions) {
  throw NotImplementedError("FakeMemoryClient does not list memories");
  co_return std::vector<Chunk>{};
}

aio::Task<std::vector<Chunk>> FakeMemoryClient::delete_(cl::DeleteOptions options) {
  std::lock_guard lock(mutex_);
  if (!options.memory_ids) throw ValueError("FakeMemoryClient deletes by memory ids only");
  delete_calls_.push_back(*options.memory_ids);
  const cl::ScopeSet scopes = options.scopes && !options.scopes->empty()
                                  ? *options.scopes
                                  : cl::ScopeSet{zelk_memory::enums::MemoryScope::USER,
                                                 zelk_memory::enums::MemoryScope::ASSISTANT};
  std::vector<Chunk> deleted;
  for (const auto& id : *options.memory_ids) {
    if (fail_delete_ids.contains(id)) continue;
    const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Chunk& row) {
      return row.id == id && owned_by(row, options.user_id, options.agent_id, scopes) && matches(row, options.metadata);
    });
    if (it == rows_.end()) continue;
    deleted.push_back(*it);
    rows_.erase(it);
  }
  co_return deleted;
}

aio::Task<std::vector<Chunk>> FakeMemoryClient::delete_by_user_query(std::string, cl::DeleteByUserQueryOptions) {
  throw NotImplementedError("FakeMemoryClient does not delete by query");
  co_return std::vector<Chunk>{};
}

aio::Task<std::optional<Chunk>> FakeMemoryClient::update(std::string memory_id, cl::UpdateOptions options) {
  std::lock_guard lock(mutex_);
  update_calls_.push_back({memory_id, options});
  if (fail_update_ids.contains(memory_id)) co_return std::nullopt;
  const auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Chunk& row) { return row.id == memory_id; });
  if (it == rows_.end()) co_return std::nullopt;
  if (options.new_content) it->content = *options.new_content;
  it->metadata["updated_at"] = "2030-01-01T00:00:00+00:00";
  co_return Chunk{.id = it->id, .content = it->content, .metadata = Json{{"updated_at", it->metadata["updated_at"]}}};
}

std::vector<Chunk> FakeMemoryClient::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}
std::vector<FakeMemoryClient::SearchCall> FakeMemoryClient::search_calls() const {
  std::lock_guard lock(mutex_);
  return search_calls_;
}
std::vector<FakeMemoryClient::UpdateCall> FakeMemoryClient::update_calls() const {
  std::lock_guard lock(mutex_);
  return update_calls_;
}
std::vector<std::vector<std::string>> FakeMemoryClient::delete_calls() const {
  std::lock_guard lock(mutex_);
  return delete_calls_;
}

}  // namespace zelk::testing
