#pragma once
// Shared by the parts of the Elasticsearch maintenance store.
#include <optional>
#include <string_view>

#include <zelk/elasticsearch/client.hpp>
#include <zelk/elasticsearch/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::memory_maintenance::store::detail {

zelk_core::Logger& elasticsearch_logger();

// The member `key` of a map, or nullptr (also when `value` is not a map).
inline const zelk::Json* member(const zelk::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The integer value of a member (booleans are not integers here).
inline std::optional<std::int64_t> integer_member(const zelk::Json& value, std::string_view key) {
  const zelk::Json* found = member(value, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

inline bool is_not_found(const zelk::elasticsearch::ApiError& error) { return error.status() == 404; }

// The version a read document answers, when Elasticsearch would take it as a write's
// precondition: a sequence number of 0 or more and a primary term of 1 or more. Another one
// (a primary term of 0 reads as none, so only half a precondition would go out) is refused
// with 400 for the whole request, and must not be sent.
inline std::optional<zelk::elasticsearch::IfVersion> document_version(const zelk::Json& document) {
  const auto seq_no = integer_member(document, "_seq_no");
  const auto primary_term = integer_member(document, "_primary_term");
  if (!seq_no || !primary_term || *seq_no < 0 || *primary_term < 1) return std::nullopt;
  return zelk::elasticsearch::IfVersion{*seq_no, *primary_term};
}

}  // namespace zelk_memory::memory_maintenance::store::detail
