// Release hooks run their action once: when called, when destroyed, or at process exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "utils/release_hook.hpp"

namespace {

using zelk_memory::utils::ReleaseHook;

TEST(ReleaseHook, RunsOnceWhicheverComesFirst) {
  int runs = 0;
  {
    ReleaseHook hook([&] { ++runs; });
    EXPECT_TRUE(hook.alive());
    hook();
    EXPECT_FALSE(hook.alive());
    hook();
  }  // destroyed after running: nothing more
  EXPECT_EQ(runs, 1);
  {
    ReleaseHook hook([&] { ++runs; });
  }  // destroyed while pending: runs now
  EXPECT_EQ(runs, 2);
}

TEST(ReleaseHook, AnExplicitCallRaisesTheActionsErrorAndDoesNotRunAgain) {
  int runs = 0;
  ReleaseHook hook([&] {
    ++runs;
    throw std::runtime_error("release failed");
  });
  EXPECT_THROW(hook(), std::runtime_error);
  EXPECT_FALSE(hook.alive());
  hook();
  EXPECT_EQ(runs, 1);
}

TEST(ReleaseHookDeathTest, APendingHookRunsAtNormalProcessExit) {
  // A forked child of a process that has started worker threads can hang at exit in their
  // clean-up, so the child runs in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Never destroyed; held by statics so that leak checkers see them reachable.
        static ReleaseHook* pending = new ReleaseHook([] { std::fputs("released at exit\n", stderr); });
        static ReleaseHook* called = new ReleaseHook([] { std::fputs("released by call\n", stderr); });
        (*called)();
        (void)pending;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^released by call\nreleased at exit\n$");
}

}  // namespace
