#include <zelk_testing/maintenance_fakes.hpp>

#include <pthread.h>

#include <algorithm>
#include <tuple>

#include <zelk/aio/sleep.hpp>
#include <zelk/aio/thread_name.hpp>
#include <zelk/errors.hpp>

namespace zelk::testing {

using zelk_core::Chunk;

// ---- InMemoryMutationRetryStore ----

void InMemoryMutationRetryStore::store(const Chunk& row, std::string_view action) {
  mm::MemoryMaintenanceMutationRetry record(row.id, std::string(action), row);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.record_id() == row.id; });
  if (it == records_.end()) {
    records_.push_back(std::move(record));
  } else {
    *it = std::move(record);
  }
}

aio::Task<void> InMemoryMutationRetryStore::persist_maintenance_mutation_failures(
    mm::MemoryMaintenanceMutationResult result) {
  std::lock_guard lock(mutex_);
  persisted_.push_back(result);
  if (auto error = std::exchange(persist_error_, std::nullopt)) throw zelk::RuntimeError(*error);
  for (const auto& row : result.failed_updated_memories()) store(row, mm::MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE);
  for (const auto& row : result.failed_deleted_memories()) store(row, mm::MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE);
  co_return;
}

aio::Task<std::vector<mm::MemoryMaintenanceMutationRetry>> InMemoryMutationRetryStore::load_maintenance_mutation_retries(
    std::int64_t limit) {
  std::lock_guard lock(mutex_);
  if (auto error = std::exchange(load_error_, std::nullopt)) throw zelk::RuntimeError(*error);
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, std::ssize(records_)));
  co_return std::vector<mm::MemoryMaintenanceMutationRetry>(records_.begin(), records_.begin() + count);
}

aio::Task<void> InMemoryMutationRetryStore::resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) {
  std::lock_guard lock(mutex_);
  resolved_.push_back(record_ids);
  if (auto error = std::exchange(resolve_error_, std::nullopt)) throw zelk::RuntimeError(*error);
  std::erase_if(records_, [&](const auto& r) {
    return std::find(record_ids.begin(), record_ids.end(), r.record_id()) != record_ids.end();
  });
  co_return;
}

std::vector<mm::MemoryMaintenanceMutationRetry> InMemoryMutationRetryStore::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}
void InMemoryMutationRetryStore::add(mm::MemoryMaintenanceMutationRetry record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}
std::vector<mm::MemoryMaintenanceMutationResult> InMemoryMutationRetryStore::persisted() const {
  std::lock_guard lock(mutex_);
  return persisted_;
}
std::vector<std::vector<std::string>> InMemoryMutationRetryStore::resolved() const {
  std::lock_guard lock(mutex_);
  return resolved_;
}
void InMemoryMutationRetryStore::fail_persist(std::string message) {
  std::lock_guard lock(mutex_);
  persist_error_ = std::move(message);
}
void InMemoryMutationRetryStore::fail_load(std::string message) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(message);
}
void InMemoryMutationRetryStore::fail_resolve(std::string message) {
  std::lock_guard lock(mutex_);
  resolve_error_ = std::move(message);
}

// ---- RecordingMutationCoordinator ----

aio::Task<mm::MemoryMaintenanceMutationResult> RecordingMutationCoordinator::synchronize_maintenance_mutations(
    std::vector<Chunk> updated_memories, std::vector<Chunk> deleted_memories) {
  std::lock_guard lock(mutex_);
  calls_.push_back({updated_memories, deleted_memories});
  if (error_) throw zelk::RuntimeError(*error_);
  mm::MemoryMaintenanceMutationResult::Fields out;
  for (auto& row : updated_memories) {
    if (row.id.empty()) continue;
    (failing_ids_.count(row.id) ? out.failed_updated_memories : out.synchronized_updated_memories).push_back(row);
  }
  for (auto& row : deleted_memories) {
    if (row.id.empty()) continue;
    (failing_ids_.count(row.id) ? out.failed_deleted_memories : out.synchronized_deleted_memories).push_back(row);
  }
  co_return mm::MemoryMaintenanceMutationResult(std::move(out));
}

std::vector<RecordingMutationCoordinator::Call> RecordingMutationCoordinator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void RecordingMutationCoordinator::fail_ids(std::set<std::string> ids) {
  std::lock_guard lock(mutex_);
  failing_ids_ = std::move(ids);
}
void RecordingMutationCoordinator::raise_error(std::string message) {
  std::lock_guard lock(mutex_);
  error_ = std::move(message);
}

// ---- ScriptedMaintenanceLease ----

aio::Task<bool> ScriptedMaintenanceLease::acquire() {
  ++acquire_calls;
  if (acquire_error) throw zelk::RuntimeError(*acquire_error);
  co_return acquire_answer;
}
aio::Task<bool> ScriptedMaintenanceLease::renew() {
  ++renew_calls;
  if (renew_answers.empty()) co_return renew_default;
  const bool answer = renew_answers.front();
  renew_answers.pop_front();
  co_return answer;
}
aio::Task<bool> ScriptedMaintenanceLease::release() {
  ++release_calls;
  if (on_release) on_release();
  if (release_error) throw zelk::RuntimeError(*release_error);
  co_return true;
}

// ---- InMemoryStoreScanner ----

namespace {

std::optional<std::string> text_at(const Chunk& row, const char* key) {
  auto it = row.metadata.find(key);
  if (it == row.metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<py::DateTime> time_at(const Chunk& row, const char* key) {
  auto text = text_at(row, key);
  if (!text) return std::nullopt;
  try {
    auto time = py::DateTime::fromisoformat(*text);
    return time.is_aware() ? time : time.replace_utc_offset(py::UTC);
  } catch (const zelk::ValueError&) {
    return std::nullopt;
  }
}

// Ascending with a missing value after every present one.
int compare_missing_last(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && b) return a->compare(*b);
  if (a) return -1;
  if (b) return 1;
  return 0;
}

}  // namespace

InMemoryStoreScanner::InMemoryStoreScanner(std::vector<Chunk> rows, Capabilities capabilities)
    : capabilities_(capabilities), rows_(std::move(rows)) {}

std::vector<Chunk> InMemoryStoreScanner::matching_sorted(const std::optional<py::DateTime>& since) const {
  std::vector<Chunk> out;
  for (const auto& row : rows_) {
    if (since) {
      const auto created = time_at(row, "created_at");
      const auto updated = time_at(row, "updated_at");
      if (!(created && *created >= *since) && !(updated && *updated >= *since)) continue;
    }
    out.push_back(row);
  }
  std::stable_sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) {
    for (const char* key : {"role", "source", "target"}) {
      if (int c = compare_missing_last(text_at(a, key), text_at(b, key)); c != 0) return c < 0;
    }
    for (const char* key : {"updated_at", "created_at"}) {  // newest first
      if (int c = compare_missing_last(text_at(a, key), text_at(b, key)); c != 0) {
        return text_at(a, key) && text_at(b, key) ? c > 0 : c < 0;
      }
    }
    return false;
  });
  return out;
}

aio::Task<std::vector<Chunk>> InMemoryStoreScanner::scan_page(std::int64_t page, std::int64_t page_size,
                                                              std::optional<py::DateTime> lookback_since) {
  std::lock_guard lock(mutex_);
  scan_calls_.push_back({page, page_size, lookback_since});
  if (page < 1 || page_size < 1) throw zelk::ValueError("page and page_size must be at least 1");
  if (page == 1) {
    snapshot_ = matching_sorted(lookback_since);
  } else if (!last_scan_ || page != last_scan_->page + 1 || page_size != last_scan_->page_size ||
             lookback_since != last_scan_->lookback_since) {
    throw zelk::ValueError("scan pages must be requested in order with the same page size and bound");
  }
  last_scan_ = ScanCall{page, page_size, lookback_since};
  if (auto it = scan_failures_.find(page); it != scan_failures_.end()) throw zelk::RuntimeError(it->second);
  const auto begin = std::min<std::size_t>(snapshot_.size(), static_cast<std::size_t>((page - 1) * page_size));
  const auto end = std::min<std::size_t>(snapshot_.size(), begin + static_cast<std::size_t>(page_size));
  co_return std::vector<Chunk>(snapshot_.begin() + begin, snapshot_.begin() + end);
}

aio::Task<std::optional<std::map<std::string, std::int64_t>>> InMemoryStoreScanner::count_partition_sizes(
    std::optional<py::DateTime> lookback_since) {
  if (!capabilities_.partition_counts) co_return co_await BaseMemoryMaintenanceStoreScanner::count_partition_sizes(lookback_since);
  std::lock_guard lock(mutex_);
  std::map<std::string, std::int64_t> counts;
  for (const auto& row : matching_sorted(lookback_since)) {
    ++counts[mm::store::build_memory_partition_lookup_key(text_at(row, "role").value_or(""),
                                                          text_at(row, "source").value_or(""),
                                                          text_at(row, "target").value_or(""))];
  }
  co_return counts;
}

mm::store::RetentionCandidateDeleter* InMemoryStoreScanner::retention_candidate_deleter() noexcept {
  return capabilities_.retention_delete ? this : nullptr;
}
mm::store::MaintenanceLeaseFactory* InMemoryStoreScanner::maintenance_lease_factory() noexcept {
  return capabilities_.lease ? this : nullptr;
}
mm::MemoryMaintenanceMutationRetryStore* InMemoryStoreScanner::mutation_retry_store() noexcept {
  return capabilities_.retry_store ? retry_store_.get() : nullptr;
}
mm::store::MaintenanceStoreCleanup* InMemoryStoreScanner::store_cleanup() noexcept {
  return capabilities_.cleanup ? this : nullptr;
}
mm::store::MemoryRowReader* InMemoryStoreScanner::memory_row_reader() noexcept {
  return capabilities_.row_reader ? this : nullptr;
}

aio::Task<std::vector<Chunk>> InMemoryStoreScanner::read_memory_rows(std::vector<std::string> memory_ids) {
  std::lock_guard lock(mutex_);
  row_reads_.push_back(memory_ids);
  std::vector<Chunk> found;
  for (const auto& row : rows_) {
    if (std::find(memory_ids.begin(), memory_ids.end(), row.id) != memory_ids.end()) found.push_back(row);
  }
  co_return found;
}
std::vector<std::vector<std::string>> InMemoryStoreScanner::row_reads() const {
  std::lock_guard lock(mutex_);
  return row_reads_;
}

aio::Task<mm::store::RetentionDeleteResult> InMemoryStoreScanner::delete_retention_candidates(
    std::vector<Chunk> candidates, py::DateTime cutoff) {
  std::lock_guard lock(mutex_);
  delete_calls_.push_back({candidates, cutoff});
  mm::store::RetentionDeleteResult::Fields out;
  for (const auto& candidate : candidates) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Chunk& r) { return r.id == candidate.id; });
    auto outcome = it == rows_.end() ? DeleteOutcome::SKIPPED_RECHECK : DeleteOutcome::DELETED;
    if (auto forced = delete_outcomes_.find(candidate.id); forced != delete_outcomes_.end()) outcome = forced->second;
    switch (outcome) {
      case DeleteOutcome::DELETED:
        if (it != rows_.end()) rows_.erase(it);
        out.deleted_ids.insert(candidate.id);
        break;
      case DeleteOutcome::SKIPPED_RECHECK: out.skipped_recheck_ids.insert(candidate.id); break;
      case DeleteOutcome::CONFLICT: out.conflict_ids.insert(candidate.id); break;
      case DeleteOutcome::FAILED: out.failed_ids.insert(candidate.id); break;
    }
  }
  co_return mm::store::RetentionDeleteResult(std::move(out));
}

std::shared_ptr<mm::store::MaintenanceLease> InMemoryStoreScanner::create_maintenance_lease(std::string scheduler_key) {
  std::lock_guard lock(mutex_);
  auto lease = std::make_shared<ScriptedMaintenanceLease>();
  lease->acquire_answer = lease_script.acquire_answer;
  lease->renew_answers = lease_script.renew_answers;
  lease->renew_default = lease_script.renew_default;
  lease->on_release = lease_script.on_release;
  lease->release_error = lease_script.release_error;
  lease->acquire_error = lease_script.acquire_error;
  leases_.emplace_back(std::move(scheduler_key), lease);
  return lease;
}

aio::Task<void> InMemoryStoreScanner::close() {
  {
    std::lock_guard lock(mutex_);
    ++close_calls_;
  }
  if (on_close) on_close();
  if (close_error) throw zelk::RuntimeError(*close_error);
  co_return;
}

std::vector<Chunk> InMemoryStoreScanner::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}
void InMemoryStoreScanner::add(Chunk row) {
  std::lock_guard lock(mutex_);
  rows_.push_back(std::move(row));
}
std::vector<InMemoryStoreScanner::ScanCall> InMemoryStoreScanner::scan_calls() const {
  std::lock_guard lock(mutex_);
  return scan_calls_;
}
void InMemoryStoreScanner::fail_scan_on_page(std::int64_t page, std::string message) {
  std::lock_guard lock(mutex_);
  scan_failures_[page] = std::move(message);
}
void InMemoryStoreScanner::set_delete_outcome(std::string id, DeleteOutcome outcome) {
  std::lock_guard lock(mutex_);
  delete_outcomes_[std::move(id)] = outcome;
}
std::vector<InMemoryStoreScanner::DeleteCall> InMemoryStoreScanner::delete_calls() const {
  std::lock_guard lock(mutex_);
  return delete_calls_;
}
std::vector<std::pair<std::string, std::shared_ptr<ScriptedMaintenanceLease>>> InMemoryStoreScanner::leases() const {
  std::lock_guard lock(mutex_);
  return leases_;
}
int InMemoryStoreScanner::close_calls() const {
  std::lock_guard lock(mutex_);
  return close_calls_;
}

// ---- ScriptedMaintenanceRunner ----

ScriptedMaintenanceRunner::ScriptedMaintenanceRunner(std::string name, std::deque<Step> steps)
    : name_(std::move(name)), steps_(std::move(steps)) {}

void ScriptedMaintenanceRunner::push(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(step);
}

ScriptedMaintenanceRunner::Step ScriptedMaintenanceRunner::next_step() {
  char os_name[16] = {};
  pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  std::lock_guard lock(mutex_);
  ++runs_;
  thread_names_.emplace_back(aio::current_thread_name(), os_name);
  changed_.notify_all();
  if (steps_.empty()) return default_step;
  const Step step = steps_.front();
  steps_.pop_front();
  return step;
}

void ScriptedMaintenanceRunner::ended() {
  std::lock_guard lock(mutex_);
  ++ended_;
  changed_.notify_all();
}

aio::Task<bool> ScriptedMaintenanceRunner::run() {
  struct EndMark {
    ScriptedMaintenanceRunner* runner;
    ~EndMark() { runner->ended(); }
  } end_mark{this};
  switch (next_step()) {
    case Step::COMPLETE: co_return false;
    case Step::FAILURES: co_return true;
    case Step::RAISE: throw zelk::RuntimeError("run failed");
    case Step::SLEEP: co_await aio::sleep(sleep_seconds); co_return false;
    case Step::HOLD: {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return hold_released_; });
      co_return false;
    }
  }
  co_return false;
}

int ScriptedMaintenanceRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool ScriptedMaintenanceRunner::wait_for_runs(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return runs_ >= count; });
}

bool ScriptedMaintenanceRunner::wait_for_ended_runs(int count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return ended_ >= count; });
}

std::vector<std::pair<std::string, std::string>> ScriptedMaintenanceRunner::thread_names() const {
  std::lock_guard lock(mutex_);
  return thread_names_;
}

void ScriptedMaintenanceRunner::release_hold() {
  std::lock_guard lock(mutex_);
  hold_released_ = true;
  changed_.notify_all();
}

}  // namespace zelk::testing
