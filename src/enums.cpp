#include <zelk_memory/config.hpp>

#include <ostream>
#include <string>

#include <zelk/py/str.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::enums {
namespace {

struct Entry {
  std::string_view name;
  std::string_view value;
};

// One row per member, indexed by the member's ordinal (declaration order).
template <typename E>
struct Table;

template <>
struct Table<MemoryProviderType> {
  static constexpr std::string_view type_name = "MemoryProviderType";
  static constexpr std::array<Entry, 1> entries{{{"MEM0", "mem0"}}};
  static constexpr const auto& values = MEMORY_PROVIDER_TYPE_VALUES;
};
template <>
struct Table<ApiVersion> {
  static constexpr std::string_view type_name = "ApiVersion";
  static constexpr std::array<Entry, 1> entries{{{"V2", "v2"}}};
  static constexpr const auto& values = API_VERSION_VALUES;
};
template <>
struct Table<OutputFormat> {
  static constexpr std::string_view type_name = "OutputFormat";
  static constexpr std::array<Entry, 1> entries{{{"V1_1", "v1.1"}}};
  static constexpr const auto& values = OUTPUT_FORMAT_VALUES;
};
template <>
struct Table<MemoryOperationType> {
  static constexpr std::string_view type_name = "MemoryOperationType";
  static constexpr std::array<Entry, 5> entries{{{"ADD", "ADD"},
                                                 {"DELETE", "DELETE"},
                                                 {"UPDATE", "UPDATE"},
                                                 {"RETRIEVE", "RETRIEVE"},
                                                 {"UNKNOWN", "UNKNOWN"}}};
  static constexpr const auto& values = MEMORY_OPERATION_TYPE_VALUES;
};
template <>
struct Table<MemoryScope> {
  static constexpr std::string_view type_name = "MemoryScope";
  static constexpr std::array<Entry, 2> entries{{{"USER", "USER"}, {"ASSISTANT", "ASSISTANT"}}};
  static constexpr const auto& values = MEMORY_SCOPE_VALUES;
};
template <>
struct Table<MemoryMetadataCategory> {
  static constexpr std::string_view type_name = "MemoryMetadataCategory";
  static constexpr std::array<Entry, 5> entries{{{"USER_PREFERENCES", "user_preferences"},
                                                 {"SOURCE", "source"},
                                                 {"TARGET", "target"},
                                                 {"IS_IMPORTANT", "is_important"},
                                                 {"MARK_IMPORTANT_AT", "mark_important_at"}}};
  static constexpr const auto& values = MEMORY_METADATA_CATEGORY_VALUES;
};
template <>
struct Table<MemoryParameter> {
  static constexpr std::string_view type_name = "MemoryParameter";
  static constexpr std::array<Entry, 4> entries{{{"APP_ID", "app_id"},
                                                 {"USER_ID", "user_id"},
                                                 {"AGENT_ID", "agent_id"},
                                                 {"METADATA", "metadata"}}};
  static constexpr const auto& values = MEMORY_PARAMETER_VALUES;
};

template <typename E>
const Entry& entry_of(E value) noexcept {
  return Table<E>::entries[static_cast<std::size_t>(value)];
}

template <typename E>
[[noreturn]] void refuse(const std::string& shown) {
  throw zelk::ValueError(shown + " is not a valid " + std::string(Table<E>::type_name));
}

template <typename E>
E parse(std::string_view text) {
  for (std::size_t i = 0; i < Table<E>::entries.size(); ++i) {
    if (Table<E>::entries[i].value == text) return Table<E>::values[i];
  }
  refuse<E>(zelk::py::repr_text(text));
}

template <typename E>
void read_json(const zelk::Json& json, E& value) {
  if (!json.is_string()) refuse<E>(zelk::py::repr(json));
  value = parse<E>(json.get_ref<const std::string&>());
}

}  // namespace

#define ZELK_ENUM_FUNCTIONS(E, parse_name)                                               \
  std::string_view to_string(E value) noexcept { return entry_of(value).value; }         \
  std::string_view name(E value) noexcept { return entry_of(value).name; }               \
  E parse_name(std::string_view text) { return parse<E>(text); }                         \
  void to_json(zelk::Json& json, E value) { json = std::string(entry_of(value).value); } \
  void from_json(const zelk::Json& json, E& value) { read_json(json, value); }           \
  std::ostream& operator<<(std::ostream& out, E value) { return out << entry_of(value).value; }

ZELK_ENUM_FUNCTIONS(MemoryProviderType, parse_memory_provider_type)
ZELK_ENUM_FUNCTIONS(ApiVersion, parse_api_version)
ZELK_ENUM_FUNCTIONS(OutputFormat, parse_output_format)
ZELK_ENUM_FUNCTIONS(MemoryOperationType, parse_memory_operation_type)
ZELK_ENUM_FUNCTIONS(MemoryScope, parse_memory_scope)
ZELK_ENUM_FUNCTIONS(MemoryMetadataCategory, parse_memory_metadata_category)
ZELK_ENUM_FUNCTIONS(MemoryParameter, parse_memory_parameter)

#undef ZELK_ENUM_FUNCTIONS

}  // namespace zelk_memory::enums
