// The engine's hook points: swap, reach built instances, restore exactly, fail by lookup.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include <zelk/mem0/surface.hpp>

namespace engine_test {
namespace {

mem0::EngineSurface& surface() { return mem0::EngineSurface::instance(); }

TEST(EngineSurface, AddReplacementReachesBuiltEnginesAndRestoresExactly) {
  EngineFixture f;
  auto original = surface().async_memory_add.get();
  EXPECT_EQ(original, mem0::EngineSurface::engine_async_memory_add());
  EXPECT_EQ(original->origin, "mem0");

  std::vector<std::string> prompts;
  auto wrapper = std::make_shared<const mem0::DeclaredOp<mem0::AsyncAddFn>>(mem0::DeclaredOp<mem0::AsyncAddFn>{
      [original, &prompts](std::shared_ptr<mem0::AsyncMemory> self, Json messages,
                           mem0::AddOptions options) -> aio::Task<Json> {
        prompts.push_back(options.prompt.value_or(""));
        options.prompt.reset();
        return original->fn(std::move(self), std::move(messages), std::move(options));
      },
      original->signature, "zelk_memory"});
  auto replaced = surface().async_memory_add.exchange(wrapper);
  EXPECT_EQ(replaced, original);
  // The wrapper shows the replaced operation's parameters.
  EXPECT_EQ(surface().async_memory_add.get()->signature.names(),
            (std::vector<std::string>{"self", "messages", "user_id", "agent_id", "run_id", "metadata",
                                      "infer", "memory_type", "prompt", "llm"}));

  Json answer = f.run(f.engine->add(Json::array({Json{{"role", "user"}, {"content", "I like tea"}}}),
                                    {.user_id = "u1", .infer = false, .prompt = "be brief"}));
  EXPECT_EQ(prompts, std::vector<std::string>{"be brief"});
  EXPECT_EQ(answer["results"].size(), 1u);

  EXPECT_EQ(surface().async_memory_add.exchange(replaced), wrapper);
  EXPECT_EQ(surface().async_memory_add.get(), original);
}

TEST(EngineSurface, MissingSurfacesFailByTheirOwnLookup) {
  auto op = surface().memory_process_metadata_filters.exchange(nullptr);
  try {
    surface().memory_process_metadata_filters.get();
    ADD_FAILURE();
  } catch (const zelk::AttributeError& e) {
    EXPECT_STREQ(e.what(), "type object 'Memory' has no attribute '_process_metadata_filters'");
  }
  surface().memory_process_metadata_filters.exchange(op);

  auto prompt = surface().user_memory_extraction_template_prompt.exchange(nullptr);
  EXPECT_THROW(surface().user_memory_extraction_template_prompt.get(), zelk::ImportError);
  EXPECT_NE(surface().user_memory_extraction_prompt.get()->find("\"facts\""), std::string::npos);
  surface().user_memory_extraction_template_prompt.exchange(prompt);
  EXPECT_NE(prompt->find("\"facts\""), std::string::npos);

  auto registry = surface().vector_store_provider_to_class.exchange(nullptr);
  EXPECT_THROW(mem0::VectorStoreFactory::provider_to_class(), zelk::AttributeError);
  surface().vector_store_provider_to_class.exchange(registry);

  auto procedural = surface().procedural_memory_type.get();
  EXPECT_EQ(*procedural, "procedural_memory");
}

TEST(EngineSurface, FromConfigValidatesThroughTheModelBoundAtMainNow) {
  zelk::testing::OpenAIModelServer models;
  auto variant = mem0::MemoryConfigClass::engine_model()->derive("ZelkInferenceMemoryConfig");
  int calls = 0;
  variant->validate_llm_config = [&](const std::optional<std::string>&, const zelk::Value& config) {
    ++calls;
    return config;
  };
  auto base = surface().configs_base_memory_config.get();
  auto main = surface().memory_main_memory_config.exchange(variant);
  auto engine = mem0::AsyncMemory::from_config(engine_config(models));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(engine->config()->model_name, "ZelkInferenceMemoryConfig");
  EXPECT_EQ(surface().configs_base_memory_config.get(), base);  // each site on its own
  EXPECT_EQ(surface().memory_main_memory_config.exchange(main), variant);
  EXPECT_EQ(mem0::AsyncMemory::from_config(engine_config(models))->config()->model_name, "MemoryConfig");
}

TEST(EngineSurface, EmbedderCreateReplacementBuildsEveryEmbedder) {
  zelk::testing::OpenAIModelServer models;
  auto original = surface().embedder_create.get();
  EXPECT_EQ(original->signature.names(),
            (std::vector<std::string>{"provider_name", "config", "vector_config"}));
  std::vector<std::string> providers;
  auto replacement = std::make_shared<const mem0::DeclaredOp<mem0::EmbedderCreateFn>>(
      mem0::DeclaredOp<mem0::EmbedderCreateFn>{
          [original, &providers](const std::string& provider, const zelk::Value& config,
                                 const zelk::Value& vector_config) {
            providers.push_back(provider);
            EXPECT_TRUE(vector_config.is_map());
            return original->fn(provider, config, vector_config);
          },
          original->signature, "zelk_memory"});
  surface().embedder_create.exchange(replacement);
  auto engine = mem0::AsyncMemory::from_config(engine_config(models));
  surface().embedder_create.exchange(original);
  EXPECT_EQ(providers, std::vector<std::string>{"openai"});
  EXPECT_NE(engine->embedding_model(), nullptr);
}

TEST(EngineSurface, BuildFailsNamingAnUnregisteredProvider) {
  zelk::testing::OpenAIModelServer models;
  auto config = engine_config(models);
  config["vector_store"].as_map().set("provider", "elasticsearch");
  try {
    mem0::AsyncMemory::from_config(config);
    FAIL();
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported VectorStore provider: elasticsearch");
  }
}

TEST(EngineSurface, ReadsAreSafeWhileAnotherThreadSwaps) {
  auto original = surface().async_memory_process_metadata_filters.get();
  auto other = std::make_shared<const mem0::DeclaredOp<mem0::ProcessMetadataFiltersFn>>(
      mem0::DeclaredOp<mem0::ProcessMetadataFiltersFn>{original->fn, original->signature, "swap"});
  std::thread swapper([&] {
    for (int i = 0; i < 2000; ++i)
      surface().async_memory_process_metadata_filters.exchange(i % 2 ? original : other);
  });
  // Every read sees one whole operation, never a torn or empty one.
  std::size_t seen = 0;
  for (int i = 0; i < 2000; ++i) {
    auto op = surface().async_memory_process_metadata_filters.get();
    seen += (op == original || op == other) && op->signature.names().size() == 2;
  }
  swapper.join();
  surface().async_memory_process_metadata_filters.exchange(original);
  EXPECT_EQ(seen, 2000u);
}

}  // namespace
}  // namespace engine_test
