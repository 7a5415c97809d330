#pragma once
// Turns text chunks into graph documents with a language model.
//
// The model is asked, for each chunk, for one JSON object and nothing else:
//
//   {"nodes": [{"id": "Alice", "type": "Person", "properties": {"name": "Alice"}}, ...],
//    "relationships": [{"source": "Alice", "target": "Acme", "type": "WORKS_AT",
//                       "properties": {}}, ...]}
//
// - a node's "id" is its name as written in the text (a non-empty text); "type" a short label
//   in PascalCase; "properties" optional, a flat object of texts, numbers and booleans;
// - a relationship names its ends by node "id"; "type" is UPPER_SNAKE_CASE; an end that is not
//   among the nodes becomes a node of type "Node".
// The prompt (a system message with the rules above and the allowed types, then a user message
// holding the text) says so, and a fenced ```json block around the object is accepted.
//
// The answer is untrusted: the parser accepts exactly that shape, within the limits of
// GraphAnswerLimits, and anything else (not JSON, truncated, nested, too large, a value of the
// wrong kind) gives no document for that chunk and one warning, never an error. Model call
// failures do propagate.
//
// With allowed node types or relationships and strict mode, nodes of other types are dropped
// (with the relationships that touch them) and relationships that match no allowed entry are
// dropped; a relationship entry is a type, or a (source type, type, target type) triple.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk_core {
class Logger;
}

namespace zelk_misc {

// A node as the model described it; a field the answer lacks is none.
struct GraphNode {
  std::optional<std::string> id;
  std::optional<std::string> type;
  zelk::Json properties = zelk::Json::object();

  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphRelationship {
  std::optional<GraphNode> source;
  std::optional<GraphNode> target;
  std::optional<std::string> type;
  zelk::Json properties = zelk::Json::object();

  friend bool operator==(const GraphRelationship&, const GraphRelationship&) = default;
};

struct GraphDocument {
  std::vector<GraphNode> nodes;
  std::vector<GraphRelationship> relationships;
  zelk_core::Chunk source;  // the chunk it was extracted from

  friend bool operator==(const GraphDocument&, const GraphDocument&) = default;
};

// A relationship type, or a (source node type, relationship type, target node type) triple.
using AllowedRelationship = std::variant<std::string, std::array<std::string, 3>>;

struct GraphAnswerLimits {
  std::size_t max_answer_bytes = 256 * 1024;
  std::size_t max_nodes = 200;
  std::size_t max_relationships = 400;
  std::size_t max_text_bytes = 512;  // an id, a type, a property key or text value
  std::size_t max_properties = 32;   // per node or relationship
};

// The document of one model answer, or none (with `problem` set to the reason) when the answer
// is not of the documented shape or exceeds a limit.
std::optional<GraphDocument> parse_graph_answer(std::string_view answer, const GraphAnswerLimits& limits = {},
                                                std::string* problem = nullptr);

// The messages sent for one chunk.
std::vector<zelk_inference::Message> build_graph_prompt(
    std::string_view text, const std::optional<std::vector<std::string>>& allowed_nodes,
    const std::optional<std::vector<AllowedRelationship>>& allowed_relationships);

// What the extractor needs of a transformer; a test may stand in its own.
class BaseGraphTransformer {
 public:
  virtual ~BaseGraphTransformer() = default;
  // One document per chunk whose answer could be read, in chunk order.
  virtual zelk::aio::Task<std::vector<GraphDocument>> convert_to_graph_documents(
      std::vector<zelk_core::Chunk> chunks) = 0;
  // The model invoker whose resources are released when the first extraction's loop closes;
  // null when there is none.
  virtual std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker() const { return nullptr; }
};

struct LMBasedGraphTransformerOptions {
  std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker;
  // Used when no invoker is given: "name" or "openai/name" (an OpenAI-compatible model; other
  // providers are refused), with `credentials` (an API key text, or a map with "api_key" and
  // "base_url").
  std::optional<std::string> model_id;
  std::optional<zelk::Value> credentials;
  std::optional<zelk::Value> config;  // a map of model settings sent with every request
  std::optional<std::vector<std::string>> allowed_nodes;
  std::optional<std::vector<AllowedRelationship>> allowed_relationships;
  bool strict_mode = true;
  bool use_structured_output = false;  // asks the model for a JSON object answer
  GraphAnswerLimits limits;
};

class LMBasedGraphTransformer : public BaseGraphTransformer {
 public:
  // zelk::ValueError with neither invoker nor model id, for a provider other than OpenAI, for
  // credentials of another kind, and for a config that is not a map.
  explicit LMBasedGraphTransformer(LMBasedGraphTransformerOptions options);

  zelk::aio::Task<std::vector<GraphDocument>> convert_to_graph_documents(
      std::vector<zelk_core::Chunk> chunks) override;
  std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker() const override { return invoker_; }

  const LMBasedGraphTransformerOptions& options() const noexcept { return options_; }

  // The strict-mode filter over one document.
  static GraphDocument filter_document(GraphDocument document,
                                       const std::optional<std::vector<std::string>>& allowed_nodes,
                                       const std::optional<std::vector<AllowedRelationship>>& allowed_relationships);

 private:
  LMBasedGraphTransformerOptions options_;
  std::shared_ptr<zelk_inference::BaseLMInvoker> invoker_;
  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_misc
