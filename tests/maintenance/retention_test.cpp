/*
 * Checks the retention job in three layers: how a row's reference instant is resolved from its
 * metadata, how one row is classified and counted against a cutoff, and whole runs against an
 * in-memory scanner and a recording mutation coordinator. Before each page read and each delete
 * batch, a run calls renew_lease, and a false answer ends the run with
 * MemoryMaintenanceLeaseLostError. Runs compute one cutoff from the start instant and the window,
 * send full batches of 100 across page boundaries, and report only deleted rows to the
 * coordinator. Log lines are captured and matched verbatim, so changing a message or its field
 * order breaks these tests.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/datetime.hpp>
#include "memory_maintenance/retention.hpp"
#include "memory_maintenance/retention_utils.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/maintenance_fakes.hpp>

#include "maintenance_test_support.hpp"

namespace zelk_memory::memory_maintenance {
namespace {

using zelk::Json;
using zelk::py::DateTime;
using zelk::testing::InMemoryStoreScanner;
using zelk::testing::LogCapture;
using zelk::testing::RecordingMutationCoordinator;
using zelk_core::Chunk;

using zelk::testing::maintenance::run;
using zelk::testing::maintenance::ids;

// Builds an aware UTC instant; omitted fields default to zero.
DateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return DateTime(y, mo, d, h, mi, s, us, zelk::py::UTC);
}

// A user-scope row of alice → tutor with the given extra metadata.
Chunk row(std::string id, Json extra = Json::object()) {
  // Keys in `extra` overwrite the base role, source and target if they repeat them.
  Chunk chunk{.id = std::move(id), .content = "text"};
  chunk.metadata = Json{{"role", "user"}, {"source", "alice"}, {"target", "tutor"}};
  for (auto& [key, value] : extra.items()) chunk.metadata[key] = value;
  return chunk;
}

// ---- timestamp rules ----

TEST(RetentionTimestampRules, ResolvesTheReferenceInstant) {
  struct Case {
    const char* name;
    Json metadata;
    std::optional<DateTime> reference;
    bool invalid_marker;
  };
  // A JSON null, used for the "null metadata" case, distinct from an empty object.
  const Json null;
  // A present retrieved_at always wins. If it is null, blank, unparseable or not a string, there
  // is no reference and the invalid flag is set. Otherwise the reference is the later of
  // created_at and updated_at, converted to UTC. For example, 00:00+02:00 on 2025-02-01 becomes
  // 22:00 UTC the day before. A missing or null update falls back to creation, but an unreadable
  // one gives no reference. Creation is required, and text with no offset is read as UTC.
  for (const Case& c : std::vector<Case>{
           {"null metadata", null, std::nullopt, false},
           {"empty metadata", Json::object(), std::nullopt, false},
           {"marker wins over a later creation",
            {{"retrieved_at", "2025-01-10T08:00:00Z"}, {"created_at", "2025-03-01T00:00:00Z"}},
            utc(2025, 1, 10, 8),
            false},
           {"null marker", {{"retrieved_at", nullptr}, {"created_at", "2025-01-01"}, {"updated_at", "2025-01-02"}},
            std::nullopt, true},
           {"blank marker", {{"retrieved_at", "   "}, {"created_at", "2025-01-01"}}, std::nullopt, true},
           {"marker not a date", {{"retrieved_at", "yesterday"}}, std::nullopt, true},
           {"integer marker", {{"retrieved_at", 1735689600}}, std::nullopt, true},
           {"later of creation and update, offsets converted",
            {{"created_at", "2025-01-01T00:00:00Z"}, {"updated_at", "2025-02-01T00:00:00+02:00"}},
            utc(2025, 1, 31, 22),
            false},
           {"update earlier than creation",
            {{"created_at", "2025-03-01T00:00:00Z"}, {"updated_at", "2025-02-01T00:00:00Z"}},
            utc(2025, 3, 1),
            false},
           // A memory added and never changed has no "updated_at": judged by its creation.
           {"no update time", {{"created_at", "2025-01-01T10:00:00Z"}}, utc(2025, 1, 1, 10), false},
           {"null update time", {{"created_at", "2025-01-01T10:00:00Z"}, {"updated_at", nullptr}},
            utc(2025, 1, 1, 10), false},
           {"unreadable update time", {{"created_at", "2025-01-01T10:00:00Z"}, {"updated_at", "soon"}},
            std::nullopt, false},
           {"empty update time", {{"created_at", "2025-01-01T10:00:00Z"}, {"updated_at", ""}}, std::nullopt, false},
           {"only an update time", {{"updated_at", "2025-01-01T10:00:00Z"}}, std::nullopt, false},
           {"unreadable creation", {{"created_at", 5}, {"updated_at", "2025-01-01"}}, std::nullopt, false},
           {"blanks and no offset", {{"created_at", "  2025-01-01T10:00:00 "}}, utc(2025, 1, 1, 10), false},
           {"date alone", {{"created_at", "2025-01-01"}}, utc(2025, 1, 1), false},
           {"half-hour offset", {{"created_at", "2025-01-01T10:00:00+05:30"}}, utc(2025, 1, 1, 4, 30), false},
           {"year 1 pushed out of range", {{"created_at", "0001-01-01T00:00:00+01:00"}}, std::nullopt, false},
       }) {
    // The resolution object and the shorthand function must agree on every case.
    const auto resolution = resolve_retention_timestamp(c.metadata);
    EXPECT_EQ(resolution.reference_timestamp(), c.reference) << c.name;
    EXPECT_EQ(resolution.has_invalid_retrieved_at(), c.invalid_marker) << c.name;
    EXPECT_EQ(resolve_retention_reference_timestamp(c.metadata), c.reference) << c.name;
  }
}

// ---- candidate test ----

TEST(RetentionJob, CandidateTestCountsEachRowOnce) {
  // The cutoff is inclusive: a row resolved exactly at this instant is stale, and one microsecond
  // later is kept.
  const DateTime cutoff = utc(2025, 4, 1, 12);
  struct Case {
    const char* name;
    Chunk memory;
    bool candidate;
    MemoryRetentionRunResult counters;
  };
  Chunk no_partition{.id = "x"};
  // Counted only as missing partition metadata and not as resolved, so is_important is never
  // reached and skipped_important_memories stays 0.
  no_partition.metadata = Json{{"role", "User"}, {"source", "a"}, {"target", "b"}, {"is_important", true}};
  for (const Case& c : std::vector<Case>{
           {"at the cutoff is stale", row("a", {{"created_at", "2025-04-01T12:00:00Z"}}), true,
            {.scanned_memories = 1, .resolved_memories = 1, .candidate_memories = 1}},
           {"one microsecond later is kept", row("a", {{"created_at", "2025-04-01T12:00:00.000001Z"}}), false,
            {.scanned_memories = 1, .resolved_memories = 1}},
           {"no partition, also important", no_partition, false,
            {.scanned_memories = 1, .skipped_missing_partition_metadata = 1}},
           {"important with an unreadable marker", row("a", {{"is_important", "yes"}, {"retrieved_at", "?"}}), false,
            {.scanned_memories = 1, .resolved_memories = 1, .skipped_important_memories = 1}},
           {"unreadable marker", row("a", {{"retrieved_at", "?"}, {"created_at", "2020-01-01"}}), false,
            {.scanned_memories = 1, .resolved_memories = 1, .skipped_invalid_retrieved_at_memories = 1}},
           {"no timestamps", row("a"), false,
            {.scanned_memories = 1, .resolved_memories = 1, .skipped_invalid_timestamp_memories = 1}},
           {"stale, never updated", row("a", {{"created_at", "2020-01-01T00:00:00Z"}}), true,
            {.scanned_memories = 1, .resolved_memories = 1, .candidate_memories = 1}},
       }) {
    MemoryRetentionRunResult result;
    // The checks run in order: partition, then resolution, then importance, then an invalid
    // marker, then a missing timestamp. An important row with a bad marker is counted only as
    // important.
    EXPECT_EQ(MemoryRetentionJob::_is_retention_candidate(c.memory, cutoff, result), c.candidate) << c.name;
    EXPECT_EQ(result, c.counters) << c.name;
  }
}

// ---- the run ----

std::vector<Chunk> stale_rows(int count, const std::string& prefix = "m") {
  // Ids run m1000, m1001 and so on. Every row was created long before any cutoff used here, so all
  // are candidates.
  std::vector<Chunk> rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back(row(prefix + std::to_string(1000 + i), {{"created_at", "2020-01-01T00:00:00Z"}}));
  }
  return rows;
}

TEST(RetentionJob, RefusesANonPositiveWindowBeforeLookingAtTheScanner) {
  for (std::int64_t days : {0, -3}) {
    // This scanner lacks the conditional-delete capability, so the ValueError proves the window is
    // checked before the scanner is looked at.
    auto scanner = std::make_shared<InMemoryStoreScanner>(stale_rows(1));  // no conditional delete either
    MemoryRetentionJob job(scanner);
    try {
      run(job.run({.retention_days = days}));
      ADD_FAILURE() << "no error";
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), "retention_days must be at least 1");
    }
    EXPECT_TRUE(scanner->scan_calls().empty());
  }
}

TEST(RetentionJob, ScannerWithoutConditionalDeleteSkipsTheRun) {
  auto scanner = std::make_shared<InMemoryStoreScanner>(stale_rows(3));
  int renewals = 0;
  LogCapture logs;
  MemoryRetentionJob job(scanner);
  // The renewal counter shows that a run skipped for a missing capability never touches the lease.
  const auto result = run(job.run({.renew_lease = [&]() -> zelk::aio::Task<bool> {
    ++renewals;
    co_return true;
  }}));
  EXPECT_EQ(result, MemoryRetentionRunResult{});
  EXPECT_TRUE(scanner->scan_calls().empty());
  EXPECT_EQ(renewals, 0);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "memory_retention_skipped scanner=InMemoryStoreScanner "
                                 "reason=conditional_delete_unsupported"});
}

// 250 stale rows with page size 100. Three rows get non-deleted outcomes, so 247 are deleted.
TEST(RetentionJob, StreamsPagesAndSendsFullBatchesAcrossPages) {
  auto scanner = std::make_shared<InMemoryStoreScanner>(stale_rows(250),
                                                        InMemoryStoreScanner::Capabilities{.retention_delete = true});
  scanner->set_delete_outcome("m1001", InMemoryStoreScanner::DeleteOutcome::CONFLICT);
  scanner->set_delete_outcome("m1002", InMemoryStoreScanner::DeleteOutcome::FAILED);
  scanner->set_delete_outcome("m1003", InMemoryStoreScanner::DeleteOutcome::SKIPPED_RECHECK);
  auto coordinator = std::make_shared<RecordingMutationCoordinator>();
  std::vector<std::string> order;  // what each lease confirmation preceded
  MemoryRetentionJob job(scanner, coordinator);
  // Records how many pages and deletes each lease confirmation followed, to pin down the
  // interleaving of reads and batches.
  const auto result = run(job.run({.renew_lease = [&]() -> zelk::aio::Task<bool> {
    order.push_back("pages=" + std::to_string(scanner->scan_calls().size()) +
                    " deletes=" + std::to_string(scanner->delete_calls().size()));
    co_return true;
  }}));

  // Page 1, batch 1, page 2, batch 2, page 3, page 4 (empty), the last batch.
  EXPECT_EQ(order, (std::vector<std::string>{"pages=0 deletes=0", "pages=1 deletes=0", "pages=1 deletes=1",
                                             "pages=2 deletes=1", "pages=2 deletes=2", "pages=3 deletes=2",
                                             "pages=4 deletes=2"}));
  ASSERT_EQ(scanner->scan_calls().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(scanner->scan_calls()[i].page, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(scanner->scan_calls()[i].page_size, 100);
    EXPECT_FALSE(scanner->scan_calls()[i].lookback_since.has_value());
  }
  const auto deletes = scanner->delete_calls();
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(deletes[0].candidates.size(), 100u);
  EXPECT_EQ(deletes[1].candidates.size(), 100u);
  EXPECT_EQ(deletes[2].candidates.size(), 50u);
  EXPECT_EQ(deletes[0].cutoff, deletes[2].cutoff);  // one cutoff for the run

  EXPECT_EQ(result.scanned_memories, 250);
  EXPECT_EQ(result.candidate_memories, 250);
  EXPECT_EQ(result.deleted_memories, 247);
  EXPECT_EQ(result.conflicted_delete_memories, 1);
  EXPECT_EQ(result.failed_delete_memories, 1);
  EXPECT_EQ(result.skipped_recheck_memories, 1);
  EXPECT_EQ(scanner->rows().size(), 3u);

  // Only deleted rows are reported, as deletions, batch by batch.
  const auto calls = coordinator->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].updated_memories.empty());
  // The first batch reports 97 deletions because m1001 through m1003 were not deleted; that is why
  // m1004 follows m1000.
  EXPECT_EQ(calls[0].deleted_memories.size(), 97u);
  EXPECT_EQ(calls[0].deleted_memories.front().id, "m1000");
  EXPECT_EQ(calls[0].deleted_memories[1].id, "m1004");
  EXPECT_EQ(calls[1].deleted_memories.size() + calls[2].deleted_memories.size(), 150u);
}

TEST(RetentionJob, LeaseLostBeforeABatchDeletesNothingMore) {
  auto scanner = std::make_shared<InMemoryStoreScanner>(stale_rows(250),
                                                        InMemoryStoreScanner::Capabilities{.retention_delete = true});
  auto coordinator = std::make_shared<RecordingMutationCoordinator>();
  int renewals = 0;
  LogCapture logs;
  MemoryRetentionJob job(scanner, coordinator);
  // Page 1 and batch 1 confirmed; page 2 confirmed; lost before batch 2.
  EXPECT_THROW(run(job.run({.renew_lease = [&]() -> zelk::aio::Task<bool> { co_return ++renewals <= 3; }})),
               MemoryMaintenanceLeaseLostError);
  EXPECT_EQ(scanner->delete_calls().size(), 1u);
  EXPECT_EQ(scanner->rows().size(), 150u);
  EXPECT_EQ(coordinator->calls().size(), 1u);
  for (const auto& message : logs.messages()) EXPECT_EQ(message.find("memory_retention_run_finished"), std::string::npos);
}

TEST(RetentionJob, LeaseLostBeforeTheFirstPageReadsNothing) {
  auto scanner = std::make_shared<InMemoryStoreScanner>(stale_rows(2),
                                                        InMemoryStoreScanner::Capabilities{.retention_delete = true});
  LogCapture logs;
  MemoryRetentionJob job(scanner);
  EXPECT_THROW(run(job.run({.renew_lease = []() -> zelk::aio::Task<bool> { co_return false; }})),
               MemoryMaintenanceLeaseLostError);
  EXPECT_TRUE(scanner->scan_calls().empty());
  ASSERT_EQ(logs.messages().size(), 1u);
  // The start line is logged before the first renewal, and the default window is 90 days.
  EXPECT_EQ(logs.messages()[0].rfind("memory_retention_run_started retention_days=90 cutoff=", 0), 0u);
}

TEST(RetentionJob, CutoffFollowsTheStartInUtc) {
  struct Case {
    DateTime started;
    std::string cutoff;
  };
  // 90 days before 2025-06-30 12:00 is 2025-04-01 12:00. A +02:00 start moves the cutoff to 10:00
  // UTC, and microseconds are kept. A start with no offset is treated as UTC.
  for (const Case& c : std::vector<Case>{
           {DateTime(2025, 6, 30, 12), "2025-04-01T12:00:00+00:00"},
           {DateTime(2025, 6, 30, 12, 0, 0, 0, std::chrono::hours(2)), "2025-04-01T10:00:00+00:00"},
           {DateTime(2025, 6, 30, 12, 0, 0, 5), "2025-04-01T12:00:00.000005+00:00"},
       }) {
    auto scanner = std::make_shared<InMemoryStoreScanner>(
        std::vector<Chunk>{row("old", {{"created_at", "2020-01-01"}}), row("new", {{"created_at", "2025-06-01"}})},
        InMemoryStoreScanner::Capabilities{.retention_delete = true});
    LogCapture logs;
    MemoryRetentionJob job(scanner);
    const auto result = run(job.run({.retention_days = 90, .run_started_at = c.started}));
    ASSERT_EQ(scanner->delete_calls().size(), 1u);
    EXPECT_EQ(scanner->delete_calls()[0].cutoff.isoformat(), c.cutoff);
    EXPECT_EQ(ids(scanner->delete_calls()[0].candidates), std::vector<std::string>{"old"});
    EXPECT_TRUE(logs.contains("INFO", "memory_retention_run_started retention_days=90 cutoff=" + c.cutoff));
    EXPECT_TRUE(logs.contains(
        "INFO", "memory_retention_run_finished cutoff=" + c.cutoff +
                    " scanned_memories=2 resolved_memories=2 candidate_memories=1 deleted_memories=1 "
                    "skipped_important_memories=0 skipped_invalid_timestamp_memories=0 "
                    "skipped_invalid_retrieved_at_memories=0 skipped_missing_partition_metadata=0 "
                    "skipped_recheck_memories=0 conflicted_delete_memories=0 failed_delete_memories=0"));
    EXPECT_EQ(result.deleted_memories, 1);
  }
}

TEST(RetentionJob, WindowBeyondTheCalendarFailsBeforeReading) {
  auto scanner = std::make_shared<InMemoryStoreScanner>(stale_rows(1),
                                                        InMemoryStoreScanner::Capabilities{.retention_delete = true});
  MemoryRetentionJob job(scanner);
  // Both a window that reaches before the first calendar year and the largest int64 window fail
  // with ValueError, not an overflow, and neither reaches the scanner.
  EXPECT_THROW(run(job.run({.retention_days = 5'000'000})), zelk::ValueError);
  EXPECT_THROW(run(job.run({.retention_days = std::numeric_limits<std::int64_t>::max()})), zelk::ValueError);
  EXPECT_TRUE(scanner->scan_calls().empty());
}

TEST(RetentionJob, InvalidMarkersAreWarnedAboutBeforeTheFinishLine) {
  auto scanner = std::make_shared<InMemoryStoreScanner>(
      std::vector<Chunk>{row("a", {{"retrieved_at", "bad"}}), row("b", {{"retrieved_at", nullptr}})},
      InMemoryStoreScanner::Capabilities{.retention_delete = true});
  auto coordinator = std::make_shared<RecordingMutationCoordinator>();
  LogCapture logs;
  MemoryRetentionJob job(scanner, coordinator);
  const auto result = run(job.run());
  EXPECT_EQ(result.skipped_invalid_retrieved_at_memories, 2);
  EXPECT_TRUE(scanner->delete_calls().empty());
  EXPECT_TRUE(coordinator->calls().empty());
  const auto warnings = logs.messages("WARNING");
  // Invalid markers produce one aggregated warning carrying the count, not one warning per row,
  // and it comes before the finish line, which stays the last message.
  EXPECT_EQ(warnings, std::vector<std::string>{"memory_retention_skipped_invalid_retrieved_at count=2"});
  EXPECT_EQ(logs.messages().back().rfind("memory_retention_run_finished", 0), 0u);
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance
