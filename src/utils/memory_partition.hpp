#pragma once
// Shared stored-memory metadata rules: to whom a stored memory belongs (its ownership
// partition) and whether it is marked important. Maintenance, dedupe and knowledge layers
// read stored rows through these rules so that they all decide alike. Only top-level keys
// of the metadata are read; nothing is changed.
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::utils::memory_partition {

namespace detail {
// The stored role texts that yield a partition (lower case; not MemoryScope values).
inline constexpr std::string_view USER_ROLE = "user";
inline constexpr std::string_view ASSISTANT_ROLE = "assistant";
}  // namespace detail

// One validated vector-memory ownership partition. A user-scope memory goes from the user
// (source) to the agent (target); an assistant-scope memory from the agent to the user.
class MemoryPartition {
 public:
  MemoryPartition(std::string role, enums::MemoryScope scope, std::string user_id,
                  std::string agent_id, std::string source, std::string target);

  const std::string& role() const noexcept { return role_; }
  enums::MemoryScope scope() const noexcept { return scope_; }
  const std::string& user_id() const noexcept { return user_id_; }
  const std::string& agent_id() const noexcept { return agent_id_; }
  const std::string& source() const noexcept { return source_; }
  const std::string& target() const noexcept { return target_; }

  friend bool operator==(const MemoryPartition&, const MemoryPartition&) = default;
  friend auto operator<=>(const MemoryPartition&, const MemoryPartition&) = default;

 private:
  std::string role_;
  enums::MemoryScope scope_;
  std::string user_id_;
  std::string agent_id_;
  std::string source_;
  std::string target_;
};

// A text value trimmed of Unicode white space at both ends; none for a value that is not a
// text or that trims to nothing. Case is kept.
std::optional<std::string> normalize_memory_metadata_text(const zelk::Json& value);

// The partition named by the metadata's "role", "source" and "target" (each trimmed; the
// role compared case-sensitively with "user" / "assistant"), or none when the metadata cannot
// safely identify one. `metadata` is a map or null (read as empty); any other JSON value
// throws zelk::TypeError.
std::optional<MemoryPartition> resolve_memory_partition(const zelk::Json& metadata);

// True when "is_important" holds boolean true, or a text that trimmed and lower-cased is
// "y", "true", "1", "on" or "yes". Numbers never count (the integer 1 included).
// `metadata` as for resolve_memory_partition.
bool is_important_memory(const zelk::Json& metadata);

}  // namespace zelk_memory::utils::memory_partition

template <>
struct std::hash<zelk_memory::utils::memory_partition::MemoryPartition> {
  std::size_t operator()(
      const zelk_memory::utils::memory_partition::MemoryPartition& partition) const noexcept;
};
