// Finding and running the clean-up hooks of an engine's object graph: the walk over links and
// containers, one hook per owner, release hooks on the background loop, close hooks on the
// closing loop, failures logged and skipped.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zelk_core/detail/logger.hpp>
#include "clients/mem0/sdk/detail/runtime_cleanup.hpp"
#include <zelk_testing/log_capture.hpp>

#include "fixture.hpp"

namespace {

using namespace sdk_fixture;
namespace sdk_detail = zelk_memory::clients::mem0::sdk::detail;

// Turns each walk candidate into a comparable label: a Node gives its name(), a list gives
// "[list]", a map gives "{map}", and any other value gives its type_name(). This lets the expected
// vectors mix node names with container markers.
std::vector<std::string> names_of(const std::vector<Value>& candidates) {
  std::vector<std::string> names;
  for (const auto& c : candidates) {
    if (auto n = c.object_as<Node>()) names.push_back(n->name());
    else if (c.is_list()) names.push_back("[list]");
    else if (c.is_map()) names.push_back("{map}");
    else names.push_back(c.type_name());
  }
  return names;
}

// One named graph shape for the parameterized walk test. graph is a factory, so each run builds a
// fresh root. Links cleared after one case therefore never touch another. name also becomes the
// test-name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P.
struct WalkCase {
  std::string name;
  std::function<Value()> graph;
  std::vector<std::string> expected;
};

class RuntimeCleanupWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RuntimeCleanupWalk, ListsEachReachableValueOnceInWalkOrder) {
  // The walk runs once. Its result serves both the order check and the link clearing below, so the
  // Nodes whose links are cut are exactly those the walk reached.
  const auto candidates = sdk_detail::_iter_runtime_cleanup_candidates(GetParam().graph());
  EXPECT_EQ(names_of(candidates), GetParam().expected);
  // A cyclic graph would outlive the test (and fail the leak check): cut its links.
  for (const auto& c : candidates)
    if (auto n = c.object_as<Node>()) n->links.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, RuntimeCleanupWalk,
    ::testing::Values(
        WalkCase{"NoneRoot", [] { return Value(); }, {}},
        WalkCase{"RootWithoutLinks", [] { return Value(node("root")); }, {"root"}},
        // The last pushed link is taken first, with everything behind it.
        WalkCase{"LinksRunBackwards",
                 [] {
                   // root links to C (which links to C2) and to L. The expected root, C, C2, L
                   // finishes C's whole branch, C2 included, before L is reached.
                   auto root = node("root"), c = node("C"), l = node("L");
                   c->links["client"] = Value(node("C2"));
                   root->links["llm"] = Value(l);
                   root->links["client"] = Value(c);
                   return Value(root);
                 },
                 {"root", "C", "C2", "L"}},
        WalkCase{"SequenceLinkAfterClient",
                 [] {
                   // The two elements of the fallback_lms list come out reversed (F2 before F1),
                   // and no "[list]" label appears. A list under fallback_lms is opened into its
                   // elements rather than listed itself.
                   auto root = node("root");
                   root->links["fallback_lms"] = Value(ValueList{Value(node("F1")), Value(node("F2"))});
                   root->links["client"] = Value(node("C"));
                   return Value(root);
                 },
                 {"root", "F2", "F1", "C"}},
        WalkCase{"CycleEnds",
                 [] {
                   // C links back to root through config. root is already seen, so the walk stops
                   // at two entries instead of looping.
                   auto root = node("root"), c = node("C");
                   c->links["config"] = Value(root);
                   root->links["client"] = Value(c);
                   return Value(root);
                 },
                 {"root", "C"}},
        WalkCase{"SharedObjectOnceWhereFirstTaken",
                 [] {
                   // X is reachable through both llm and config but is listed once. The expected
                   // order root, V, X puts it after V.
                   auto root = node("root"), x = node("X");
                   root->links["llm"] = Value(x);
                   root->links["config"] = Value(x);
                   root->links["vector_store"] = Value(node("V"));
                   return Value(root);
                 },
                 {"root", "V", "X"}},
        // A map contributes its values, never its keys; an empty list is still a candidate.
        WalkCase{"ContainersThroughLinks",
                 [] {
                   // The map comes out as "{map}" followed by its values in reverse (B, then A).
                   // Of the two empty lists, only one "[list]" is expected. Compared with the
                   // fallback_lms case above, that label is the llm list, while the empty
                   // fallback_lms list yields nothing.
                   auto root = node("root");
                   root->links["config"] = Value(ValueMap{{"a", Value(node("A"))}, {"b", Value(node("B"))}});
                   root->links["llm"] = Value(ValueList{});
                   root->links["fallback_lms"] = Value(ValueList{});
                   return Value(root);
                 },
                 {"root", "{map}", "B", "A", "[list]"}},
        WalkCase{"LinkFailingWithRuntimeErrorCountsAsAbsent",
                 [] {
                   // A getter that throws RuntimeError or AttributeError makes that link count as
                   // absent. The walk goes on, and L is still reached.
                   auto root = node("root");
                   root->links["llm"] = Value(node("L"));
                   root->failing_links["client"] = [] { throw zelk::RuntimeError("not connected"); };
                   root->failing_links["graph"] = [] { throw zelk::AttributeError("no graph"); };
                   return Value(root);
                 },
                 {"root", "L"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// A ValueError from a link getter is not swallowed. It escapes both the walk and the close
// collector. A fallback_lms value that cannot be iterated, here the int 7, raises TypeError.
TEST(RuntimeCleanupWalkErrors, OtherLinkErrorsAndNonIterableSequencesLeaveTheWalk) {
  auto root = node("root");
  root->failing_links["client"] = [] { throw zelk::ValueError("bad property"); };
  EXPECT_THROW(sdk_detail::_iter_runtime_cleanup_candidates(Value(root)), zelk::ValueError);
  EXPECT_THROW(sdk_detail::_collect_close_callbacks(Value(root)), zelk::ValueError);

  auto other = node("other");
  other->links["fallback_lms"] = Value(7);
  EXPECT_THROW(sdk_detail::_iter_runtime_cleanup_candidates(Value(other)), zelk::TypeError);
}

TEST(RuntimeCleanupCollectors, OneHookPerOwnerInCandidateOrder) {
  auto root = node("root");
  auto wrapped = node("wrapped");
  // The third constructor argument is the owner name that appears in collected callbacks. Nodes
  // made with node() come out as "Node".
  auto wrapper = std::make_shared<Node>("wrapper", nullptr, "Wrapper");
  wrapped->close = Hook::plain;
  wrapper->close = Hook::plain;
  // The wrapper holds only a raw pointer to wrapped. wrapped stays alive because root's llm list
  // also holds it.
  wrapper->owner = wrapped.get();  // forwards to the wrapped object's hook
  auto twin_a = std::make_shared<Node>("twin-a", nullptr, "Twin");
  auto twin_b = std::make_shared<Node>("twin-b", nullptr, "Twin");
  twin_a->close = twin_b->close = Hook::plain;
  auto fn_a = node("fn-a"), fn_b = node("fn-b");
  fn_a->close = fn_b->close = Hook::plain_function;
  // inert has no hook set and contributes no callback.
  auto inert = node("inert");
  root->links["llm"] = Value(ValueList{Value(wrapped), Value(wrapper)});
  root->links["config"] = Value(ValueList{Value(twin_a), Value(twin_b), Value(inert)});
  root->links["client"] = Value(ValueList{Value(fn_a), Value(fn_b)});

  auto closes = sdk_detail::_collect_close_callbacks(Value(root));
  std::vector<std::string> owners;
  for (const auto& c : closes) owners.push_back(c.owner_name);
  // client (fn-b then fn-a: one plain function), config (twin-b, twin-a), llm (wrapper first,
  // named after the wrapped object it forwards to).
  EXPECT_EQ(owners, (std::vector<std::string>{"resource", "Twin", "Twin", "Node"}));
  // No node here has a release hook, so the release collector finds nothing.
  EXPECT_TRUE(sdk_detail::_collect_release_resources_callbacks(Value(root)).empty());
}

TEST(RuntimeCleanupInvokers, ReleaseRunsOnTheBackgroundLoopCloseOnTheCurrentLoopFailuresAreLogged) {
  auto journal = std::make_shared<Journal>();
  zelk::testing::LogCapture logs;
  auto logger = zelk_core::LoggerManager().get_logger("Mem0SDKClient");
  auto root = std::make_shared<Node>("root", journal);
  auto failing = std::make_shared<Node>("failing", journal, "FailingStore");
  auto late = std::make_shared<Node>("late", journal);
  // Only root's hooks succeed. failing's release throws directly, and late's release fails only
  // once awaited.
  root->release = Hook::awaitable;
  root->close = Hook::awaitable;
  failing->release = Hook::fails;
  failing->close = Hook::plain_function;
  late->release = Hook::awaitable_fails;
  root->links["llm"] = Value(failing);
  root->links["client"] = Value(late);

  aio::EventLoop loop;
  // Release callbacks are handed to the background loop without co_await. Close callbacks are
  // awaited one by one on this loop.
  loop.run_until_complete([&]() -> aio::Task<void> {
    for (const auto& callback : sdk_detail::_collect_release_resources_callbacks(Value(root)))
      sdk_detail::_invoke_cleanup_callback_on_background_loop(callback, *logger, "release_resources");
    for (auto& callback : sdk_detail::_collect_close_callbacks(Value(root)))
      co_await sdk_detail::_await_cleanup_callback(std::move(callback), logger, "close");
  }());
  loop.close();

  // Each journal entry records hook@thread. root's release ran on the background loop's thread and
  // its close ran on main.
  EXPECT_EQ(journal->events, (std::vector<std::string>{"root.release_resources@zelk-memory-mem0-runtime-loop",
                                                       "root.close@main"}));
  // Warnings read "Failed to <action> on <owner name>: <error>". late's comes first, matching the
  // client link being taken before llm.
  EXPECT_EQ(logs.messages("WARNING"),
            (std::vector<std::string>{"Failed to release_resources on Node: late boom",
                                      "Failed to release_resources on FailingStore: boom"}));
}

}  // namespace
