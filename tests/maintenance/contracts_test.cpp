/*
 * Tests the memory-maintenance contracts: the partition lookup key, the result records, the lease
 * renewal check, the durable mutation coordinator and the in-memory fakes used by the job tests.
 * The durable coordinator wraps an inner coordinator, calls it once per synchronisation and passes
 * the whole result to a persist callback only when rows failed. Errors from either step reach the
 * caller. run_task drives each coroutine to completion on its own event loop, so results and
 * thrown errors appear at the call. The scanner fake sorts rows by partition and pages them, and
 * it offers delete, lease, retry and cleanup capabilities only when built with those flags.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/py/datetime.hpp>
#include "memory_maintenance/errors.hpp"
#include "memory_maintenance/mutation.hpp"
#include "memory_maintenance/store/scanner.hpp"
#include <zelk_testing/maintenance_fakes.hpp>

namespace zelk_memory::memory_maintenance {
namespace {

using store::build_memory_partition_lookup_key;
using zelk::testing::InMemoryStoreScanner;
using zelk::testing::RecordingMutationCoordinator;
using zelk_core::Chunk;

// A new loop per call keeps tasks independent; an exception raised inside the task comes out of
// this call, which the EXPECT_THROW checks rely on.
template <class T>
T run_task(zelk::aio::Task<T> task) {
  zelk::aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// Role, source and target make up the partition; updated_at is stored only when given, so rows
// built without it have no such key.
Chunk partition_row(std::string id, std::string role, std::string source, std::string target, std::string updated_at = "") {
  Chunk chunk{.id = std::move(id), .content = "text"};
  chunk.metadata["role"] = role;
  chunk.metadata["source"] = source;
  chunk.metadata["target"] = target;
  if (!updated_at.empty()) chunk.metadata["updated_at"] = updated_at;
  return chunk;
}

// Keeps row order, so comparisons also check ordering.
std::vector<std::string> ids_of(const std::vector<Chunk>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Values are joined with colons as they are, so an empty id leaves two adjacent colons and a colon
// inside a value is kept.
TEST(MaintenanceContracts, PartitionLookupKeyCopiesValuesAsTheyAre) {
  EXPECT_EQ(build_memory_partition_lookup_key("user", "alice", "tutor"), "user:alice:tutor");
  EXPECT_EQ(build_memory_partition_lookup_key("user", "", "tutor"), "user::tutor");
  EXPECT_EQ(build_memory_partition_lookup_key("user", "a:b", "tutor"), "user:a:b:tutor");
  EXPECT_NE(build_memory_partition_lookup_key("user", "alice", "tutor"),
            build_memory_partition_lookup_key("assistant", "alice", "tutor"));
}

// A default record equals one built from empty fields, and equality compares every list, so the
// same id under deleted and under conflict differs. The retry action is stored as given.
TEST(MaintenanceContracts, RecordsStartEmptyAndCompareByFields) {
  EXPECT_EQ(store::RetentionDeleteResult(), store::RetentionDeleteResult(store::RetentionDeleteResult::Fields{}));
  EXPECT_TRUE(store::RetentionDeleteResult().deleted_ids().empty());
  EXPECT_EQ(store::RetentionDeleteResult({.deleted_ids = {"a"}}), store::RetentionDeleteResult({.deleted_ids = {"a"}}));
  EXPECT_NE(store::RetentionDeleteResult({.deleted_ids = {"a"}}), store::RetentionDeleteResult({.conflict_ids = {"a"}}));
  EXPECT_FALSE(MemoryMaintenanceMutationResult().has_failed_rows());
  EXPECT_EQ(MemoryMaintenanceMutationRetry("m1", "anything", Chunk{.id = "m1"}).action(), "anything");
}

TEST(MaintenanceContracts, LeaseConfirmationRaisesOnlyOnFalse) {
  // An empty renew callable is treated as nothing to confirm; only an answer of false raises.
  EXPECT_NO_THROW(run_task(_renew_lease_or_raise({})));
  EXPECT_NO_THROW(run_task(_renew_lease_or_raise([]() -> zelk::aio::Task<bool> { co_return true; })));
  try {
    run_task(_renew_lease_or_raise([]() -> zelk::aio::Task<bool> { co_return false; }));
    ADD_FAILURE() << "no error";
  } catch (const MemoryMaintenanceLeaseLostError& error) {
    EXPECT_STREQ(error.what(), "memory maintenance lease was lost");
    EXPECT_EQ(error.kind(), "MemoryMaintenanceLeaseLostError");
  }
}

// ---- durable coordinator ----

struct DurableCase {
  const char* name;
  std::set<std::string> failing;
  std::vector<Chunk> updated, deleted;
  int expected_persists;
};

// Each case gets a fresh inner coordinator and a persist callback that records what it receives.
TEST(DurableMutationCoordinator, PersistsOnlyResultsWithFailedRows) {
  for (const DurableCase& c : std::vector<DurableCase>{
           {"all synchronised", {}, {Chunk{.id = "u1"}, Chunk{.id = "u2"}}, {}, 0},
           {"failed delete only", {"d1"}, {Chunk{.id = "u1"}}, {Chunk{.id = "d1"}}, 1},
           {"failed in both lists", {"u1", "d1"}, {Chunk{.id = "u1"}}, {Chunk{.id = "d1"}}, 1},
           {"nothing reported", {}, {}, {}, 0},
       }) {
    auto inner = std::make_shared<RecordingMutationCoordinator>();
    inner->fail_ids(c.failing);
    std::vector<MemoryMaintenanceMutationResult> persisted;
    DurableMemoryMaintenanceMutationCoordinator durable(
        inner, [&persisted](MemoryMaintenanceMutationResult r) -> zelk::aio::Task<void> {
          persisted.push_back(std::move(r));
          co_return;
        });
    const auto result = run_task(durable.synchronize_maintenance_mutations(c.updated, c.deleted));
    ASSERT_EQ(inner->calls().size(), 1u) << c.name;  // called even with two empty lists
    EXPECT_EQ(ids_of(inner->calls()[0].updated_memories), ids_of(c.updated)) << c.name;
    EXPECT_EQ(ids_of(inner->calls()[0].deleted_memories), ids_of(c.deleted)) << c.name;
    // Persist runs once when any row fails in either list, and not at all when every row
    // synchronised or nothing was passed.
    ASSERT_EQ(static_cast<int>(persisted.size()), c.expected_persists) << c.name;
    if (!persisted.empty()) EXPECT_EQ(persisted[0], result) << c.name;  // the whole result
  }
}

// A failing persist surfaces after being called once; an inner failure surfaces before persist
// runs, so the count stays at 1. A null inner coordinator is rejected at construction.
TEST(DurableMutationCoordinator, ErrorsOfEitherStepReachTheCaller) {
  auto inner = std::make_shared<RecordingMutationCoordinator>();
  int persists = 0;
  auto persist = [&persists](MemoryMaintenanceMutationResult) -> zelk::aio::Task<void> {
    ++persists;
    throw zelk::RuntimeError("store down");
    co_return;
  };
  DurableMemoryMaintenanceMutationCoordinator durable(inner, persist);
  inner->fail_ids({"u1"});
  EXPECT_THROW(run_task(durable.synchronize_maintenance_mutations({Chunk{.id = "u1"}}, {})), zelk::RuntimeError);
  EXPECT_EQ(persists, 1);
  inner->raise_error("graph down");
  EXPECT_THROW(run_task(durable.synchronize_maintenance_mutations({Chunk{.id = "u1"}}, {})), zelk::RuntimeError);
  EXPECT_EQ(persists, 1);
  EXPECT_THROW(DurableMemoryMaintenanceMutationCoordinator(nullptr, persist), zelk::ValueError);
}

// ---- the fakes the jobs are tested with ----

TEST(InMemoryStoreScannerFake, PagesComeSortedByPartitionAndOnlyAnEmptyPageEnds) {
  std::vector<Chunk> rows;
  // 250 partitioned rows, odd indexes "user" and even ones "assistant", plus one row with no
  // partition metadata: 251 in all.
  for (int i = 0; i < 250; ++i) rows.push_back(partition_row("m" + std::to_string(i), i % 2 ? "user" : "assistant", "a", "b"));
  rows.push_back(Chunk{.id = "no-partition"});
  InMemoryStoreScanner scanner(rows);
  std::vector<std::size_t> sizes;
  std::vector<Chunk> seen;
  // Pages are numbered from 1 and reading stops at the first empty page rather than a short one,
  // giving sizes 100, 100, 51 and 0.
  for (std::int64_t page = 1;; ++page) {
    auto got = run_task(scanner.scan_page(page, 100, std::nullopt));
    sizes.push_back(got.size());
    if (got.empty()) break;
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 51, 0}));
  // Sorting puts the 125 assistant rows at indexes 0 to 124, the user rows from 125, and the
  // unpartitioned row last.
  EXPECT_EQ(seen.front().metadata["role"], "assistant");
  EXPECT_EQ(seen[125].metadata["role"], "user");
  EXPECT_EQ(seen.back().id, "no-partition");  // missing values last
  // The fake gives no partition counts.
  EXPECT_EQ(run_task(scanner.count_partition_sizes(std::nullopt)), std::nullopt);
  // Asking for page 3 after page 4 was read breaks the increasing page order the fake enforces.
  EXPECT_THROW(run_task(scanner.scan_page(3, 100, std::nullopt)), zelk::ValueError);  // out of order
}

TEST(InMemoryStoreScannerFake, LookbackKeepsRowsCreatedOrUpdatedSinceTheBound) {
  // Kept because it was updated after the bound, though created before it; row b is older on both
  // fields and is left out.
  Chunk old_created_new_update = partition_row("a", "user", "s", "t", "2025-03-05T00:00:00Z");
  old_created_new_update.metadata["created_at"] = "2025-01-01T00:00:00Z";
  Chunk both_old = partition_row("b", "user", "s", "t", "2025-01-02T00:00:00Z");
  both_old.metadata["created_at"] = "2025-01-01T00:00:00Z";
  InMemoryStoreScanner scanner({old_created_new_update, both_old});
  const auto since = zelk::py::DateTime(2025, 3, 1, 0, 0, 0, 0, zelk::py::UTC);
  EXPECT_EQ(ids_of(run_task(scanner.scan_page(1, 100, since))), (std::vector<std::string>{"a"}));
}

TEST(InMemoryStoreScannerFake, CapabilitiesAreOfferedOnlyWhenAskedFor) {
  InMemoryStoreScanner plain;
  EXPECT_EQ(plain.retention_candidate_deleter(), nullptr);
  EXPECT_EQ(plain.maintenance_lease_factory(), nullptr);
  EXPECT_EQ(plain.mutation_retry_store(), nullptr);
  EXPECT_EQ(plain.store_cleanup(), nullptr);

  InMemoryStoreScanner full({partition_row("m1", "user", "s", "t"), partition_row("m2", "user", "s", "t")},
                            {.retention_delete = true, .lease = true, .retry_store = true, .cleanup = true});
  // m2 is scripted to conflict; "gone" is not among the rows, so it lands in the skipped recheck
  // list, and only m1 is removed.
  full.set_delete_outcome("m2", InMemoryStoreScanner::DeleteOutcome::CONFLICT);
  const auto cutoff = zelk::py::DateTime(2025, 1, 1, 0, 0, 0, 0, zelk::py::UTC);
  const auto result = run_task(full.retention_candidate_deleter()->delete_retention_candidates(
      {Chunk{.id = "m1"}, Chunk{.id = "m2"}, Chunk{.id = "gone"}}, cutoff));
  EXPECT_EQ(result, store::RetentionDeleteResult(
                        {.deleted_ids = {"m1"}, .skipped_recheck_ids = {"gone"}, .conflict_ids = {"m2"}}));
  EXPECT_EQ(ids_of(full.rows()), (std::vector<std::string>{"m2"}));

  // Renewal answers are consumed in order, so the second renew reports the lease lost.
  full.lease_script.renew_answers = {true, false};
  auto lease = full.maintenance_lease_factory()->create_maintenance_lease("memory-maintenance:abc");
  EXPECT_TRUE(run_task(lease->acquire()));
  EXPECT_TRUE(run_task(lease->renew()));
  EXPECT_FALSE(run_task(lease->renew()));

  auto* retries = full.mutation_retry_store();
  // x fails as an update and then as a delete, and y as a delete, giving two retries; the test
  // expects x first, carrying its later delete action.
  run_task(retries->persist_maintenance_mutation_failures(MemoryMaintenanceMutationResult(
      {.failed_updated_memories = {Chunk{.id = "x"}}, .failed_deleted_memories = {Chunk{.id = "y"}, Chunk{.id = "x"}}})));
  auto loaded = run_task(retries->load_maintenance_mutation_retries(100));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].record_id(), "x");
  EXPECT_EQ(loaded[0].action(), "delete");  // the latest action per memory
  // Resolving x leaves only y's retry.
  run_task(retries->resolve_maintenance_mutation_retries({"x"}));
  EXPECT_EQ(run_task(retries->load_maintenance_mutation_retries(100)).size(), 1u);

  run_task(full.store_cleanup()->close());
  EXPECT_EQ(full.close_calls(), 1);
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance
