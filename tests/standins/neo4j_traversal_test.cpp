// The Neo4j test server answers the store's traversal statement as Neo4j does: one record per
// path, every walk of 0 to depth relationships in either direction with no relationship twice,
// each node and relationship whole on every path it is on. Paths are compared as texts
// ("a-R->b<-S-c"), in any order: Cypher does not order them.
#include <gtest/gtest.h>

#include <algorithm>

#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_testing/neo4j_server.hpp>

namespace {

namespace detail = zelk_datastore::detail;
using zelk::Json;
using Texts = std::vector<std::string>;

class Neo4jTraversalStandIn : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const std::pair<const char*, const char*> nodes[] = {{"a", "m"}, {"b", "m"}, {"c", "m"}, {"d", "m"},
                                                         {"x", "other"}};
    for (const auto& [id, ns] : nodes) run(store_.upsert_node({.id = id, .type = "t", .metadata = Json{{"ns", ns}}}));
    const std::tuple<const char*, const char*, const char*> relationships[] = {
        {"a", "R", "b"},     {"c", "S", "b"},     {"c", "R", "d"},       // a chain, walked both ways
        {"t1", "T", "t2"},   {"t2", "T", "t3"},   {"t3", "T", "t1"},     // a cycle
        {"l", "SELF", "l"},  {"l", "R", "m"},                             // a self-loop
        {"p", "KNOWS", "q"}, {"p", "LIKES", "q"},                         // two relationships, one pair
    };
    for (const auto& [source, type, target] : relationships) {
      run(store_.upsert_relationship({.id = "", .type = type, .source_id = source, .target_id = target}));
    }
  }
  ~Neo4jTraversalStandIn() override { loop_.close(); }

  template <class T>
  T run(zelk::aio::Task<T> task) {
    return loop_.run_until_complete(std::move(task));
  }

  // The answer's records, each as the text of its path; every node carries its properties.
  Texts paths(const Json& matcher, int depth) {
    const std::string statement =
        std::string(detail::kTraverseQueryHead) + std::to_string(depth) + std::string(detail::kTraverseQueryTail);
    Texts out;
    for (const Json& record : run(store_.query(statement, Json{{"node_properties", matcher}}))) {
      const Json& nodes = record.at("nodes");
      const Json& relationships = record.at("relationships");
      EXPECT_EQ(nodes.size(), relationships.size() + 1) << record.dump();
      std::string text = nodes.at(0).at("properties").at("id");
      for (std::size_t i = 0; i < relationships.size(); ++i) {
        const Json& r = relationships[i];
        const std::string type = r.at("type");
        text += r.at("start_node_id") == nodes[i].at("id") ? "-" + type + "->" : "<-" + type + "-";
        text += nodes.at(i + 1).at("properties").at("id").get<std::string>();
        if (GetParam() >= 50) EXPECT_EQ(r.at("element_id").is_string(), true);
      }
      out.push_back(std::move(text));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  zelk::testing::Neo4jServer server_{{.max_version = GetParam()}};
  zelk_datastore::Neo4jGraphDataStore store_{server_.uri(), "neo4j", "zelk-test", 1, {.max_retries = 0}};
  zelk::aio::EventLoop loop_;
};

TEST_P(Neo4jTraversalStandIn, AnswersOneRecordPerPath) {
  struct Case {
    const char* what;
    Json matcher;
    int depth;
    Texts paths;  // sorted
  };
  const std::vector<Case> cases = {
      {"a chain, the start included", {{"id", "a"}}, 2, {"a", "a-R->b", "a-R->b<-S-c"}},
      {"depth 0: the start alone", {{"id", "a"}, {"ns", "m"}}, 0, {"a"}},
      {"both directions from the middle", {{"id", "b"}}, 1, {"b", "b<-R-a", "b<-S-c"}},
      {"a cycle comes back to its start, each way round",
       {{"id", "t1"}},
       5,
       {"t1", "t1-T->t2", "t1-T->t2-T->t3", "t1-T->t2-T->t3-T->t1", "t1<-T-t3", "t1<-T-t3<-T-t2",
        "t1<-T-t3<-T-t2<-T-t1"}},
      {"a self-loop is walked once", {{"id", "l"}}, 3, {"l", "l-R->m", "l-SELF->l", "l-SELF->l-R->m"}},
      {"two relationships between one pair",
       {{"id", "p"}},
       2,
       {"p", "p-KNOWS->q", "p-KNOWS->q<-LIKES-p", "p-LIKES->q", "p-LIKES->q<-KNOWS-p"}},
      {"several start nodes", {{"ns", "m"}}, 0, {"a", "b", "c", "d"}},
      {"an unlinked start", {{"ns", "other"}}, 3, {"x"}},
      {"no start", {{"id", "nobody"}}, 2, {}},
      {"a null never equals", {{"id", "a"}, {"ns", nullptr}}, 2, {}},
      {"a property the node lacks", {{"id", "t1"}, {"ns", "m"}}, 2, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths(c.matcher, c.depth), c.paths) << c.what;

  // With no entries every node starts.
  EXPECT_EQ(paths(Json::object(), 0).size(), server_.nodes().size());
}

INSTANTIATE_TEST_SUITE_P(Bolt, Neo4jTraversalStandIn, ::testing::Values(54, 44),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

}  // namespace
