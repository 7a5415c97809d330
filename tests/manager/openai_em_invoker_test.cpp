// The OpenAI-compatible EM invoker against the loopback model server: request shape, answer
// order, errors, and the environment fallbacks.
#include "fixture.hpp"
#include <zelk/http/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_core/similarity.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using namespace manager_test;
using zelk_inference::OpenAIEMInvoker;
using zelk_inference::OpenAIInvokerOptions;

std::vector<zelk_inference::Vector> embed(OpenAIEMInvoker& invoker, std::vector<std::string> texts,
                                          zelk_inference::EMInvokeOptions options = {}) {
  return run([&] { return invoker.invoke(texts, options); });
}

TEST(OpenAIEMInvoker, PostsTheEmbeddingsRequestAndAnswersOneVectorPerText) {
  zelk::testing::OpenAIModelServer models;
  OpenAIEMInvoker invoker({.model_name = "text-embedding-3-small",
                           .api_key = "test-key",
                           .base_url = models.base_url() + "/",
                           .default_hyperparameters = zelk::ValueMap{{"dimensions", 8}, {"user", "u"}}});
  auto vectors = embed(invoker, {"green tea", "black coffee"}, {.hyperparameters = zelk::ValueMap{{"dimensions", 16}}});

  ASSERT_EQ(models.requests().size(), 1u);
  const auto request = models.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/embeddings");
  EXPECT_EQ(request.headers.get("Authorization"), "Bearer test-key");
  // Defaults first, the call's own hyperparameters written over them.
  EXPECT_EQ(zelk::parse_json(request.body),
            zelk::parse_json(R"({"model": "text-embedding-3-small", "input": ["green tea", "black coffee"],
                                 "encoding_format": "float", "dimensions": 16, "user": "u"})"));
  EXPECT_EQ(vectors, (std::vector<zelk_inference::Vector>{models.embedding_of("green tea", 16),
                                                           models.embedding_of("black coffee", 16)}));
  EXPECT_TRUE(embed(invoker, {}).empty());
  EXPECT_EQ(models.requests().size(), 1u);  // nothing sent for no texts
}

OpenAIEMInvoker eight_dimension_invoker(const zelk::testing::OpenAIModelServer& models) {
  return OpenAIEMInvoker({.model_name = "text-embedding-3-small",
                          .api_key = "test-key",
                          .base_url = models.base_url(),
                          .default_hyperparameters = zelk::ValueMap{{"dimensions", 8}}});
}

TEST(OpenAIEMInvoker, SendsMoreThan2048TextsInSeveralRequestsInOrder) {
  // The real API refuses more than 2048 inputs in one request.
  zelk::testing::OpenAIModelServer models;
  OpenAIEMInvoker invoker = eight_dimension_invoker(models);
  std::vector<std::string> texts;
  for (int i = 0; i < 4100; ++i) texts.push_back("text " + std::to_string(i));
  auto vectors = embed(invoker, texts);
  ASSERT_EQ(models.requests().size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& request : models.requests()) sizes.push_back(zelk::parse_json(request.body)["input"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 2048, 4}));
  ASSERT_EQ(vectors.size(), 4100u);
  for (std::size_t i : {std::size_t{0}, std::size_t{2047}, std::size_t{2048}, std::size_t{4099}}) {
    EXPECT_EQ(vectors[i], models.embedding_of(texts[i], 8)) << i;
  }
}

TEST(OpenAIEMInvoker, KeepsEachRequestWithin300000Tokens) {
  // The real API refuses a request whose texts hold more than 300000 tokens together, however
  // few they are; a token holds at least one byte, so no request carries more than 300000.
  zelk::testing::OpenAIModelServer models;
  OpenAIEMInvoker invoker = eight_dimension_invoker(models);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(std::to_string(i) + " " + std::string(31990, 'a'));
  texts.push_back("tea");
  auto vectors = embed(invoker, texts);
  std::vector<std::size_t> sizes;
  for (const auto& request : models.requests()) sizes.push_back(zelk::parse_json(request.body)["input"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 9, 9, 9, 5}));
  ASSERT_EQ(vectors.size(), 41u);
  EXPECT_EQ(vectors[9], models.embedding_of(texts[9], 8));
  EXPECT_EQ(vectors[40], models.embedding_of("tea", 8));
}

TEST(OpenAIModelServer, TextsSharingWordsLieNearerThanUnrelatedOnes) {
  auto tea = zelk::testing::OpenAIModelServer::embedding_of("I love green tea", 64);
  auto near = zelk::testing::OpenAIModelServer::embedding_of("green tea, please", 64);
  auto far = zelk::testing::OpenAIModelServer::embedding_of("the train leaves at noon", 64);
  EXPECT_NEAR(zelk_core::cosine_similarity(tea, zelk::testing::OpenAIModelServer::embedding_of("i LOVE green tea!", 64)),
              1.0, 1e-12);
  EXPECT_GT(zelk_core::cosine_similarity(tea, near), zelk_core::cosine_similarity(tea, far) + 0.3);
}

TEST(OpenAIEMInvoker, PlacesVectorsByIndexAndRefusesAnswersThatDoNotFit) {
  struct Case {
    const char* answer;
    std::string outcome;
  } cases[] = {
      {R"({"data": [{"index": 1, "embedding": [2.0]}, {"index": 0, "embedding": [1.0]}]})", "[[1.0],[2.0]]"},
      {R"({"data": [{"embedding": [1.0]}, {"embedding": [2.0]}]})", "[[1.0],[2.0]]"},
      {R"({"data": [{"index": 0, "embedding": [1.0]}]})",
       "ValueError: OpenAI embeddings answer holds 1 vectors for 2 inputs"},
      {R"({"data": [{"index": 0, "embedding": [1.0]}, {"index": 0, "embedding": [2.0]}]})",
       "ValueError: OpenAI embeddings answer repeats an index"},
      {R"({"error": "nope"})", "ValueError: OpenAI embeddings answer has no \"data\" list"},
      {R"(not json)", "JsonDecodeError"},
  };
  for (const auto& c : cases) {
    zelk::testing::HttpServer server([&](const zelk::testing::HttpRequest&) {
      zelk::testing::HttpResponse response;
      response.body = c.answer;
      return response;
    });
    OpenAIEMInvoker invoker({.model_name = "m", .base_url = server.base_url()});
    std::string outcome;
    try {
      auto vectors = embed(invoker, {"a", "b"});
      outcome = zelk::Json(vectors).dump();
    } catch (const zelk::JsonDecodeError&) {
      outcome = "JsonDecodeError";
    } catch (const zelk::Error& error) {
      outcome = std::string(error.kind()) + ": " + error.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.answer;
  }
}

TEST(OpenAIEMInvoker, AFailedRequestRaisesTheStatusError) {
  zelk::testing::OpenAIModelServer models;
  OpenAIEMInvoker invoker({.model_name = "text-embedding-3-small", .api_key = "wrong", .base_url = models.base_url()});
  try {
    embed(invoker, {"a"});
    ADD_FAILURE() << "a 401 must raise";
  } catch (const zelk::http::HTTPStatusError& error) {
    EXPECT_EQ(error.response().status, 401);
  }
}

TEST(OpenAIEMInvoker, ReadsBaseUrlAndKeyFromTheEnvironmentAtEachCall) {
  zelk::testing::OpenAIModelServer models({.api_key = "env-key"});
  zelk::testing::EnvGuard env;
  env.set("OPENAI_BASE_URL", models.base_url()).set("OPENAI_API_KEY", "env-key");
  OpenAIEMInvoker invoker({.model_name = "text-embedding-3-small"});
  EXPECT_EQ(embed(invoker, {"tea"}).size(), 1u);
  EXPECT_EQ(models.requests().at(0).headers.get("Authorization"), "Bearer env-key");

  env.unset("OPENAI_API_KEY");
  EXPECT_THROW(embed(invoker, {"tea"}), zelk::http::HTTPStatusError);
  EXPECT_FALSE(models.requests().at(1).headers.contains("Authorization"));
}

TEST(EMInvokerContract, AnInvokerWithoutItsOwnInvokeRaisesNotImplemented) {
  PlainEMInvoker invoker;
  try {
    run([&] { return invoker.invoke({"a"}); });
    ADD_FAILURE() << "must raise";
  } catch (const zelk::NotImplementedError& error) {
    EXPECT_STREQ(error.what(), "PlainEMInvoker does not implement invoke");
  }
}

}  // namespace
