// The background event-loop runner: one reused worker thread and loop, errors handed back as
// the same object, start-up failure, worker death, shutdown, and submissions from the worker's
// own thread. Every wait is on a signal; nothing sleeps.
#include "fixture.hpp"

#include <future>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/thread_name.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_runtime.hpp"

namespace {

using namespace inference_test;
using zelk_memory::clients::mem0::sdk::detail::PersistentBackgroundLoopRunner;
using zelk_memory::clients::mem0::sdk::detail::RunnerOptions;
namespace aio = zelk::aio;

struct Where {
  std::string thread_name;
  std::thread::id thread;
  aio::EventLoop* loop;
};

aio::Task<Where> where() {
  co_return Where{aio::current_thread_name(), std::this_thread::get_id(), &aio::current_loop()};
}

aio::Task<int> answer(int value) { co_return value; }

// Blocks the worker until `release` is set, after telling `started`.
aio::Task<int> blocking(std::shared_future<void> release, std::shared_ptr<std::promise<void>> started, int value) {
  started->set_value();
  release.wait();
  co_return value;
}

// "Kind: message" of what the call raises, including the nested cause of a runner failure.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
    return "ok";
  } catch (const zelk::Error& e) {
    std::string out = std::string(e.kind()) + ": " + e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const zelk::Error& cause) {
      out += " <- " + std::string(cause.kind()) + ": " + cause.what();
    }
    return out;
  }
}

TEST(BackgroundLoopRunner, ReusesOneNamedThreadAndLoopAndHandsBackTheSameError) {
  PersistentBackgroundLoopRunner runner;
  EXPECT_FALSE(runner.has_worker());
  Where first = runner.run(where());
  Where second = runner.run(where());
  EXPECT_EQ(first.thread_name, "zelk-memory-mem0-runtime-loop");
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.thread, second.thread);
  EXPECT_EQ(first.loop, second.loop);
  EXPECT_TRUE(runner.has_worker());

  std::exception_ptr thrown;
  auto failing = [&]() -> aio::Task<int> {
    thrown = std::make_exception_ptr(zelk::TypeError("bad"));
    std::rethrow_exception(thrown);
    co_return 0;
  };
  try {
    runner.run(failing());
    FAIL() << "no error";
  } catch (const zelk::TypeError& e) {
    try {
      std::rethrow_exception(thrown);
    } catch (const zelk::TypeError& original) {
      EXPECT_EQ(&e, &original);  // the very same error object
    }
  }
  EXPECT_EQ(runner.run(answer(7)), 7);  // the worker serves on
  EXPECT_EQ(runner.run(where()).thread, first.thread);
  EXPECT_EQ(failure([&] { runner.run(aio::Task<int>()); }), "ValueError: a coroutine was expected, got an empty task");
}

TEST(BackgroundLoopRunner, ConcurrentCallersAreServedOneAfterAnother) {
  PersistentBackgroundLoopRunner runner;
  std::promise<void> release;
  auto started = std::make_shared<std::promise<void>>();
  auto first = std::async(std::launch::async, [&] {
    return runner.run(blocking(release.get_future().share(), started, 1));
  });
  started->get_future().wait();
  auto second = std::async(std::launch::async, [&] { return runner.run(answer(2)); });
  // The second caller is queued behind the first, which still holds the worker.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

TEST(BackgroundLoopRunner, StartUpFailureIsReportedAndTheNextCallTriesAgain) {
  int attempts = 0;
  PersistentBackgroundLoopRunner runner(RunnerOptions{.make_loop = [&]() -> std::unique_ptr<aio::EventLoop> {
    if (++attempts == 1) throw zelk::OSError("no loop today");
    return std::make_unique<aio::EventLoop>();
  }});
  EXPECT_EQ(failure([&] { runner.run(answer(1)); }),
            "RuntimeError: Failed to start persistent Mem0 runtime event loop <- OSError: no loop today");
  EXPECT_EQ(runner.run(answer(2)), 2);
  EXPECT_EQ(attempts, 2);
}

TEST(BackgroundLoopRunner, AWorkerEndedByCancellationAnswersEveryQueuedCaller) {
  std::promise<void> queued_behind;
  int submissions = 0;
  PersistentBackgroundLoopRunner runner(RunnerOptions{.after_submit = [&] {
    if (++submissions == 3) queued_behind.set_value();
  }});
  const Where dead = runner.run(where());  // submission 1

  std::promise<void> release;
  auto release_future = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto cancelled = [](std::shared_future<void> go, std::shared_ptr<std::promise<void>> started) -> aio::Task<int> {
    started->set_value();
    go.wait();
    throw aio::CancelledError();
    co_return 0;
  };
  auto dying = std::async(std::launch::async, [&] { return failure([&] { runner.run(cancelled(release_future, started)); }); });
  started->get_future().wait();
  auto behind = std::async(std::launch::async, [&] { return failure([&] { runner.run(answer(3)); }); });
  queued_behind.get_future().wait();
  release.set_value();

  const std::string stopped = "RuntimeError: Persistent Mem0 runtime worker stopped before returning a result";
  EXPECT_EQ(dying.get(), stopped);
  EXPECT_EQ(behind.get(), stopped);
  // The dead worker answers nothing more, so an answer comes from a worker started anew, on a
  // thread of the runner's name. (Its thread id may be the dead one's: the system reuses them.)
  Where fresh = runner.run(where());
  EXPECT_NE(fresh.thread, std::this_thread::get_id());
  EXPECT_EQ(fresh.thread_name, dead.thread_name);
}

TEST(BackgroundLoopRunner, ShutdownDetachesTheWorkerAndLetsItFinishWhatWasQueued) {
  PersistentBackgroundLoopRunner runner(RunnerOptions{.shutdown_wait_seconds = 0});
  runner.shutdown();  // without a worker: nothing happens
  EXPECT_FALSE(runner.has_worker());

  std::thread::id old = runner.run(where()).thread;
  std::promise<void> release;
  auto started = std::make_shared<std::promise<void>>();
  auto running = std::async(std::launch::async, [&] { return runner.run(blocking(release.get_future().share(), started, 5)); });
  started->get_future().wait();
  runner.shutdown();
  EXPECT_FALSE(runner.has_worker());
  runner.shutdown();  // a second shutdown does nothing

  // A new worker serves new callers while the detached one still runs its submission.
  Where fresh = runner.run(where());
  EXPECT_NE(fresh.thread, old);
  release.set_value();
  EXPECT_EQ(running.get(), 5);  // answered by its own, detached worker
}

TEST(BackgroundLoopRunner, ShutdownWakesCallersWaitingForAWorkerToStart) {
  std::promise<void> loop_requested;
  std::promise<void> make_it;
  auto make_it_future = make_it.get_future().share();
  int attempts = 0;
  PersistentBackgroundLoopRunner runner(RunnerOptions{
      .make_loop = [&, make_it_future]() {
        if (++attempts == 1) {
          loop_requested.set_value();
          make_it_future.wait();
        }
        return std::make_unique<aio::EventLoop>();
      },
      .shutdown_wait_seconds = 0});
  auto waiting = std::async(std::launch::async, [&] { return failure([&] { runner.run(answer(1)); }); });
  loop_requested.get_future().wait();
  runner.shutdown();
  EXPECT_EQ(waiting.get(), "RuntimeError: Persistent Mem0 runtime worker queue is unavailable");
  make_it.set_value();
  EXPECT_EQ(runner.run(answer(2)), 2);
}

TEST(BackgroundLoopRunner, RefusesASubmissionFromItsOwnThread) {
  PersistentBackgroundLoopRunner runner;
  auto nested = [&]() -> aio::Task<std::string> {
    co_return failure([&] { runner.run(answer(1)); });
  };
  EXPECT_EQ(runner.run(nested()),
            "RuntimeError: Persistent Mem0 runtime loop cannot run a submission from its own thread");
  EXPECT_EQ(runner.run(answer(4)), 4);
}

TEST(BackgroundLoopRunner, ProcessWideFunctionsShareOneWorker) {
  using namespace zelk_memory::clients::mem0::sdk;
  Where a = run_awaitable_on_background_loop(where());
  Where b = run_awaitable_sync(where());
  Where c = run_awaitable_in_new_thread(where());
  EXPECT_EQ(a.thread, b.thread);
  EXPECT_EQ(b.thread, c.thread);
  EXPECT_EQ(a.thread_name, "zelk-memory-mem0-runtime-loop");
}

}  // namespace
