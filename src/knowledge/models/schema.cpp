#include "knowledge/models/schema.hpp"

#include <string_view>

#include <zelk/errors.hpp>
#include "utils/detail/validation_problems.hpp"

namespace zelk_memory::knowledge::models {
namespace {

// The record's problems, with the rules for maps and for the metadata of graph records.
class Problems : public utils::detail::ValidationProblems {
 public:
  using ValidationProblems::ValidationProblems;

  void map(const std::string& field, const zelk::Json& value) {
    if (!value.is_object()) add(field, "Input should be a valid dictionary");
  }
  void optional_map(const std::string& field, const std::optional<zelk::Json>& value) {
    if (value && !value->is_null()) map(field, *value);
  }
  template <class Record>
  void graph_records(std::string_view field, const std::vector<Record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      optional_map(std::string(field) + "." + std::to_string(i) + ".metadata", records[i].metadata);
    }
  }
};

zelk::Json text_list(const std::vector<std::string>& items) {
  zelk::Json out = zelk::Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

ExtractedGraphPayload::ExtractedGraphPayload(Fields fields) : fields_(std::move(fields)) {
  Problems problems("ExtractedGraphPayload");
  problems.graph_records("nodes", fields_.nodes);
  problems.graph_records("edges", fields_.edges);
  problems.map("metadata", fields_.metadata);
  problems.raise_if_any();
}

GraphContribution::GraphContribution(Fields fields) : fields_(std::move(fields)) {
  Problems problems("GraphContribution");
  problems.required("source_id", fields_.source_id.has_value());
  problems.graph_records("nodes", fields_.nodes);
  problems.graph_records("edges", fields_.edges);
  problems.map("metadata", fields_.metadata);
  problems.raise_if_any();
}

KnowledgeDeleteTarget::KnowledgeDeleteTarget(Fields fields) : fields_(std::move(fields)) {
  Problems problems("KnowledgeDeleteTarget");
  problems.required("memory_id", fields_.memory_id.has_value());
  problems.required("source_id", fields_.source_id.has_value());
  problems.map("metadata", fields_.metadata);
  problems.raise_if_any();
}

KnowledgeFact::KnowledgeFact(Fields fields) : fields_(std::move(fields)) {
  Problems problems("KnowledgeFact");
  problems.required("fact_id", fields_.fact_id.has_value());
  problems.required("text", fields_.text.has_value());
  problems.map("metadata", fields_.metadata);
  problems.raise_if_any();
}

zelk_core::Chunk KnowledgeFact::to_chunk() const {
  zelk::Json metadata = fields_.metadata;
  metadata[std::string(KG_SOURCE_KIND_METADATA_KEY)] = fields_.source;
  metadata[std::string(KG_FACT_ID_METADATA_KEY)] = *fields_.fact_id;
  metadata[std::string(KG_ENTITIES_METADATA_KEY)] = text_list(fields_.entities);
  metadata[std::string(KG_RELATIONS_METADATA_KEY)] = text_list(fields_.relations);
  metadata[std::string(KG_PATH_METADATA_KEY)] = text_list(fields_.path);
  return zelk_core::Chunk{
      .id = *fields_.fact_id, .content = *fields_.text, .metadata = std::move(metadata), .score = fields_.score};
}

KnowledgeSeed::KnowledgeSeed(Fields fields) : fields_(std::move(fields)) {
  Problems problems("KnowledgeSeed");
  if (fields_.node_properties.is_null()) {
    problems.required("node_properties", false);
  } else {
    problems.map("node_properties", fields_.node_properties);
  }
  problems.required("seed_text", fields_.seed_text.has_value());
  problems.raise_if_any();
}

}  // namespace zelk_memory::knowledge::models
