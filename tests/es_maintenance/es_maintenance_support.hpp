#pragma once
// The Elasticsearch maintenance store against the loopback Elasticsearch server: a memory index
// laid out as the vector store lays it out, rows seeded straight into it, and the scanner on it.
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/elasticsearch/client.hpp>
#include <zelk/json.hpp>
#include <zelk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_config.hpp>
#include <zelk_memory/memory_maintenance/store/elasticsearch.hpp>
#include <zelk_testing/elasticsearch_server.hpp>

namespace zelk::testing::es_maintenance {

namespace store = zelk_memory::memory_maintenance::store;

template <class T>
T run(aio::Task<T> task) {
  aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// Stored metadata of one memory of `source` (role "user") towards `target`.
inline Json memory(std::string data, std::string source, std::string target, std::string created_at,
                   std::string role = "user") {
  return {{"data", std::move(data)}, {"role", std::move(role)},     {"source", std::move(source)},
          {"target", std::move(target)}, {"created_at", std::move(created_at)}, {"hash", "h"},
          {"user_id", "u"},             {"agent_id", "a"}};
}

struct EsStore {
  ElasticsearchServer server{{.periodic_refresh = false}};
  std::string collection = "memories";

  // The memory index of the vector store (without vectors: maintenance never reads them).
  void create_memory_index() {
    elasticsearch::Elasticsearch client({.hosts = {server.base_url()}});
    client.indices().create(
        collection, {{"mappings",
                      {{"properties",
                        {{"metadata",
                          {{"type", "object"},
                           {"properties", zelk_memory::clients::mem0::sdk::DEFAULT_METADATA_MAPPING_PROPERTIES}}}}}}}});
  }
  void put(const std::string& id, Json metadata) {
    server.write_document(collection, id, {{"metadata", std::move(metadata)}});
  }
  zelk::ValueMap vector_store() const {
    return {{"provider", "elasticsearch"},
            {"config", zelk::ValueMap{{"host", server.base_url()}, {"collection_name", collection}}}};
  }
  std::shared_ptr<store::ElasticsearchMemoryMaintenanceScanner> scanner() const {
    return std::make_shared<store::ElasticsearchMemoryMaintenanceScanner>(vector_store());
  }
  // Requests whose method is `method` and whose decoded path contains `path`.
  std::vector<HttpRequest> sent(const std::string& method, const std::string& path) const {
    std::vector<HttpRequest> out;
    for (HttpRequest& request : server.requests()) {
      if (request.method == method && zelk::http::percent_decode(request.path).find(path) != std::string::npos) {
        out.push_back(std::move(request));
      }
    }
    return out;
  }
};

}  // namespace zelk::testing::es_maintenance
