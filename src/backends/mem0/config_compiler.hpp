#pragma once
// Compiles the public memory configuration (section payload and backend options) into the
// engine-native configuration of the in-process Mem0 engine, and tells whether a plain
// mapping already has the engine-native shape.
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <zelk/value.hpp>

namespace zelk_memory::backends::mem0 {

inline constexpr std::string_view VERSION_KEY = "version";
inline constexpr std::string_view VECTOR_STORE_KEY = "vector_store";
inline constexpr std::string_view EMBEDDER_KEY = "embedder";
inline constexpr std::string_view LLM_KEY = "llm";
inline constexpr std::string_view RERANKER_KEY = "reranker";
inline constexpr std::string_view PUBLIC_MEMORY_STORE_KEY = "memory_store";
inline constexpr std::string_view PUBLIC_EMBEDDING_KEY = "embedding";
inline constexpr std::string_view HISTORY_DB_PATH_KEY = "history_db_path";
// The engine's own graph store: recognised as an engine-native key, never written.
inline constexpr std::string_view GRAPH_STORE_KEY = "graph_store";
inline constexpr std::string_view DISABLE_GRAPH_KEY = "zelk_disable_mem0_graph";
inline constexpr std::string_view BACKEND_DISABLE_GRAPH_KEY = "disable_graph";

// The sections that make a mapping a public payload (the reranker is optional).
inline constexpr std::array<std::string_view, 3> PUBLIC_MEMORY_CONFIG_SECTIONS{
    PUBLIC_MEMORY_STORE_KEY, PUBLIC_EMBEDDING_KEY, LLM_KEY};

// Root keys that mark an engine-native configuration. "llm" and "reranker" are public section
// keys too, so a public payload also carries one: test the public shape first.
inline constexpr std::array<std::string_view, 8> MEM0_NATIVE_KEYS{
    VERSION_KEY,  VECTOR_STORE_KEY,    EMBEDDER_KEY,     LLM_KEY,
    RERANKER_KEY, HISTORY_DB_PATH_KEY, GRAPH_STORE_KEY, DISABLE_GRAPH_KEY};

// Whether any key of MEM0_NATIVE_KEYS is a key of `config` (exact, case-sensitive; values are
// not looked at).
bool looks_like_mem0_native_config(const zelk::ValueMap& config);

// A new engine-native configuration: "version", "history_db_path" and
// "zelk_disable_mem0_graph" from the backend options (defaults only for absent options; the
// flag read as a boolean), then copies of the sections "memory_store" → "vector_store",
// "embedding" → "embedder", "llm" → "llm", "reranker" → "reranker" that the payload has, in
// that order. A reranker of the library's own similarity provider stays out. Runtime objects
// of a section are shared where the configuration copy shares them; nothing else of the
// payload or the options is shared or changed.
// ValueError "disable_graph must be a boolean value" for an unreadable flag.
zelk::ValueMap compile_public_payload_to_mem0_config(
    const zelk::ValueMap& payload, const std::optional<zelk::ValueMap>& backend_options = std::nullopt);

namespace detail {

inline constexpr std::array<std::string_view, 4> TRUE_BOOLEAN_VALUES{"yes", "true", "1", "on"};
inline constexpr std::array<std::string_view, 4> FALSE_BOOLEAN_VALUES{"0", "false", "off", "no"};

// Public section key → engine-native root key, in forwarding order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4>
    PUBLIC_TO_NATIVE_SECTION_MAP{{{PUBLIC_MEMORY_STORE_KEY, VECTOR_STORE_KEY},
                                  {PUBLIC_EMBEDDING_KEY, EMBEDDER_KEY},
                                  {LLM_KEY, LLM_KEY},
                                  {RERANKER_KEY, RERANKER_KEY}}};

// Whether a public section goes into the engine-native configuration: everything but a
// reranker mapping whose "provider" is exactly "zelk_retrieval_similarity".
bool should_forward_section_to_mem0(std::string_view public_section,
                                    const zelk::Value& section_payload);

// A boolean; the integers 0 and 1; a text of TRUE_BOOLEAN_VALUES or FALSE_BOOLEAN_VALUES after
// trimming and lower-casing. Anything else: ValueError "<option_name> must be a boolean value".
bool parse_bool_option(const zelk::Value& value, std::string_view option_name);

}  // namespace detail

}  // namespace zelk_memory::backends::mem0
