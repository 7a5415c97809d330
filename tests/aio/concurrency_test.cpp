#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/aio/mutex.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/aio/to_thread.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/manual_env.hpp>

namespace aio = zelk::aio;

namespace {

aio::Task<int> after(double seconds, int value) {
  co_await aio::sleep(seconds);
  co_return value;
}

aio::Task<int> fail_after(double seconds, std::string message) {
  co_await aio::sleep(seconds);
  throw zelk::ValueError(std::move(message));
}

aio::Task<void> sleep_forever() { co_await aio::sleep(3600); }

aio::Task<void> turns(int count = 10) {
  for (int i = 0; i < count; ++i) co_await aio::sleep(0);
}

// ---- gather ------------------------------------------------------------------------------------

TEST(GatherTest, AnswersResultsInArgumentOrder) {
  aio::EventLoop loop;
  auto [a, b] = loop.run_until_complete(aio::gather(after(0.02, 1), after(0, 2)));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  std::vector<aio::Task<int>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(after(0.001 * (4 - i), i));
  EXPECT_EQ(loop.run_until_complete(aio::gather(std::move(tasks))), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(loop.run_until_complete(aio::gather(std::vector<aio::Task<int>>{})).empty());
}

// The first failure reaches the caller at once; the slower sibling runs on to its end on state of
// its own, after the caller's frame (and everything it owned) is gone.
TEST(GatherTest, FirstFailurePropagatesWhileSiblingsFinishOnTheirOwnState) {
  zelk::testing::ManualEnvGuard env;  // time moves only when the test steps it
  aio::EventLoop loop;
  auto log = std::make_shared<std::vector<std::string>>();
  auto sibling = [](std::shared_ptr<std::vector<std::string>> log, std::string label) -> aio::Task<std::string> {
    co_await aio::sleep(0.03);
    log->push_back(label);  // owned copy of the label, shared log
    co_return label;
  };
  auto caller = [](auto sibling, std::shared_ptr<std::vector<std::string>> log) -> aio::Task<void> {
    std::string local_label(64, 'x');  // dies with this frame
    co_await aio::gather(sibling(log, local_label), fail_after(0.001, "first"), fail_after(0.002, "second"));
  };
  loop.run_until_complete([&]() -> aio::Task<void> {
    auto call = loop.create_task(caller(sibling, log));
    co_await turns();
    env->advance(std::chrono::milliseconds(2));  // both failures are due, the sibling is not
    co_await turns();
    EXPECT_TRUE(call.done());
    if (call.done()) {
      try {
        call.result();
        ADD_FAILURE() << "no error";
      } catch (const zelk::ValueError& e) {
        EXPECT_STREQ(e.what(), "first");
      }
    }
    EXPECT_TRUE(log->empty());  // the sibling was still running when the error arrived
    env->advance(std::chrono::milliseconds(60));
    co_await turns();
    EXPECT_EQ(*log, std::vector<std::string>{std::string(64, 'x')});
  }());
}

TEST(GatherTest, SettledCollectsEveryOutcome) {
  aio::EventLoop loop;
  auto [ok, bad] = loop.run_until_complete(aio::gather_settled(after(0.01, 5), fail_after(0, "no")));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 5);
  EXPECT_FALSE(bad.has_value());
  EXPECT_THROW(bad.value(), zelk::ValueError);

  std::vector<aio::Task<int>> tasks;
  tasks.push_back(fail_after(0, "a"));
  tasks.push_back(after(0, 9));
  auto outcomes = loop.run_until_complete(aio::gather_settled(std::move(tasks)));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].has_value());
  EXPECT_EQ(outcomes[1].value(), 9);
}

TEST(GatherTest, CancellingTheCallerCancelsEveryChild) {
  aio::EventLoop loop;
  auto cancelled = std::make_shared<int>(0);
  auto child = [](std::shared_ptr<int> cancelled) -> aio::Task<void> {
    try {
      co_await sleep_forever();
    } catch (const aio::CancelledError&) {
      ++*cancelled;
      throw;
    }
  };
  auto task = loop.create_task(aio::gather(child(cancelled), child(cancelled)));
  loop.run_until_complete(aio::sleep(0));
  task.cancel();
  loop.run_until_complete(aio::sleep(0.01));
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(*cancelled, 2);
}

// ---- wait_for ----------------------------------------------------------------------------------

TEST(WaitForTest, TimesOutAndCancelsTheTask) {
  aio::EventLoop loop;
  auto seen_cancel = std::make_shared<bool>(false);
  auto slow = [](std::shared_ptr<bool> seen) -> aio::Task<int> {
    try {
      co_await sleep_forever();
    } catch (const aio::CancelledError&) {
      *seen = true;
      throw;
    }
    co_return 0;
  };
  auto start = std::chrono::steady_clock::now();
  try {
    loop.run_until_complete(aio::wait_for(slow(seen_cancel), 0.02));
    FAIL() << "no time-out";
  } catch (const zelk::TimeoutError& e) {  // the library's time-out kind
    EXPECT_NE(dynamic_cast<const aio::TimeoutError*>(&e), nullptr);
  }
  EXPECT_TRUE(*seen_cancel);  // cancelled and finished before wait_for answered
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(WaitForTest, AnswersValueOrErrorInTime) {
  aio::EventLoop loop;
  EXPECT_EQ(loop.run_until_complete(aio::wait_for(after(0, 4), 1.0)), 4);
  EXPECT_EQ(loop.run_until_complete(aio::wait_for(after(0.01, 5), std::nullopt)), 5);
  EXPECT_THROW(loop.run_until_complete(aio::wait_for(fail_after(0, "x"), 1.0)), zelk::ValueError);
  EXPECT_THROW(loop.run_until_complete(aio::wait_for(after(0, 1), std::nan(""))), zelk::ValueError);
}

// ---- to_thread ---------------------------------------------------------------------------------

TEST(ToThreadTest, RunsOnWorkerAndResumesOnCallersLoopThread) {
  aio::EventLoop loop;
  auto probe = []() -> aio::Task<std::vector<std::thread::id>> {
    auto before = std::this_thread::get_id();
    auto worker = co_await aio::to_thread([] { return std::this_thread::get_id(); });
    co_return std::vector<std::thread::id>{before, worker, std::this_thread::get_id()};
  };
  auto ids = loop.run_until_complete(probe());
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);

  EXPECT_THROW(loop.run_until_complete(aio::to_thread([]() -> int { throw zelk::KeyError("k"); })), zelk::KeyError);
}

TEST(ToThreadTest, TimeOutStopsTheWaitNotTheWork) {
  aio::EventLoop loop;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto blocking = [release, finished] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *finished = true;
    return 1;
  };
  EXPECT_THROW(loop.run_until_complete(aio::wait_for(aio::to_thread(blocking), 0.02)), aio::TimeoutError);
  EXPECT_FALSE(*finished);
  *release = true;
  while (!*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A loop destroyed while one of its tasks waits on a worker: the task goes with the loop, and the
// worker's late completion touches nothing of it.
TEST(ToThreadTest, LoopMayGoAwayWhileWorkerRuns) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  {
    aio::EventLoop loop;
    loop.create_task([](std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> finished,
                        std::shared_ptr<int>) -> aio::Task<void> {
      co_await aio::to_thread([release, finished] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *finished = true;
      });
    }(release, finished, std::exchange(marker, nullptr)));
    loop.run_until_complete(aio::sleep(0.01));
  }
  EXPECT_TRUE(watch.expired());
  *release = true;
  while (!*finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- AsyncMutex --------------------------------------------------------------------------------

TEST(AsyncMutexTest, SerialisesHoldersAcrossSuspensionInArrivalOrder) {
  aio::EventLoop loop;
  auto mutex = std::make_shared<aio::AsyncMutex>();
  auto log = std::make_shared<std::vector<std::string>>();
  auto worker = [](std::shared_ptr<aio::AsyncMutex> mutex, std::shared_ptr<std::vector<std::string>> log,
                   std::string name) -> aio::Task<void> {
    auto guard = co_await mutex->scoped_lock();
    log->push_back(name + "+");
    co_await aio::sleep(0.002);
    co_await aio::sleep(0);
    log->push_back(name + "-");
  };
  loop.run_until_complete(aio::gather(worker(mutex, log, "a"), worker(mutex, log, "b"), worker(mutex, log, "c")));
  EXPECT_EQ(*log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(mutex->locked());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueue) {
  aio::EventLoop loop;
  auto mutex = std::make_shared<aio::AsyncMutex>();
  ASSERT_TRUE(mutex->try_lock());
  auto waiter = loop.create_task(mutex->lock());
  loop.run_until_complete(aio::sleep(0));
  waiter.cancel();
  loop.run_until_complete(aio::sleep(0));
  EXPECT_TRUE(waiter.cancelled());
  mutex->unlock();  // nobody left to hand it to
  EXPECT_FALSE(mutex->locked());
  try {
    mutex->unlock();
    FAIL() << "no error";
  } catch (const zelk::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Lock is not acquired.");
  }
}

}  // namespace
