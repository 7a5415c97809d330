// The maintenance runner with in-memory stand-ins: which phases run under which lease outcome,
// the durable knowledge retries around the job, the history phase's error split, and above all
// the clean-up: its order, its failures, and that it happens after an error or a cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include "memory_maintenance/errors.hpp"
#include "memory_maintenance/runtime/runner.hpp"
#include <zelk_testing/fake_memory_client.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/maintenance_fakes.hpp>

namespace zelk_memory::memory_maintenance::runtime {
namespace {

namespace aio = zelk::aio;
using zelk::testing::InMemoryStoreScanner;
using zelk::testing::LogCapture;
using zelk_core::Chunk;
using Journal = std::shared_ptr<std::vector<std::string>>;

// Runs one task to completion on a new event loop, so each call drives its awaits synchronously
// and shares no loop state with any other call.
template <class T>
T run(aio::Task<T> task) {
  aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// A user row dated 2020, so under the fixture's 30-day retention it is old enough to be deleted;
// each test that runs retention over it expects one deletion.
Chunk stale_row(std::string id, std::string content = "Alice likes tea") {
  Chunk chunk{.id = std::move(id), .content = std::move(content)};
  chunk.metadata = zelk::Json{{"role", "user"}, {"source", "alice"}, {"target", "tutor"}, {"created_at", "2020-01-01"}};
  return chunk;
}

// Equal to MemoryMaintenanceRunResult::empty() in every field.
bool is_empty(const MemoryMaintenanceRunResult& result) {
  // Compares only these six fields, so a result that differs from empty() in any other field would
  // still count as empty here.
  const auto& f = result.fields();
  const auto empty = MemoryMaintenanceRunResult::empty();
  const auto& e = empty.fields();
  return f.retention == e.retention && f.dedupe == e.dedupe && f.history == e.history &&
         f.retention_error == e.retention_error && f.dedupe_error == e.dedupe_error && f.history_error == e.history_error;
}

// How a stand-in memory client closes: with the library's default (nothing), or journalled,
// possibly raising.
struct Closing {
  // With own false, close() defers to FakeMemoryClient's close, which journals nothing; with fails
  // true, the journalled close throws after recording, so a test sees both the attempt and the
  // warning.
  bool own = true;
  bool fails = false;
};

class MemoryClient : public zelk::testing::FakeMemoryClient {
 public:
  MemoryClient(Journal journal, Closing closing) : journal_(std::move(journal)), closing_(closing) {}
  // The journal entry is pushed before the throw, so a failed close still shows in cleanups() at
  // its place in the order.
  aio::Task<void> close() override {
    if (!closing_.own) {
      co_await FakeMemoryClient::close();
      co_return;
    }
    journal_->push_back("memory_client._cleanup_runtime_resources");
    if (closing_.fails) throw zelk::RuntimeError("_cleanup_runtime_resources broke");
  }

 private:
  Journal journal_;
  Closing closing_;
};

// Graph writes recorded in the journal; a write can hang (until cancelled) or fail.
class KnowledgeClient : public knowledge::contracts::BaseKnowledgeClient {
 public:
  explicit KnowledgeClient(Journal journal) : journal_(std::move(journal)) {}
  // Every write whose source id is listed throws "graph down" after it has been journalled, so
  // each retry attempt appears once in the journal.
  std::set<std::string> failing_sources;
  // When set, every write sleeps 7200 seconds after journalling, which in a test only cancellation
  // can end.
  bool hang = false;

  // All three write kinds go through write(), so each attempt is journalled as "graph.<kind>
  // <source id>", for example "graph.delete kg-memory-row:m1".
  aio::Task<void> upsert_contribution(knowledge::models::GraphContribution c) override { co_await write("upsert", c.source_id()); }
  aio::Task<void> replace_contribution(knowledge::models::GraphContribution c) override { co_await write("replace", c.source_id()); }
  aio::Task<void> delete_contribution(knowledge::models::KnowledgeDeleteTarget t) override { co_await write("delete", t.source_id()); }
  aio::Task<std::vector<knowledge::models::KnowledgeFact>> traverse(std::vector<knowledge::models::KnowledgeSeed>,
                                                                    knowledge::contracts::TraverseOptions) override {
    co_return std::vector<knowledge::models::KnowledgeFact>{};
  }
  // Journals "knowledge_client.aclose"; its position among the other clean-up entries is what the
  // order checks compare.
  aio::Task<void> close() override {
    journal_->push_back("knowledge_client.aclose");
    co_return;
  }

 private:
  // Journal first, then hang, then throw: a test can wait for the entry to know the write has
  // started, as the cancellation test does, and a failing write is still counted.
  aio::Task<void> write(std::string kind, std::string source) {
    journal_->push_back("graph." + kind + " " + source);
    if (hang) co_await aio::sleep(7200);
    if (failing_sources.contains(source)) throw zelk::RuntimeError("graph down");
  }
  Journal journal_;
};

// Returns one fact whatever messages it gets, so the orchestrator always has a contribution to
// write without calling a model.
class Extractor : public knowledge::contracts::BaseTextToGraphExtractor {
 public:
  aio::Task<knowledge::models::ExtractedGraphPayload> extract(std::vector<zelk_inference::Message>, std::string,
                                                             std::string, knowledge::contracts::ExtractOptions) override {
    co_return knowledge::models::ExtractedGraphPayload({.facts = {"fact"}});
  }
};

// One runner over stand-ins, with every call it makes journalled.
struct Fixture {
  // One ordered record shared by the clients, the scanner callbacks and the runner's dependency
  // lambdas; tests compare it whole or through cleanups().
  Journal journal = std::make_shared<std::vector<std::string>>();
  Closing client_closing;
  std::shared_ptr<MemoryClient> memory_client;
  // One stale row m1 and every capability on, so a vector run can take a lease, use the retry
  // store and row reader, and close the scanner.
  std::shared_ptr<InMemoryStoreScanner> scanner = std::make_shared<InMemoryStoreScanner>(
      std::vector<Chunk>{stale_row("m1")},
      InMemoryStoreScanner::Capabilities{.retention_delete = true, .lease = true, .retry_store = true, .cleanup = true,
                                         .row_reader = true});
  std::shared_ptr<KnowledgeClient> knowledge_client = std::make_shared<KnowledgeClient>(journal);
  // False makes build_knowledge_support return nullopt, as a configuration without a knowledge
  // graph would.
  bool knowledge_graph = true;
  // Counts of builder calls; they show what a failure stopped from being built and that nothing is
  // reused between runs.
  int memory_clients_built = 0, scanners_built = 0;
  // When set, the matching builder throws with this message after counting the call.
  std::optional<std::string> memory_client_error, scanner_error;
  std::vector<std::int64_t> history_calls;
  // What the history phase returns; tests swap in a throwing lambda to drive the deferred and
  // failed error paths.
  std::function<SQLiteHistoryRetentionRunResult()> history = [] { return SQLiteHistoryRetentionRunResult{}; };
  // Both keys are equal here; the lease key test replaces the inputs to give them different
  // values.
  MemoryMaintenanceRunnerInputs inputs{.api_key = "k", .instruction = std::nullopt, .host = std::nullopt,
                                       .config = nullptr, .scheduler_key = "memory-maintenance:abc",
                                       .vector_scheduler_key = "memory-maintenance:abc"};
  // Retention on at 30 days; the same 30 is what the history runner is later called with.
  MemoryMaintenanceSettings settings{{.retention_enabled = true, .retention_days = 30}};
  // False leaves the scanner builder default-constructed, so a run does no vector work and only
  // the memory client (and history, if enabled) is involved.
  bool vector = true;

  Fixture() {
    // Scanner close and lease release are journalled so cleanups() can check their order against
    // the two client closes.
    scanner->on_close = [j = journal] { j->push_back("scanner.close"); };
    scanner->lease_script.on_release = [j = journal] { j->push_back("lease.release"); };
  }

  // Each call makes a new runner whose lambdas capture this, so the fixture must outlive the
  // runner, and changes to its fields after the call are still seen by the run.
  MemoryMaintenanceRuntimeRunner runner() {
    MemoryMaintenanceScannerBuilder builder;
    if (vector) {
      // Returns the scanner as it is when the run calls the builder, so a test may replace it or
      // set it to null after the fixture is made.
      builder = [this]() -> std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> {
        ++scanners_built;
        if (scanner_error) throw zelk::ValueError(*scanner_error);
        return scanner;
      };
    }
    return MemoryMaintenanceRuntimeRunner(
        inputs, settings, builder,
        {.build_memory_client = [this](const MemoryMaintenanceRunnerInputs&) -> std::shared_ptr<clients::BaseMemoryClient> {
           ++memory_clients_built;
           if (memory_client_error) throw zelk::RuntimeError(*memory_client_error);
           memory_client = std::make_shared<MemoryClient>(journal, client_closing);
           return memory_client;
         },
         .build_knowledge_support = [this](std::shared_ptr<clients::BaseMemoryClient> client,
                                           const std::optional<MemoryMaintenanceKnowledgeGraph>&)
             -> std::optional<MemoryMaintenanceKnowledgeSupport> {
           if (!knowledge_graph) return std::nullopt;
           journal->push_back("knowledge_support.build");
           auto orchestrator = std::make_shared<knowledge::orchestration::MemoryKnowledgeOrchestrator>(
               client, knowledge::orchestration::KnowledgeOrchestratorOptions{
                           .text_to_graph_extractor = std::make_shared<Extractor>(),
                           .knowledge_client = knowledge_client,
                           .sleep = [](double) -> aio::Task<void> { co_return; }});
           return MemoryMaintenanceKnowledgeSupport{.coordinator = orchestrator, .knowledge_client = knowledge_client};
         },
         .run_sqlite_history_retention = [this](std::shared_ptr<clients::BaseMemoryClient>,
                                                std::int64_t retention_days) -> aio::Task<SQLiteHistoryRetentionRunResult> {
           history_calls.push_back(retention_days);
           journal->push_back("history");
           co_return history();
         }});
  }

  // Keeps only journal entries with a dot that are neither graph writes nor the support build,
  // which leaves the clean-up calls; "history" has no dot. For example {knowledge_support.build,
  // graph.delete x, lease.release, scanner.close} gives {lease.release, scanner.close}.
  std::vector<std::string> cleanups() const {
    std::vector<std::string> out;
    for (const auto& entry : *journal) {
      if (entry.find('.') != std::string::npos && entry.rfind("graph.", 0) != 0 && entry != "knowledge_support.build") {
        out.push_back(entry);
      }
    }
    return out;
  }
};

// The expected full clean-up: lease release first, then the knowledge client, the scanner, and the
// memory client last.
const std::vector<std::string> kFullCleanup = {"lease.release", "knowledge_client.aclose", "scanner.close",
                                               "memory_client._cleanup_runtime_resources"};

TEST(MaintenanceRunner, AVectorRunReplaysThenRunsTheJobThenReleasesEverythingInOrder) {
  Fixture f;
  // A stored retry of m9, whose row is gone since: replayed as a delete before any new work.
  f.scanner->retry_store().add({"m9", "replace", stale_row("m9", "old")});
  // Every delete of m1 fails; the journal shows three attempts, after which the failure is
  // persisted to the retry store rather than reported, so the run has no failures.
  f.knowledge_client->failing_sources = {"kg-memory-row:m1"};  // the graph refuses the new delete
  LogCapture logs;
  const auto result = run(f.runner().run_once());

  EXPECT_FALSE(result.has_failures());
  EXPECT_EQ(result.retention().deleted_memories, 1);
  EXPECT_EQ(*f.journal, (std::vector<std::string>{
                            "knowledge_support.build", "graph.delete kg-memory-row:m9",  // the replay
                            "graph.delete kg-memory-row:m1", "graph.delete kg-memory-row:m1",
                            "graph.delete kg-memory-row:m1",  // three attempts, then persisted
                            "lease.release", "knowledge_client.aclose", "scanner.close",
                            "memory_client._cleanup_runtime_resources"}));
  // Only the replay reads rows, once, for m9; the job's own delete of m1 needs no row read.
  EXPECT_EQ(f.scanner->row_reads(), (std::vector<std::vector<std::string>>{{"m9"}}));
  // The replayed record is resolved; the failed delete is kept for the next run.
  ASSERT_EQ(f.scanner->retry_store().records().size(), 1u);
  EXPECT_EQ(f.scanner->retry_store().records()[0].record_id(), "m1");
  EXPECT_EQ(f.scanner->retry_store().records()[0].action(), "delete");
  ASSERT_EQ(f.scanner->leases().size(), 1u);
  EXPECT_EQ(f.scanner->leases()[0].first, "memory-maintenance:abc");
  // A positive renewal count shows the job renews the lease the run acquired under the scheduler
  // key instead of taking its own.
  EXPECT_GT(f.scanner->leases()[0].second->renew_calls, 0);  // the job renewed the run's own lease
  EXPECT_TRUE(f.history_calls.empty());                       // not the history runner
  EXPECT_TRUE(logs.contains("INFO", "memory_maintenance_knowledge_retry_replayed loaded=1 resolved=1"));
}

TEST(MaintenanceRunner, TheJobsCoordinatorDependsOnTheKnowledgeGraphAndTheRetryStore) {
  struct Case {
    const char* name;
    bool knowledge_graph, retry_store;
    std::size_t graph_writes, persisted;
  };
  // Deletion of m1 counts as 1 in every case; three failed attempts are persisted only with a
  // retry store, and without a knowledge graph no graph write happens at all.
  for (const Case& c : {Case{"durable", true, true, 3, 1}, Case{"knowledge coordinator only", true, false, 3, 0},
                        Case{"no knowledge graph", false, true, 0, 0}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.knowledge_graph = c.knowledge_graph;
    f.scanner = std::make_shared<InMemoryStoreScanner>(
        std::vector<Chunk>{stale_row("m1")},
        InMemoryStoreScanner::Capabilities{.retention_delete = true, .lease = true, .retry_store = c.retry_store});
    f.knowledge_client->failing_sources = {"kg-memory-row:m1"};
    const auto result = run(f.runner().run_once());
    EXPECT_EQ(result.retention().deleted_memories, 1);
    std::size_t writes = 0;
    for (const auto& entry : *f.journal) writes += entry.rfind("graph.", 0) == 0;
    EXPECT_EQ(writes, c.graph_writes);
    EXPECT_EQ(f.scanner->retry_store().persisted().size(), c.persisted);
    EXPECT_EQ(f.scanner->retry_store().records().size(), c.persisted);
  }
}

TEST(MaintenanceRunner, WithoutTheLeaseNoVectorWorkIsDoneAndTheRestIsStillReleased) {
  {
    SCOPED_TRACE("the scanner offers no lease");
    Fixture f;
    // A scanner without the lease capability; it is new, so its close callback must be set again,
    // and no lease.release is expected since none was taken.
    f.scanner = std::make_shared<InMemoryStoreScanner>(
        std::vector<Chunk>{stale_row("m1")}, InMemoryStoreScanner::Capabilities{.retention_delete = true, .cleanup = true});
    f.scanner->on_close = [j = f.journal] { j->push_back("scanner.close"); };
    LogCapture logs;
    const auto result = run(f.runner().run_once());
    EXPECT_TRUE(is_empty(result));
    EXPECT_TRUE(f.scanner->scan_calls().empty());
    EXPECT_EQ(f.cleanups(), (std::vector<std::string>{"scanner.close", "memory_client._cleanup_runtime_resources"}));
    EXPECT_TRUE(logs.contains("WARNING",
                              "memory_maintenance_skipped scanner=InMemoryStoreScanner reason=distributed_lease_unsupported"));
  }
  {
    SCOPED_TRACE("another process holds the lease");
    Fixture f;
    // The lease is refused: a lease object is recorded but never released, and the run ends empty
    // and logged at INFO rather than as an error.
    f.scanner->lease_script.acquire_answer = false;
    LogCapture logs;
    const auto result = run(f.runner().run_once());
    EXPECT_TRUE(is_empty(result));
    EXPECT_TRUE(f.scanner->scan_calls().empty());
    EXPECT_EQ(f.scanner->leases().at(0).second->release_calls, 0);
    EXPECT_EQ(f.cleanups(), (std::vector<std::string>{"scanner.close", "memory_client._cleanup_runtime_resources"}));
    EXPECT_EQ(logs.messages("INFO"),
              std::vector<std::string>{"memory_maintenance_lease_unavailable scheduler_key=memory-maintenance:abc"});
  }
}

TEST(MaintenanceRunner, TheLeaseKeyIsTheVectorKeyElseTheSchedulerKey) {
  // An empty vector key falls back like a missing one: "" with "s" gives "s", and with both keys
  // missing the lease key is "unknown".
  for (const auto& [vector_key, scheduler_key, expected] :
       std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>>{
           {"memory-maintenance:v", "s", "memory-maintenance:v"}, {"", "s", "s"}, {std::nullopt, "s", "s"},
           {std::nullopt, std::nullopt, "unknown"}}) {
    Fixture f;
    // The inputs are replaced whole, so scheduler_key keeps its default unless the case assigns
    // one.
    f.inputs = {.api_key = std::nullopt, .instruction = std::nullopt, .host = std::nullopt, .config = nullptr,
                .vector_scheduler_key = vector_key};
    if (scheduler_key) f.inputs.scheduler_key = *scheduler_key;
    run(f.runner().run_once());
    EXPECT_EQ(f.scanner->leases().at(0).first, expected);
  }
}

TEST(MaintenanceRunner, AFailedPhaseStillReleasesTheKnowledgeClientTheScannerAndTheMemoryClient) {
  // The job loses the lease at its first renewal; the history phase, though enabled, never runs.
  Fixture f;
  f.inputs.sqlite_history_enabled = true;
  // Every renewal fails, so the job raises MemoryMaintenanceLeaseLostError; the full clean-up,
  // lease release included, still runs and the history phase is skipped.
  f.scanner->lease_script.renew_default = false;
  EXPECT_THROW(run(f.runner().run_once()), MemoryMaintenanceLeaseLostError);
  EXPECT_EQ(f.cleanups(), kFullCleanup);
  EXPECT_TRUE(f.history_calls.empty());
}

TEST(MaintenanceRunner, ACancelledRunStillReleasesEverythingInOrderAndStaysCancelled) {
  // The run is cancelled while a graph write of the replay hangs: the knowledge client is closed
  // too, although the phase never answered.
  Fixture f;
  // A stored delete of m9, so the first graph write is the replay's, and that write hangs.
  f.scanner->retry_store().add({"m9", "delete", stale_row("m9", "old")});
  f.knowledge_client->hang = true;
  auto runner = f.runner();
  aio::EventLoop loop;
  auto task = loop.create_task(runner.run_once());
  // Polls the journal, yielding with sleep(0), until the hanging replay write has started, then
  // cancels the run and waits for it to finish its clean-up.
  loop.run_until_complete([&]() -> aio::Task<void> {
    while (std::find(f.journal->begin(), f.journal->end(), "graph.delete kg-memory-row:m9") == f.journal->end()) {
      co_await aio::sleep(0);
    }
    task.cancel();
    co_await task.wait();
  }());
  // The run ends cancelled rather than absorbing the cancellation, after running the whole
  // clean-up.
  EXPECT_THROW(task.result(), aio::CancelledError);
  EXPECT_EQ(f.cleanups(), kFullCleanup);
  // The hung replay never completed, so its record stays for the next run.
  EXPECT_EQ(f.scanner->retry_store().records().size(), 1u);  // not resolved
}

TEST(MaintenanceRunner, FailuresBeforeTheLeaseReleaseWhatWasBuilt) {
  {
    SCOPED_TRACE("the memory client cannot be built");
    Fixture f;
    f.memory_client_error = "no client";
    EXPECT_THROW(run(f.runner().run_once()), zelk::RuntimeError);
    // The memory client is built before the scanner, so when it fails nothing else is built and
    // nothing needs closing.
    EXPECT_EQ(f.scanners_built, 0);
    EXPECT_TRUE(f.journal->empty());
  }
  {
    SCOPED_TRACE("the scanner cannot be built");
    Fixture f;
    f.scanner_error = "Memory maintenance requires a supported vector-store configuration.";
    EXPECT_THROW(run(f.runner().run_once()), zelk::ValueError);
    // Only the memory client was built before the scanner failed, so only it is closed.
    EXPECT_EQ(*f.journal, std::vector<std::string>{"memory_client._cleanup_runtime_resources"});
  }
  {
    SCOPED_TRACE("the scanner builder answers none");
    Fixture f;
    // A builder that returns null fails the run with ValueError, with the same clean-up as a
    // builder that throws.
    f.scanner = nullptr;
    EXPECT_THROW(run(f.runner().run_once()), zelk::ValueError);
    EXPECT_EQ(*f.journal, std::vector<std::string>{"memory_client._cleanup_runtime_resources"});
  }
  {
    SCOPED_TRACE("acquiring the lease fails");
    Fixture f;
    f.scanner->lease_script.acquire_error = "lock index unreachable";
    // The acquire error still propagates; the failing scanner close is only a warning, and the
    // memory client is closed after it.
    f.scanner->close_error = "close broke";  // a failing clean-up does not stop the next one
    LogCapture logs;
    EXPECT_THROW(run(f.runner().run_once()), zelk::RuntimeError);
    EXPECT_EQ(f.cleanups(), (std::vector<std::string>{"scanner.close", "memory_client._cleanup_runtime_resources"}));
    EXPECT_TRUE(logs.contains(
        "WARNING", "memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_scanner method=close error=close broke"));
  }
}

TEST(MaintenanceRunner, AFailedLeaseReleaseIsAWarningAndTheCleanupGoesOn) {
  Fixture f;
  // The release error becomes a warning, the result keeps no failures, and the remaining clean-up
  // steps run in their usual order.
  f.scanner->lease_script.release_error = "lock index gone";
  LogCapture logs;
  EXPECT_FALSE(run(f.runner().run_once()).has_failures());
  EXPECT_EQ(f.cleanups(), kFullCleanup);
  EXPECT_TRUE(logs.contains("WARNING", "memory_maintenance_lease_release_failed error=lock index gone"));
}

TEST(MaintenanceRunner, TheMemoryClientIsClosedOnceAndAFailedCloseIsAWarning) {
  struct Case {
    const char* name;
    Closing closing;
    std::vector<std::string> calls;
    std::vector<std::string> warnings;
  };
  // Vector work is off, so only the memory client is closed: once when it closes itself, once with
  // a warning when that throws, and with an empty journal when it defers to the default close.
  for (const Case& c : std::vector<Case>{
           {"closes", {}, {"memory_client._cleanup_runtime_resources"}, {}},
           {"fails",
            {.fails = true},
            {"memory_client._cleanup_runtime_resources"},
            {"memory_maintenance_runtime_cleanup_failed resource=memory_maintenance_memory_client "
             "method=_cleanup_runtime_resources error=_cleanup_runtime_resources broke"}},
           {"holds nothing", {.own = false}, {}, {}}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.vector = false;
    f.client_closing = c.closing;
    LogCapture logs;
    const auto result = run(f.runner().run_once());
    EXPECT_TRUE(is_empty(result));
    EXPECT_EQ(*f.journal, c.calls);
    EXPECT_EQ(logs.messages("WARNING"), c.warnings);
  }
}

TEST(MaintenanceRunner, TheHistoryRunnerRunsOnlyWhenRetentionIsEnabled) {
  Fixture f;
  f.vector = false;
  f.inputs.sqlite_history_enabled = true;
  f.history = [] { return SQLiteHistoryRetentionRunResult{.deleted_history_rows = 4}; };
  auto result = run(f.runner().run_once());
  // The history runner receives the retention days from the settings, here 30.
  EXPECT_EQ(f.history_calls, std::vector<std::int64_t>{30});
  EXPECT_EQ(result.history().deleted_history_rows, 4);
  EXPECT_EQ(*f.journal, (std::vector<std::string>{"history", "memory_client._cleanup_runtime_resources"}));

  // The same fixture with new settings; the next runner() picks them up, and with retention off
  // history is not called again and the result holds the default history value.
  f.settings = MemoryMaintenanceSettings({.dedupe_enabled = true});  // retention off
  f.journal->clear();
  result = run(f.runner().run_once());
  EXPECT_EQ(f.history_calls.size(), 1u);
  EXPECT_EQ(result.history(), SQLiteHistoryRetentionRunResult{});
}

// An error of another database layer that bears the SQLite driver's kind name.
class ForeignOperationalError : public zelk::Error {
 public:
  using zelk::Error::Error;
  // Reports the SQLite driver's kind name without being zelk::mem0::OperationalError, which shows
  // the deferral depends on the error's type, not on its kind name.
  std::string_view kind() const noexcept override { return "OperationalError"; }
};

TEST(MaintenanceRunner, AHistoryPassBlockedByAnotherConnectionIsDeferredAndAnyOtherFailureIsAnError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* level;
    std::string line, history_error;
  };
  // Only zelk::mem0::OperationalError whose message holds a contention word, matched regardless of
  // case as "LOCKED" and "Busy" show, is deferred at WARNING; the rest log at ERROR. Either way
  // history_error reads "<kind>: <message>", e.g. "ValueError: " for an empty message, and the run
  // has failures.
  for (const Case& c : std::vector<Case>{
           {"locked", [] { throw zelk::mem0::OperationalError("database is LOCKED"); }, "WARNING",
            "mem0_sqlite_history_retention_deferred error=database is LOCKED", "OperationalError: database is LOCKED"},
           {"busy", [] { throw zelk::mem0::OperationalError("Busy"); }, "WARNING",
            "mem0_sqlite_history_retention_deferred error=Busy", "OperationalError: Busy"},
           {"no contention word", [] { throw zelk::mem0::OperationalError("disk I/O error"); }, "ERROR",
            "mem0_sqlite_history_retention_failed error=disk I/O error", "OperationalError: disk I/O error"},
           {"another layer's error", [] { throw ForeignOperationalError("database is locked"); }, "ERROR",
            "mem0_sqlite_history_retention_failed error=database is locked", "OperationalError: database is locked"},
           {"not a database error", [] { throw zelk::ValueError(""); }, "ERROR",
            "mem0_sqlite_history_retention_failed error=", "ValueError: "}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.vector = false;
    f.inputs.sqlite_history_enabled = true;
    // Captures c by reference; this is sound because the run finishes within the same loop
    // iteration.
    f.history = [&]() -> SQLiteHistoryRetentionRunResult {
      c.raise();
      return {};
    };
    LogCapture logs;
    const auto result = run(f.runner().run_once());
    EXPECT_EQ(result.history_error(), c.history_error);
    EXPECT_TRUE(result.has_failures());
    EXPECT_TRUE(logs.contains(c.level, c.line)) << ::testing::PrintToString(logs.messages());
  }
}

TEST(MaintenanceRunner, TheSchedulerSeesWhetherTheRunHadFailuresAndTheRunnersName) {
  Fixture f;
  f.vector = false;
  f.inputs.sqlite_history_enabled = true;
  std::shared_ptr<MemoryMaintenanceRunner> runner = std::make_shared<MemoryMaintenanceRuntimeRunner>(f.runner());
  // run() answers whether the run had failures: false for a clean history pass, true after a
  // deferred one.
  EXPECT_FALSE(run(runner->run()));
  // Changed after the runner was built; the runner's history lambda reads f.history through the
  // fixture, so the second run throws.
  f.history = []() -> SQLiteHistoryRetentionRunResult { throw zelk::mem0::OperationalError("locked"); };
  EXPECT_TRUE(run(runner->run()));
  EXPECT_EQ(runner->name(), "_runner");
  // Each run builds its own memory client, so two runs give two builds.
  EXPECT_EQ(f.memory_clients_built, 2);  // nothing is kept between runs
}

TEST(MaintenanceRunner, TheRegisteredConfigurationBuildsTheClientAndTheKnowledgeComponents) {
  Fixture f;
  std::optional<MemoryClientArguments> arguments;
  int extractors = 0;
  auto config = std::make_shared<MemoryMaintenanceConfig>();
  // The library's client builder hands over the runner inputs; the test keeps them to check which
  // ones are passed through.
  config->build_memory_client = [&](const MemoryClientArguments& given) -> std::shared_ptr<clients::BaseMemoryClient> {
    arguments = given;
    return std::make_shared<MemoryClient>(f.journal, Closing{});
  };
  config->knowledge_graph = MemoryMaintenanceKnowledgeGraph{
      .build_extractor = [&]() -> std::shared_ptr<knowledge::contracts::BaseTextToGraphExtractor> {
        ++extractors;
        return std::make_shared<Extractor>();
      },
      .build_knowledge_client = [&]() -> std::shared_ptr<knowledge::contracts::BaseKnowledgeClient> {
        return f.knowledge_client;
      }};
  f.inputs.config = config;
  f.inputs.instruction = "be brief";
  // The library's own client builder and knowledge support.
  MemoryMaintenanceRuntimeRunner runner(f.inputs, f.settings, [&] { return f.scanner; });
  EXPECT_EQ(run(runner.run_once()).retention().deleted_memories, 1);

  ASSERT_TRUE(arguments);
  EXPECT_EQ(arguments->api_key, "k");
  EXPECT_EQ(arguments->instruction, "be brief");
  EXPECT_EQ(arguments->host, std::nullopt);
  // The extractor is built once for the single run.
  EXPECT_EQ(extractors, 1);
  EXPECT_NE(std::find(f.journal->begin(), f.journal->end(), "graph.delete kg-memory-row:m1"), f.journal->end());
  EXPECT_EQ(f.cleanups(), kFullCleanup);
}

TEST(MaintenanceRunner, BuildingARunnerBuildsNothing) {
  Fixture f;
  // Building the runner calls no builder; the scanner count stays zero until a run.
  auto runner = build_memory_maintenance_runner(f.inputs, f.settings, [&] {
    ++f.scanners_built;
    return f.scanner;
  });
  EXPECT_EQ(f.scanners_built, 0);
  EXPECT_EQ(runner->name(), "_runner");
  // The reference dynamic_cast throws std::bad_cast unless the returned runner is a
  // MemoryMaintenanceRuntimeRunner.
  const auto& own = dynamic_cast<const MemoryMaintenanceRuntimeRunner&>(*runner);
  EXPECT_EQ(own.inputs().scheduler_key, "memory-maintenance:abc");
  EXPECT_TRUE(own.has_scanner_builder());
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance::runtime
