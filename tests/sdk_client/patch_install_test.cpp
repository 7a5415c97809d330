// The engine patches' installation and removal, the inference-aware configuration model and the
// embedder creation override, on the engine's hook points.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include <zelk/mem0/version.hpp>
#include <zelk_inference/message.hpp>
#include "clients/mem0.hpp"
#include "clients/mem0/sdk/detail/mem0_sdk_patch_stash.hpp"
#include "clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"
#include "clients/mem0/sdk/mem0_sdk_patches.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding.hpp"
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/invoker_doubles.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
namespace m0 = zelk::mem0;
namespace sdk = zelk_memory::clients::mem0::sdk;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
using sdk::Mem0SDKCompatOptions;

// The single instance returned by EngineSurface::instance; every binding the patches exchange is
// read and swapped through it, so a swap made by one test stays visible to later code until it is
// undone.
m0::EngineSurface& surface() { return m0::EngineSurface::instance(); }

// Builds one section in the {provider, config} shape that EngineProviders::of reads; the config
// defaults to an empty map, so section("elasticsearch") gives {"provider": "elasticsearch",
// "config": {}}.
ValueMap section(std::string provider, ValueMap config = {}) {
  return ValueMap{{"provider", std::move(provider)}, {"config", std::move(config)}};
}

// Runs f and turns a zelk::Error into "kind: message". For example, a ValueError carrying "bad
// property" becomes "ValueError: bad property". Exceptions of other types propagate. A normal
// return yields "no error", which the compatibility test uses as its success marker.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const zelk::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

// Every test starts and ends with nothing installed: the record is process-wide.
class PatchTest : public ::testing::Test {
 protected:
  // Removes any record left behind, so each test starts with no layer installed whatever ran
  // before it in the process.
  void SetUp() override { sdk::uninstall_sdk_compat_patches(); }
  // Removes everything again so later tests, including the ones outside this fixture, see the
  // engine's own bindings and registry entries.
  void TearDown() override { sdk::uninstall_sdk_compat_patches(); }
};

// The three recorded layers as flags. The defaulted equality lets one EXPECT_EQ compare a whole
// expectation. The brace initialisers in the tests follow the field order, so {true, false, false}
// means only the elasticsearch layer.
struct Installed {
  bool elasticsearch = false;
  bool inference = false;
  bool main = false;
  friend bool operator==(const Installed&, const Installed&) = default;
};

Installed installed_layers() {
  auto record = sdk::detail::_patch_record();
  // With no record at all, every layer counts as absent.
  if (!record) return {};
  // Each flag is whether the matching optional in the record holds a value; the inference flag
  // reads llm_provider, not embedder_provider.
  return {record->elasticsearch_provider.has_value(), record->llm_provider.has_value(), record->mem0_main.has_value()};
}

TEST_F(PatchTest, LayersFollowTheProvidersOfTheConfiguration) {
  // The rows show that matching is exact: "Elasticsearch" and " elasticsearch" install nothing,
  // and a section given as text counts as no provider. memory_store is consulted only when
  // vector_store's provider is empty. Either llm or embedder naming zelk_inference brings in the
  // inference layer.
  struct Case {
    const char* name;
    ValueMap config;
    Installed expected;
  } cases[] = {
      {"empty", {}, {}},
      {"vector store", {{"vector_store", section("elasticsearch")}}, {true, false, false}},
      {"memory store fallback", {{"memory_store", section("elasticsearch")}}, {true, false, false}},
      {"empty vector store provider",
       {{"vector_store", section("")}, {"memory_store", section("elasticsearch")}},
       {true, false, false}},
      {"vector store wins", {{"vector_store", section("qdrant")}, {"memory_store", section("elasticsearch")}}, {}},
      {"other case", {{"vector_store", section("Elasticsearch")}}, {}},
      {"spaces", {{"vector_store", section(" elasticsearch")}}, {}},
      {"section is text", {{"vector_store", "elasticsearch"}}, {}},
      {"embedder only", {{"llm", section("openai")}, {"embedder", section("zelk_inference")}}, {false, true, false}},
      {"llm only", {{"llm", section("zelk_inference")}, {"embedder", section("openai")}}, {false, true, false}},
  };
  // Installs, checks and uninstalls per row, so rows never accumulate layers from earlier rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the default options; every row expects the main layer absent, so those defaults add no
    // main layer.
    sdk::install_sdk_compat_patches(sdk::EngineProviders::of(c.config));
    // Every install leaves a record, even one that installs no layer.
    EXPECT_TRUE(sdk::detail::_patch_record().has_value());
    EXPECT_EQ(installed_layers(), c.expected);
    const auto record = sdk::detail::_patch_record();
    // The four inference overrides go together, also when only one section names the provider.
    EXPECT_EQ(record->embedder_provider.has_value(), c.expected.inference);
    EXPECT_EQ(record->memory_config.has_value(), c.expected.inference);
    EXPECT_EQ(record->embedder_create != nullptr, c.expected.inference);
    // Without this, the next row would be checked against this row's layers.
    sdk::uninstall_sdk_compat_patches();
    EXPECT_FALSE(sdk::detail::_patch_record().has_value());
  }
}

// Installs all three providers with both switches on, then checks that removal puts back each
// binding and registry entry exactly as it was, including an entry that held an explicit none.
TEST_F(PatchTest, EveryOverrideIsRemovedExactlyAndRemovalIsIdempotent) {
  auto& vs = *m0::VectorStoreFactory::provider_to_class();
  auto& llm = *m0::LlmFactory::provider_to_class();
  auto& emb = *m0::EmbedderFactory::provider_to_class();
  // A previous "elasticsearch" entry that is an explicit none must come back as such.
  vs.set("elasticsearch", std::nullopt);
  // No zelk_inference LLM entry exists beforehand, so removal must delete the key rather than
  // restore a value.
  ASSERT_FALSE(llm.contains("zelk_inference"));
  // The engine's configuration models are kept to compare against after removal.
  const auto engine_model = surface().configs_base_memory_config.get();
  const auto engine_main_model = surface().memory_main_memory_config.get();

  const ValueMap config{{"vector_store", section("elasticsearch")},
                        {"llm", section("zelk_inference")},
                        {"embedder", section("zelk_inference")}};
  // Both switches on: the main layer joins the store and inference layers, replacing the add
  // operations and the metadata-filter processing.
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of(config), {true, true});
  // Registry values are optional class paths: the outer optional says the key exists, the inner
  // one says whether it names a class.
  EXPECT_EQ(vs.get("elasticsearch"), std::optional<std::optional<std::string>>(
                                         "zelk_memory.clients.mem0.sdk.mem0_sdk_elasticsearch.ElasticsearchDB"));
  // The LLM registry stores an entry object with both a class path and a configuration class,
  // unlike the other two registries.
  auto llm_entry = llm.get("zelk_inference");
  ASSERT_TRUE(llm_entry && *llm_entry);
  EXPECT_EQ((*llm_entry)->class_path, "zelk_memory.clients.mem0.sdk.mem0_sdk_zelk_inference.Mem0ZelkInferenceLLM");
  EXPECT_EQ((*llm_entry)->config_class, sdk::ZelkInferenceLlmConfig::config_class());
  EXPECT_EQ(emb.get("zelk_inference"),
            std::optional<std::optional<std::string>>(
                "zelk_memory.clients.mem0.sdk.mem0_sdk_zelk_inference_embedding.Mem0ZelkInferenceEmbedder"));
  EXPECT_EQ(surface().configs_base_memory_config.get()->name, "ZelkInferenceMemoryConfig");
  // After install both model bindings point at the same replacement object, so the check compares
  // identities, not names.
  EXPECT_EQ(surface().memory_main_memory_config.get(), surface().configs_base_memory_config.get());
  // Replacements are recognised by their origin tag.
  EXPECT_EQ(surface().embedder_create.get()->origin, "zelk_memory");
  EXPECT_EQ(surface().async_memory_add.get()->origin, "zelk_memory");
  EXPECT_EQ(surface().memory_process_metadata_filters.get()->origin, "zelk_memory");

  // A second client's install: the check passes on the replacements, and nothing changes.
  const auto add_wrapper = surface().async_memory_add.get();
  const auto create_override = surface().embedder_create.get();
  // The compatibility check accepts the replacements it would install, so a second client's
  // install does not fail on the first client's patches.
  EXPECT_NO_THROW(sdk::assert_mem0_sdk_patch_compatibility());
  // A second install with identical providers and switches changes nothing.
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of(config), {true, true});
  EXPECT_EQ(surface().async_memory_add.get(), add_wrapper);
  EXPECT_EQ(surface().embedder_create.get(), create_override);

  sdk::uninstall_sdk_compat_patches();
  EXPECT_FALSE(sdk::detail::_patch_record().has_value());
  // The explicit none comes back: the key is present and its value is empty.
  EXPECT_EQ(vs.get("elasticsearch"), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_FALSE(llm.contains("zelk_inference"));
  EXPECT_FALSE(emb.contains("zelk_inference"));
  EXPECT_EQ(surface().configs_base_memory_config.get(), engine_model);
  EXPECT_EQ(surface().memory_main_memory_config.get(), engine_main_model);
  EXPECT_EQ(surface().embedder_create.get(), m0::EngineSurface::engine_embedder_create());
  EXPECT_EQ(surface().memory_add.get(), m0::EngineSurface::engine_memory_add());
  EXPECT_EQ(surface().async_memory_add.get(), m0::EngineSurface::engine_async_memory_add());
  EXPECT_EQ(surface().memory_process_metadata_filters.get(), m0::EngineSurface::engine_process_metadata_filters());
  // The async filter binding is restored to the same engine operation as the sync one.
  EXPECT_EQ(surface().async_memory_process_metadata_filters.get(),
            m0::EngineSurface::engine_process_metadata_filters());

  // A second removal finds no record and changes nothing; the restored none entry is still there.
  sdk::uninstall_sdk_compat_patches();  // nothing left: no change
  EXPECT_TRUE(vs.contains("elasticsearch"));
  // Erased by hand because the test put it there itself.
  vs.erase("elasticsearch");
}

// Checks that a layer, once recorded, is kept as it is: later installs may only add missing
// layers.
TEST_F(PatchTest, LaterInstallsAddLayersAndNeverReplaceOne) {
  // Only the second switch is on, and the main layer is installed along with the inference layer.
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"llm", section("zelk_inference")}}), {false, true});
  // Remembered to show that the later install does not replace the embedder create override.
  const auto create_override = surface().embedder_create.get();
  EXPECT_EQ(installed_layers(), (Installed{false, true, true}));

  // The store layer joins; the prompt switch finds the main layer recorded and adds nothing.
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"vector_store", section("elasticsearch")}}), {true, false});
  EXPECT_EQ(installed_layers(), (Installed{true, true, true}));
  EXPECT_EQ(surface().embedder_create.get(), create_override);
  // Both add bindings stay the engine's: the first install's switches did not replace them, and
  // the second install does not redo the main layer.
  EXPECT_EQ(surface().async_memory_add.get(), m0::EngineSurface::engine_async_memory_add());
  EXPECT_EQ(surface().memory_add.get(), m0::EngineSurface::engine_memory_add());

  // With both switches off the main layer stays absent until an install asks for it.
  sdk::uninstall_sdk_compat_patches();
  // Empty providers and both switches off still create a record, but one without a main layer.
  sdk::install_sdk_compat_patches({}, {});
  EXPECT_FALSE(sdk::detail::_patch_record()->mem0_main.has_value());
  // With only the first switch on, the main layer wraps async add, but its sync filter override
  // stays null.
  sdk::install_sdk_compat_patches({}, {true, false});
  EXPECT_EQ(surface().async_memory_add.get()->origin, "zelk_memory");
  EXPECT_EQ(sdk::detail::_patch_record()->mem0_main->sync_process_metadata_filters, nullptr);
}

TEST_F(PatchTest, AnIncompatibleEngineIsRefusedBeforeAnythingChanges) {
  // Reports the given version as the installed one for the length of the scope.
  m0::ScopedInstalledVersion version("3.0.0rc1");
  // The version check runs before any step, so the refusal leaves neither a record nor a registry
  // entry.
  EXPECT_EQ(error_of([] { sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"vector_store", section("elasticsearch")}})); }),
            "RuntimeError: Unsupported mem0ai version for zelk-memory SDK patches: 3.0.0rc1. Expected "
            ">=0.1.117,<3.0.0; validated with 2.0.1.");
  EXPECT_FALSE(sdk::detail::_patch_record().has_value());
  EXPECT_FALSE(m0::VectorStoreFactory::provider_to_class()->contains("elasticsearch"));
}

// Installs a layer and commits it, then breaks a later install halfway. Only the broken call's
// steps must be undone, and the committed layer must survive.
TEST_F(PatchTest, AFailingStepLeavesNothingOfItsCallBehind) {
  // A layer installed and relied on earlier stays whatever happens to a later call.
  sdk::commit_sdk_compat_patches(sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"vector_store", section("elasticsearch")}}), {}));
  // The check reads the model at "mem0.configs.base" only: the inference layer fails after its
  // two registry entries are in place.
  auto main_model = surface().memory_main_memory_config.exchange(nullptr);
  const ValueMap config{{"llm", section("zelk_inference")}};
  // The check only read configs.base, so the failure comes from the missing main binding after the
  // two registry entries were added.
  EXPECT_EQ(error_of([&] { sdk::install_sdk_compat_patches(sdk::EngineProviders::of(config), {true, true}); }),
            "AttributeError: type object 'mem0.memory.main' has no attribute 'MemoryConfig'");
  // The binding is restored before the assertions, so they see the engine's own model.
  surface().memory_main_memory_config.exchange(main_model);

  // Both registry entries added by the failed call are gone.
  EXPECT_FALSE(m0::LlmFactory::provider_to_class()->contains("zelk_inference"));
  EXPECT_FALSE(m0::EmbedderFactory::provider_to_class()->contains("zelk_inference"));
  EXPECT_EQ(surface().configs_base_memory_config.get(), m0::MemoryConfigClass::engine_model());
  EXPECT_EQ(surface().async_memory_add.get(), m0::EngineSurface::engine_async_memory_add());
  // Only the store layer committed before the failure remains.
  EXPECT_EQ(installed_layers(), (Installed{true, false, false}));

  // The next install records the engine's own entries as the originals, so removal is exact.
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of(config), {});
  // had_key false shows the failed call's rollback left no key behind, so this install sees no
  // previous entry to restore.
  EXPECT_FALSE(sdk::detail::_patch_record()->llm_provider->had_key);
  sdk::uninstall_sdk_compat_patches();
  // Because the recorded original was "no key", removal deletes the key instead of restoring a
  // stale entry.
  EXPECT_FALSE(m0::LlmFactory::provider_to_class()->contains("zelk_inference"));
}

// Builds share the process-wide record, so removal on a failed build is scoped. A call's returned
// handle removes only the layers that call added and that no committed build has come to rely on.
TEST_F(PatchTest, AFailedBuildRemovesOnlyTheLayersNoLiveEngineReliesOn) {
  const ValueMap store{{"vector_store", section("elasticsearch")}};
  const ValueMap both{{"vector_store", section("elasticsearch")}, {"embedder", section("zelk_inference")}};
  // A committed build that relies on the store layer.
  sdk::commit_sdk_compat_patches(sdk::install_sdk_compat_patches(sdk::EngineProviders::of(store)));

  // A build that added the inference layer and failed takes it away, and only it.
  sdk::uninstall_sdk_compat_patches(sdk::install_sdk_compat_patches(sdk::EngineProviders::of(both)));
  // The failed build's handle took away the inference layer it added, but not the store layer it
  // found.
  EXPECT_EQ(installed_layers(), (Installed{true, false, false}));

  // Another build succeeded on the layer in between: it stays.
  auto failing = sdk::install_sdk_compat_patches(sdk::EngineProviders::of(both));
  // A second build installs the same providers and commits while the failing build's handle is
  // still outstanding.
  sdk::commit_sdk_compat_patches(sdk::install_sdk_compat_patches(sdk::EngineProviders::of(both)));
  // The failing handle now finds the inference layer relied on by a committed build and leaves it.
  sdk::uninstall_sdk_compat_patches(failing);
  EXPECT_EQ(installed_layers(), (Installed{true, true, false}));
}

// Checks that the scoped form removes everything when it ends, whether the block ends normally or
// by an exception.
TEST_F(PatchTest, ScopeRemovesEverythingOnExitAndDoesNotNest) {
  try {
    // The guard removes the whole record on destruction, not only what it installed.
    auto scope = sdk::sdk_compat_patches(sdk::EngineProviders::of({{"vector_store", section("elasticsearch")}}));
    EXPECT_EQ(installed_layers(), (Installed{true, false, false}));
    {
      // The inner scope ends at the closing brace and, as checked below, removes the outer scope's
      // layer too.
      auto inner = sdk::sdk_compat_patches(sdk::EngineProviders::of({{"llm", section("zelk_inference")}}));
      EXPECT_EQ(installed_layers(), (Installed{true, true, false}));
    }
    EXPECT_FALSE(sdk::detail::_patch_record().has_value());  // the inner end removed the outer's too
    // Installed outside any scope object and still removed when the outer scope unwinds through
    // the exception.
    sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"vector_store", section("elasticsearch")}}));
    throw zelk::ValueError("block failed");
  } catch (const zelk::ValueError&) {
  }
  // The outer guard's destruction during unwinding removed the install made after the inner scope
  // ended.
  EXPECT_FALSE(sdk::detail::_patch_record().has_value());
  EXPECT_FALSE(m0::VectorStoreFactory::provider_to_class()->contains("elasticsearch"));
}

// ---- compatibility check -------------------------------------------------------------------

// Binds `value` at `binding` for the length of a scope.
template <class T>
class Swap {
 public:
  // exchange returns the previous value, which is kept so the destructor can bind it back. Nested
  // Swaps therefore undo in reverse order of construction.
  Swap(m0::Binding<T>& binding, T value) : binding_(binding), before_(binding.exchange(std::move(value))) {}
  ~Swap() { binding_.exchange(before_); }

 private:
  m0::Binding<T>& binding_;
  // The value bound before the swap, restored on destruction.
  T before_;
};

// Copies an engine operation with the same callable but a signature parsed from params and the
// origin "test". Only the declared parameter list differs, which is what the check inspects.
template <class Fn>
std::shared_ptr<const m0::DeclaredOp<Fn>> declared(const m0::DeclaredOp<Fn>& op, const char* params) {
  return std::make_shared<const m0::DeclaredOp<Fn>>(m0::DeclaredOp<Fn>{op.fn, zelk::Signature::parse(params), "test"});
}

TEST_F(PatchTest, CompatibilityCheckNamesTheSurfaceThatChanged) {
  // The success marker that error_of returns.
  const std::string check = "no error";
  auto check_error = [] { return error_of([] { sdk::assert_mem0_sdk_patch_compatibility(); }); };
  // The accepted range is inclusive at 0.1.117 and exclusive at 3.0.0; a 2.0.0 prerelease counts
  // as inside.
  for (const auto& [version, accepted] : std::vector<std::pair<std::string, bool>>{
           {"0.1.116", false}, {"0.1.117", true}, {"2.0.0rc1", true}, {"2.9.99", true}, {"3.0.0", false}}) {
    m0::ScopedInstalledVersion scoped(version);
    EXPECT_EQ(check_error() == check, accepted) << version;
  }
  {
    // No installed version at all gets its own message.
    m0::ScopedInstalledVersion missing(std::nullopt);
    EXPECT_EQ(check_error(), "RuntimeError: mem0ai is required for Mem0 SDK compatibility patches");
  }

  const auto& add = *m0::EngineSurface::engine_memory_add();
  const auto& async_add = *m0::EngineSurface::engine_async_memory_add();
  const auto& filters = *m0::EngineSurface::engine_process_metadata_filters();
  const auto& create = *m0::EngineSurface::engine_embedder_create();
  // The expected names. The keyword-only marker in the declarations below does not appear among
  // them.
  const std::string nine = "('self', 'messages', 'user_id', 'agent_id', 'run_id', 'metadata', 'infer', 'memory_type', 'prompt')";
  {
    // One extra trailing parameter, llm, on the sync add is refused.
    Swap s(surface().memory_add, declared(add, "self, messages, *, user_id, agent_id, run_id, metadata, infer, memory_type, prompt, llm"));
    EXPECT_EQ(check_error(), "RuntimeError: Incompatible Mem0 SDK: Memory.add signature changed. Expected parameters " +
                                 nine + ", got ('self', 'messages', 'user_id', 'agent_id', 'run_id', 'metadata', "
                                        "'infer', 'memory_type', 'prompt', 'llm').");
  }
  {
    Swap s(surface().async_memory_add, declared(async_add, "self, messages, *, user_id, agent_id, run_id, metadata, infer, memory_type, prompt"));
    // The async add is checked with "llm" allowed to be missing, so this declaration passes.
    EXPECT_EQ(check_error(), check);  // "llm" may be missing on the async add
  }
  {
    // Parameter order counts, not just the set of names.
    Swap s(surface().async_memory_process_metadata_filters, declared(filters, "metadata_filters, self"));
    EXPECT_EQ(check_error(), "RuntimeError: Incompatible Mem0 SDK: AsyncMemory._process_metadata_filters signature "
                             "changed. Expected parameters ('self', 'metadata_filters'), got ('metadata_filters', 'self').");
  }
  {
    // Extra **kwargs on the embedder create is enough to fail.
    Swap s(surface().embedder_create, declared(create, "provider_name, config, vector_config, **kwargs"));
    EXPECT_NE(check_error().find("EmbedderFactory.create signature changed"), std::string::npos);
  }
  {
    Swap s(surface().vector_store_provider_to_class,
           std::make_shared<m0::ClassPathMap>(std::vector<std::pair<std::string, std::optional<std::string>>>{}, true));
    EXPECT_EQ(check_error(), "RuntimeError: Incompatible Mem0 SDK: VectorStoreFactory.provider_to_class must be a dict");
  }
  {
    // An empty pointer in place of the LLM registry fails the mapping check.
    Swap s(surface().llm_provider_to_class, std::shared_ptr<m0::LlmProviderMap>());
    EXPECT_EQ(check_error(), "RuntimeError: Incompatible Mem0 SDK: LlmFactory.provider_to_class must be a dict");
  }
  // Two failing shapes: fields not declared at all, and fields lacking "embedder".
  for (std::optional<std::vector<std::string>> fields :
       {std::optional<std::vector<std::string>>(), std::optional<std::vector<std::string>>({"llm", "vector_store"})}) {
    auto model = m0::MemoryConfigClass::engine_model()->derive("MemoryConfig");
    model->model_fields = fields;
    // Only the configs.base binding is swapped; the check reads the model there.
    Swap<m0::MemoryConfigClassPtr> s(surface().configs_base_memory_config, model);
    EXPECT_EQ(check_error(), "RuntimeError: Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields");
  }
  {
    // A surface missing altogether fails by its own lookup.
    Swap s(surface().memory_add, std::shared_ptr<const m0::DeclaredOp<m0::SyncAddFn>>());
    // A missing operation is reported by the lookup's own AttributeError, not by the signature
    // comparison.
    EXPECT_EQ(check_error(), "AttributeError: type object 'Memory' has no attribute 'add'");
  }
  // All Swaps have been destroyed by now, so the surface is back to the engine's and passes.
  EXPECT_EQ(check_error(), check);
}

TEST(PatchManifest, DocumentsTheSixPatchesInInstallOrder) {
  const auto& manifest = sdk::get_mem0_sdk_patch_manifest();
  // The same object on each call, not a fresh copy.
  EXPECT_EQ(&manifest, &sdk::get_mem0_sdk_patch_manifest());
  std::vector<std::string> ids;
  // Collects the ids in manifest order, which the expectation treats as install order.
  for (const auto& row : manifest) ids.push_back(row.patch_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"elasticsearch-vector-factory", "zelk-inference-factories",
                                           "zelk-inference-memory-config", "zelk-inference-embedder-create",
                                           "custom-fact-extraction-prompt", "nested-metadata-filters"}));
  EXPECT_EQ(manifest[0].compatibility,
            "Supported for mem0ai >=0.1.117,<3.0.0; validated with 2.0.1. Requires "
            "VectorStoreFactory.provider_to_class to remain a mutable mapping.");
  EXPECT_EQ(manifest[3].install_condition, "embedder.provider == 'zelk_inference'");
}

// A second thread repeatedly installs and removes all layers while this thread builds engines.
// Each build must see a whole bound model and create operation.
TEST_F(PatchTest, EnginesBuildWhileAnotherThreadInstallsAndRemoves) {
  zelk::testing::OpenAIModelServer models;
  const ValueMap everything{{"vector_store", section("elasticsearch")}, {"llm", section("zelk_inference")}};
  std::atomic<bool> done{false};
  // 200 full install/remove cycles, then done is set so the build loop stops.
  std::thread patcher([&] {
    for (int i = 0; i < 200; ++i) {
      sdk::install_sdk_compat_patches(sdk::EngineProviders::of(everything), {true, true});
      sdk::uninstall_sdk_compat_patches();
    }
    done = true;
  });
  // Every build sees one whole model and one whole create operation, whichever is bound.
  do {
    // The build loop runs at least once and stops only when the patcher is done.
    EXPECT_NE(m0::AsyncMemory::from_config(sdk_fixture::engine_config(models))->embedding_model(), nullptr);
  } while (!done);
  patcher.join();
  // The patcher's last step was removal, so nothing stays recorded.
  EXPECT_FALSE(sdk::detail::_patch_record().has_value());
  EXPECT_EQ(surface().embedder_create.get(), m0::EngineSurface::engine_embedder_create());
}

// ---- inference-aware configuration model ---------------------------------------------------

TEST_F(PatchTest, ConfigurationModelAcceptsTheLibraryProvidersAndKeepsRuntimeObjects) {
  // An LLM section is enough to bind the inference-aware model.
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"llm", section("zelk_inference")}}));
  // Read through memory.main, which the install binds to the same model as configs.base.
  auto model = surface().memory_main_memory_config.get();
  auto invoker = std::make_shared<zelk::testing::ScriptedLMInvoker>(zelk::testing::ScriptedLMInvoker::Options{});
  // The configuration keeps the invoker object itself rather than turning it into plain data.
  auto validated = model->validate({{"llm", section("zelk_inference", {{"lm_invoker", invoker}})},
                                    {"embedder", section("openai")}});
  EXPECT_EQ(validated->model_name, "ZelkInferenceMemoryConfig");
  EXPECT_EQ(validated->llm.config.as_map().at("lm_invoker").as_object(), invoker);  // the very object
  // Sections left out get fresh defaults of their own.
  EXPECT_NE(&model->validate({})->llm, &model->validate({})->llm);

  // Cases for the per-section validators. An accepted provider returns the config unchanged, and a
  // rejected one throws ValueError with the given message. huggingface is accepted for embedder
  // but not for llm, and a missing provider is reported as None.
  struct Case {
    const char* section;
    std::optional<std::string> provider;
    std::string error;  // empty: accepted
  } cases[] = {
      {"embedder", "zelk_inference", ""},
      {"embedder", "openai", ""},
      {"embedder", "huggingface", ""},
      {"llm", "huggingface", "Unsupported LLM provider: huggingface"},
      {"embedder", "bogus", "Unsupported embedding provider: bogus"},
      {"llm", std::nullopt, "Unsupported LLM provider: None"},
      {"embedder", std::nullopt, "Unsupported embedding provider: None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.provider.value_or("None"));
    // Picks the LLM or the embedder validator by the case's section.
    const auto& validator = std::string(c.section) == "llm" ? model->validate_llm_config : model->validate_embedder_config;
    const Value config = ValueMap{{"x", 1}};
    try {
      // An accepted provider must return the config exactly as given.
      EXPECT_EQ(validator(c.provider, config), config);
      EXPECT_EQ(c.error, "");
    } catch (const zelk::ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// ---- embedder creation override ------------------------------------------------------------

struct Dumpable : zelk::RuntimeObject, sdk::detail::SupportsModelDump {
  ValueMap fields;
  explicit Dumpable(ValueMap f) : fields(std::move(f)) {}
  // Exercises the path where the embedder config is an object exposing model_dump rather than a
  // map.
  ValueMap model_dump() const override { return fields; }
  std::string type_name() const override { return "EmbedderSettings"; }
};

TEST_F(PatchTest, EmbedderCreationHandsTheSectionToTheBridgeAndPassesOtherProvidersOn) {
  // The engine's create as the override finds it: a recorder, so the pass-through is visible.
  struct Call {
    std::string provider;
    Value config, vector_config;
  };
  // Shared with the recorder so the test can count calls after the lambda is bound.
  auto calls = std::make_shared<std::vector<Call>>();
  auto engine_create = surface().embedder_create.get();
  // Wraps the engine's create under the same signature, so the compatibility check accepts it. It
  // is bound before install so the override records the recorder as the original it passes through
  // to.
  auto recorder = std::make_shared<const m0::DeclaredOp<m0::EmbedderCreateFn>>(m0::DeclaredOp<m0::EmbedderCreateFn>{
      [calls, engine_create](const std::string& p, const Value& c, const Value& v) {
        calls->push_back({p, c, v});
        return engine_create->fn(p, c, v);
      },
      engine_create->signature, "recorder"});
  surface().embedder_create.exchange(recorder);
  sdk::install_sdk_compat_patches(sdk::EngineProviders::of({{"llm", section("zelk_inference")}}));
  // The record keeps whatever create was bound at install time.
  ASSERT_EQ(sdk::detail::_patch_record()->embedder_create, recorder);
  // The override declares exactly the three engine parameters.
  EXPECT_EQ(surface().embedder_create.get()->signature.names(),
            (std::vector<std::string>{"provider_name", "config", "vector_config"}));

  const Value openai = ValueMap{{"model", "m"}, {"api_key", "test-key"}, {"openai_base_url", "http://127.0.0.1:9"}};
  const Value vector_config = ValueMap{{"collection_name", "c"}};
  // A provider other than zelk_inference passes through to the recorded create once, with all
  // three arguments untouched.
  auto built = m0::EmbedderFactory::create("openai", openai, vector_config);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].provider, "openai");
  EXPECT_EQ((*calls)[0].config, openai);
  EXPECT_EQ((*calls)[0].vector_config, vector_config);
  EXPECT_NE(built, nullptr);

  auto em = std::make_shared<zelk::testing::ScriptedEMInvoker>(zelk::testing::ScriptedEMInvoker::Options{});
  // Builds through the factory and requires the bridge embedder type, so a wrong type fails
  // loudly.
  auto bridge_of = [&](const Value& config) {
    auto embedder = std::dynamic_pointer_cast<sdk::Mem0ZelkInferenceEmbedder>(
        m0::EmbedderFactory::create("zelk_inference", config, Value()));
    if (!embedder) throw std::logic_error("not the bridge embedder");
    return embedder;
  };
  // A plain map carrying an em_invoker.
  EXPECT_EQ(bridge_of(ValueMap{{"em_invoker", em}, {"embedding_dims", 8}})->em_invoker().as_object(), em);
  auto record = std::make_shared<sdk::ZelkInferenceEmbedderConfig>(sdk::ZelkInferenceEmbedderConfigArgs{.em_invoker = em});
  // An already typed config record is taken by identity.
  EXPECT_EQ(bridge_of(Value(record))->config(), record);  // used as it is, not rebuilt
  // An object offering model_dump is read through its dump.
  EXPECT_EQ(bridge_of(Value(std::make_shared<Dumpable>(ValueMap{{"em_invoker", em}})))->em_invoker().as_object(), em);
  // A list of key/value pairs is accepted like a map.
  EXPECT_EQ(bridge_of(ValueList{Value(ValueList{"em_invoker", em})})->em_invoker().as_object(), em);
  // The recorder still saw only the openai call; each zelk_inference config was handled without
  // it.
  EXPECT_EQ(calls->size(), 1u);  // none of these reached the engine's conversion

  EXPECT_EQ(error_of([&] { bridge_of(ValueMap{{"model", "m"}}); }), "ValueError: `em_invoker` parameter is required");
  // A non-iterable config fails with a TypeError.
  EXPECT_EQ(error_of([&] { bridge_of(Value(7)); }), "TypeError: 'int' object is not iterable");
  // With the registry entry gone, the override still needs the registry and refuses the provider.
  m0::EmbedderFactory::provider_to_class()->erase("zelk_inference");
  EXPECT_EQ(error_of([&] { bridge_of(ValueMap{{"em_invoker", em}}); }),
            "ValueError: Unsupported Embedder provider: zelk_inference");

  sdk::uninstall_sdk_compat_patches();
  // Removal binds back the recorder that install found, not the engine's create.
  EXPECT_EQ(surface().embedder_create.get(), recorder);
  // The test re-binds the engine's create itself, because it bound the recorder.
  surface().embedder_create.exchange(engine_create);
}

// ---- through the in-process client ---------------------------------------------------------

ValueMap client_config(const zelk::testing::ElasticsearchServer& es, const zelk::testing::OpenAIModelServer& models,
                       ValueMap embedder) {
  // An Elasticsearch store and an OpenAI LLM on the local test servers, with the embedder section
  // chosen by the caller. The dimension 8 has to match what the embedder returns, and the history
  // database lives in memory.
  return ValueMap{
      {"vector_store", section("elasticsearch", {{"host", es.base_url()},
                                                 {"collection_name", "patches"},
                                                 {"embedding_model_dims", 8}})},
      {"llm", section("openai", {{"model", "m"}, {"api_key", "test-key"}, {"openai_base_url", models.base_url()}})},
      {"embedder", std::move(embedder)},
      {"history_db_path", ":memory:"},
  };
}

TEST_F(PatchTest, ClientBuildsInstallTheProvidersAndAFailedBuildSparesOtherClients) {
  zelk::testing::ElasticsearchServer es;
  zelk::testing::OpenAIModelServer models;
  using zelk_inference::Message;
  // Eight values, matching the embedding dimension of 8 in the configuration.
  auto em = std::make_shared<zelk::testing::ScriptedEMInvoker>(zelk::testing::ScriptedEMInvoker::Options{
      .answer = ValueList{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}});
  zelk_memory::clients::mem0::Mem0SDKClient working(
      {.config = client_config(es, models, section("zelk_inference", {{"em_invoker", em}, {"embedding_dims", 8}}))});
  // Without an invoker the bridge embedder refuses to be built.
  zelk_memory::clients::mem0::Mem0SDKClient broken(
      {.config = client_config(es, models, section("zelk_inference", {{"embedding_dims", 8}}))});

  // One loop drives both clients, so their builds share it.
  aio::EventLoop loop;
  // Adds one message with inference off; the result is the list of stored memories.
  auto add = [&](zelk_memory::clients::mem0::Mem0SDKClient& client) {
    return loop.run_until_complete(
        client.add("u1", "a1", {.messages = std::vector{Message::user("Likes tea")}, .infer = false}));
  };
  EXPECT_EQ(add(working).size(), 1u);
  EXPECT_FALSE(em->calls().empty());  // the host's invoker embedded the memory
  // The install switches were off for this build: store and inference layers only.
  EXPECT_EQ(installed_layers(), (Installed{true, true, false}));

  // The failed build is a handled error: the add returns an empty list and the client keeps no
  // engine.
  EXPECT_TRUE(add(broken).empty());  // a handled failure
  EXPECT_EQ(broken.async_memory(), nullptr);
  // The working client's engine relies on both layers: they stay, and it keeps working.
  EXPECT_EQ(installed_layers(), (Installed{true, true, false}));
  // The working client keeps its engine and layers after the other client's failure.
  EXPECT_EQ(add(working).size(), 1u);
  // Releases both clients' resources on the loop that built them.
  loop.run_until_complete(working._cleanup_runtime_resources());
  loop.run_until_complete(broken._cleanup_runtime_resources());
}

// The class loader without the library's classes, for the length of a test.
class WithoutLibraryClasses {
 public:
  // Each unregister must succeed, so the classes were registered to begin with.
  WithoutLibraryClasses() {
    for (std::string_view path : kPaths) EXPECT_TRUE(m0::unregister_class(path)) << path;
  }
  // Registers the three classes again so later tests can load them.
  ~WithoutLibraryClasses() {
    sdk::register_elasticsearch_db();
    sdk::register_mem0_zelk_inference_llm_class();
    sdk::register_mem0_zelk_inference_embedder_class();
  }

 private:
  static constexpr std::string_view kPaths[] = {sdk::ELASTICSEARCH_DB_CLASS_PATH, sdk::MEM0_ZELK_INFERENCE_LLM_CLASS_PATH,
                                                sdk::MEM0_ZELK_INFERENCE_EMBEDDER_CLASS_PATH};
};

TEST_F(PatchTest, TheClientHandsItsOwnProvidersToTheEngineAsObjects) {
  zelk::testing::ElasticsearchServer es;
  auto lm = std::make_shared<zelk::testing::ScriptedLMInvoker>(zelk::testing::ScriptedLMInvoker::Options{});
  auto em = std::make_shared<zelk::testing::ScriptedEMInvoker>(zelk::testing::ScriptedEMInvoker::Options{});
  const ValueMap config{
      {"vector_store", section("elasticsearch", {{"host", es.base_url()}, {"collection_name", "typed"},
                                                 {"embedding_model_dims", 8}, {"zelk_list_sort", ValueList{"id"}}})},
      {"llm", section("zelk_inference", {{"lm_invoker", lm}})},
      {"embedder", section("zelk_inference", {{"em_invoker", em}, {"embedding_dims", 8}})},
      {"history_db_path", ":memory:"},
  };
  // Validated with the inference-aware model built directly, since nothing is installed.
  const auto validated = sdk::detail::_build_zelk_inference_memory_config_class()->validate(config);
  {
    // Nothing installed and no class to load: the client's own providers need neither.
    WithoutLibraryClasses unloaded;
    // Builds the engine parts with no patch layer installed and none of the library classes
    // loadable.
    const auto parts = sdk::build_engine_parts(*validated, sdk::EngineProviders::of(config));
    auto llm = std::dynamic_pointer_cast<sdk::Mem0ZelkInferenceLLM>(parts.llm);
    auto embedder = std::dynamic_pointer_cast<sdk::Mem0ZelkInferenceEmbedder>(parts.embedder);
    auto store = std::dynamic_pointer_cast<sdk::ElasticsearchDB>(parts.vector_store);
    ASSERT_TRUE(llm && embedder && store);
    EXPECT_EQ(llm->lm_invoker().as_object(), lm);  // the host's objects, by reference
    EXPECT_EQ(embedder->em_invoker().as_object(), em);
    EXPECT_EQ(store->collection_name(), "typed");
    // The zelk_list_sort option reaches the store as a JSON array.
    EXPECT_EQ(store->_memories_sort(), zelk::Json::array({"id"}));
  }
  // The store's layer follows the configured sections: without it, the engine's default
  // provider name is the registry's to serve.
  ValueMap no_store = config;
  // Without a vector_store section, the engine's default provider is looked up in the registry,
  // which has no entry for it.
  no_store.erase("vector_store");
  EXPECT_EQ(error_of([&] {
              sdk::build_engine_parts(*sdk::detail::_build_zelk_inference_memory_config_class()->validate(no_store),
                                      sdk::EngineProviders::of(no_store));
            }),
            "ValueError: Unsupported VectorStore provider: elasticsearch");
}

}  // namespace
