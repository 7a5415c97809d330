/*
 * Tests register_loop_cleanup_callback, which wraps an event loop's close so that registered
 * cleanup callbacks run before the loop really closes. Registrations are kept in a list stored as
 * a loop attribute, next to a flag that marks the close as wrapped. On close the wrapper runs each
 * callback in order, awaiting any task it returns and logging failures as warnings. It then
 * restores the close it replaced and calls it. RecordedLoop appends labels to a shared vector so
 * each test can assert the exact order of callbacks and the real close.
 */
#include "knowledge/runtime_cleanup.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_testing/log_capture.hpp>

namespace aio = zelk::aio;
namespace knowledge = zelk_memory::knowledge;
using knowledge::CleanupCallbackList;

namespace {

// Reading the names from the detail constants keeps the tests on the same attribute keys and
// warning text as the code under test.
const std::string kCallbacksAttr(knowledge::detail::LOOP_CLOSE_CALLBACKS_ATTR);
const std::string kPatchedAttr(knowledge::detail::LOOP_CLOSE_PATCHED_ATTR);
const std::string kSkipWarning(knowledge::detail::KNOWLEDGE_SKIP_WARNING);

std::shared_ptr<zelk_core::Logger> logger(const std::string& name = "zelk_memory.knowledge.cleanup_test") {
  return zelk_core::LoggerManager().get_logger(name);
}

using Calls = std::shared_ptr<std::vector<std::string>>;

// A loop whose own close is recorded as "close".
struct RecordedLoop {
  RecordedLoop() {
    // The loop's original close is wrapped here, before any registration, so "close" marks the
    // real close that registration later wraps in turn.
    loop.set_close_function([calls = calls, base = loop.close_function()] {
      base();
      calls->push_back("close");
    });
  }
  knowledge::CleanupCallback record(std::string label) {
    // The label is captured by value and the vector by shared pointer, so the callback stays valid
    // after record returns.
    return [calls = calls, label] { calls->push_back(label); };
  }
  bool patched() {
    const bool* flag = loop.attribute_as<bool>(kPatchedAttr);
    // A missing flag and a false flag both mean the close is not wrapped.
    return flag != nullptr && *flag;
  }
  // Returns the list held in the loop attribute itself, not a copy, so tests can clear it or
  // compare its address.
  CleanupCallbackList* callbacks() { return loop.attribute_as<CleanupCallbackList>(kCallbacksAttr); }

  aio::EventLoop loop;
  Calls calls = std::make_shared<std::vector<std::string>>();
};

TEST(LoopCleanupTest, CloseRunsCallbacksInOrderThenTheReplacedCloseAndUnwraps) {
  RecordedLoop r;
  auto once = r.record("a");
  // The first registration wraps close and sets the patched flag. Later registrations only append
  // to the list.
  knowledge::register_loop_cleanup_callback(r.loop, once, logger());
  knowledge::register_loop_cleanup_callback(
      r.loop,
      [calls = r.calls]() -> aio::Task<void> {  // awaited to its end before the next one starts
        calls->push_back("b-start");
        co_await aio::sleep(0.001);
        calls->push_back("b-end");
      },
      logger());
  knowledge::register_loop_cleanup_callback(
      r.loop, [calls = r.calls] { calls->push_back("c"); return 42; }, logger());  // value ignored
  // Registering the same callback again adds a second entry.
  knowledge::register_loop_cleanup_callback(r.loop, once, logger());                 // runs twice
  EXPECT_TRUE(r.patched());
  CleanupCallbackList* list = r.callbacks();

  r.loop.close();
  // Entry b's task is awaited before c starts, and "a" appears twice because it was registered
  // twice. The original close runs last.
  EXPECT_EQ(*r.calls, (std::vector<std::string>{"a", "b-start", "b-end", "c", "a", "close"}));
  EXPECT_TRUE(r.loop.is_closed());
  EXPECT_FALSE(r.patched());
  // The same list object remains attached but is now empty, so it was cleared in place rather than
  // replaced.
  EXPECT_EQ(r.callbacks(), list);  // emptied in place
  EXPECT_TRUE(list->empty());

  r.loop.close();  // the close in place before the wrapping, and nothing else
  EXPECT_EQ(r.calls->back(), "close");
  // Six entries from the first close plus one "close" from the restored, unwrapped close.
  EXPECT_EQ(r.calls->size(), 7u);
}

TEST(LoopCleanupTest, NothingRegisteredClosesWithoutWarning) {
  // Each case empties the registrations after wrapping, either by clearing the list or by
  // replacing the attribute with an empty std::any.
  const std::vector<std::pair<std::string, std::function<void(RecordedLoop&)>>> cases = {
      {"list emptied", [](RecordedLoop& r) { r.callbacks()->clear(); }},
      {"list is none", [](RecordedLoop& r) { r.loop.set_attribute(kCallbacksAttr, std::any()); }},
  };
  for (const auto& [name, empty_it] : cases) {
    SCOPED_TRACE(name);
    zelk::testing::LogCapture cap;
    RecordedLoop r;
    knowledge::register_loop_cleanup_callback(r.loop, r.record("never"), logger());
    empty_it(r);
    r.loop.close();
    // The wrapper finds nothing to run, so it only unwraps and closes.
    EXPECT_EQ(*r.calls, std::vector<std::string>{"close"});
    EXPECT_FALSE(r.patched());
    EXPECT_TRUE(cap.messages("WARNING").empty());
  }
}

TEST(LoopCleanupTest, FailingCallbackIsLoggedAndTheRestStillRun) {
  zelk::testing::LogCapture cap;
  RecordedLoop r;
  // A callback that throws right away is logged by its what() text.
  knowledge::register_loop_cleanup_callback(r.loop, [] { throw zelk::ValueError("boom"); }, logger());
  knowledge::register_loop_cleanup_callback(
      r.loop,
      []() -> aio::Task<int> {
        co_await aio::sleep(0);
        throw std::runtime_error("late boom");
      },
      logger());
  knowledge::register_loop_cleanup_callback(r.loop, r.record("after"), logger());
  r.loop.close();
  // Neither failing callback stops "after" from running, and the close still completes.
  EXPECT_EQ(*r.calls, (std::vector<std::string>{"after", "close"}));
  EXPECT_EQ(cap.messages("WARNING"),
            (std::vector<std::string>{"Knowledge runtime cleanup failed during loop shutdown: boom",
                                      "Knowledge runtime cleanup failed during loop shutdown: late boom"}));
}

// A cancellation is not a failure of the callback: it leaves the close, which has already put the
// replaced close back, so the loop stays open and a later close closes it without callbacks.
TEST(LoopCleanupTest, CancellationInsideACallbackEndsTheClose) {
  zelk::testing::LogCapture cap;
  RecordedLoop r;
  knowledge::register_loop_cleanup_callback(
      r.loop, []() -> aio::Task<void> { throw aio::CancelledError(); co_return; }, logger());
  knowledge::register_loop_cleanup_callback(r.loop, r.record("skipped"), logger());
  // The cancellation leaves close before "skipped" runs and before the original close is reached.
  EXPECT_THROW(r.loop.close(), aio::CancelledError);
  EXPECT_TRUE(r.calls->empty());
  EXPECT_FALSE(r.loop.is_closed());
  EXPECT_TRUE(cap.messages("WARNING").empty());
  // This close is already unwrapped, so no callbacks run, not even "skipped".
  r.loop.close();
  EXPECT_EQ(*r.calls, std::vector<std::string>{"close"});
}

// Closing a running loop runs nothing and keeps every registration for the close of the stopped
// loop; the warnings go to the logger of the registration that wrapped the close.
TEST(LoopCleanupTest, CloseWhileRunningSkipsAndKeepsCallbacksForTheLaterClose) {
  zelk::testing::LogCapture cap;
  RecordedLoop r;
  knowledge::register_loop_cleanup_callback(r.loop, r.record("first"), logger("zelk_memory.test.first"));
  knowledge::register_loop_cleanup_callback(r.loop, r.record("second"), logger("zelk_memory.test.second"));
  auto close_inside = [&]() -> aio::Task<std::string> {
    try {
      // Calling close inside a coroutine while run_until_complete is driving the loop.
      r.loop.close();
    } catch (const zelk::RuntimeError& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(r.loop.run_until_complete(close_inside()), "Cannot close a running event loop");
  EXPECT_TRUE(r.calls->empty());
  EXPECT_TRUE(r.patched());
  EXPECT_EQ(r.callbacks()->size(), 2u);
  // Only one warning is logged, and it goes to the first registration's logger because that
  // registration wrapped the close.
  EXPECT_EQ(cap.records(), (std::vector<zelk_core::LogRecord>{{"zelk_memory.test.first", "WARNING", kSkipWarning}}));

  r.loop.close();
  // Both callbacks stayed registered, so the close of the stopped loop runs them in order.
  EXPECT_EQ(*r.calls, (std::vector<std::string>{"first", "second", "close"}));
  EXPECT_TRUE(r.loop.is_closed());
}

// The family that wrapped the close last is outermost, so its callbacks run first; the loop's own
// close runs once, after both.
TEST(LoopCleanupTest, TwoFamiliesRunLaterWrapperFirstThenTheLoopClosesOnce) {
  RecordedLoop r;
  // A custom runner logs itself and then, when the callback returns a task, runs that task to
  // completion on the loop.
  auto engine_runner = [calls = r.calls](aio::EventLoop& loop, const knowledge::CleanupCallback& callback,
                                         const std::shared_ptr<zelk_core::Logger>&) {
    calls->push_back("engine-runner");
    if (auto task = callback()) loop.run_until_complete(std::move(*task));
  };
  auto register_engine = [&](std::string label) {
    // Different attribute names give the engine family its own list and flag, so it wraps close
    // again on top of the knowledge wrapper.
    knowledge::register_loop_cleanup_callback_with_options(
        r.loop, r.record(std::move(label)),
        {.logger = logger(),
         .callbacks_attr = "_engine_cleanup_callbacks",
         .patched_attr = "_engine_close_patched",
         .skip_warning_message = "engine skipped",
         .run_cleanup_callback_on_loop = engine_runner});
  };
  // Knowledge wraps close here, and the engine family wraps on top of it at its first
  // registration.
  knowledge::register_loop_cleanup_callback(r.loop, r.record("knowledge-1"), logger());
  register_engine("engine-1");
  knowledge::register_loop_cleanup_callback(r.loop, r.record("knowledge-2"), logger());
  register_engine("engine-2");
  r.loop.close();
  // Engine callbacks run first, each one after its runner entry. The knowledge callbacks follow in
  // registration order, then the real close runs once.
  EXPECT_EQ(*r.calls, (std::vector<std::string>{"engine-runner", "engine-1", "engine-runner", "engine-2",
                                                "knowledge-1", "knowledge-2", "close"}));
}

TEST(LoopCleanupTest, MissingSettingIsATypeErrorAndChangesNothing) {
  auto complete = [] {
    // A fully valid set of options; each case below breaks one field of it.
    return knowledge::LoopCleanupOptions{.logger = logger(),
                                         .callbacks_attr = "_c",
                                         .patched_attr = "_p",
                                         .skip_warning_message = "skip",
                                         .run_cleanup_callback_on_loop = knowledge::detail::run_knowledge_cleanup_callback_on_loop};
  };
  const std::vector<std::pair<std::string, std::function<void(knowledge::LoopCleanupOptions&)>>> cases = {
      {"logger", [](auto& o) { o.logger = nullptr; }},
      {"callbacks_attr", [](auto& o) { o.callbacks_attr.clear(); }},
      {"patched_attr", [](auto& o) { o.patched_attr.clear(); }},
      {"run_cleanup_callback_on_loop", [](auto& o) { o.run_cleanup_callback_on_loop = nullptr; }},
  };
  for (const auto& [name, break_it] : cases) {
    SCOPED_TRACE(name);
    RecordedLoop r;
    auto options = complete();
    break_it(options);
    try {
      knowledge::register_loop_cleanup_callback_with_options(r.loop, r.record("x"), options);
      FAIL() << "no error";
    } catch (const zelk::TypeError& e) {
      // The TypeError message quotes the name of the missing field.
      EXPECT_NE(std::string(e.what()).find("'" + name + "'"), std::string::npos) << e.what();
    }
    // A rejected registration attaches no list and leaves close unwrapped.
    EXPECT_EQ(r.loop.attribute("_c"), nullptr);
    r.loop.close();
    EXPECT_EQ(*r.calls, std::vector<std::string>{"close"});
  }
}

}  // namespace
