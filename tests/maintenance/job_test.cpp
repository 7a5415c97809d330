/*
 * Tests for MemoryMaintenanceJob running a retention phase over the store scanner and then a
 * semantic dedupe phase. ScriptedDedupePass stands in for the dedupe: it records its arguments,
 * renews the lease once itself, and returns a scripted result or throws. A phase that throws is
 * turned into "Type: message" text in the run result and an ERROR log, while the other phase still
 * runs. A lost lease instead ends the whole run. MemoryMaintenanceRunResult counts a failure only
 * when an error text is non-empty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_memory/memory_maintenance.hpp>
#include "memory_maintenance/job.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/maintenance_fakes.hpp>

#include "maintenance_test_support.hpp"

namespace zelk_memory::memory_maintenance {
namespace {

using dedupe::semantic::SemanticMemoryDedupeRunArguments;
using dedupe::semantic::SemanticMemoryDedupeRunResult;
using zelk::testing::InMemoryStoreScanner;
using zelk::testing::LogCapture;
using zelk_core::Chunk;

using zelk::testing::maintenance::run;

// A dedupe pass that records its arguments and answers by a script (a result, or an error).
class ScriptedDedupePass : public dedupe::semantic::SemanticMemoryDedupePass {
 public:
  // The default script reports processed_targets 3, which the argument test expects to see passed
  // through.
  std::function<SemanticMemoryDedupeRunResult(const SemanticMemoryDedupeRunArguments&)> script =
      [](const SemanticMemoryDedupeRunArguments&) { return SemanticMemoryDedupeRunResult{.processed_targets = 3}; };
  std::vector<SemanticMemoryDedupeRunArguments> calls;

  zelk::aio::Task<SemanticMemoryDedupeRunResult> run(SemanticMemoryDedupeRunArguments arguments) override {
    calls.push_back(arguments);
    // The pass renews the lease once whenever a renew callback is given, so a refused renewal
    // throws here just as it would in a real pass.
    if (arguments.renew_lease) co_await _renew_lease_or_raise(arguments.renew_lease);
    co_return script(arguments);
  }
};

Chunk stale_row(std::string id) {
  Chunk chunk{.id = std::move(id), .content = "text"};
  // A 2020 created_at makes both rows older than the retention windows used below, so retention
  // deletes them.
  chunk.metadata = zelk::Json{{"role", "user"}, {"source", "u"}, {"target", "a"}, {"created_at", "2020-01-01"}};
  return chunk;
}

struct Fixture {
  std::shared_ptr<InMemoryStoreScanner> scanner = std::make_shared<InMemoryStoreScanner>(
      std::vector<Chunk>{stale_row("m1"), stale_row("m2")}, InMemoryStoreScanner::Capabilities{.retention_delete = true});
  std::shared_ptr<ScriptedDedupePass> dedupe = std::make_shared<ScriptedDedupePass>();
  MemoryMaintenanceJob job{scanner, dedupe};
};

TEST(MaintenanceJob, BothPhasesDisabledRunsNothing) {
  Fixture f;
  LogCapture logs;
  const auto result = run(f.job.run({.retention_days = 0}));  // a disabled phase's arguments are not checked
  EXPECT_TRUE(f.scanner->scan_calls().empty());
  EXPECT_TRUE(f.dedupe->calls.empty());
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(result.retention(), MemoryRetentionRunResult{});
  EXPECT_EQ(result.dedupe(), SemanticMemoryDedupeRunResult{});
  EXPECT_EQ(result.history(), SQLiteHistoryRetentionRunResult{});
  EXPECT_FALSE(result.has_failures());
}

TEST(MaintenanceJob, RunsRetentionThenDedupeWithTheirArguments) {
  Fixture f;
  int renewals = 0;
  // Dedupe-specific arguments must reach the pass unchanged, while retention uses retention_days.
  const auto result = run(f.job.run({.similarity_threshold = 0.8,
                                     .max_candidates_per_anchor = 7,
                                     .max_target_memories = 0,
                                     .lookback_days = 3,
                                     .retention_days = 30,
                                     .retention_enabled = true,
                                     .dedupe_enabled = true,
                                     .renew_lease = [&]() -> zelk::aio::Task<bool> {
                                       ++renewals;
                                       co_return true;
                                     }}));
  // Both stale rows are past the 30-day window.
  EXPECT_EQ(result.retention().deleted_memories, 2);
  EXPECT_EQ(result.dedupe().processed_targets, 3);
  ASSERT_EQ(f.dedupe->calls.size(), 1u);
  const auto& args = f.dedupe->calls[0];
  EXPECT_EQ(args.similarity_threshold, 0.8);
  EXPECT_EQ(args.max_candidates_per_anchor, 7);
  EXPECT_EQ(args.max_target_memories, 0);
  EXPECT_EQ(args.lookback_days, 3);
  EXPECT_EQ(renewals, 4);  // page 1, page 2, the batch, then the dedupe pass's own
  EXPECT_FALSE(result.has_failures());
  EXPECT_TRUE(f.scanner->rows().empty());
}

TEST(MaintenanceJob, AFailedPhaseBecomesItsErrorTextAndTheOtherStillRuns) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::int64_t retention_days;
    std::optional<std::string> retention_error, dedupe_error;
  };
  // In case one the scan fails on page 2, so retention fails but dedupe still runs. In case two,
  // retention_days 0 is refused, and an empty ValueError message leaves "ValueError: ". In case
  // three, a foreign standard exception is named by its type, out_of_range.
  for (const Case& c : std::vector<Case>{
           {"retention scan fails", [](Fixture& f) { f.scanner->fail_scan_on_page(2, "scan broke"); }, 90,
            "RuntimeError: scan broke", std::nullopt},
           {"both refuse their arguments",
            [](Fixture& f) {
              f.dedupe->script = [](const SemanticMemoryDedupeRunArguments&) -> SemanticMemoryDedupeRunResult {
                throw zelk::ValueError("");
              };
            },
            0, "ValueError: retention_days must be at least 1", "ValueError: "},
           {"dedupe raises a foreign error",
            [](Fixture& f) {
              f.dedupe->script = [](const SemanticMemoryDedupeRunArguments&) -> SemanticMemoryDedupeRunResult {
                throw std::out_of_range("index");
              };
            },
            90, std::nullopt, "out_of_range: index"},
       }) {
    Fixture f;
    c.arrange(f);
    LogCapture logs;
    const auto result =
        run(f.job.run({.retention_days = c.retention_days, .retention_enabled = true, .dedupe_enabled = true}));
    EXPECT_EQ(result.retention_error(), c.retention_error) << c.name;
    EXPECT_EQ(result.dedupe_error(), c.dedupe_error) << c.name;
    EXPECT_TRUE(result.has_failures()) << c.name;
    // The dedupe pass is called even after retention has failed.
    EXPECT_EQ(f.dedupe->calls.size(), 1u) << c.name;
    // A failed phase reports an empty result instead of partial counts.
    if (c.retention_error) EXPECT_EQ(result.retention(), MemoryRetentionRunResult{}) << c.name;  // counts dropped
    if (c.dedupe_error) EXPECT_EQ(result.dedupe(), SemanticMemoryDedupeRunResult{}) << c.name;
    std::vector<std::string> expected;
    // Each failed phase logs one ERROR line, retention before dedupe.
    if (c.retention_error) expected.push_back("memory_maintenance_phase_failed phase=retention error=" + *c.retention_error);
    if (c.dedupe_error) expected.push_back("memory_maintenance_phase_failed phase=dedupe error=" + *c.dedupe_error);
    EXPECT_EQ(logs.messages("ERROR"), expected) << c.name;
  }
}

TEST(MaintenanceJob, LeaseLossEndsTheWholeRun) {
  {  // lost during retention: dedupe never starts
    Fixture f;
    LogCapture logs;
    // The first renewal already fails inside retention, so the error propagates and the dedupe
    // pass is never called.
    EXPECT_THROW(run(f.job.run({.retention_enabled = true,
                                .dedupe_enabled = true,
                                .renew_lease = []() -> zelk::aio::Task<bool> { co_return false; }})),
                 MemoryMaintenanceLeaseLostError);
    EXPECT_TRUE(f.dedupe->calls.empty());
    // Lease loss is not turned into a phase error, so nothing is logged at ERROR.
    EXPECT_TRUE(logs.messages("ERROR").empty());
  }
  {  // lost during dedupe: what retention deleted stays deleted
    Fixture f;
    LogCapture logs;
    int renewals = 0;
    // Three renewals succeed (page 1, page 2, the batch), so retention completes. The fourth, made
    // inside the dedupe pass, fails.
    EXPECT_THROW(run(f.job.run({.retention_enabled = true,
                                .dedupe_enabled = true,
                                .renew_lease = [&]() -> zelk::aio::Task<bool> { co_return ++renewals <= 3; }})),
                 MemoryMaintenanceLeaseLostError);
    EXPECT_EQ(f.dedupe->calls.size(), 1u);
    EXPECT_TRUE(f.scanner->rows().empty());
    EXPECT_TRUE(logs.messages("ERROR").empty());
  }
}

// Without a dedupe pass, an enabled dedupe phase fails with a RuntimeError text, and a run with
// dedupe disabled reports no failure.
TEST(MaintenanceJob, WithoutADedupePassAnEnabledDedupePhaseFails) {
  auto scanner = std::make_shared<InMemoryStoreScanner>();
  MemoryMaintenanceJob job(scanner, nullptr);
  const auto result = run(job.run({.dedupe_enabled = true}));
  EXPECT_EQ(result.dedupe_error(), "RuntimeError: semantic dedupe is not available for this store");
  EXPECT_FALSE(run(job.run({})).has_failures());
}

// An empty error text is no failure, and neither are failed-delete counts on their own.
TEST(MaintenanceRunResult, FailuresComeFromNonEmptyErrorTextsOnly) {
  const auto empty = MemoryMaintenanceRunResult::empty();
  EXPECT_FALSE(empty.has_failures());
  EXPECT_FALSE(empty.with_history_error("").has_failures());
  const auto failed = MemoryMaintenanceRunResult({.retention = {.failed_delete_memories = 4}}).with_history_error(
      "OperationalError: locked");
  EXPECT_TRUE(failed.has_failures());
  EXPECT_EQ(failed.retention().failed_delete_memories, 4);
  EXPECT_FALSE(MemoryMaintenanceRunResult({.retention = {.failed_delete_memories = 4}}).has_failures());
  // with_history returns a new result and leaves the one it was called on unchanged.
  const auto with_history = empty.with_history({.deleted_history_rows = 5});
  EXPECT_EQ(with_history.history().deleted_history_rows, 5);
  EXPECT_EQ(empty.history().deleted_history_rows, 0);  // the original is unchanged
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance
