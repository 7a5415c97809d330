// The injectable environment: a manual clock that wakes sleeping tasks and time-outs, variables,
// serial blocking work, and the runtime on an io_context that its host runs itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/aio/to_thread.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/manual_env.hpp>

namespace aio = zelk::aio;
namespace asio = boost::asio;
using namespace std::chrono;

namespace {

aio::Task<void> give_turns(int count = 10) {
  for (int i = 0; i < count; ++i) co_await aio::sleep(0);
}

TEST(EnvTest, AManualEnvIsSeenByTheWholeProcessForItsScope) {
  auto start = system_clock::time_point(seconds(1'700'000'000));
  {
    zelk::testing::ManualEnvGuard env(start);
    auto steady_before = zelk::current_env()->monotonic();
    EXPECT_EQ(zelk::current_env()->now(), start);
    env->advance(milliseconds(1500));
    EXPECT_EQ(zelk::current_env()->now(), start + milliseconds(1500));
    EXPECT_EQ(zelk::current_env()->monotonic() - steady_before, milliseconds(1500));
    env->set_now(start);  // the wall clock alone
    EXPECT_EQ(zelk::current_env()->now(), start);
    EXPECT_EQ(zelk::current_env()->monotonic() - steady_before, milliseconds(1500));

    env->set_var("ZELK_ENV_TEST_VALUE", "set");
    env->set_var("ZELK_ENV_TEST_EMPTY", "");
    env->unset_var("PATH");  // hidden, though the process has it
    EXPECT_EQ(zelk::getenv("ZELK_ENV_TEST_VALUE"), "set");
    EXPECT_EQ(zelk::getenv("ZELK_ENV_TEST_EMPTY"), "");
    EXPECT_EQ(zelk::getenv_nonempty("ZELK_ENV_TEST_EMPTY"), std::nullopt);
    EXPECT_EQ(zelk::getenv("PATH"), std::nullopt);
  }
  EXPECT_EQ(zelk::current_env(), zelk::Env::system());
  EXPECT_NE(zelk::getenv("PATH"), std::nullopt);
  EXPECT_EQ(zelk::getenv("ZELK_ENV_TEST_VALUE"), std::nullopt);
}

TEST(EnvTest, SteppingTheClockWakesSleepingTasksInDeadlineOrder) {
  zelk::testing::ManualEnvGuard env;
  aio::EventLoop loop;
  loop.run_until_complete([&]() -> aio::Task<void> {
    auto order = std::make_shared<std::vector<int>>();
    auto sleeper = [](double seconds, int id, std::shared_ptr<std::vector<int>> order) -> aio::Task<void> {
      co_await aio::sleep(seconds);
      order->push_back(id);
    };
    auto late = loop.create_task(sleeper(30, 2, order));
    auto early = loop.create_task(sleeper(10, 1, order));
    co_await give_turns();
    EXPECT_EQ(env->pending_timers(), 2u);

    env->advance(seconds(9));
    co_await give_turns();
    EXPECT_TRUE(order->empty());

    env->advance(seconds(21));  // both deadlines pass in one step
    co_await give_turns();
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(early.done() && late.done());
    EXPECT_EQ(env->pending_timers(), 0u);
  }());
}

TEST(EnvTest, TimeOutsFollowTheClockAndACancelledSleepLeavesNoTimer) {
  zelk::testing::ManualEnvGuard env;
  aio::EventLoop loop;
  loop.run_until_complete([&]() -> aio::Task<void> {
    auto bounded = loop.create_task(aio::wait_for(aio::sleep(3600), 5.0));
    co_await give_turns();
    env->advance(seconds(4));
    co_await give_turns();
    EXPECT_FALSE(bounded.done());
    env->advance(seconds(1));
    co_await give_turns();
    EXPECT_TRUE(bounded.done());
    if (bounded.done()) EXPECT_THROW(bounded.result(), zelk::TimeoutError);
    EXPECT_EQ(env->pending_timers(), 0u);

    auto sleeping = loop.create_task(aio::sleep(60));
    co_await give_turns();
    EXPECT_EQ(env->pending_timers(), 1u);
    sleeping.cancel();
    co_await give_turns();
    EXPECT_TRUE(sleeping.cancelled());
    EXPECT_EQ(env->pending_timers(), 0u);
  }());
}

TEST(EnvTest, ASerialExecutorRunsBlockingWorkOneAtATimeInOrder) {
  zelk::SerialExecutor serial;
  auto active = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto order = std::make_shared<std::vector<int>>();
  auto job = [=](int id) {
    return [=] {
      if (active->fetch_add(1) != 0) overlapped->store(true);
      order->push_back(id);
      active->fetch_sub(1);
      return id;
    };
  };
  aio::EventLoop loop;
  std::vector<aio::Task<int>> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(aio::to_thread(serial, job(i)));
  std::vector<int> results = loop.run_until_complete(aio::gather(std::move(tasks)));
  EXPECT_FALSE(overlapped->load());
  std::vector<int> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(i);
  EXPECT_EQ(results, expected);
  EXPECT_EQ(*order, expected);
}

// A host that runs its own io_context (no EventLoop of ours) gets the runtime's features: the
// loop of its coroutines, tasks, worker hand-offs and timed waits.
TEST(EnvTest, AHostRunIoContextGetsTheRuntime) {
  zelk::testing::ManualEnvGuard env;
  asio::io_context context;
  std::promise<void> finished;
  auto outcome = finished.get_future();
  asio::co_spawn(
      context,
      [&]() -> aio::Task<void> {
        aio::EventLoop* loop = co_await aio::running_loop();
        EXPECT_NE(loop, nullptr);
        EXPECT_EQ(&aio::current_loop(), loop);
        EXPECT_EQ(aio::loop_of(co_await asio::this_coro::executor), loop);
        auto sleeping = loop->create_task(aio::sleep(2));
        EXPECT_EQ(co_await aio::to_thread([] { return 7; }), 7);
        co_await give_turns();
        env->advance(seconds(2));
        co_await sleeping.join();
      },
      [&](std::exception_ptr error) {
        if (error) {
          finished.set_exception(error);
        } else {
          finished.set_value();
        }
      });
  context.run();
  ASSERT_EQ(outcome.wait_for(seconds(0)), std::future_status::ready);
  outcome.get();
}

// The host destroys its io_context while a coroutine still sleeps: the sleep's later wake-up
// does nothing.
TEST(EnvTest, AHostIoContextDestroyedWithASleepingCoroutine) {
  zelk::testing::ManualEnvGuard env;
  {
    asio::io_context context;
    asio::co_spawn(context, aio::sleep(10), asio::detached);
    context.run_one();  // starts the coroutine
    context.poll();
    EXPECT_EQ(env->pending_timers(), 1u);
  }
  env->advance(seconds(10));
  EXPECT_EQ(env->pending_timers(), 0u);
}

}  // namespace
