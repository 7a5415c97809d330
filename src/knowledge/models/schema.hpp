#pragma once
// The records that move through the knowledge graph layer. Each is built once from named fields,
// checked, and then only read; a changed record is a new one built from a copy of the fields:
//
//   GraphContribution c({.source_id = "kg-memory-row:m1", .user_id = "u1", .nodes = {bob}});
//   auto fields = c.fields();
//   fields.nodes.clear();
//   GraphContribution empty(std::move(fields));
//
// A required field left out, or a mapping field holding something other than a map (a node's or
// edge's metadata may also be none), fails construction with zelk::ValidationError naming the
// record and the field. No other check is made: empty identifiers are valid values.
#include <optional>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_core/graph.hpp>
#include "knowledge/constants.hpp"

namespace zelk_memory::knowledge::models {

// One backend-neutral text-to-graph extraction result.
class ExtractedGraphPayload {
 public:
  struct Fields {
    std::vector<zelk_core::Node> nodes;  // Extracted graph nodes
    std::vector<zelk_core::Edge> edges;  // Extracted graph edges
    std::vector<std::string> facts;      // Optional textual fact summaries
    zelk::Json metadata = zelk::Json::object();  // Additional extraction metadata
  };

  ExtractedGraphPayload() : ExtractedGraphPayload(Fields{}) {}
  explicit ExtractedGraphPayload(Fields fields);

  const std::vector<zelk_core::Node>& nodes() const noexcept { return fields_.nodes; }
  const std::vector<zelk_core::Edge>& edges() const noexcept { return fields_.edges; }
  const std::vector<std::string>& facts() const noexcept { return fields_.facts; }
  const zelk::Json& metadata() const noexcept { return fields_.metadata; }
  const Fields& fields() const noexcept { return fields_; }

 private:
  Fields fields_;
};

// One provenance-aware contribution: everything one extraction event adds on behalf of one
// source. `user_id` is always the human user and `agent_id` the agent, whatever the memory scope.
class GraphContribution {
 public:
  struct Fields {
    std::optional<std::string> source_id;  // required: the ownership key of what it stores
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    std::vector<zelk_core::Node> nodes;
    std::vector<zelk_core::Edge> edges;
    std::vector<std::string> facts;
    zelk::Json metadata = zelk::Json::object();  // scope, provenance and extraction metadata
  };

  explicit GraphContribution(Fields fields);

  const std::string& source_id() const noexcept { return *fields_.source_id; }
  const std::optional<std::string>& user_id() const noexcept { return fields_.user_id; }
  const std::optional<std::string>& agent_id() const noexcept { return fields_.agent_id; }
  const std::vector<zelk_core::Node>& nodes() const noexcept { return fields_.nodes; }
  const std::vector<zelk_core::Edge>& edges() const noexcept { return fields_.edges; }
  const std::vector<std::string>& facts() const noexcept { return fields_.facts; }
  const zelk::Json& metadata() const noexcept { return fields_.metadata; }
  const Fields& fields() const noexcept { return fields_; }

 private:
  Fields fields_;
};

// The target of a contribution delete. The delete goes by `source_id` within the scope that
// `metadata` names; the other fields identify the request.
class KnowledgeDeleteTarget {
 public:
  struct Fields {
    std::optional<std::string> memory_id;  // required
    std::optional<std::string> source_id;  // required
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    zelk::Json metadata = zelk::Json::object();
  };

  explicit KnowledgeDeleteTarget(Fields fields);

  const std::string& memory_id() const noexcept { return *fields_.memory_id; }
  const std::string& source_id() const noexcept { return *fields_.source_id; }
  const std::optional<std::string>& user_id() const noexcept { return fields_.user_id; }
  const std::optional<std::string>& agent_id() const noexcept { return fields_.agent_id; }
  const zelk::Json& metadata() const noexcept { return fields_.metadata; }
  const Fields& fields() const noexcept { return fields_; }

 private:
  Fields fields_;
};

// One normalised knowledge retrieval result.
class KnowledgeFact {
 public:
  struct Fields {
    std::optional<std::string> fact_id;  // required
    std::optional<std::string> text;     // required: the user-facing rendering
    std::optional<double> score;
    std::vector<std::string> entities;
    std::vector<std::string> relations;
    std::vector<std::string> path;
    zelk::Json metadata = zelk::Json::object();
    std::string source = std::string(KG_SOURCE_KIND_VALUE);  // source-kind label

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  explicit KnowledgeFact(Fields fields);

  const std::string& fact_id() const noexcept { return *fields_.fact_id; }
  const std::string& text() const noexcept { return *fields_.text; }
  std::optional<double> score() const noexcept { return fields_.score; }
  const std::vector<std::string>& entities() const noexcept { return fields_.entities; }
  const std::vector<std::string>& relations() const noexcept { return fields_.relations; }
  const std::vector<std::string>& path() const noexcept { return fields_.path; }
  const zelk::Json& metadata() const noexcept { return fields_.metadata; }
  const std::string& source() const noexcept { return fields_.source; }
  const Fields& fields() const noexcept { return fields_; }

  // The memory record of this fact: id, content and score from the fact, metadata a copy of the
  // fact's with "kg_source_kind", "kg_fact_id", "kg_entities", "kg_relations" and "kg_path" set
  // last (a key the metadata already holds keeps its place and takes the fact's value).
  zelk_core::Chunk to_chunk() const;

  friend bool operator==(const KnowledgeFact& a, const KnowledgeFact& b) { return a.fields_ == b.fields_; }

 private:
  Fields fields_;
};

// One traversal seed: the node property matchers a traversal starts from.
class KnowledgeSeed {
 public:
  struct Fields {
    zelk::Json node_properties;            // required map
    std::optional<std::string> seed_text;  // required
    std::optional<double> score;
    std::string source = "heuristic";  // resolver source label
  };

  explicit KnowledgeSeed(Fields fields);

  const zelk::Json& node_properties() const noexcept { return fields_.node_properties; }
  const std::string& seed_text() const noexcept { return *fields_.seed_text; }
  std::optional<double> score() const noexcept { return fields_.score; }
  const std::string& source() const noexcept { return fields_.source; }
  const Fields& fields() const noexcept { return fields_; }

 private:
  Fields fields_;
};

}  // namespace zelk_memory::knowledge::models
