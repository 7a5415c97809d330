#pragma once
// An engine on the fake vector store, with the engine's own "openai" LLM and embedder talking
// to the loopback model server.
#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk_testing/fake_vector_store.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace engine_test {

using zelk::Json;
using zelk::ValueMap;
namespace mem0 = zelk::mem0;
namespace aio = zelk::aio;

inline Json user(std::string text) { return Json{{"role", "user"}, {"content", std::move(text)}}; }

inline zelk::ValueMap engine_config(const zelk::testing::OpenAIModelServer& models,
                                    zelk::ValueMap store = {}) {
  zelk::testing::register_fake_vector_store();
  return zelk::ValueMap{
      {"vector_store", zelk::ValueMap{{"provider", "fake"}, {"config", std::move(store)}}},
      {"llm", zelk::ValueMap{{"provider", "openai"},
                             {"config", zelk::ValueMap{{"model", "gpt-4o-mini"},
                                                       {"api_key", "test-key"},
                                                       {"openai_base_url", models.base_url()}}}}},
      {"embedder",
       zelk::ValueMap{{"provider", "openai"},
                      {"config", zelk::ValueMap{{"model", "text-embedding-3-small"},
                                                {"api_key", "test-key"},
                                                {"embedding_dims", 64},
                                                {"openai_base_url", models.base_url()}}}}},
      {"history_db_path", ":memory:"},
  };
}

struct EngineFixture {
  zelk::testing::OpenAIModelServer models;
  zelk::aio::EventLoop loop;
  std::shared_ptr<zelk::mem0::AsyncMemory> engine;

  explicit EngineFixture(zelk::mem0::EngineSwitches switches = {}, zelk::ValueMap store = {})
      : engine(zelk::mem0::AsyncMemory::from_config(engine_config(models, std::move(store)),
                                                    std::move(switches))) {}

  template <class T>
  T run(zelk::aio::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }
  zelk::testing::FakeVectorStore& store() { return zelk::testing::FakeVectorStore::of(*engine); }

  // The chat requests the model server received, as their JSON bodies.
  std::vector<zelk::Json> chat_requests() const {
    std::vector<zelk::Json> out;
    for (const auto& request : models.requests())
      if (request.path.ends_with("chat/completions")) out.push_back(zelk::Json::parse(request.body));
    return out;
  }
};

}  // namespace engine_test
