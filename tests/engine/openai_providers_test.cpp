// The engine's own "openai" LLM and embedder send what the real API takes for each kind of
// model: reasoning models refuse "max_tokens" and sampling settings, ada-002 refuses
// "dimensions".
#include <gtest/gtest.h>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/embeddings/openai.hpp>
#include <zelk/mem0/llms/openai.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using zelk::Json;
using zelk::ValueMap;
namespace mem0 = zelk::mem0;

TEST(EngineOpenAILLM, AReasoningModelGetsItsTokenLimitAsMaxCompletionTokensAndNoSampling) {
  zelk::testing::OpenAIModelServer models;
  zelk::aio::EventLoop loop;
  models.set_chat_responder([](const Json&) { return Json{{"role", "assistant"}, {"content", "ok"}}; });
  struct Case {
    const char* model;
    Json settings;  // what the request carries of the configured temperature, token limit and top_p
  };
  const Case cases[] = {
      {"gpt-4o-mini", {{"temperature", 0.3}, {"max_tokens", 500}, {"top_p", 0.9}}},
      {"gpt-5-nano", {{"max_completion_tokens", 500}}},
      {"o3-mini", {{"max_completion_tokens", 500}}},
      {"o4-mini", {{"max_completion_tokens", 500}}},
  };
  for (const Case& c : cases) {
    models.http().clear_requests();
    auto config = mem0::openai_llm_config_class()->build({{"model", c.model},
                                                          {"api_key", "test-key"},
                                                          {"openai_base_url", models.base_url()},
                                                          {"temperature", 0.3},
                                                          {"max_tokens", 500},
                                                          {"top_p", 0.9}});
    mem0::OpenAILLM llm(config);
    EXPECT_EQ(loop.run_until_complete(llm.generate_response(Json::array({{{"role", "user"}, {"content", "hi"}}}))), "ok")
        << c.model;
    ASSERT_EQ(models.requests().size(), 1u) << c.model;
    Json body = zelk::parse_json(models.requests()[0].body);
    Json settings = Json::object();
    for (const char* key : {"temperature", "max_tokens", "max_completion_tokens", "top_p"}) {
      if (body.contains(key)) settings[key] = body[key];
    }
    EXPECT_EQ(settings, c.settings) << c.model;
  }
}

TEST(EngineOpenAIEmbedding, Ada002GetsNoDimensionsAndAnswersItsOwnSize) {
  zelk::testing::OpenAIModelServer models;
  zelk::aio::EventLoop loop;
  struct Case {
    const char* model;
    std::int64_t dims;
    Json dimensions_sent;  // null: none
  };
  const Case cases[] = {
      {"text-embedding-ada-002", 1536, nullptr},
      {"text-embedding-3-small", 64, 64},
      {"text-embedding-3-large", 256, 256},
  };
  for (const Case& c : cases) {
    models.http().clear_requests();
    mem0::OpenAIEmbedding embedder(mem0::BaseEmbedderConfig::from_map(
        {{"model", c.model}, {"api_key", "test-key"}, {"embedding_dims", c.dims}, {"openai_base_url", models.base_url()}}));
    EXPECT_EQ(loop.run_until_complete(embedder.embed("green tea", "add")).size(), static_cast<std::size_t>(c.dims))
        << c.model;
    ASSERT_EQ(models.requests().size(), 1u) << c.model;
    EXPECT_EQ(zelk::parse_json(models.requests()[0].body).value("dimensions", Json()), c.dimensions_sent) << c.model;
  }
}

}  // namespace
