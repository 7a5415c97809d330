#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/mutex.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/errors.hpp>

namespace aio = zelk::aio;

namespace {

aio::Task<int> answer(int value) { co_return value; }

aio::Task<int> fail_with(std::string message) {
  co_await aio::sleep(0);
  throw zelk::ValueError(std::move(message));
}

aio::Task<void> sleep_for_an_hour() { co_await aio::sleep(3600); }

// Runs `fn` inside a task of `loop`; answers the text of the RuntimeError it raised ("" for none).
std::string runtime_error_inside(aio::EventLoop& loop, std::function<void()> fn) {
  auto task = [](std::function<void()> fn) -> aio::Task<std::string> {
    try {
      fn();
    } catch (const zelk::RuntimeError& e) {
      co_return e.what();
    }
    co_return "";
  };
  return loop.run_until_complete(task(std::move(fn)));
}

TEST(EventLoopTest, RunUntilCompleteAnswersValueOrRethrows) {
  aio::EventLoop loop;
  EXPECT_EQ(loop.run_until_complete(answer(7)), 7);
  try {
    loop.run_until_complete(fail_with("bad"));
    FAIL() << "no error";
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "bad");
  }
  EXPECT_FALSE(loop.is_running());
}

TEST(EventLoopTest, RunRefusedWhenClosedOrAlreadyRunning) {
  aio::EventLoop loop, other;
  EXPECT_EQ(runtime_error_inside(loop,
                                 [&] {
                                   EXPECT_TRUE(loop.is_running());
                                   EXPECT_EQ(&aio::current_loop(), &loop);
                                   loop.run_until_complete(answer(1));
                                 }),
            "This event loop is already running");
  EXPECT_EQ(runtime_error_inside(loop, [&] { other.run_until_complete(answer(1)); }),
            "Cannot run the event loop while another loop is running");

  loop.close();
  EXPECT_TRUE(loop.is_closed());
  EXPECT_NO_THROW(loop.close());  // idempotent
  for (auto* what : {"run", "task", "callback"}) {
    SCOPED_TRACE(what);
    try {
      if (std::string(what) == "run") loop.run_until_complete(answer(1));
      if (std::string(what) == "task") loop.create_task(answer(1));
      if (std::string(what) == "callback") loop.call_soon_threadsafe([] {});
      FAIL() << "no error";
    } catch (const zelk::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Event loop is closed");
    }
  }
}

TEST(EventLoopTest, CurrentLoopNeedsARunningLoop) {
  try {
    aio::current_loop();
    FAIL() << "no error";
  } catch (const zelk::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "no running event loop");
  }
  aio::EventLoop loop;
  auto from_executor = []() -> aio::Task<aio::EventLoop*> {
    co_return aio::loop_of(co_await boost::asio::this_coro::executor);
  };
  EXPECT_EQ(loop.run_until_complete(from_executor()), &loop);

  boost::asio::io_context context;
  aio::EventLoop adopting(context);
  EXPECT_EQ(adopting.run_until_complete(from_executor()), &adopting);
  EXPECT_THROW(aio::EventLoop again(context), zelk::ValueError);  // one loop per io_context
}

TEST(EventLoopTest, CloseWhileRunningRaisesAndLeavesLoopOpen) {
  aio::EventLoop loop;
  EXPECT_EQ(runtime_error_inside(loop, [&] { loop.close(); }), "Cannot close a running event loop");
  EXPECT_FALSE(loop.is_closed());
}

TEST(EventLoopTest, CloseFunctionIsReplaceablePerLoop) {
  aio::EventLoop loop, other;
  std::vector<std::string> calls;
  auto base = loop.close_function();
  loop.set_close_function([&, base] {
    calls.push_back("wrapper");
    base();
  });
  other.close();  // untouched by the replacement
  loop.close();
  EXPECT_EQ(calls, std::vector<std::string>{"wrapper"});
  EXPECT_TRUE(loop.is_closed());

  aio::EventLoop third;
  third.set_close_function([&] { calls.push_back("third"); });
  third.set_close_function(nullptr);  // back to the loop's own close
  third.close();
  EXPECT_TRUE(third.is_closed());
  EXPECT_EQ(calls.size(), 1u);
}

TEST(EventLoopTest, AttributesBelongToOneLoop) {
  aio::EventLoop loop, other;
  EXPECT_EQ(loop.attribute("flag"), nullptr);
  loop.set_attribute("flag", true);
  loop.set_attribute("none", std::any());
  ASSERT_NE(loop.attribute_as<bool>("flag"), nullptr);
  EXPECT_TRUE(*loop.attribute_as<bool>("flag"));
  EXPECT_EQ(loop.attribute_as<int>("flag"), nullptr);  // wrong type
  ASSERT_NE(loop.attribute("none"), nullptr);
  EXPECT_FALSE(loop.attribute("none")->has_value());
  EXPECT_EQ(other.attribute("flag"), nullptr);
}

TEST(TaskHandleTest, TaskRunsWhileLoopRunsAndReportsOutcome) {
  aio::EventLoop loop;
  auto ok = loop.create_task(answer(3), "ok");
  auto bad = loop.create_task(fail_with("boom"));
  EXPECT_EQ(ok.name(), "ok");
  EXPECT_EQ(bad.name().rfind("Task-", 0), 0u);
  EXPECT_FALSE(ok.done());
  EXPECT_THROW(ok.result(), zelk::RuntimeError);  // pending

  auto joined = [](aio::TaskHandle<int> a, aio::TaskHandle<int> b) -> aio::Task<int> {
    int value = co_await a.join();
    try {
      co_await b.join();
    } catch (const zelk::ValueError&) {
      value += 100;
    }
    co_return value;
  };
  EXPECT_EQ(loop.run_until_complete(joined(ok, bad)), 103);
  EXPECT_EQ(ok.result(), 3);
  EXPECT_EQ(ok.exception(), nullptr);
  EXPECT_THROW(bad.result(), zelk::ValueError);
  EXPECT_FALSE(bad.cancelled());
  EXPECT_FALSE(ok.cancel());  // done already
}

// A cancellation must reach the task through handlers of ordinary errors.
TEST(TaskHandleTest, CancellationPassesOrdinaryErrorHandlers) {
  aio::EventLoop loop;
  auto caught = std::make_shared<bool>(false);
  auto task = loop.create_task([](std::shared_ptr<bool> caught) -> aio::Task<void> {
    try {
      co_await sleep_for_an_hour();
    } catch (const zelk::Error&) {
      *caught = true;
    }
  }(caught));
  loop.run_until_complete(aio::sleep(0));
  EXPECT_TRUE(task.cancel());
  loop.run_until_complete(aio::sleep(0.01));
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(task.cancelled());
  EXPECT_FALSE(*caught);
  EXPECT_THROW(task.result(), aio::CancelledError);
  EXPECT_TRUE(aio::is_cancellation(task.exception()));
}

// create_task only schedules: the caller runs on to its next suspension before the body starts,
// so it can store the handle where the body will look for it.
TEST(TaskHandleTest, CreatedTaskStartsAfterTheCallerSuspends) {
  aio::EventLoop loop;
  auto caller = []() -> aio::Task<std::vector<std::string>> {
    auto order = std::make_shared<std::vector<std::string>>();
    auto stored = std::make_shared<std::optional<aio::TaskHandle<void>>>();
    auto body = [](std::shared_ptr<std::vector<std::string>> order,
                   std::shared_ptr<std::optional<aio::TaskHandle<void>>> stored) -> aio::Task<void> {
      order->push_back(stored->has_value() ? "body sees its handle" : "body without handle");
      co_return;
    };
    *stored = aio::current_loop().create_task(body(order, stored));
    order->push_back("caller");
    EXPECT_FALSE((*stored)->done());
    co_await aio::sleep(0);
    order->push_back("caller resumed");
    co_return *order;
  };
  EXPECT_EQ(loop.run_until_complete(caller()),
            (std::vector<std::string>{"caller", "body sees its handle", "caller resumed"}));
}

TEST(TaskHandleTest, CancelBeforeStartSkipsTheBody) {
  aio::EventLoop loop;
  auto started = std::make_shared<bool>(false);
  auto task = loop.create_task([](std::shared_ptr<bool> started) -> aio::Task<int> {
    *started = true;
    co_return 1;
  }(started));
  task.cancel();
  EXPECT_THROW(loop.run_until_complete(task.join()), aio::CancelledError);
  EXPECT_FALSE(*started);
  EXPECT_TRUE(task.cancelled());
}

TEST(TaskHandleTest, CancellingTheJoinerCancelsTheTask) {
  aio::EventLoop loop;
  auto inner = loop.create_task(sleep_for_an_hour());
  auto joiner = loop.create_task(inner.join());
  loop.run_until_complete(aio::sleep(0));
  joiner.cancel();
  loop.run_until_complete(aio::sleep(0.01));
  EXPECT_TRUE(joiner.cancelled());
  EXPECT_TRUE(inner.cancelled());
}

TEST(TaskHandleTest, CancellingAWaiterLeavesTheTaskRunningAndItCanBeWaitedForAgain) {
  aio::EventLoop loop;
  auto gate = std::make_shared<aio::AsyncMutex>();
  ASSERT_TRUE(gate->try_lock());
  auto inner = loop.create_task([](std::shared_ptr<aio::AsyncMutex> gate) -> aio::Task<int> {
    co_await gate->lock();
    gate->unlock();
    co_return 7;
  }(gate));
  // The waiter is cancelled, resets its cancellation state and waits again; the task runs on.
  auto waiter = loop.create_task([](aio::TaskHandle<int> inner) -> aio::Task<std::string> {
    std::string seen;
    try {
      co_await inner.wait();
    } catch (const std::exception& e) {
      seen = aio::is_cancellation(e) ? "cancelled" : "other";
    }
    co_await aio::reset_cancellation_state();
    co_await inner.wait();
    co_return seen + " then " + std::to_string(inner.result());
  }(inner));
  loop.run_until_complete(aio::sleep(0));
  waiter.cancel();
  loop.run_until_complete(aio::sleep(0));
  EXPECT_FALSE(inner.done());
  gate->unlock();
  EXPECT_EQ(loop.run_until_complete(waiter.join()), "cancelled then 7");
  EXPECT_FALSE(inner.cancelled());
}

TEST(TaskHandleTest, CancelFromAnotherThreadWhileLoopRuns) {
  aio::EventLoop loop;
  auto task = loop.create_task(sleep_for_an_hour());
  std::thread canceller([task]() mutable {
    while (!task.done()) {
      task.cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_THROW(loop.run_until_complete(task.join()), aio::CancelledError);
  canceller.join();
}

TEST(EventLoopTest, RunForeverUntilStoppedFromAnotherThread) {
  aio::EventLoop loop;
  std::atomic<int> ran{0};
  std::thread other([&] {
    while (!loop.is_running()) std::this_thread::yield();
    loop.call_soon_threadsafe([&] { ran = 1; });
    loop.call_soon_threadsafe([&] { loop.stop(); });
  });
  loop.run_forever();
  other.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(loop.is_running());
}

// Tasks still pending when their loop goes away are destroyed, together with whoever awaits them.
TEST(EventLoopTest, DestroyingLoopReleasesPendingTasksAndJoiners) {
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  {
    aio::EventLoop loop;
    auto inner = loop.create_task([](std::shared_ptr<int>) -> aio::Task<void> { co_await sleep_for_an_hour(); }(marker));
    auto joiner = loop.create_task(inner.join());
    marker.reset();
    loop.run_until_complete(aio::sleep(0));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// A task whose coroutine waits on something its loop does not own when the loop is destroyed: the
// loop still releases the coroutine, and neither cancelling the handle afterwards nor the late
// wake-up (from another thread) reaches for the destroyed loop.
TEST(EventLoopTest, TaskWaitingOutsideItsDestroyedLoop) {
  aio::AsyncMutex mutex;
  aio::EventLoop other;
  std::optional<aio::TaskHandle<void>> elsewhere;
  struct Case {
    const char* what;
    std::function<aio::Task<void>()> wait;
    std::function<void()> wake;
  };
  const Case cases[] = {
      {"lock of a mutex held elsewhere",
       [&] {
         EXPECT_TRUE(mutex.try_lock());
         return mutex.lock();
       },
       [&] {
         mutex.unlock();
         EXPECT_FALSE(mutex.locked());  // not handed to the dead waiter
       }},
      {"join of another loop's task",
       [&] {
         elsewhere = other.create_task(sleep_for_an_hour());
         return elsewhere->join();
       },
       [&] {
         elsewhere->cancel();
         other.run_until_complete(aio::sleep(0.01));
         EXPECT_TRUE(elsewhere->cancelled());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = marker;
    std::optional<aio::TaskHandle<void>> task;
    {
      aio::EventLoop loop;
      task = loop.create_task([](aio::Task<void> wait, std::shared_ptr<int>) -> aio::Task<void> {
        co_await std::move(wait);
      }(c.wait(), std::exchange(marker, nullptr)));
      loop.run_until_complete(aio::sleep(0));
      EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    std::thread([&] {
      EXPECT_FALSE(task->cancel());
      c.wake();
    }).join();
    EXPECT_FALSE(task->done());
  }
}

// A coroutine waiting on an operation of another io_context outlives its loop; cancelling its task
// afterwards does nothing.
TEST(EventLoopTest, CancelAfterTheLoopIsGoneDoesNothing) {
  // Never destroyed: the pending wait refers to the destroyed loop's io_context.
  static auto* foreign = new boost::asio::io_context;
  std::optional<aio::TaskHandle<void>> task;
  {
    aio::EventLoop loop;
    task = loop.create_task([]() -> aio::Task<void> {
      boost::asio::steady_timer timer(*foreign, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }());
    loop.run_until_complete(aio::sleep(0));
  }
  EXPECT_FALSE(task->cancel());
  EXPECT_FALSE(task->done());
}

}  // namespace
