#pragma once
// The knowledge graph's vocabulary: metadata keys, storage identifier parts and scoring defaults.
// The keys are written into memory-row and contribution metadata, onto stored graph nodes and
// relationships, and into the metadata of knowledge facts, so they are a stored format.
#include <array>
#include <string_view>

namespace zelk_memory::knowledge {

// Provenance and ownership.
inline constexpr std::string_view KG_SOURCE_ID_METADATA_KEY = "kg_source_id";
inline constexpr std::string_view KG_MEMORY_ROW_SOURCE_PREFIX = "kg-memory-row";
inline constexpr std::string_view KG_OWNER_SOURCE_IDS_METADATA_KEY = "kg_owner_source_ids";
inline constexpr std::string_view KG_OWNER_IDENTITY_KEYS_METADATA_KEY = "kg_owner_identity_keys";
// Fact and memory-record labels.
inline constexpr std::string_view KG_SOURCE_KIND_METADATA_KEY = "kg_source_kind";
inline constexpr std::string_view KG_SOURCE_KIND_VALUE = "kg";
inline constexpr std::string_view MEMORY_SOURCE_KIND_VALUE = "mem0";
inline constexpr std::string_view KG_USER_ID_METADATA_KEY = "kg_user_id";
inline constexpr std::string_view KG_AGENT_ID_METADATA_KEY = "kg_agent_id";
// Scope.
inline constexpr std::string_view KG_GRAPH_NAMESPACE_METADATA_KEY = "graph_namespace";
inline constexpr std::string_view KG_APP_ID_METADATA_KEY = "app_id";
// Stored shape.
inline constexpr std::string_view KG_NODE_NAME_METADATA_KEY = "name";
inline constexpr std::string_view KG_EDGE_SOURCE_TYPE_METADATA_KEY = "source_type";
inline constexpr std::string_view KG_EDGE_TARGET_TYPE_METADATA_KEY = "target_type";
inline constexpr std::string_view KG_DEFAULT_GRAPH_NAMESPACE = "memory";
inline constexpr std::string_view KG_STORAGE_ID_DELIMITER = ":";
inline constexpr std::string_view KG_STORAGE_ID_PREFIX = KG_DEFAULT_GRAPH_NAMESPACE;
inline constexpr std::string_view KG_STORAGE_GENERIC_NODE_TYPE = "entity";
// Fact metadata.
inline constexpr std::string_view KG_FACT_ID_METADATA_KEY = "kg_fact_id";
inline constexpr std::string_view KG_ENTITIES_METADATA_KEY = "kg_entities";
inline constexpr std::string_view KG_RELATIONS_METADATA_KEY = "kg_relations";
inline constexpr std::string_view KG_PATH_METADATA_KEY = "kg_path";
inline constexpr std::string_view KG_RAW_RECORD_METADATA_KEY = "kg_raw_record";
inline constexpr std::string_view KG_SEED_TEXT_METADATA_KEY = "kg_seed_text";
inline constexpr std::string_view KG_SEED_SOURCE_METADATA_KEY = "kg_seed_source";
inline constexpr std::string_view KG_FACTS_METADATA_KEY = "kg_facts";
// Retrieval scoring.
inline constexpr std::string_view KG_IMPORTANCE_METADATA_KEY = "is_important";
inline constexpr std::string_view MEMORY_ID_METADATA_KEY = "memory_id";
inline constexpr double DEFAULT_MEMORY_SCORE = 0.0;
inline constexpr double DEFAULT_KNOWLEDGE_SCORE = 0.0;
inline constexpr double IMPORTANT_MEMORY_BOOST = 0.25;
inline constexpr double RELATIONAL_QUERY_BOOST = 0.15;
// A query is relational when its lower-cased text contains one of these (order carries no
// meaning: it is a set).
inline constexpr std::array<std::string_view, 9> RELATIONAL_QUERY_TERMS = {
    "graph", "how", "related", "connection", "between", "connected", "why", "relationship", "path"};

}  // namespace zelk_memory::knowledge
