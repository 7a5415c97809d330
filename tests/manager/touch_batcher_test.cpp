// The retrieval touch batcher: admission and bounds, coalescing, batching, failures, close and
// aclose, and what it does with flush tasks whose loop is gone.
#include <chrono>
#include <cmath>

#include <zelk_testing/manual_env.hpp>
#include "fixture.hpp"
#include <zelk/http/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace {

using namespace manager_test;
using zelk_memory::utils::retrieval::extract_vector_memory_ids;
using zelk_memory::utils::retrieval::RetrievalTouchBatcher;
using zelk_memory::utils::retrieval::retrieved_at_now;

// Only records from this logger are compared, so log output from the client or the loop is
// ignored.
constexpr const char* kLogger = "zelk_memory.utils.retrieval";

// numbered(3) gives m0, m1 and m2, in order.
std::vector<std::string> numbered(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

std::vector<std::string> batcher_lines(const zelk::testing::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.logger == kLogger) lines.push_back(record.level + " " + record.message);
  }
  return lines;
}

std::chrono::system_clock::time_point utc(int h, int m, int s, std::chrono::microseconds fraction) {
  using namespace std::chrono;
  // Every time the tests build falls on the same fixed day, so only the time of day and the
  // fraction vary.
  return sys_days{year{2025} / 1 / 31} + hours{h} + minutes{m} + seconds{s} + fraction;
}

TEST(ExtractVectorMemoryIds, KeepsStoredVectorMemoriesOnceInResultOrder) {
  std::vector<Chunk> results{
      chunk("a", "", {{"role", "user"}}),      chunk("b", "", {{"role", "User"}}),
      chunk("c", "", zelk::Json::object()),    chunk("", "", {{"role", "assistant"}}),
      chunk("a", "", {{"role", "assistant"}}), chunk("d", "", {{"role", "assistant"}}),
  };
  // Only entries whose role is exactly "assistant" and whose id is non-empty are kept, each id
  // once. "b" ("User"), "c" (no role) and the empty id are dropped. The first "a" is a user entry,
  // so "a" is kept from its later assistant entry. The result keeps result order.
  EXPECT_EQ(extract_vector_memory_ids(results), (std::vector<std::string>{"a", "d"}));
}

TEST(RetrievedAt, IsUtcWithMillisecondsCutAndSuffixZ) {
  using std::chrono::microseconds;
  struct Case {
    std::chrono::system_clock::time_point now;
    const char* expected;
  } cases[] = {
      {utc(8, 5, 9, microseconds(123900)), "2025-01-31T08:05:09.123Z"},
      {utc(8, 5, 9, microseconds(0)), "2025-01-31T08:05:09.000Z"},
      {utc(23, 59, 59, microseconds(999999)), "2025-01-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    zelk::testing::ManualEnvGuard clock(c.now);
    EXPECT_EQ(retrieved_at_now(), c.expected);
  }
}

class BatcherTest : public ::testing::Test {
 protected:
  ManualDelay delay_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  zelk::testing::LogCapture logs_;

  std::vector<std::vector<std::string>> written() const {
    std::vector<std::vector<std::string>> batches;
    // Each touch contributes its id list, in write order.
    for (const auto& touch : client_->touches) batches.push_back(touch.memory_ids);
    return batches;
  }
};

TEST_F(BatcherTest, EmptyListsAndAClosedBatcherStartNothing) {
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_});
    // Enqueuing an empty list starts no task, and a closed batcher ignores new ids.
    batcher.enqueue({});
    EXPECT_FALSE(batcher.flush_task());
    batcher.close();
    batcher.enqueue({"a"});
    EXPECT_FALSE(batcher.flush_task());
    EXPECT_TRUE(batcher.pending_memory_ids().empty());
    co_return;
  });
  EXPECT_TRUE(batcher_lines(logs_).empty());
}

TEST_F(BatcherTest, WritesAfterTheWaitInBatchesOfTheAdmissionOrder) {
  zelk::ManualEnv& clock = delay_.env();
  clock.set_now(utc(8, 0, 0, std::chrono::microseconds(0)));
  // Each write moves the manual clock on by 7 ms. The retrieved_at of the following batch
  // therefore shows whether the time is read per write.
  client_->on_touch = [&clock](const RecordingClient::Touch&) {
    clock.advance(std::chrono::milliseconds(7));
    return turns(1);
  };
  auto ids = numbered(250);
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_});
    batcher.enqueue(ids);
    co_await turns();
    EXPECT_TRUE(client_->touches.empty());  // still in the coalescing wait
    delay_.open();
    co_await batcher.flush_task()->join();
  });
  // One coalescing wait of 0.05 seconds covers all three batches.
  EXPECT_EQ(delay_.requested(), std::vector<double>{0.05});
  ASSERT_EQ(client_->touches.size(), 3u);
  std::vector<std::string> all;
  std::vector<std::size_t> sizes;
  for (const auto& touch : client_->touches) {
    sizes.push_back(touch.memory_ids.size());
    all.insert(all.end(), touch.memory_ids.begin(), touch.memory_ids.end());
  }
  // 250 ids at the default batch size give 100, 100 and 50, in admission order.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(all, ids);
  // Each batch takes its time when its write starts.
  EXPECT_EQ(client_->touches[0].retrieved_at, "2025-01-31T08:00:00.000Z");
  EXPECT_EQ(client_->touches[1].retrieved_at, "2025-01-31T08:00:00.007Z");
  EXPECT_EQ(client_->touches[2].retrieved_at, "2025-01-31T08:00:00.014Z");
}

TEST_F(BatcherTest, LateIdsJoinTheRunningTaskWithoutAFurtherWait) {
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_});
    client_->on_touch = [&](const RecordingClient::Touch&) {
      // During the first write: "a" is being written and comes in again.
      if (client_->touches.size() == 1) batcher.enqueue({"d", "a"});
      return turns(1);
    };
    batcher.enqueue({"a", "b"});
    co_await turns();
    batcher.enqueue({"c", "a"});  // during the wait; "a" keeps its place
    // "c" joins during the wait. "a" is already pending, so it is not added again.
    EXPECT_EQ(batcher.pending_memory_ids(), (std::vector<std::string>{"a", "b", "c"}));
    delay_.open();
    co_await batcher.flush_task()->join();
  });
  EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "a"}}));
  // The second batch is written by the task already running, with no second wait.
  EXPECT_EQ(delay_.requested().size(), 1u);
}

TEST_F(BatcherTest, FullPendingSetDropsNewIdsAndStillSchedules) {
  RetrievalTouchBatcher batcher({.memory_client = client_, .max_pending_memory_ids = 3});
  // Outside a loop the identifiers are admitted, then the schedule fails.
  try {
    batcher.enqueue({"a", "b", "c"});
    ADD_FAILURE() << "enqueue without a running loop must raise";
  } catch (const zelk::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "no running event loop");
  }
  EXPECT_FALSE(batcher.flush_task());
  run([&]() -> aio::Task<void> {
    // The pending set is full at 3, so x, y and the second x are dropped. a and b are already
    // pending.
    batcher.enqueue({"x", "a", "y", "x", "b"});
    EXPECT_EQ(batcher.pending_memory_ids(), (std::vector<std::string>{"a", "b", "c"}));
    // A task is scheduled although nothing new was admitted, because the ids from the failed
    // enqueue are still pending.
    EXPECT_TRUE(batcher.flush_task());  // scheduled although nothing new was admitted
    delay_.open();
    co_await batcher.flush_task()->join();
  });
  EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));
  EXPECT_EQ(batcher_lines(logs_), std::vector<std::string>{"DEBUG memory_retrieval_touch_dropped memory_count=3"});
}

TEST_F(BatcherTest, AFailedWriteIsLoggedAndTheNextBatchIsStillWritten) {
  struct Case {
    std::function<void()> fail;
    std::string line;
  } cases[] = {
      {[] { throw zelk::ValueError("boom"); }, "WARNING memory_retrieval_touch_failed memory_count=2 error=boom"},
      {[] { throw std::runtime_error("raw"); }, "WARNING memory_retrieval_touch_failed memory_count=2 error=raw"},
      {[] { throw zelk::TimeoutError("late"); }, "DEBUG memory_retrieval_touch_timed_out memory_count=2"},
      {[] { throw zelk::http::ReadTimeout("late"); }, "DEBUG memory_retrieval_touch_timed_out memory_count=2"},
  };
  delay_.open();
  for (const auto& c : cases) {
    auto failing = std::make_shared<RecordingClient>();
    failing->on_touch = [&](const RecordingClient::Touch&) -> aio::Task<void> {
      // Only the first write fails. The second write, holding "c", shows that one failure does not
      // stop the batches after it.
      if (failing->touches.size() == 1) c.fail();
      return turns(1);
    };
    logs_.clear();
    run([&]() -> aio::Task<void> {
      // A batch size of 2 splits the three ids into a, b and then c.
      RetrievalTouchBatcher batcher({.memory_client = failing, .max_batch_size = 2});
      batcher.enqueue({"a", "b", "c"});
      co_await batcher.flush_task()->join();
    });
    ASSERT_EQ(failing->touches.size(), 2u) << c.line;
    EXPECT_EQ(failing->touches[1].memory_ids, std::vector<std::string>{"c"});
    EXPECT_EQ(batcher_lines(logs_), std::vector<std::string>{c.line});
  }
}

TEST_F(BatcherTest, AFinishedTaskIsReplacedByTheNextEnqueue) {
  delay_.open();
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_});
    batcher.enqueue({"a"});
    auto first = *batcher.flush_task();
    co_await first.join();
    batcher.enqueue({"b"});
    auto second = batcher.flush_task();
    // After the first task finishes, the next enqueue starts a new task with its own wait. That is
    // why two delays are requested.
    EXPECT_TRUE(second && !second->done());
    if (second) co_await second->join();
  });
  EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(delay_.requested().size(), 2u);
}

TEST_F(BatcherTest, CloseDuringTheWaitDiscardsEverything) {
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_});
    batcher.enqueue({"a", "b"});
    co_await turns();
    auto task = *batcher.flush_task();
    // close drops the pending ids and the task handle at once, so the task is left to be
    // cancelled.
    batcher.close();
    EXPECT_TRUE(batcher.closed());
    EXPECT_TRUE(batcher.pending_memory_ids().empty());
    EXPECT_FALSE(batcher.flush_task());
    co_await batcher.aclose();  // nothing left to wait for, no error
    co_await turns();
    // The task the batcher dropped ends up cancelled, and nothing was ever written.
    EXPECT_TRUE(task.cancelled());
  });
  EXPECT_TRUE(client_->touches.empty());
}

TEST_F(BatcherTest, AcloseDuringAWriteWaitsForTheTaskAndWritesNoFurtherBatch) {
  auto write_gate = std::make_shared<aio::AsyncMutex>();
  // The gate starts locked, so the first write blocks inside the client until aclose cancels it.
  write_gate->try_lock();
  client_->on_touch = [write_gate](const RecordingClient::Touch&) { return gated_wait(write_gate); };
  delay_.open();
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_, .max_batch_size = 1});
    batcher.enqueue({"a", "b"});
    co_await turns();
    EXPECT_EQ(client_->touches.size(), 1u);  // held inside the first write
    auto task = *batcher.flush_task();
    co_await batcher.aclose();
    // aclose returns only once the task has finished by cancellation. With a batch size of 1, "b"
    // is never written.
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(task.cancelled());
  });
  EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"a"}}));
}

TEST_F(BatcherTest, ATaskCancelledFromElsewhereRestartsWithAFreshWait) {
  run([&]() -> aio::Task<void> {
    RetrievalTouchBatcher batcher({.memory_client = client_});
    batcher.enqueue({"a"});
    co_await turns();
    auto first = *batcher.flush_task();
    // Cancelling from outside ends the task during its wait, while "a" is still pending.
    first.cancel();
    co_await turns();
    EXPECT_TRUE(first.cancelled());
    // flush_task alone starts a replacement for the cancelled task, with a fresh wait, though
    // nothing new was enqueued. That gives two delays and one write of "a".
    auto second = batcher.flush_task();
    EXPECT_TRUE(second && !second->done());
    delay_.open();
    if (second) co_await second->join();
  });
  EXPECT_EQ(delay_.requested().size(), 2u);
  EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"a"}}));
}

TEST(RetrievalTouchBatcher, RefusesArgumentsItCannotWorkWith) {
  auto client = std::make_shared<RecordingClient>();
  struct Case {
    zelk_memory::utils::retrieval::RetrievalTouchBatcherOptions options;
    const char* message;
  } cases[] = {
      {{.memory_client = nullptr}, "memory_client must be provided"},
      {{.memory_client = client, .max_batch_size = 0}, "max_batch_size must be >= 1"},
      {{.memory_client = client, .max_batch_size = -5}, "max_batch_size must be >= 1"},
      {{.memory_client = client, .batch_delay_seconds = std::nan("")}, "batch_delay_seconds must not be NaN"},
  };
  // Each bad option must raise ValueError with exactly its message. Zero and negative batch sizes
  // share one check.
  for (const auto& c : cases) {
    try {
      RetrievalTouchBatcher batcher(c.options);
      ADD_FAILURE() << c.message;
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// A flush task left behind on a loop that was closed, or destroyed, never writes again: the
// next enqueue on another loop replaces it, so the pending identifiers still get written.
// While that loop is merely idle the task still counts, and the identifiers wait for it.
TEST(RetrievalTouchBatcher, ATaskWhoseLoopIsGoneIsReplacedOnTheCurrentLoop) {
  enum class Fate { idle, closed, destroyed };
  for (Fate fate : {Fate::idle, Fate::closed, Fate::destroyed}) {
    // The first task of each round waits for good; later ones go on at once.
    ManualDelay delay;
    auto client = std::make_shared<RecordingClient>();
    zelk::testing::LogCapture logs;
    RetrievalTouchBatcher batcher({.memory_client = client});
    auto first_loop = std::make_unique<aio::EventLoop>();
    // The request's loop stops as soon as its work is done, with the flush task still waiting.
    first_loop->run_until_complete([&]() -> aio::Task<void> {
      batcher.enqueue({"a"});
      co_return;
    }());
    // first_loop has stopped with the task still waiting on its delay.
    ASSERT_TRUE(batcher.flush_task());
    if (fate == Fate::closed) first_loop->close();
    if (fate == Fate::destroyed) first_loop.reset();

    // Waits started from now on pass at once, so the replacement task on next_loop writes without
    // the delay being opened.
    delay.let_new_waits_pass();
    aio::EventLoop next_loop;
    next_loop.run_until_complete([&]() -> aio::Task<void> {
      batcher.enqueue({"b"});
      co_await turns();  // enough for a fresh task to wait and write
    }());
    bool already_active = logs.contains("DEBUG", "memory_retrieval_touch_flush_already_active");
    if (fate == Fate::idle) {
      // An idle loop still owns a live task, so the enqueue only adds "b" and logs that a flush is
      // already active. Both ids then wait for that loop.
      EXPECT_TRUE(already_active);
      EXPECT_TRUE(client->touches.empty());
      EXPECT_EQ(batcher.pending_memory_ids(), (std::vector<std::string>{"a", "b"}));
    } else {
      EXPECT_FALSE(already_active);
      ASSERT_EQ(client->touches.size(), 1u);
      // For a closed or destroyed loop the old task is replaced, and the fresh task writes "a" and
      // "b" in one batch.
      EXPECT_EQ(client->touches[0].memory_ids, (std::vector<std::string>{"a", "b"}));
    }
    // Closing discards anything still pending before the next round builds its own batcher.
    batcher.close();
  }
}

}  // namespace
