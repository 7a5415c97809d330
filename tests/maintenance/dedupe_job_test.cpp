/*
 * Tests for SemanticMemoryDedupeJob and the partition targets it works on. Each target takes its
 * direction (source and target) from its scope and gets a partition key and a metadata filter. The
 * job reads rows through an InMemoryStoreScanner and groups near duplicates inside one partition
 * by searching a FakeMemoryClient. It picks a canonical row, updates it with the merged text, then
 * deletes the rest, and reports each group as a decision along with run counts. Store builds the
 * scanner and the client from the same rows and shares one RecordingMutationCoordinator, so each
 * test can check searches, mutations, logs and counts together.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include "dedupe/semantic/job.hpp"
#include <zelk_memory/memory_maintenance.hpp>
#include "memory_maintenance/job.hpp"
#include <zelk_testing/fake_memory_client.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/maintenance_fakes.hpp>

#include "maintenance_test_support.hpp"

namespace zelk_memory::dedupe::semantic {
namespace {

using enums::MemoryScope;
using zelk::Json;
using zelk::testing::FakeMemoryClient;
using zelk::testing::InMemoryStoreScanner;
using zelk::testing::LogCapture;
using zelk::testing::RecordingMutationCoordinator;
using zelk_core::Chunk;

using zelk::testing::maintenance::run;
using zelk::testing::maintenance::ids;

// A user-scope row from `user` to `agent`.
Chunk memory(std::string id, std::string user, std::string agent, std::string content, Json extra = Json::object()) {
  Chunk chunk{.id = std::move(id), .content = std::move(content)};
  chunk.metadata = Json{{"role", "user"}, {"source", user}, {"target", agent}, {"created_at", "2025-01-01T00:00:00Z"}};
  // Extra keys overwrite the defaults, so passing created_at replaces the 2025-01-01 value every
  // row gets otherwise.
  for (auto& [key, value] : extra.items()) chunk.metadata[key] = value;
  return chunk;
}

// Both the scanner and the client are built from the same rows. The scanner answers the job's
// scan. The fake client answers searches, updates and deletes and records each call.
struct Store {
  explicit Store(std::vector<Chunk> rows)
      : scanner(std::make_shared<InMemoryStoreScanner>(rows)), client(std::make_shared<FakeMemoryClient>(rows)) {}
  std::shared_ptr<InMemoryStoreScanner> scanner;
  std::shared_ptr<FakeMemoryClient> client;
  std::shared_ptr<RecordingMutationCoordinator> coordinator = std::make_shared<RecordingMutationCoordinator>();
  // Every job made here shares the Store's coordinator, so a test can read what the job reported
  // about rows it updated or deleted.
  SemanticMemoryDedupeJob job(bool retain = true) { return SemanticMemoryDedupeJob(client, scanner, nullptr, retain, coordinator); }
};

TEST(DedupeTarget, FillsTheDirectionFromTheScope) {
  const SemanticMemoryDedupeTarget user({.scope = MemoryScope::USER, .user_id = " u1 ", .agent_id = "a1"});
  EXPECT_EQ(user.source(), "u1");  // filled trimmed; the identifier itself stays padded
  EXPECT_EQ(user.user_id(), " u1 ");
  EXPECT_EQ(user.target(), "a1");
  // The filter uses the trimmed source, not the padded user id.
  EXPECT_EQ(user.metadata_filter(), (Json{{"source", "u1"}, {"target", "a1"}}));
  const SemanticMemoryDedupeTarget assistant({.scope = MemoryScope::ASSISTANT, .user_id = "u1", .agent_id = "a1"});
  // ASSISTANT scope reverses the direction: the source is the agent a1 and the target is the user
  // u1, so the key reads scope:user:agent:source:target.
  EXPECT_EQ(assistant.partition_key(), "ASSISTANT:u1:a1:a1:u1");
  EXPECT_EQ(assistant.scopes(), std::set<MemoryScope>{MemoryScope::ASSISTANT});
  // An explicit source is kept, but a blank target falls back to the agent id.
  const SemanticMemoryDedupeTarget given({.scope = MemoryScope::USER, .user_id = "u1", .agent_id = "a1",
                                          .source = "x", .target = " "});
  EXPECT_EQ(given.source(), "x");
  EXPECT_EQ(given.target(), "a1");
  // A whitespace-only user id passes construction but leaves source and target unset, shown as
  // None in the key. metadata_filter then refuses, while an empty id is refused at construction.
  const SemanticMemoryDedupeTarget blank({.scope = MemoryScope::USER, .user_id = "  ", .agent_id = "a1"});
  EXPECT_EQ(blank.partition_key(), "USER:  :a1:None:None");
  EXPECT_THROW(blank.metadata_filter(), zelk::ValueError);
  EXPECT_THROW(SemanticMemoryDedupeTarget({.scope = MemoryScope::USER, .user_id = "", .agent_id = "a1"}),
               zelk::ValueError);
  // Identities holding ":" share a key text but are different partitions.
  const SemanticMemoryDedupeTarget ab({.scope = MemoryScope::USER, .user_id = "a:b", .agent_id = "c"});
  const SemanticMemoryDedupeTarget a({.scope = MemoryScope::USER, .user_id = "a", .agent_id = "b:c"});
  EXPECT_EQ(ab.partition_key(), a.partition_key());
  // Equality compares the fields, so keys that read the same still name two partitions.
  EXPECT_FALSE(ab == a);
  // The role must read exactly "user" for a chunk to yield a target, so "User" yields none.
  EXPECT_FALSE(_build_target_from_chunk(Chunk{.id = "x", .metadata = Json{{"role", "User"}, {"source", "u"}, {"target", "a"}}}));
}

TEST(DedupeJob, MergesNearDuplicatesInsideOnePartitionOnly) {
  Store store({memory("t1", "alice", "tutor", "Prefers tea"),
               memory("t2", "alice", "tutor", "  prefers TEA ", {{"updated_at", "2025-03-01T00:00:00Z"}}),
               memory("t3", "alice", "tutor", "Prefers green tea", {{"created_at", "2025-02-01T00:00:00Z"}}),
               memory("j1", "alice", "tutor", "Likes jazz"),
               memory("b1", "bob", "tutor", "Prefers tea")});
  auto job = store.job();
  // lookback_days 0 scans without a lookback_since bound, so the 2025 rows are read whatever their
  // age.
  const auto result = run(job.run({.lookback_days = 0}));

  // t2 is the newest: it stays, with the other texts folded in; t1 and t3 go. Bob is untouched.
  ASSERT_EQ(store.client->update_calls().size(), 1u);
  const auto update = store.client->update_calls()[0];
  EXPECT_EQ(update.memory_id, "t2");
  // t2 wins on its 2025-03-01 updated_at, and its trimmed text comes first. t1 folds to the same
  // text as t2 and collapses. t3 adds new words and is appended after "; ".
  EXPECT_EQ(update.options.new_content, "prefers TEA; Prefers green tea");
  // The update carries only the partition's source and target, not t2's other stored keys.
  EXPECT_EQ(update.options.metadata, (Json{{"source", "alice"}, {"target", "tutor"}}));
  EXPECT_EQ(update.options.scopes, std::set<MemoryScope>{MemoryScope::USER});
  // Both losers go in one delete call.
  EXPECT_EQ(store.client->delete_calls(), (std::vector<std::vector<std::string>>{{"t1", "t3"}}));
  // j1 is not similar enough to join the group, and bob's identical text lies in another
  // partition.
  EXPECT_EQ(ids(store.client->rows()), (std::vector<std::string>{"t2", "j1", "b1"}));

  const auto calls = store.coordinator->calls();
  ASSERT_EQ(calls.size(), 2u);  // the updated row, then the deleted rows
  ASSERT_EQ(calls[0].updated_memories.size(), 1u);
  EXPECT_EQ(calls[0].updated_memories[0].metadata["role"], "user");  // stored metadata kept
  // The coordinator sees updated_at rewritten, not t2's stored 2025-03-01 value.
  EXPECT_EQ(calls[0].updated_memories[0].metadata["updated_at"], "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(ids(calls[1].deleted_memories), (std::vector<std::string>{"t1", "t3"}));

  // Two partitions were processed: alice to tutor and bob to tutor.
  EXPECT_EQ(result.processed_targets, 2);
  EXPECT_EQ(result.merged_groups, 1);
  EXPECT_EQ(result.updated_memories, 1);
  EXPECT_EQ(result.deleted_memories, 2);
  ASSERT_EQ(result.decisions.size(), 1u);
  EXPECT_EQ(result.decisions[0].event, "dedupe_group_merged");
  EXPECT_EQ(result.decisions[0].canonical_memory_id, "t2");
  // The decision carries the search score the fake client reported for the group.
  EXPECT_EQ(result.decisions[0].similarity_score, 0.9);
  // Each search: the anchor's partition, one scope, the stored direction, no widening.
  for (const auto& search : store.client->search_calls()) {
    EXPECT_EQ(search.options.metadata, (Json{{"source", *search.options.user_id}, {"target", "tutor"}}));
    EXPECT_FALSE(search.options.include_important);
    EXPECT_FALSE(search.options.rerank);
    // With no similarity_threshold given, every search runs with threshold 0.65.
    EXPECT_EQ(search.options.threshold, 0.65);
  }
}

TEST(DedupeJob, ResolvesGroupsByImportanceUpdateAndDeleteOutcome) {
  struct Case {
    const char* name;
    std::vector<Chunk> rows;
    std::set<std::string> fail_update, fail_delete;
    std::string event;
    std::optional<std::string> reason;
    std::vector<std::string> deleted, failed;
    std::size_t updates;
  };
  const Json important{{"is_important", true}};
  // In case two, b is important and becomes canonical with its own text, so no update is made and
  // only a is deleted. In case three, "Tea time" is longer, so b is canonical. Its update fails,
  // so no delete happens, yet the attempt counts as one update. In case four the rows are of equal
  // length and time, so c wins by greatest id, and the refused delete of a leaves the group
  // partial.
  for (const Case& c : std::vector<Case>{
           {"two important rows are never merged",
            {memory("a", "u", "t", "Tea", important), memory("b", "u", "t", "tea please", important)}, {}, {},
            "dedupe_group_skipped_important", "multiple_important_memories", {}, {}, 0},
           {"one important row stays canonical with its own text",
            {memory("a", "u", "t", "Tea lover"), memory("b", "u", "t", "Tea", important)}, {}, {},
            "dedupe_group_merged", std::nullopt, {"a"}, {}, 0},
           {"failed update deletes nothing", {memory("a", "u", "t", "Tea"), memory("b", "u", "t", "Tea time")},
            {"b"}, {}, "dedupe_group_skipped", "canonical_update_failed", {}, {}, 1},
           {"unconfirmed delete is partial",
            {memory("a", "u", "t", "Tea"), memory("b", "u", "t", "tea"), memory("c", "u", "t", "TEA")}, {}, {"a"},
            "dedupe_group_partial", "delete_incomplete", {"b"}, {"a"}, 0},
       }) {
    Store store(c.rows);
    // The fake client refuses updates or deletes for these ids, which drives the failure outcomes.
    store.client->fail_update_ids = c.fail_update;
    store.client->fail_delete_ids = c.fail_delete;
    LogCapture logs;
    auto job = store.job();
    const auto result = run(job.run({.lookback_days = 0}));
    ASSERT_EQ(result.decisions.size(), 1u) << c.name;
    const auto& decision = result.decisions[0];
    EXPECT_EQ(decision.event, c.event) << c.name;
    EXPECT_EQ(decision.reason, c.reason) << c.name;
    EXPECT_EQ(decision.deleted_memory_ids, c.deleted) << c.name;
    EXPECT_EQ(decision.failed_delete_memory_ids, c.failed) << c.name;
    EXPECT_EQ(store.client->update_calls().size(), c.updates) << c.name;
    EXPECT_EQ(result.processed_groups, 1) << c.name;
    // Only deletions the client confirmed are counted.
    EXPECT_EQ(result.deleted_memories, static_cast<std::int64_t>(c.deleted.size())) << c.name;
    if (c.event == "dedupe_group_partial") {
      EXPECT_EQ(result.partial_groups, 1);
      // The warning lists the scope, the direction, the canonical id, the counts and the ids that
      // failed to delete.
      EXPECT_TRUE(logs.contains("WARNING",
                                "semantic_memory_dedupe_partial scope=USER user_id=u agent_id=t source=u target=t "
                                "canonical_memory_id=c deleted_count=1 failed_delete_count=1 "
                                "failed_delete_memory_ids=['a'] reason=delete_incomplete"));
    }
  }
}

TEST(DedupeJob, CandidatesWithOtherCallerMetadataOrFromElsewhereStay) {
  const std::vector<Chunk> partition{memory("a", "u", "t", "Tea", {{"topic", "drinks"}}),
                                     memory("b", "u", "t", "tea", {{"topic", "food"}}),
                                     memory("c", "u", "t", "TEA", {{"topic", "drinks"}})};
  Store store(partition);
  // Another user's duplicate, which a loosely filtering store lets into the answer.
  auto rows = partition;
  // The client gets an extra row x from user v that the scanner never reads. With filters ignored,
  // searches can return x, and the job must still leave it alone because it lies outside the
  // anchor's partition.
  rows.push_back(memory("x", "v", "t", "Tea", {{"topic", "drinks"}}));
  store.client = std::make_shared<FakeMemoryClient>(rows);
  store.client->ignore_filters = true;
  auto job = store.job();
  const auto result = run(job.run({.lookback_days = 0}));
  ASSERT_EQ(result.decisions.size(), 2u);
  // b shares the anchor a's text but differs on topic, so it is reported on its own with the
  // conflicting key.
  EXPECT_EQ(result.decisions[0].event, "dedupe_group_skipped");  // the conflict decision comes first
  EXPECT_EQ(result.decisions[0].reason, "incompatible_custom_metadata");
  EXPECT_EQ(result.decisions[0].group_memory_ids, std::vector<std::string>{"b"});
  EXPECT_EQ(result.decisions[0].canonical_candidate_id, "a");
  EXPECT_EQ(result.decisions[0].conflicting_metadata_keys, std::vector<std::string>{"topic"});
  EXPECT_EQ(result.decisions[0].similarity_score, 0.9);
  EXPECT_EQ(result.decisions[1].event, "dedupe_group_merged");
  EXPECT_EQ(result.decisions[1].group_memory_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(result.decisions[1].canonical_memory_id, "c");  // equal times and lengths: the greater id
  EXPECT_EQ(result.skipped_groups, 1);
  // a is merged into c, while b (conflict) and x (another partition) remain.
  EXPECT_EQ(ids(store.client->rows()), (std::vector<std::string>{"b", "c", "x"}));
}

TEST(DedupeJob, PartitionsAreToldApartByTheirFieldsNotTheirKeyText) {
  // "a:b" → "c" and "a" → "b:c" have the same key text; their texts are duplicates.
  Store store({memory("p1", "a:b", "c", "Tea"), memory("p2", "a", "b:c", "tea")});
  // With the default max_target_memories the job buffers each partition first, so a one-row
  // partition is never searched.
  auto job = store.job();
  const auto result = run(job.run({.lookback_days = 0}));
  EXPECT_EQ(result.processed_targets, 2);
  EXPECT_EQ(result.processed_groups, 0);  // each partition holds one row: nothing merged across users
  // No search is issued at all, since neither partition has a second row to match.
  EXPECT_TRUE(store.client->search_calls().empty());
  EXPECT_EQ(store.client->rows().size(), 2u);
}

TEST(DedupeJob, BufferIsBoundedAndOverLimitPartitionsAreSkipped) {
  // Partition u holds three rows and partition w holds one. With limit 3, partition u is exactly
  // at the bound. With limit 2 it is over and skipped.
  for (std::int64_t limit : {3, 2}) {
    Store store({memory("a", "u", "t", "Tea"), memory("b", "u", "t", "tea"), memory("c", "u", "t", "TEA"),
                 memory("z", "w", "t", "Tea")});
    LogCapture logs;
    auto job = store.job();
    const auto result = run(job.run({.max_target_memories = limit, .lookback_days = 0}));
    EXPECT_EQ(result.processed_targets, 2) << limit;
    if (limit == 3) {  // exactly at the limit: planned
      EXPECT_EQ(result.merged_groups, 1);
      // top_k is the smaller of the per-anchor cap and the partition's row count, here 3.
      EXPECT_EQ(store.client->search_calls()[0].options.top_k, 3);  // capped by the partition's count
      continue;
    }
    // Only partition u is too large, and w's single row needs no search, so nothing is searched.
    EXPECT_EQ(result.skipped_large_targets, 1);
    EXPECT_TRUE(store.client->search_calls().empty());
    EXPECT_TRUE(logs.contains("INFO", "semantic_memory_dedupe_target_skipped scope=USER user_id=u agent_id=t source=u "
                                      "target=t reason=target_too_large memory_count=3"));
  }
}

TEST(DedupeJob, StreamingModeSearchesEveryRowAsItArrives) {
  Store store({memory("a", "u", "t", "Tea"), memory("z", "w", "t", "Coffee")});
  auto job = store.job();
  // max_target_memories 0 switches to streaming. Every row is searched as it arrives, and top_k is
  // the full per-anchor cap of 7 with no partition count to cap it.
  const auto result = run(job.run({.max_candidates_per_anchor = 7, .max_target_memories = 0, .lookback_days = 0}));
  ASSERT_EQ(store.client->search_calls().size(), 2u);  // lone rows included
  EXPECT_EQ(store.client->search_calls()[0].options.top_k, 7);
  EXPECT_EQ(result.processed_targets, 2);
  EXPECT_EQ(result.skipped_large_targets, 0);
}

TEST(DedupeJob, LeaseLostMidRunStopsBeforeAnythingMoreIsDeleted) {
  Store store({memory("a", "u", "t", "Tea"), memory("b", "u", "t", "tea"), memory("c", "w", "t", "Tea"),
               memory("d", "w", "t", "tea")});
  // renew_lease succeeds six times and fails on the seventh call, which must surface as
  // MemoryMaintenanceLeaseLostError.
  int renewals = 0;
  LogCapture logs;
  auto job = store.job();
  // Page 1, rows a, b, c (which completes u's partition: anchors a, b), then row d: lost.
  EXPECT_THROW(run(job.run({.lookback_days = 0,
                            .renew_lease = [&]() -> zelk::aio::Task<bool> { co_return ++renewals < 7; }})),
               memory_maintenance::MemoryMaintenanceLeaseLostError);
  EXPECT_EQ(renewals, 7);
  EXPECT_EQ(store.client->delete_calls().size(), 1u);
  // One delete ran before the lease was lost. b won over a on the greater id, and w's rows were
  // never merged.
  EXPECT_EQ(ids(store.client->rows()), (std::vector<std::string>{"b", "c", "d"}));  // b kept, a merged away
  // A lost lease ends the run without the finished log line.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("semantic_memory_dedupe_run_finished"), std::string::npos);
}

TEST(DedupeJob, RefusedArgumentsReadNothing) {
  struct Case {
    SemanticMemoryDedupeRunArguments arguments;
    const char* message;
  };
  // The accepted ranges are: similarity_threshold between 0.0 and 1.0, at least one candidate per
  // anchor, and max_target_memories and lookback_days of at least 0.
  for (const Case& c : std::vector<Case>{
           {{.similarity_threshold = 1.01}, "similarity_threshold must be between 0.0 and 1.0"},
           {{.similarity_threshold = -0.01}, "similarity_threshold must be between 0.0 and 1.0"},
           {{.max_candidates_per_anchor = 0}, "max_candidates_per_anchor must be at least 1"},
           {{.max_target_memories = -1}, "max_target_memories must be at least 0"},
           {{.lookback_days = -1}, "lookback_days must be at least 0"},
       }) {
    Store store({memory("a", "u", "t", "Tea")});
    auto job = store.job();
    try {
      run(job.run(c.arguments));
      ADD_FAILURE() << c.message;
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // Arguments are checked before anything is read, so no scan happens.
    EXPECT_TRUE(store.scanner->scan_calls().empty());
  }
}

TEST(DedupeJob, ScansTheRecentWindowAndLogsTheRun) {
  Store store({});
  LogCapture logs;
  auto job = store.job(false);
  // An empty store yields a result equal to the default-constructed one.
  const auto result = run(job.run({.similarity_threshold = 1.0, .lookback_days = 0}));
  EXPECT_EQ(result, SemanticMemoryDedupeRunResult{});
  // The start line shows the defaults for arguments not given (100 candidates, 5000 target
  // memories) and None for lookback_since when lookback_days is 0.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "semantic_memory_dedupe_run_started threshold=1.0 max_candidates_per_anchor=100 "
                "max_target_memories=5000 lookback_days=0 lookback_since=None",
                "semantic_memory_dedupe_run_finished processed_targets=0 processed_groups=0 merged_groups=0 "
                "partial_groups=0 skipped_groups=0 skipped_important_groups=0 skipped_large_targets=0 "
                "skipped_rows_missing_partition_metadata=0 updated_memories=0 deleted_memories=0"}));
  run(job.run({}));
  ASSERT_EQ(store.scanner->scan_calls().size(), 2u);
  EXPECT_FALSE(store.scanner->scan_calls()[0].lookback_since.has_value());
  EXPECT_TRUE(store.scanner->scan_calls()[1].lookback_since.has_value());  // 7 days by default
}

TEST(DedupeJob, TheMaintenanceJobRunsItOnTheMemoryClient) {
  Store store({memory("a", "u", "t", "Tea"), memory("b", "u", "t", "tea")});
  // Given the memory client rather than a dedupe pass, the maintenance job runs the semantic
  // dedupe on that client.
  memory_maintenance::MemoryMaintenanceJob job(store.client, store.scanner, store.coordinator);
  // Only the dedupe phase is enabled, so the two rows are merged into one.
  const auto result = run(job.run({.lookback_days = 0, .dedupe_enabled = true}));
  EXPECT_EQ(result.dedupe().merged_groups, 1);
  EXPECT_TRUE(result.dedupe().decisions.empty());  // decisions are not kept there
  EXPECT_EQ(store.client->rows().size(), 1u);
}

}  // namespace
}  // namespace zelk_memory::dedupe::semantic
