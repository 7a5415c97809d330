/*
 * Tests the replay of stored maintenance mutation retries, the classification of retry-store
 * errors, and how the retry store is found. The fixture joins an in-memory retry store, a
 * coordinator that records its calls, a reader over `CurrentRows`, and a log capture. The tests
 * expect replay to load the stored retries and read the current rows for "replace" retries only.
 * It should then make one coordinator call with the updates and deletes, resolve the records that
 * synchronised, and log one INFO summary. Store and reader failures are expected to be logged and
 * swallowed, while a cancellation is expected to propagate.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/elasticsearch/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk/http/errors.hpp>
#include "memory_maintenance/runtime.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/maintenance_fakes.hpp>

#include "maintenance_test_support.hpp"

namespace zelk_memory::memory_maintenance {
namespace {

using zelk::testing::InMemoryMutationRetryStore;
using zelk::testing::InMemoryStoreScanner;
using zelk::testing::LogCapture;
using zelk::testing::RecordingMutationCoordinator;
using zelk::testing::maintenance::ids;
using zelk::testing::maintenance::run;
using zelk_core::Chunk;

// The default content "old" is the snapshot text; tests compare against it to tell a replayed
// snapshot from a freshly read row.
Chunk stored_row(std::string id, std::string content = "old") { return Chunk{.id = std::move(id), .content = std::move(content)}; }

// The retry's record id and memory id are the same string here, so `stored_ids()` and
// `store.resolved()` can be compared against memory ids directly.
MemoryMaintenanceMutationRetry retry(std::string id, std::string action, std::string content = "old") {
  return MemoryMaintenanceMutationRetry(id, std::move(action), stored_row(id, std::move(content)));
}

// The vector store as it is now: the rows a reader answers, and the ids it was asked for.
struct CurrentRows {
  // An id that is absent from this map stands for a row that has since been deleted.
  std::map<std::string, Chunk> rows;
  // Each reader call appends its whole id list, so a test can check both how many batches were
  // read and their order.
  std::vector<std::vector<std::string>> asked;

  // The lambda captures `this`, so the reader must not outlive this `CurrentRows`; the fixture
  // owns both for the whole test.
  MemoryMaintenanceRowReader reader() {
    return [this](std::vector<std::string> memory_ids) -> zelk::aio::Task<std::vector<Chunk>> {
      asked.push_back(memory_ids);
      std::vector<Chunk> found;
      for (const auto& id : memory_ids) {
        // Unknown ids are skipped without error, so the result can be shorter than the request;
        // replay has to tell from this gap that a row is gone.
        if (auto it = rows.find(id); it != rows.end()) found.push_back(it->second);
      }
      co_return found;
    };
  }
};

// Each test gets a fresh, empty store, coordinator and row map, plus a capture that sees every log
// record written during the test.
struct ReplayFixture : ::testing::Test {
  InMemoryMutationRetryStore store;
  std::shared_ptr<RecordingMutationCoordinator> coordinator = std::make_shared<RecordingMutationCoordinator>();
  CurrentRows current;
  LogCapture logs;

  // `run` drives the replay task to completion on an event loop before returning, so the
  // assertions that follow see its final effects.
  void replay() { run(_replay_maintenance_mutation_retries(coordinator, &store, current.reader())); }
  // Lists the record ids still held by the store, in store order; these are the records a later
  // replay would load.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> out;
    for (const auto& record : store.records()) out.push_back(record.record_id());
    return out;
  }
};

// With nothing loaded, replay must not call the coordinator, resolve anything, read any row, or
// write the INFO summary.
TEST_F(ReplayFixture, AnEmptyStoreIsOneLoadAndNothingElse) {
  replay();
  EXPECT_TRUE(coordinator->calls().empty());
  EXPECT_TRUE(store.resolved().empty());
  EXPECT_TRUE(current.asked.empty());
  EXPECT_TRUE(logs.messages("INFO").empty());
}

// Trace: m1 and m3 are replaces whose rows exist, so they are sent with the current "new" content.
// m2 is a delete and is sent with its snapshot. m4's action "touch" is in neither list. m3 fails,
// so only m1 and m2 are resolved, leaving m3 and m4 in the store.
TEST_F(ReplayFixture, ReplacesReplayTheCurrentRowAndResolveWhatSucceeded) {
  store.add(retry("m1", "replace"));
  store.add(retry("m2", "delete"));
  store.add(retry("m3", "replace"));
  store.add(retry("m4", "touch"));
  current.rows = {{"m1", stored_row("m1", "new")}, {"m3", stored_row("m3", "new")}, {"m2", stored_row("m2", "back")}};
  coordinator->fail_ids({"m3"});
  replay();

  // Only replace ids are read, and all of them go in a single batch in store order; the delete m2
  // is never read even though a row for it exists.
  ASSERT_EQ(current.asked, (std::vector<std::vector<std::string>>{{"m1", "m3"}}));
  ASSERT_EQ(coordinator->calls().size(), 1u);
  const auto call = coordinator->calls()[0];
  EXPECT_EQ(ids(call.updated_memories), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(call.updated_memories[0].content, "new");  // not the stored snapshot
  EXPECT_EQ(ids(call.deleted_memories), (std::vector<std::string>{"m2"}));
  EXPECT_EQ(call.deleted_memories[0].content, "old");  // a delete replays its snapshot
  EXPECT_EQ(store.resolved(), (std::vector<std::vector<std::string>>{{"m1", "m2"}}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"m3", "m4"}));
  // A retry that fails again stays as it was stored and is not written back as a new failure.
  EXPECT_TRUE(store.persisted().empty());  // a record that fails again is not persisted again
  EXPECT_TRUE(logs.contains("INFO", "memory_maintenance_knowledge_retry_replayed loaded=4 resolved=2"));
}

TEST_F(ReplayFixture, AReplaceWhoseRowIsGoneIsReplayedAsADeleteAndResolved) {
  // Replaying the snapshot as a replace would bring back the facts of a deleted memory.
  store.add(retry("gone", "replace"));
  // The store holds only this replace, and the reader has no row with its id.
  replay();
  ASSERT_EQ(coordinator->calls().size(), 1u);
  EXPECT_TRUE(coordinator->calls()[0].updated_memories.empty());
  // The stored snapshot moves to the delete list, so the old facts are removed rather than
  // restored.
  EXPECT_EQ(coordinator->calls()[0].deleted_memories, (std::vector<Chunk>{stored_row("gone")}));
  EXPECT_EQ(store.resolved(), (std::vector<std::vector<std::string>>{{"gone"}}));
  EXPECT_TRUE(store.records().empty());
  EXPECT_TRUE(logs.contains("INFO", "memory_maintenance_knowledge_retry_replayed loaded=1 resolved=1"));
}

// When every id fails again, both records stay in their original order and the summary still
// reports loaded=2.
TEST_F(ReplayFixture, AllFailingAgainResolvesNothingAndKeepsTheRecords) {
  store.add(retry("m1", "replace"));
  store.add(retry("m2", "delete"));
  current.rows = {{"m1", stored_row("m1")}};
  coordinator->fail_ids({"m1", "m2"});
  replay();
  EXPECT_TRUE(store.resolved().empty());
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(logs.contains("INFO", "memory_maintenance_knowledge_retry_replayed loaded=2 resolved=0"));
}

// An id counts only if the result lists it as synchronised under its own action. m1's delete is
// excluded because m1 synchronised only as an update. f1 failed, so it is excluded. The empty id
// is excluded even though an empty-id row synchronised. The "touch" record r-x is excluded
// although its row m1 synchronised. Both m1 replace records count.
TEST(SuccessfulRetryIds, MatchTheActionTheResultSynchronised) {
  const MemoryMaintenanceMutationResult result({
      .synchronized_updated_memories = {stored_row("both"), stored_row("m1"), stored_row("")},
      .failed_updated_memories = {stored_row("f1")},
      .synchronized_deleted_memories = {stored_row("both"), stored_row("m2")},
  });
  const std::vector<MemoryMaintenanceMutationRetry> retries{
      retry("both", "replace"), retry("both", "delete"), retry("m1", "replace"), retry("m1", "replace"),
      retry("m1", "delete"),    retry("m2", "delete"),   retry("f1", "replace"), retry("", "replace"),
      MemoryMaintenanceMutationRetry("r-x", "touch", stored_row("m1"))};
  EXPECT_EQ(_successful_maintenance_retry_record_ids(retries, result),
            (std::vector<std::string>{"both", "m1", "m1", "m2"}));
}

// ---- failures of the store ------------------------------------------------------------------

// A retry store whose operations raise what the test throws.
class ThrowingRetryStore : public MemoryMaintenanceMutationRetryStore {
 public:
  // Each hook defaults to doing nothing, so a test sets only the operation it wants to fail.
  std::function<void()> on_persist = [] {};
  std::function<void()> on_load = [] {};

  zelk::aio::Task<void> persist_maintenance_mutation_failures(MemoryMaintenanceMutationResult) override {
    on_persist();
    co_return;
  }
  // The hook runs before the single delete retry is returned, so a throwing hook stops the load
  // before replay has anything to work on.
  zelk::aio::Task<std::vector<MemoryMaintenanceMutationRetry>> load_maintenance_mutation_retries(std::int64_t) override {
    on_load();
    co_return std::vector<MemoryMaintenanceMutationRetry>{retry("m1", "delete")};
  }
  // Resolution always succeeds and records nothing.
  zelk::aio::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string>) override { co_return; }
};

// The message "status N" is the text the persist warning later reports as its error.
zelk::http::HTTPStatusError http_status_error(int status) {
  zelk::http::Response response;
  response.status = status;
  return zelk::http::HTTPStatusError("status " + std::to_string(status), response);
}

// Each case raises one exception type and checks two things: whether the store treats it as
// transient, and which status code it extracts. Only API and HTTP status errors carry a code.
TEST(RetryStoreErrors, TransientOrNotAndTheStatusTheyCarry) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool transient;
    std::optional<int> status;
  };
  const std::vector<Case> cases{
      {"connection error", [] { throw zelk::ConnectionError("refused"); }, true, std::nullopt},
      {"time-out", [] { throw zelk::TimeoutError("slow"); }, true, std::nullopt},
      {"es 503", [] { zelk::elasticsearch::raise_api_error(503, {}); }, true, 503},
      {"es 429", [] { zelk::elasticsearch::raise_api_error(429, {}); }, true, 429},
      {"es 404", [] { zelk::elasticsearch::raise_api_error(404, {}); }, false, 404},
      {"es 409", [] { zelk::elasticsearch::raise_api_error(409, {}); }, false, 409},
      {"http 502", [] { throw http_status_error(502); }, true, 502},
      {"http 400", [] { throw http_status_error(400); }, false, 400},
      {"es connection failure", [] { throw zelk::elasticsearch::ConnectionError("reset"); }, true, std::nullopt},
      {"es connection time-out", [] { throw zelk::elasticsearch::ConnectionTimeout("slow"); }, true, std::nullopt},
      // Derived from the failed connection under its own name: not transient by name.
      {"es tls failure", [] { throw zelk::elasticsearch::TlsError("handshake"); }, false, std::nullopt},
      {"es bad body", [] { throw zelk::elasticsearch::SerializationError("not json"); }, false, std::nullopt},
      {"malformed record", [] { throw zelk::ValueError("Elasticsearch maintenance retry search returned invalid hits"); },
       false, std::nullopt},
  };
  // `SCOPED_TRACE` names the failing case in the output, because all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only if `raise` returned normally; every case is expected to throw.
      FAIL() << "nothing raised";
    } catch (const std::exception& error) {
      EXPECT_EQ(_is_transient_maintenance_retry_store_error(error), c.transient);
      EXPECT_EQ(_retry_store_error_status_code(error), c.status);
    }
  }
}

// A transient load failure ends replay with a WARNING and no coordinator call. A non-transient
// persist failure is logged as ERROR, and a transient one as WARNING. Each call returns normally
// instead of throwing.
TEST(RetryStoreErrors, ReplayAndPersistLogTheirFailuresAndReturn) {
  LogCapture logs;
  auto store = std::make_shared<ThrowingRetryStore>();
  auto coordinator = std::make_shared<RecordingMutationCoordinator>();
  store->on_load = [] { zelk::elasticsearch::raise_api_error(503, {}); };
  // A null reader is safe here only because the load throws before replay could read any row.
  run(_replay_maintenance_mutation_retries(coordinator, store.get(), nullptr));
  EXPECT_TRUE(coordinator->calls().empty());
  store->on_persist = [] { throw zelk::ValueError("Elasticsearch maintenance retry bulk response was incomplete"); };
  // A `ValueError` is not transient, so this call should produce the single ERROR record.
  run(_persist_maintenance_mutation_failures(store.get(), MemoryMaintenanceMutationResult({.failed_deleted_memories = {stored_row("m1")}})));
  store->on_persist = [] { throw http_status_error(429); };
  // HTTP 429 is transient, so this should produce the second WARNING; the empty result is still
  // handed to the store.
  run(_persist_maintenance_mutation_failures(store.get(), {}));

  // The order is replay's warning first, then the 429 persist warning.
  const auto warnings = logs.messages("WARNING");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with(
      "memory_maintenance_knowledge_retry_replay_transient_failure error_type=ApiError"))
      << warnings[0];
  EXPECT_EQ(warnings[1], "memory_maintenance_knowledge_retry_persist_transient_failure error_type=HTTPStatusError error=status 429");
  EXPECT_EQ(logs.messages("ERROR"),
            (std::vector<std::string>{"memory_maintenance_knowledge_retry_persist_failed error_type=ValueError "
                                      "error=Elasticsearch maintenance retry bulk response was incomplete"}));
}

// A cancellation must reach the caller from both replay and persist, and leave no log record of
// any level.
TEST(RetryStoreErrors, ACancellationPassesThroughUnlogged) {
  LogCapture logs;
  auto store = std::make_shared<ThrowingRetryStore>();
  store->on_load = [] { throw zelk::aio::CancelledError(); };
  store->on_persist = [] { throw zelk::aio::CancelledError(); };
  auto coordinator = std::make_shared<RecordingMutationCoordinator>();
  // The reader is null, but the load is cancelled before any read.
  EXPECT_THROW(run(_replay_maintenance_mutation_retries(coordinator, store.get(), nullptr)), zelk::aio::CancelledError);
  EXPECT_THROW(run(_persist_maintenance_mutation_failures(store.get(), {})), zelk::aio::CancelledError);
  EXPECT_TRUE(logs.records().empty());
}

// A reader that times out is classified like a store failure: a transient WARNING, no coordinator
// call, and the record left in place.
TEST(RetryStoreErrors, AFailedReadOfTheCurrentRowsIsAReplayFailure) {
  LogCapture logs;
  InMemoryMutationRetryStore store;
  store.add(retry("m1", "replace"));
  auto coordinator = std::make_shared<RecordingMutationCoordinator>();
  MemoryMaintenanceRowReader reader = [](std::vector<std::string>) -> zelk::aio::Task<std::vector<Chunk>> {
    throw zelk::elasticsearch::ConnectionTimeout("mget timed out");
    // Never reached; the `co_return` makes the lambda a coroutine so it fits the Task-returning
    // reader type.
    co_return std::vector<Chunk>{};
  };
  run(_replay_maintenance_mutation_retries(coordinator, &store, reader));
  EXPECT_TRUE(coordinator->calls().empty());
  EXPECT_EQ(store.records().size(), 1u);
  EXPECT_TRUE(logs.contains("WARNING", "memory_maintenance_knowledge_retry_replay_transient_failure "
                                       "error_type=ConnectionTimeout error=mget timed out"));
}

// A scanner built with `retry_store` set is expected to hand back its own retry store, and one
// built without it should give null.
TEST(RetryStoreResolution, TheScannerIsItsOwnRetryStoreWhenItOffersOne) {
  InMemoryStoreScanner with_retries({}, {.retry_store = true});
  InMemoryStoreScanner without_retries;
  EXPECT_EQ(_resolve_maintenance_mutation_retry_store(with_retries), with_retries.mutation_retry_store());
  EXPECT_NE(_resolve_maintenance_mutation_retry_store(with_retries), nullptr);
  EXPECT_EQ(_resolve_maintenance_mutation_retry_store(without_retries), nullptr);
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance
