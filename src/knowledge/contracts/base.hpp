#pragma once
// The extension points of the knowledge graph layer: a text-to-graph extractor, a knowledge
// client (graph storage with multi-owner provenance, and traversal into facts) and a query seed
// resolver. The rest of the layer is written against these, never against one model or store.
// Every operation is asynchronous and runs on the caller's event loop; callers may interleave
// calls on one instance. Implementations report a failure by throwing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk_inference/message.hpp>
#include "knowledge/models/schema.hpp"

namespace zelk_memory::knowledge::contracts {

using models::ExtractedGraphPayload;
using models::GraphContribution;
using models::KnowledgeDeleteTarget;
using models::KnowledgeFact;
using models::KnowledgeSeed;

struct ExtractOptions {
  std::optional<zelk::Json> metadata;    // optional batch metadata (text to text)
  std::optional<std::string> source_id;  // the stable contribution identifier, when known
};

class BaseTextToGraphExtractor {
 public:
  virtual ~BaseTextToGraphExtractor() = default;

  // One graph payload from a message batch of one user and agent.
  virtual zelk::aio::Task<ExtractedGraphPayload> extract(std::vector<zelk_inference::Message> messages,
                                                         std::string user_id, std::string agent_id,
                                                         ExtractOptions options = {}) = 0;
};

struct TraverseOptions {
  std::optional<std::string> user_id;   // facts of this owner user only
  std::optional<std::string> agent_id;  // facts of this owner agent only
  std::optional<zelk::Json> metadata;   // facts whose metadata holds every pair of this map
  std::int64_t top_k = 10;              // the most facts answered
  std::int64_t depth = 2;               // traversal depth, handed to the store
};

class BaseKnowledgeClient {
 public:
  virtual ~BaseKnowledgeClient() = default;

  // Stores the contribution's nodes and edges, adding it to the owners of each.
  virtual zelk::aio::Task<void> upsert_contribution(GraphContribution contribution) = 0;
  // Makes the graph hold, for the contribution's source, exactly what the contribution holds.
  virtual zelk::aio::Task<void> replace_contribution(GraphContribution contribution) = 0;
  // Removes the target's source from the owners of everything it owns.
  virtual zelk::aio::Task<void> delete_contribution(KnowledgeDeleteTarget target) = 0;
  // The facts around the seeds, best first as the implementation ranks them.
  virtual zelk::aio::Task<std::vector<KnowledgeFact>> traverse(std::vector<KnowledgeSeed> seeds,
                                                               TraverseOptions options = {}) = 0;
  // Releases what the client holds (its store's connections) when an owner that held it for a
  // while lets it go; later operations use the store again. The default holds nothing.
  virtual zelk::aio::Task<void> close() { co_return; }
};

struct ResolveOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<zelk::Json> metadata;  // optional metadata context (text to text)
  std::int64_t top_k = 3;              // the most seeds answered
};

class BaseKnowledgeSeedResolver {
 public:
  virtual ~BaseKnowledgeSeedResolver() = default;

  // Traversal seeds for a natural-language query, best first.
  virtual zelk::aio::Task<std::vector<KnowledgeSeed>> resolve(std::string query, ResolveOptions options = {}) = 0;
};

}  // namespace zelk_memory::knowledge::contracts
