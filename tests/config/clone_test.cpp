/*
 * Exercises clone_memory_config_payload, deep_merge_dicts and the nested-path helpers. Cloning
 * copies plain data unchanged but shares runtime objects by pointer. At the named places tested
 * here (fields of llm, embedding and reranker configs under specific providers, and
 * knowledge_graph.text_to_graph.lm_invoker), the clone moves the field to the end of its mapping
 * and leaves the input untouched. deep_merge_dicts recurses where both sides are maps, lets other
 * incoming values win, and leaves both inputs unchanged.
 */
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include <zelk/errors.hpp>
#include "builder/memory_manager/shared.hpp"

namespace {

namespace mm = zelk_memory::builder::memory_manager;
using config_test::FakeEMInvoker;
using config_test::FakeLMInvoker;
using config_test::object_at;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;

// Builds the provider/config wrapper the clone looks for; the provider is compared as exact text,
// so the Zelk_Inference case below is not recognised.
ValueMap section(std::string_view provider, ValueMap config) {
  return ValueMap{{"provider", provider}, {"config", std::move(config)}};
}

TEST(CloneConfigPayloadTest, PlainDataIsCopiedUnchanged) {
  const ValueMap payload{
      {"memory_store", section("elasticsearch", {{"host", "h"}, {"port", 9200}})},
      {"reranker", section("llm_reranker", {{"llm", section("openai", {{"temperature", 0.0}})}})},
      {"extra", ValueList{1, "two", nullptr, ValueMap{{"k", true}}}}};
  ValueMap clone = mm::clone_memory_config_payload(payload);
  // Map equality ignores order, so keys() is compared separately to prove the order survived the
  // copy.
  EXPECT_EQ(clone, payload);
  EXPECT_EQ(clone.keys(), payload.keys());
}

// Each named place keeps its runtime object by identity; the object moves after the other
// entries of its mapping, and the input keeps it where it was.
TEST(CloneConfigPayloadTest, NamedPlacesShareRuntimeObjects) {
  // Each case pairs a section key with the provider that makes its field a named place; reranker
  // needs a different provider than embedding.
  struct Case {
    std::string section_key;
    std::string provider;
    std::string field;
    std::shared_ptr<zelk::RuntimeObject> object;
  };
  const Case cases[] = {
      {"llm", "zelk_inference", "lm_invoker", std::make_shared<FakeLMInvoker>()},
      {"llm", "zelk_inference", "lm_component", std::make_shared<FakeLMInvoker>()},
      {"embedding", "zelk_inference", "em_invoker", std::make_shared<FakeEMInvoker>()},
      {"reranker", "zelk_retrieval_similarity", "em_invoker", std::make_shared<FakeEMInvoker>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section_key + "/" + c.field);
    // The object field comes first and temperature second, so a move to the end shows up as a
    // reversed key list.
    const ValueMap payload{{c.section_key, section(c.provider, {{c.field, c.object}, {"temperature", 0.1}})}};
    ValueMap clone = mm::clone_memory_config_payload(payload);
    const ValueMap& cloned_config = clone.at(c.section_key).as_map().at("config").as_map();
    EXPECT_EQ(object_at(cloned_config.at(c.field)), c.object.get());
    EXPECT_EQ(cloned_config.keys(), (std::vector<std::string>{"temperature", c.field}));
    EXPECT_EQ(clone.at(c.section_key).as_map().keys(),
              (std::vector<std::string>{"provider", "config"}));
    // The input payload is const and still lists the field first, so the clone must build new
    // mappings rather than reorder in place.
    const ValueMap& input_config = payload.at(c.section_key).as_map().at("config").as_map();
    EXPECT_EQ(input_config.keys(), (std::vector<std::string>{c.field, "temperature"}));
    EXPECT_EQ(object_at(input_config.at(c.field)), c.object.get());
  }
}

TEST(CloneConfigPayloadTest, LlmSectionKeepsBothInvokerAndComponent) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  auto component = std::make_shared<FakeLMInvoker>();
  const ValueMap payload{
      {"llm", section("zelk_inference", {{"lm_component", component}, {"model", "m"}, {"lm_invoker", invoker}})}};
  const ValueMap clone = mm::clone_memory_config_payload(payload);
  const ValueMap& config = clone.at("llm").as_map().at("config").as_map();
  // Input order was lm_component, model, lm_invoker; the clone appends lm_invoker before
  // lm_component, which is not their input order.
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"model", "lm_invoker", "lm_component"}));
  EXPECT_EQ(object_at(config.at("lm_invoker")), invoker.get());
  EXPECT_EQ(object_at(config.at("lm_component")), component.get());
}

// Anywhere no table names, a runtime object cannot be duplicated either: the clone shares it
// but, unlike at the named places, leaves it where it was in its mapping.
bool same_shape(const zelk::Value& a, const zelk::Value& b) {
  // Compares maps by key order and lists by position, so a clone that moved an object to the end
  // fails here even though map equality would pass.
  if (a.is_map() != b.is_map() || a.is_list() != b.is_list()) return false;
  if (a.is_map()) {
    if (a.as_map().keys() != b.as_map().keys()) return false;
    for (const auto& entry : a.as_map())
      if (!same_shape(entry.second, b.as_map().at(entry.first))) return false;
    return true;
  }
  if (a.is_list()) {
    if (a.as_list().size() != b.as_list().size()) return false;
    for (std::size_t i = 0; i < a.as_list().size(); ++i)
      if (!same_shape(a.as_list()[i], b.as_list()[i])) return false;
    return true;
  }
  return a == b;
}

TEST(CloneConfigPayloadTest, RuntimeObjectOutsideNamedPlacesIsSharedInPlace) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  // Each case misses one condition of a named place: a wrong provider, a provider differing only
  // in case, an unnamed field, an unnamed section key, an unwrapped section, knowledge_graph
  // without text_to_graph, and an object inside a list.
  const ValueMap cases[] = {
      {{"llm", section("openai", {{"lm_invoker", invoker}, {"model", "m"}})}},
      {{"llm", section("Zelk_Inference", {{"lm_invoker", invoker}, {"model", "m"}})}},
      {{"embedding", section("zelk_inference", {{"invoker", invoker}, {"model", "m"}})}},
      {{"embedder", section("zelk_inference", {{"em_invoker", invoker}, {"model", "m"}})}},
      // A section not wrapped under its key is not recognised.
      section("zelk_retrieval_similarity", {{"em_invoker", invoker}, {"model", "m"}}),
      {{"knowledge_graph", ValueMap{{"lm_invoker", invoker}, {"model", "m"}}}},
      {{"list", ValueList{invoker, 1}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const ValueMap clone = mm::clone_memory_config_payload(cases[i]);
    EXPECT_TRUE(same_shape(zelk::Value(clone), zelk::Value(cases[i])));
  }
}

TEST(CloneConfigPayloadTest, NamedFieldHoldingNullIsKeptAsNull) {
  // A null in a named field is still moved after model and kept as null, not dropped.
  const ValueMap payload{{"embedding", section("zelk_inference", {{"em_invoker", nullptr}, {"model", "m"}})}};
  const ValueMap clone = mm::clone_memory_config_payload(payload);
  const ValueMap& config = clone.at("embedding").as_map().at("config").as_map();
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"model", "em_invoker"}));
  EXPECT_TRUE(config.at("em_invoker").is_null());
}

TEST(CloneConfigPayloadTest, MalformedSectionsAreCopiedWithoutError) {
  // Cases: a string section, a section with no config, a list config, a non-string provider, and
  // knowledge_graph entries with no text_to_graph mapping; each must come back equal with no
  // exception.
  const ValueMap cases[] = {
      {{"llm", "zelk_inference"}},
      {{"llm", ValueMap{{"provider", "zelk_inference"}}}},
      {{"llm", ValueMap{{"provider", "zelk_inference"}, {"config", ValueList{1}}}}},
      {{"llm", ValueMap{{"provider", 7}, {"config", ValueMap{}}}}},
      {{"knowledge_graph", ValueMap{{"enabled", true}}}},
      {{"knowledge_graph", ValueMap{{"text_to_graph", "x"}}}},
      {{"knowledge_graph", "x"}},
  };
  for (const auto& payload : cases) EXPECT_EQ(mm::clone_memory_config_payload(payload), payload);
}

TEST(CloneConfigPayloadTest, TextToGraphInvokerIsSharedAcrossRepeatedClones) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  const ValueMap options{
      {"version", "v1.1"},
      {"knowledge_graph",
       ValueMap{{"text_to_graph", ValueMap{{"lm_invoker", invoker}, {"strict_mode", true},
                                           {"use_structured_output", false}}},
                {"graph_data_store", ValueMap{{"provider", "neo4j"}}}}}};
  ValueMap clone = mm::clone_memory_config_payload(options);
  // Cloning a clone keeps the same result, because lm_invoker is already last and the pointer is
  // shared again.
  ValueMap twice = mm::clone_memory_config_payload(clone);
  for (const ValueMap* copy : {&clone, &twice}) {
    const ValueMap& kg = copy->at("knowledge_graph").as_map();
    // knowledge_graph keeps its own order; only text_to_graph has lm_invoker moved last, while the
    // input still has it first.
    EXPECT_EQ(kg.keys(), (std::vector<std::string>{"text_to_graph", "graph_data_store"}));
    const ValueMap& t2g = kg.at("text_to_graph").as_map();
    EXPECT_EQ(t2g.keys(), (std::vector<std::string>{"strict_mode", "use_structured_output", "lm_invoker"}));
    EXPECT_EQ(object_at(t2g.at("lm_invoker")), invoker.get());
  }
  const ValueMap& input_t2g = options.at("knowledge_graph").as_map().at("text_to_graph").as_map();
  EXPECT_EQ(input_t2g.keys().front(), "lm_invoker");
}

TEST(CloneConfigPayloadTest, NestedPathHelpers) {
  ValueMap root{{"knowledge_graph", "text"}};
  // An empty path returns the root itself; a path through a non-map value yields nullptr instead
  // of throwing.
  EXPECT_EQ(zelk_memory::config::detail::get_nested_dict(root, {}), &root);
  EXPECT_EQ(zelk_memory::config::detail::get_nested_dict(root, {"knowledge_graph", "text_to_graph"}), nullptr);

  // Replaces the string at knowledge_graph with a new map, creates each missing level, and returns
  // a reference that get_nested_dict later resolves to the same address.
  ValueMap& inner = zelk_memory::config::detail::ensure_nested_dict(root, {"knowledge_graph", "text_to_graph"});
  EXPECT_TRUE(inner.empty());
  EXPECT_EQ(root, (ValueMap{{"knowledge_graph", ValueMap{{"text_to_graph", ValueMap{}}}}}));
  EXPECT_EQ(zelk_memory::config::detail::get_nested_dict(root, {"knowledge_graph", "text_to_graph"}), &inner);

  // Missing parents are created; an empty path has no key to set and throws ValueError.
  zelk_memory::config::detail::set_nested_dict(root, {"a", "b"}, 1);
  EXPECT_EQ(root.at("a"), Value(ValueMap{{"b", 1}}));
  EXPECT_THROW(zelk_memory::config::detail::set_nested_dict(root, {}, 1), zelk::ValueError);
}

TEST(DeepMergeDictsTest, MergesMappingsAndLetsIncomingValuesWin) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  const ValueMap base{{"text_to_graph", ValueMap{{"lm_invoker", invoker}, {"strict_mode", true},
                                                 {"use_structured_output", false}}},
                      {"mode", ValueMap{{"a", 1}}}};
  const ValueMap incoming{
      {"text_to_graph", ValueMap{{"strict_mode", false}}},
      {"mode", "flat"},
      {"graph_data_store", ValueMap{{"provider", "neo4j"}, {"config", ValueMap{{"uri", "u"}}}}}};
  const ValueMap base_before = base;
  const ValueMap incoming_before = incoming;

  // Keys keep base order with new incoming keys appended. text_to_graph, a map on both sides,
  // merges key by key, keeping lm_invoker and taking strict_mode false, while mode, a string in
  // incoming, replaces the base map outright.
  ValueMap merged = mm::deep_merge_dicts(base, incoming);
  EXPECT_EQ(merged.keys(), (std::vector<std::string>{"text_to_graph", "mode", "graph_data_store"}));
  const ValueMap& t2g = merged.at("text_to_graph").as_map();
  EXPECT_EQ(t2g.keys(), (std::vector<std::string>{"lm_invoker", "strict_mode", "use_structured_output"}));
  EXPECT_EQ(object_at(t2g.at("lm_invoker")), invoker.get());
  EXPECT_EQ(t2g.at("strict_mode"), Value(false));
  EXPECT_EQ(merged.at("mode"), Value("flat"));
  EXPECT_EQ(merged.at("graph_data_store"), incoming.at("graph_data_store"));
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(incoming, incoming_before);
}

}  // namespace
