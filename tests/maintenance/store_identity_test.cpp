/*
 * Tests that a vector-store section's scheduler key depends only on the store's identity, and that
 * the maintenance store factory picks a section and builds scanners from it. The helpers section
 * and es assemble provider/config maps. canonical exposes the exact text that is hashed, so each
 * case can check both that text and the key, which is "memory-maintenance:" plus its SHA-256 hex.
 * Elasticsearch sections keep only collection_name, host, port and cloud_id. Other providers keep
 * every field except keys such as password, api_key, token and user, which are dropped at any
 * depth. The factory tests read whole configurations and check scannability, the key, scanner
 * construction and the errors that reach the caller.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/py/hash.hpp>
#include <zelk/value.hpp>
#include "memory_maintenance/store/factory.hpp"
#include "memory_maintenance/store/identity.hpp"

namespace zelk_memory::memory_maintenance::store {
namespace {

using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;

// A bare runtime object with no data of its own; the canonical text drops such values wherever
// they appear, as the "objects and nulls go" case shows.
class Invoker : public zelk::RuntimeObject {
 public:
  std::string type_name() const override { return "Invoker"; }
};

// A null config leaves the "config" key out entirely, so cases built with nullptr test an absent
// config rather than a config holding null.
ValueMap section(Value provider, Value config) {
  ValueMap result{{"provider", std::move(provider)}};
  if (!config.is_null()) result.set("config", std::move(config));
  return result;
}

ValueMap es(ValueMap config) { return section("elasticsearch", std::move(config)); }

// The text that is hashed, or none when the section gets no key.
std::optional<std::string> canonical(const Value& vector_store) {
  // An empty payload means the section gets no key: not a map, no provider, a non-text provider,
  // or a provider that is blank after trimming.
  zelk::Json payload = _build_scheduler_key_payload(vector_store);
  if (payload.empty()) return std::nullopt;
  return _canonical_scheduler_key_json(payload);
}

// Credentials, dims and SSL flags drop out, the host loses its trailing slash, and keys come out
// sorted. That gives 101 bytes of text and a key of 19 prefix characters plus 64 hex digits, which
// is 83.
TEST(SchedulerKey, WorkedExampleIsByteExact) {
  ValueMap store = es({{"collection_name", "memories"},
                       {"host", "es-node-1/"},
                       {"port", 9200},
                       {"embedding_model_dims", 1536},
                       {"use_ssl", false},
                       {"verify_certs", false},
                       {"user", "elastic"},
                       {"password", "secret"}});
  const std::string text =
      R"({"identity":{"collection_name":"memories","host":"es-node-1","port":9200},"provider":"elasticsearch"})";
  EXPECT_EQ(canonical(store), text);
  EXPECT_EQ(text.size(), 101u);
  // Digest computed outside the library (sha256sum of the text above).
  const std::string key = "memory-maintenance:a4eecb7d3264c88397fd166b030434a2716eb6a97489820fde28986bcfda8cd1";
  EXPECT_EQ(build_memory_maintenance_scheduler_key_from_vector_store_config(store), key);
  EXPECT_EQ(key.size(), 83u);
}

// text is nullopt when the section is expected to get no key at all.
struct CanonicalCase {
  const char* name;
  Value vector_store;
  std::optional<std::string> text;
};

TEST(SchedulerKey, CanonicalTextOfEachSection) {
  auto invoker = std::make_shared<Invoker>();
  const std::vector<CanonicalCase> cases{
      {"not a map", Value("elasticsearch"), std::nullopt},
      {"no provider", ValueMap{{"config", ValueMap{{"host", "h"}}}}, std::nullopt},
      {"numeric provider", section(7, ValueMap{{"host", "h"}}), std::nullopt},
      {"blank provider", section(" \t ", ValueMap{{"host", "h"}}), std::nullopt},
      {"es without config", section("elasticsearch", nullptr), R"({"identity":{},"provider":"elasticsearch"})"},
      {"es config not a map", section("elasticsearch", "host=h"), R"({"identity":{},"provider":"elasticsearch"})"},
      {"es keeps the four fields in any order",
       es({{"cloud_id", " c1 "}, {"port", 9200}, {"host", "http://h"}, {"collection_name", "m"}, {"headers", ValueMap{{"x", "y"}}}}),
       R"({"identity":{"cloud_id":"c1","collection_name":"m","host":"http://h","port":9200},"provider":"elasticsearch"})"},
      {"host: blanks and several slashes", es({{"host", "  es-node-1/// "}}),
       R"({"identity":{"host":"es-node-1"},"provider":"elasticsearch"})"},
      {"host of only slashes stays empty", es({{"host", "///"}}), R"({"identity":{"host":""},"provider":"elasticsearch"})"},
      {"text port trimmed", es({{"port", " 9200 "}}), R"({"identity":{"port":"9200"},"provider":"elasticsearch"})"},
      {"real port", es({{"port", 9200.0}}), R"({"identity":{"port":9200.0},"provider":"elasticsearch"})"},
      {"blank collection left out", es({{"collection_name", "  "}, {"port", 1}}),
       R"({"identity":{"port":1},"provider":"elasticsearch"})"},
      {"provider trimmed, case kept", section("  ElasticSearch ", ValueMap{{"port", 1}, {"user", "u"}}),
       R"({"identity":{"port":1},"provider":"ElasticSearch"})"},
      {"non-ascii escaped", es({{"collection_name", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}),
       R"({"identity":{"collection_name":"caf\u00e9 \ud83d\ude00"},"provider":"elasticsearch"})"},
      {"control characters and quotes", es({{"collection_name", "a\"b\\c\nd\te/f\x01"}}),
       R"({"identity":{"collection_name":"a\"b\\c\nd\te/f\u0001"},"provider":"elasticsearch"})"},
      {"other provider: excluded keys at every depth, Password kept",
       section("qdrant", ValueMap{{"url", "http://q/"},
                                  {"api_key", "k"},
                                  {"nested", ValueMap{{"password", "p"}, {"Password", "P"}, {"host", "h//"}}},
                                  {"token", "t"}}),
       R"({"identity":{"nested":{"Password":"P","host":"h"},"url":"http://q/"},"provider":"qdrant"})"},
      {"other provider: empty map and list stay, objects and nulls go",
       section("qdrant", ValueMap{{"empty", ValueMap{{"user", "u"}, {"none", nullptr}}},
                                  {"items", ValueList{}},
                                  {"mixed", ValueList{Value(1), Value(" "), Value(invoker), Value(true), Value(1.5)}},
                                  {"invoker", Value(invoker)}}),
       R"({"identity":{"empty":{},"items":[],"mixed":[1,true,1.5]},"provider":"qdrant"})"},
      {"other provider: a list under host keeps its slashes", section("qdrant", ValueMap{{"host", ValueList{"a/"}}}),
       R"({"identity":{"host":["a/"]},"provider":"qdrant"})"},
      {"reals in their shortest round-trip form",
       section("x", ValueMap{{"a", 1e16}, {"b", 1e-05}, {"c", 0.1}, {"d", -0.0}, {"e", std::nan("")},
                             {"f", std::numeric_limits<double>::infinity()}}),
       R"({"identity":{"a":1e+16,"b":1e-05,"c":0.1,"d":-0.0,"e":NaN,"f":Infinity},"provider":"x"})"},
      {"keys sorted by code point", section("x", ValueMap{{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"a", ValueMap{{"z", 1}, {"y", 2}}}}),
       R"({"identity":{"B":3,"a":{"y":2,"z":1},"b":2,"\u00e9":1},"provider":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the canonical text and the key are checked, so a case that matches its text but hashes
    // differently still fails.
    EXPECT_EQ(canonical(c.vector_store), c.text);
    const auto key = build_memory_maintenance_scheduler_key_from_vector_store_config(c.vector_store);
    if (c.text) {
      EXPECT_EQ(key, "memory-maintenance:" + zelk::py::sha256_hex(*c.text));
    } else {
      EXPECT_EQ(key, std::nullopt);
    }
  }
}

// std::optional::value throws when there is no key, so each use here also requires that the
// section yields a key.
std::string key_of(const Value& vector_store) {
  return build_memory_maintenance_scheduler_key_from_vector_store_config(vector_store).value();
}

TEST(SchedulerKey, SameStoreSameKeyAndOtherStoreOtherKey) {
  const ValueMap base{{"collection_name", "memories"}, {"host", "http://es:9200/"}, {"port", 9200}};
  // Returns the base Elasticsearch section with one field added or replaced.
  auto with = [&](const char* field, Value value) {
    ValueMap config = base;
    config.set(field, std::move(value));
    return es(std::move(config));
  };
  const std::string key = key_of(es(base));
  for (const auto& [field, value] :
       std::vector<std::pair<const char*, Value>>{{"user", "other"}, {"password", "other"}, {"api_key", "k"},
                                                  {"verify_certs", true}, {"ca_certs", "/ca.pem"},
                                                  {"headers", ValueMap{{"x", "y"}}}, {"use_ssl", true},
                                                  {"embedding_model_dims", 768}, {"host", " http://es:9200// "}}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(key_of(with(field, value)), key);
  }
  for (const auto& [field, value] :
       std::vector<std::pair<const char*, Value>>{{"collection_name", "other"}, {"host", "http://ES:9200"},
                                                  {"host", "es:9200"}, {"port", "9200"}, {"port", 9200.0},
                                                  {"cloud_id", "c"}}) {
    SCOPED_TRACE(field);
    EXPECT_NE(key_of(with(field, value)), key);
  }
  // Provider case is kept, so "Elasticsearch" hashes differently from "elasticsearch".
  EXPECT_NE(key_of(section("Elasticsearch", base)), key);

  // Other providers: every non-excluded field counts, list order counts, map order does not.
  const std::string other = key_of(section("qdrant", ValueMap{{"a", 1}, {"b", ValueList{1, 2}}}));
  // Map order and an excluded lower-case password leave the key unchanged.
  EXPECT_EQ(key_of(section("qdrant", ValueMap{{"b", ValueList{1, 2}}, {"a", 1}, {"password", "p"}})), other);
  EXPECT_NE(key_of(section("qdrant", ValueMap{{"a", 1}, {"b", ValueList{2, 1}}})), other);
  // Exclusion is case-sensitive, so "Password" is kept and changes the key.
  EXPECT_NE(key_of(section("qdrant", ValueMap{{"a", 1}, {"b", ValueList{1, 2}}, {"Password", "p"}})), other);
  // The nested token is dropped but c stays behind as an empty map, so the key still changes.
  EXPECT_NE(key_of(section("qdrant", ValueMap{{"a", 1}, {"b", ValueList{1, 2}}, {"c", ValueMap{{"token", "t"}}}})),
            other);
}

// ---- the store factory ---------------------------------------------------------------------

const ValueMap kEsSection = es({{"collection_name", "memories"}, {"host", "localhost"}, {"port", 9200}});
const ValueMap kQdrantSection = section("qdrant", ValueMap{{"url", "http://q"}});

// section is the part of the configuration whose key is expected; nullopt means no key.
struct FactoryCase {
  const char* name;
  ValueMap config;
  bool scannable;
  std::optional<ValueMap> section;  // whose key is expected
};

// A memory_store map beats vector_store, even when it is empty and so yields no key. A
// memory_store that is not a map falls back to vector_store. Only an Elasticsearch provider,
// matched after trimming and ignoring case, is scannable. qdrant still gets a key, and es_upper's
// key differs from kEsSection's because provider case is kept.
TEST(StoreFactory, SectionSupportAndKeyOfEachConfiguration) {
  const ValueMap es_upper = section(" ELASTICSEARCH ", kEsSection.at("config"));
  const ValueMap es_no_config = section("elasticsearch", nullptr);
  const std::vector<FactoryCase> cases{
      {"nothing", ValueMap{}, false, std::nullopt},
      {"public shape", ValueMap{{"memory_store", kEsSection}, {"llm", ValueMap{}}}, true, kEsSection},
      {"native shape", ValueMap{{"vector_store", kEsSection}, {"embedder", ValueMap{}}, {"llm", ValueMap{}}}, true,
       kEsSection},
      {"both maps: memory_store wins", ValueMap{{"vector_store", kEsSection}, {"memory_store", kQdrantSection}}, false,
       kQdrantSection},
      {"memory_store text beside vector_store", ValueMap{{"memory_store", "es"}, {"vector_store", kEsSection}}, true,
       kEsSection},
      {"memory_store list beside vector_store", ValueMap{{"memory_store", ValueList{}}, {"vector_store", kEsSection}},
       true, kEsSection},
      {"empty memory_store wins", ValueMap{{"memory_store", ValueMap{}}, {"vector_store", kEsSection}}, false,
       std::nullopt},
      {"provider in capitals and blanks", ValueMap{{"memory_store", es_upper}}, true, es_upper},
      {"provider a number", ValueMap{{"memory_store", section(1, ValueMap{})}}, false, std::nullopt},
      {"other provider", ValueMap{{"memory_store", kQdrantSection}}, false, kQdrantSection},
      {"es without config", ValueMap{{"memory_store", es_no_config}}, true, es_no_config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MaintenanceVectorStore store = read_maintenance_vector_store(c.config);
    EXPECT_EQ(store.scannable(), c.scannable);
    EXPECT_EQ(store.scheduler_key,
              c.section ? build_memory_maintenance_scheduler_key_from_vector_store_config(*c.section) : std::nullopt);
    // A store that cannot be scanned builds no scanner instead of throwing.
    if (!c.scannable) EXPECT_EQ(store.build_scanner(), nullptr);
  }
}

// The read keeps its own copy of the section, and every build_scanner call constructs a fresh
// scanner from that copy.
TEST(StoreFactory, BuildsANewScannerAtEachCallFromWhatWasRead) {
  ValueMap config{{"memory_store", kEsSection}};
  const MaintenanceVectorStore store = read_maintenance_vector_store(config);
  // What was read shares nothing with the caller's map.
  config.at("memory_store").as_map().at("config").as_map().set("collection_name", "elsewhere");
  // Confirms the caller's map really changed, so the "memories" check below shows the scanner was
  // built from the earlier copy.
  EXPECT_EQ(config.at("memory_store").as_map().at("config").as_map().at("collection_name"), Value("elsewhere"));
  auto scanner = store.build_scanner();
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(scanner->type_name(), "ElasticsearchMemoryMaintenanceScanner");
  EXPECT_NE(scanner->maintenance_lease_factory(), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ElasticsearchMemoryMaintenanceScanner>(scanner)->collection_name(), "memories");
  // Two calls return distinct scanners, never a cached one.
  EXPECT_NE(store.build_scanner(), scanner);
}

TEST(StoreFactory, ScannerErrorsReachTheCaller) {
  // Returns the ValueError message, or "no error" when nothing throws.
  auto error_of = [](const ValueMap& config) {
    try {
      read_maintenance_vector_store(config).build_scanner();
    } catch (const zelk::ValueError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // A config-less Elasticsearch section reads as scannable (see the factory cases), but building
  // its scanner fails.
  EXPECT_EQ(error_of(ValueMap{{"memory_store", section("elasticsearch", nullptr)}}),
            "Elasticsearch memory-maintenance scan requires a config mapping.");
  // A collection_name that is blank after trimming counts as missing.
  EXPECT_EQ(error_of(ValueMap{{"memory_store", es({{"collection_name", "  "}, {"host", "h"}})}}),
            "Elasticsearch memory-maintenance scan requires collection_name.");
  // use_ssl must hold a boolean; the text "x" is rejected.
  EXPECT_EQ(error_of(ValueMap{{"memory_store", es({{"collection_name", "m"}, {"host", "h"}, {"use_ssl", "x"}})}}),
            "use_ssl must be a boolean value");
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance::store
