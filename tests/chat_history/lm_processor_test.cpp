// The LM-based history processor against a scripted request processor, and end to end through
// the chat history manager on the OpenAI-compatible model stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <zelk/aio/event_loop.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_inference/output_parser.hpp>
#include <zelk_inference/request_processor.hpp>
#include <zelk_memory/chat_history_manager.hpp>
#include "chat_history_manager/chat_history_processor.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/openai_model_server.hpp>

#include "fixture.hpp"

namespace chat_history_test {
namespace {

namespace chp = zelk_memory::chat_history_manager::chat_history_processor;
using chp::LMBasedChatHistoryProcessor;
using schema::MessagePair;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
using zelk_inference::Message;

// Builds pair n from user text u<n> and assistant text a<n>, so tests can tell which pairs
// survived by their user text alone.
MessagePair pair(const std::string& n) { return {Message::user("u" + n), Message::assistant("a" + n)}; }

// Numbers start at 1, so pairs(3) gives u1/a1, u2/a2 and u3/a3; a count of zero or less gives an
// empty list.
std::vector<MessagePair> pairs(int count) {
  std::vector<MessagePair> out;
  for (int i = 1; i <= count; ++i) out.push_back(pair(std::to_string(i)));
  return out;
}

// Reduces the kept pairs to their user texts, in the order the processor returned them.
std::vector<std::string> users(const std::vector<MessagePair>& kept) {
  std::vector<std::string> out;
  for (const auto& p : kept) out.push_back(p.first.text());
  return out;
}

// The identifiers of the blocks of a prompt text, in order.
std::vector<std::string> ids_in(const std::string& text) {
  // Matches "id: " at the start of the text or right after a newline, up to the end of that line;
  // group 2 is the identifier. The pattern is static, so it is compiled once for all calls.
  static const std::regex id_line("(^|\\n)id: ([^\\n]*)");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id_line); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[2]);
  }
  return ids;
}

// Runs the task to completion on a fresh event loop, so coroutines can be driven from plain test
// bodies.
template <class T>
T run(zelk::aio::Task<T> task) {
  zelk::aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// Answers each request with what `answer` makes of the batch's identifiers (and the request
// number); records the prompt variables.
class ScriptedRequests : public zelk_inference::LMRequestProcessor {
 public:
  using Answer = std::function<Value(const std::vector<std::string>& ids, std::size_t request)>;
  // The base gets an empty prompt builder and an invoker with a placeholder model name; the
  // overriding process below uses neither.
  explicit ScriptedRequests(Answer answer)
      : LMRequestProcessor({}, std::make_shared<zelk_inference::OpenAILMInvoker>(
                                   zelk_inference::OpenAIInvokerOptions{.model_name = "unused"})),
        answer_(std::move(answer)) {}
  // The kwargs are recorded before answering, so requests.size() - 1 is this request's zero-based
  // number. The answer sees the identifiers parsed back out of the rendered blocks, just as the
  // model would see them.
  zelk::aio::Task<Value> process(ValueMap prompt_kwargs) override {
    requests.push_back(prompt_kwargs);
    co_return answer_(ids_in(prompt_kwargs.at("message_pairs").as_string()), requests.size() - 1);
  }
  // Every prompt's variables, in call order; tests count and inspect model requests through it.
  std::vector<ValueMap> requests;

 private:
  Answer answer_;
};

// Wraps identifiers in the map shape the processor reads by default, a list under
// relevant_pair_ids.
Value chosen(std::vector<Value> ids) { return ValueMap{{"relevant_pair_ids", ValueList(std::move(ids))}}; }

// With the default batch size, 12 pairs go out as batches of 5, 5 and 2, one after another.
// Choosing each batch's first identifier keeps u1, u6 and u11.
TEST(LMBasedProcessor, AsksOneBatchAfterAnotherWithTaggedBlocks) {
  auto requests = std::make_shared<ScriptedRequests>(
      [](const auto& ids, std::size_t) { return chosen({Value(ids.front())}); });
  LMBasedChatHistoryProcessor processor(requests);
  auto kept = run(processor.process(pairs(12), "which tea?"));
  EXPECT_EQ(users(kept), (std::vector<std::string>{"u1", "u6", "u11"}));
  ASSERT_EQ(requests->requests.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& r : requests->requests) {
    // Each prompt gets exactly these two variables, listed in this key order.
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"message_pairs", "user_message"}));
    EXPECT_EQ(r.at("user_message"), Value("which tea?"));
    sizes.push_back(ids_in(r.at("message_pairs").as_string()).size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
  const std::string& last = requests->requests[2].at("message_pairs").as_string();
  auto ids = ids_in(last);
  // Each block holds its id line, then the user and the assistant text. Blocks are joined by one
  // blank line, with no newline after the last.
  EXPECT_EQ(last, "<Pair>\nid: " + ids[0] + "\nuser: u11\nassistant: a11\n</Pair>\n\n<Pair>\nid: " + ids[1] +
                      "\nuser: u12\nassistant: a12\n</Pair>");
  // Identifiers must have the lowercase version-4 UUID layout.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(ids[0], uuid)) << ids[0];

  // A new call shows the model new identifiers; no pairs, no request.
  run(processor.process(pairs(2), std::nullopt));
  // Pair u1 leads both request 0 and request 3, yet its identifier differs, so identifiers are
  // drawn afresh on each call.
  EXPECT_NE(ids_in(requests->requests[3].at("message_pairs").as_string())[0],
            ids_in(requests->requests[0].at("message_pairs").as_string())[0]);
  // A missing user message still reaches the prompt, as null.
  EXPECT_EQ(requests->requests[3].at("user_message"), Value(nullptr));
  // An empty list returns empty without asking the model, so the request count stays at four.
  EXPECT_TRUE(run(processor.process({}, "q")).empty());
  EXPECT_EQ(requests->requests.size(), 4u);
}

// Whatever order or repetition the model answers, kept pairs follow conversation order and appear
// once each. Identifiers that match no block, or that are not strings, are dropped.
TEST(LMBasedProcessor, KeepsEachChosenPairOnceInConversationOrder) {
  struct Case {
    const char* name;
    std::function<Value(const std::vector<std::string>&)> answer;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"reversed",
       [](const auto& ids) {
         // The reversed answer still yields u1, u2, u3.
         return chosen({Value(ids[2]), Value(ids[1]), Value(ids[0])});
       },
       {"u1", "u2", "u3"}},
      {"repeated",
       [](const auto& ids) {
         return chosen({Value(ids[1]), Value(ids[1])});
       },
       {"u2"}},
      {"made up and of other kinds",
       [](const auto& ids) {
         // Only ids[2] names a block of this batch, so only u3 is kept.
         return chosen({Value("00000000-0000-4000-8000-000000000000"), Value(7), Value(true), Value(nullptr),
                        Value(ids[2])});
       },
       {"u3"}},
      {"nothing", [](const auto&) { return chosen({}); }, {}},
  };
  for (const auto& c : cases) {
    // c is captured by reference; it stays alive for the whole iteration in which this processor
    // is used.
    auto requests =
        std::make_shared<ScriptedRequests>([&](const auto& ids, std::size_t) { return c.answer(ids); });
    LMBasedChatHistoryProcessor processor(requests);
    EXPECT_EQ(users(run(processor.process(pairs(3), "q"))), c.kept) << c.name;
  }
}

// With batch_size 2, four pairs make two requests. Request 0 goes wrong in each case's way, and
// request 1 picks its first identifier, so every case keeps only u3.
TEST(LMBasedProcessor, AFailedOrMalformedBatchContributesNothingAndTheNextIsStillAsked) {
  struct Case {
    std::function<Value()> first_answer;
    std::string level, message;
  };
  // The cases are: an answer that is not a map; a map without the key, reported as NoneType; a
  // string where a list belongs; and a thrown error, which is logged at ERROR rather than WARNING.
  const std::vector<Case> cases = {
      {[] { return Value("relevant_pair_ids"); }, "WARNING", "Language model output is not a dictionary."},
      {[] {
         return Value(ValueMap{{"other", ValueList{}}});
       },
       "WARNING", "Expected relevant_pair_ids to be a list, got <class 'NoneType'>."},
      {[] {
         return Value(ValueMap{{"relevant_pair_ids", "id"}});
       },
       "WARNING", "Expected relevant_pair_ids to be a list, got <class 'str'>."},
      {[]() -> Value { throw zelk::RuntimeError("model unavailable"); }, "ERROR",
       "Failed to process the chat history using the language model."},
  };
  for (const auto& c : cases) {
    // A new capture per case, so each case checks only its own records.
    zelk::testing::LogCapture logs;
    auto requests = std::make_shared<ScriptedRequests>([&](const auto& ids, std::size_t request) {
      return request == 0 ? c.first_answer() : chosen({Value(ids[0])});
    });
    LMBasedChatHistoryProcessor processor(requests, {.batch_size = 2});
    EXPECT_EQ(users(run(processor.process(pairs(4), "q"))), std::vector<std::string>{"u3"}) << c.message;
    EXPECT_TRUE(logs.contains(c.level, c.message)) << c.message;
    // Every record, at any level, comes from the processor's own logger.
    for (const auto& r : logs.records()) EXPECT_EQ(r.logger, "LMBasedChatHistoryProcessor");
  }
}

// A batch size of zero or below raises ValueError before any request is made. An identifier that
// is itself a list raises TypeError, unlike the numbers, booleans and null skipped in the earlier
// test. A null request processor is refused at construction.
TEST(LMBasedProcessor, RefusesBadBatchSizesAndUncomparableIdentifiers) {
  auto requests = std::make_shared<ScriptedRequests>(
      [](const auto& ids, std::size_t) { return chosen({Value(ValueList{Value(ids[0])})}); });
  // Both sizes throw before asking the model, so the shared recorder stays empty.
  for (std::int64_t size : {0, -1}) {
    LMBasedChatHistoryProcessor processor(requests, {.batch_size = size});
    EXPECT_THROW(run(processor.process(pairs(3), "q")), zelk::ValueError) << size;
  }
  EXPECT_TRUE(requests->requests.empty());
  LMBasedChatHistoryProcessor processor(requests);
  // Here the model answers a list inside the list.
  EXPECT_THROW(run(processor.process(pairs(3), "q")), zelk::TypeError);
  EXPECT_THROW(LMBasedChatHistoryProcessor(nullptr), zelk::ValueError);
}

// A host formatter replaces the built-in block layout. It is called once per pair with that pair's
// identifier, and its outputs are still joined by a blank line.
TEST(LMBasedProcessor, AHostFormatterRendersTheBlocks) {
  auto requests = std::make_shared<ScriptedRequests>([](const auto&, std::size_t) { return chosen({}); });
  std::vector<std::string> seen;
  LMBasedChatHistoryProcessor processor(
      requests, {.lm_output_key = "keep", .formatter_fn = [&](const std::string& id, const MessagePair& p) {
                   seen.push_back(id);
                   return "[" + p.first.text() + "]";
                 }});
  run(processor.process(pairs(2), "q"));
  EXPECT_EQ(requests->requests[0].at("message_pairs"), Value("[u1]\n\n[u2]"));
  EXPECT_EQ(seen.size(), 2u);
  // Calls the static formatter directly. A message's several contents are joined by newlines, and
  // an assistant with no contents still gets its label with nothing after it.
  EXPECT_EQ(LMBasedChatHistoryProcessor::_format_message_pairs(
                "x", {Message{"user", {"line 1", "line 2"}}, Message{"assistant", {}}}),
            "<Pair>\nid: x\nuser: line 1\nline 2\nassistant: \n</Pair>");
}

// End to end, three stored exchanges are read back by a manager whose LM processor sends batches
// of 2 to a local OpenAI-compatible server. The server's responder picks the blocks about tea.
TEST_F(SQLiteFixture, LMBasedProcessorChoosesTheHistoryThroughTheModelStandIn) {
  zelk::testing::OpenAIModelServer models;
  zelk_memory::chat_history_manager::ChatHistoryManager writer(store_);
  std::optional<std::string> parent;
  // Each exchange's assistant id becomes the next one's parent, so the three exchanges form one
  // branch.
  for (const char* topic : {"tea", "trains", "tea again"}) {
    std::string id = std::string("a-") + topic;
    run(writer.store("c1", "o1", std::string("about ") + topic, std::string("answer on ") + topic,
                     {.assistant_message_id = id, .parent_id = parent}));
    parent = id;
  }
  // The model picks the blocks that mention tea.
  models.set_chat_responder([](const zelk::Json& body) {
    // The last chat message carries the filled prompt. The regex takes the ids of blocks whose
    // user text starts with "about tea", so "about tea again" matches too.
    std::string prompt = body["messages"].back()["content"].get<std::string>();
    zelk::Json ids = zelk::Json::array();
    static const std::regex block("id: ([^\\n]*)\\nuser: about tea");
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), block); it != std::sregex_iterator();
         ++it) {
      ids.push_back((*it)[1].str());
    }
    // The ids are returned as JSON text in the message content, for the JSON output parser to
    // read.
    return zelk::Json{{"role", "assistant"}, {"content", zelk::Json{{"relevant_pair_ids", ids}}.dump()}};
  });
  auto invoker = std::make_shared<zelk_inference::OpenAILMInvoker>(zelk_inference::OpenAIInvokerOptions{
      .model_name = "gpt-4o-mini", .api_key = "test-key", .base_url = models.base_url()});
  auto request_processor = std::make_shared<zelk_inference::LMRequestProcessor>(
      zelk_inference::PromptBuilder("Answer the ids of the pairs relevant to the user message as JSON.",
                                    "{message_pairs}\n\nUser message: {user_message}"),
      invoker, std::make_shared<zelk_inference::JSONOutputParser>());
  zelk_memory::chat_history_manager::ChatHistoryManager history(
      store_, {.processor = std::make_shared<LMBasedChatHistoryProcessor>(
                  request_processor, chp::LMBasedChatHistoryProcessorOptions{.batch_size = 2})});
  // Three pairs at batch size 2 take two requests, which is the count checked below.
  auto messages = run(history.retrieve("c1", "o1", {.user_message = "more tea?"}));
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"about tea", "answer on tea", "about tea again",
                                             "answer on tea again"}));
  EXPECT_EQ(models.requests().size(), 2u);
}

}  // namespace
}  // namespace chat_history_test
