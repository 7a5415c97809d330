#pragma once
// The scheduler key of a vector store: "memory-maintenance:" and the SHA-256 digest (64 lower-case
// hexadecimal digits) of a canonical JSON text naming the provider and the settings that identify
// the store. The key is the registry key of the store's scheduler thread and the id of its
// maintenance lease document, which other processes derive too: it must stay byte-exact. The same
// store reached with other credentials, certificates or headers gets the same key.
//
//   build_memory_maintenance_scheduler_key_from_vector_store_config(zelk::ValueMap{
//       {"provider", "elasticsearch"},
//       {"config", zelk::ValueMap{{"collection_name", "memories"}, {"host", "es-node-1/"}, {"port", 9200}}}})
//   // hashes {"identity":{"collection_name":"memories","host":"es-node-1","port":9200},"provider":"elasticsearch"}
//
// Functions whose names start with "_" are internal; they are public so that tests can check
// each step. Nothing here raises on unusable input or writes a log line.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace zelk_memory::memory_maintenance::store {

namespace detail {
inline constexpr std::string_view MEMORY_MAINTENANCE_SCHEDULER_KEY_PREFIX = "memory-maintenance";
// Keys that never enter an identity, at any depth (exact, case-sensitive).
inline constexpr std::array<std::string_view, 9> SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS{
    "api_key", "auto_create_index", "ca_certs", "custom_search_query", "headers",
    "password", "token", "user", "verify_certs"};
// The only fields that identify an Elasticsearch store, in this order.
inline constexpr std::array<std::string_view, 4> ELASTICSEARCH_SCHEDULER_KEY_IDENTITY_FIELDS{
    "collection_name", "host", "port", "cloud_id"};
}  // namespace detail

// The key of a vector-store section ({"provider", "config"}), or none when the section is not a
// map or its provider is not a non-blank text. Every provider gets a key, scannable or not.
std::optional<std::string> build_memory_maintenance_scheduler_key_from_vector_store_config(
    const zelk::Value& vector_store);

// {"provider": the provider trimmed (case kept), "identity": ...}, or an empty object when the
// section is unusable.
zelk::Json _build_scheduler_key_payload(const zelk::Value& vector_store);
// An Elasticsearch provider (trimmed, lower-cased) keeps its identity fields only; any other
// provider its whole sanitised config. A config that is not a map gives an empty object.
zelk::Json _build_identity_config(std::string_view provider, const zelk::Value& config);
zelk::Json _build_elasticsearch_identity_config(const zelk::ValueMap& config);
// Booleans and numbers unchanged (an integer stays an integer, a real a real); text trimmed, blank
// text dropped; maps rebuilt without excluded keys or dropped entries (an empty map stays); lists
// without dropped items; null and runtime objects dropped (none).
std::optional<zelk::Json> _sanitize_identity_value(const zelk::Value& value);
// As above; a text under "host" also loses every trailing "/".
std::optional<zelk::Json> _sanitize_identity_field(std::string_view field_name, const zelk::Value& value);

// The canonical text that is hashed: sorted keys by code point, no white space, ASCII only
// (\uXXXX escapes), reals in their shortest round-trip form.
std::string _canonical_scheduler_key_json(const zelk::Json& payload);

}  // namespace zelk_memory::memory_maintenance::store
