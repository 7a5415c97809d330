#include "dedupe/semantic/models.hpp"

#include <utility>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include "dedupe/semantic/merge_rules.hpp"
#include "utils/memory_partition.hpp"

namespace zelk_memory::dedupe::semantic {

namespace {

std::optional<std::string> normalized(const std::optional<std::string>& value) {
  return value ? _normalize_text(zelk::Json(*value)) : std::nullopt;
}

void check_length(const std::string& value, std::string_view field) {
  if (value.empty()) throw zelk::ValueError(std::string(field) + " must have at least 1 character");
}

}  // namespace

SemanticMemoryDedupeTarget::SemanticMemoryDedupeTarget(Fields fields) : fields_(std::move(fields)) {
  const auto user = normalized(fields_.user_id);
  const auto agent = normalized(fields_.agent_id);
  if (user && agent) {
    const auto source = normalized(fields_.source);
    const auto target = normalized(fields_.target);
    const bool user_scope = fields_.scope == enums::MemoryScope::USER;
    if (!source) fields_.source = user_scope ? *user : *agent;
    if (!target) fields_.target = user_scope ? *agent : *user;
  }
  check_length(fields_.user_id, "user_id");
  check_length(fields_.agent_id, "agent_id");
  if (fields_.source) check_length(*fields_.source, "source");
  if (fields_.target) check_length(*fields_.target, "target");
}

std::set<enums::MemoryScope> SemanticMemoryDedupeTarget::scopes() const { return {fields_.scope}; }

zelk::Json SemanticMemoryDedupeTarget::metadata_filter() const {
  if (!fields_.source || !fields_.target) {
    throw zelk::ValueError("source and target must be available for dedupe filtering");
  }
  zelk::Json filter = zelk::Json::object();
  filter["source"] = *fields_.source;
  filter["target"] = *fields_.target;
  return filter;
}

std::string SemanticMemoryDedupeTarget::partition_key() const {
  return std::string(enums::to_string(fields_.scope)) + ":" + fields_.user_id + ":" + fields_.agent_id + ":" +
         fields_.source.value_or("None") + ":" + fields_.target.value_or("None");
}

std::optional<SemanticMemoryDedupeTarget> _build_target_from_chunk(const zelk_core::Chunk& chunk) {
  const auto partition = utils::memory_partition::resolve_memory_partition(chunk.metadata);
  if (!partition) return std::nullopt;
  return SemanticMemoryDedupeTarget({.scope = partition->scope(),
                                     .user_id = partition->user_id(),
                                     .agent_id = partition->agent_id(),
                                     .source = partition->source(),
                                     .target = partition->target()});
}

}  // namespace zelk_memory::dedupe::semantic
