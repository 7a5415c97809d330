#pragma once
// The text-to-graph extractor on the LM graph transformer of zelk_misc: the messages become one
// role-prefixed conversation text ("user: ...\nassistant: ..."), the transformer turns it into
// graph documents, and the first document becomes the payload's nodes, edges and readable fact
// texts ("Alice -[WORKS_AT]-> Acme"). One model call per extraction with text; none without.
//
// The transformer's model invoker, when it has a "release_resources" hook, is released when the
// event loop of the first extraction closes (registered once per extractor).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/graph.hpp>
#include <zelk_misc/graph_transformer.hpp>
#include "knowledge/contracts/base.hpp"

namespace zelk_memory::knowledge::extractors {

inline constexpr std::string_view EXTRACTOR_NAME = "zelk_misc_lm_based_graph_transformer";
inline constexpr std::string_view DEFAULT_NODE_TYPE = "Node";
inline constexpr std::string_view DEFAULT_RELATIONSHIP_TYPE = "Relationship";

class ZelkMiscTextToGraphExtractor : public contracts::BaseTextToGraphExtractor {
 public:
  explicit ZelkMiscTextToGraphExtractor(std::shared_ptr<zelk_misc::BaseGraphTransformer> transformer);

  zelk::aio::Task<models::ExtractedGraphPayload> extract(std::vector<zelk_inference::Message> messages,
                                                         std::string user_id, std::string agent_id,
                                                         contracts::ExtractOptions options = {}) override;

  const std::shared_ptr<zelk_misc::BaseGraphTransformer>& transformer() const noexcept;

  // Lines "<role>: <text>" of the messages with text, joined by "\n", trimmed.
  static std::string _build_conversation_text(const std::vector<zelk_inference::Message>& messages);
  // The message's parts, each trimmed, the non-empty ones joined by one space, trimmed.
  static std::string _extract_message_text(const zelk_inference::Message& message);
  static std::string _extract_content_part_text(const zelk_inference::ContentPart& part);
  // "kg:<user>:<agent>:" and the first 12 hex digits of the text's SHA-256.
  static std::string _build_chunk_id(const std::string& user_id, const std::string& agent_id, const std::string& text);
  static zelk::Json _build_payload_metadata(const std::optional<zelk::Json>& metadata,
                                            const std::optional<std::string>& source_id);

  // The mapping of transformer output into graph records.
  static zelk_core::Node _to_node(const zelk_misc::GraphNode& raw_node);
  static zelk_core::Edge _to_edge(const zelk_misc::GraphRelationship& raw_relationship);
  static std::string _build_edge_id(const std::string& source_id, const std::string& relationship_type,
                                    const std::string& target_id);
  // "<source label> -[<type>]-> <target label>", or "" when a part is empty.
  static std::string _relationship_to_fact(const zelk_misc::GraphRelationship& raw_relationship);
  static std::string _resolve_node_label(const std::optional<zelk_misc::GraphNode>& raw_node);

  struct State;  // shared with running extractions

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk_memory::knowledge::extractors
