#pragma once
// The two Painless scripts the vector store sends. The Elasticsearch test server recognises them
// by their exact text and runs their logic natively, so both sides include this one header.
#include <string_view>

namespace zelk_memory::clients::mem0::sdk::detail {

// Retrieval-time touch. Params "key" (K) and "value" (V): V replaces entry K unless the stored
// instant is strictly later; a missing metadata map is created; an unparsable value is replaced.
inline constexpr std::string_view RETRIEVED_AT_SCRIPT =
    "if (ctx._source.metadata == null) { ctx._source.metadata = new HashMap(); } "
    "def stored = ctx._source.metadata.get(params.key); "
    "if (stored == null) { ctx._source.metadata.put(params.key, params.value); } "
    "else { boolean replace = true; "
    "try { replace = !ZonedDateTime.parse(stored.toString()).toInstant()"
    ".isAfter(ZonedDateTime.parse(params.value.toString()).toInstant()); } "
    "catch (Exception e) { replace = true; } "
    "if (replace) { ctx._source.metadata.put(params.key, params.value); } }";

// Single-document update. Params "has_vector", "vector", "has_payload", "payload", "key" (K):
// replaces the vector and/or the metadata; a stored entry K survives a payload whose own K is
// missing, null, older, or unparsable.
inline constexpr std::string_view METADATA_UPDATE_SCRIPT =
    "if (params.has_vector) { ctx._source.vector = params.vector; } "
    "if (params.has_payload) { def stored = null; "
    "if (ctx._source.metadata != null && ctx._source.metadata.containsKey(params.key)) "
    "{ stored = ctx._source.metadata.get(params.key); } "
    "Map next = new LinkedHashMap(params.payload); "
    "if (stored != null) { def incoming = next.get(params.key); boolean keep = false; "
    "if (incoming == null) { keep = true; } "
    "else { try { keep = ZonedDateTime.parse(stored.toString()).toInstant()"
    ".isAfter(ZonedDateTime.parse(incoming.toString()).toInstant()); } "
    "catch (Exception e) { keep = true; } } "
    "if (keep) { next.put(params.key, stored); } } "
    "ctx._source.metadata = next; }";

}  // namespace zelk_memory::clients::mem0::sdk::detail
