#pragma once
// The closed vocabularies of the library. Each enumeration stands for a set of texts: its
// text form (to_string, JSON, streams) is always the value, never the member name, and a
// member is obtained back from its exact value only.
#include <array>
#include <iosfwd>
#include <string_view>

#include <zelk/json_fwd.hpp>

namespace zelk_memory::enums {

enum class MemoryProviderType { MEM0 };

enum class ApiVersion { V2 };

enum class OutputFormat { V1_1 };

enum class MemoryOperationType { ADD, DELETE, UPDATE, RETRIEVE, UNKNOWN };

enum class MemoryScope { USER, ASSISTANT };

enum class MemoryMetadataCategory {
  USER_PREFERENCES,
  SOURCE,
  TARGET,
  IS_IMPORTANT,
  MARK_IMPORTANT_AT
};

enum class MemoryParameter { APP_ID, USER_ID, AGENT_ID, METADATA };

// Every member of each enumeration, in declaration order.
inline constexpr std::array<MemoryProviderType, 1> MEMORY_PROVIDER_TYPE_VALUES{
    MemoryProviderType::MEM0};
inline constexpr std::array<ApiVersion, 1> API_VERSION_VALUES{ApiVersion::V2};
inline constexpr std::array<OutputFormat, 1> OUTPUT_FORMAT_VALUES{OutputFormat::V1_1};
inline constexpr std::array<MemoryOperationType, 5> MEMORY_OPERATION_TYPE_VALUES{
    MemoryOperationType::ADD, MemoryOperationType::DELETE, MemoryOperationType::UPDATE,
    MemoryOperationType::RETRIEVE, MemoryOperationType::UNKNOWN};
inline constexpr std::array<MemoryScope, 2> MEMORY_SCOPE_VALUES{MemoryScope::USER,
                                                                MemoryScope::ASSISTANT};
inline constexpr std::array<MemoryMetadataCategory, 5> MEMORY_METADATA_CATEGORY_VALUES{
    MemoryMetadataCategory::USER_PREFERENCES, MemoryMetadataCategory::SOURCE,
    MemoryMetadataCategory::TARGET, MemoryMetadataCategory::IS_IMPORTANT,
    MemoryMetadataCategory::MARK_IMPORTANT_AT};
inline constexpr std::array<MemoryParameter, 4> MEMORY_PARAMETER_VALUES{
    MemoryParameter::APP_ID, MemoryParameter::USER_ID, MemoryParameter::AGENT_ID,
    MemoryParameter::METADATA};

// The value text of a member ("USER", "v1.1", "is_important").
std::string_view to_string(MemoryProviderType value) noexcept;
std::string_view to_string(ApiVersion value) noexcept;
std::string_view to_string(OutputFormat value) noexcept;
std::string_view to_string(MemoryOperationType value) noexcept;
std::string_view to_string(MemoryScope value) noexcept;
std::string_view to_string(MemoryMetadataCategory value) noexcept;
std::string_view to_string(MemoryParameter value) noexcept;

// The member name ("USER", "V1_1", "IS_IMPORTANT").
std::string_view name(MemoryProviderType value) noexcept;
std::string_view name(ApiVersion value) noexcept;
std::string_view name(OutputFormat value) noexcept;
std::string_view name(MemoryOperationType value) noexcept;
std::string_view name(MemoryScope value) noexcept;
std::string_view name(MemoryMetadataCategory value) noexcept;
std::string_view name(MemoryParameter value) noexcept;

// The member whose value is exactly `text` (case-sensitive); any other text throws
// zelk::ValueError "'<text>' is not a valid <Enumeration>".
MemoryProviderType parse_memory_provider_type(std::string_view text);
ApiVersion parse_api_version(std::string_view text);
OutputFormat parse_output_format(std::string_view text);
MemoryOperationType parse_memory_operation_type(std::string_view text);
MemoryScope parse_memory_scope(std::string_view text);
MemoryMetadataCategory parse_memory_metadata_category(std::string_view text);
MemoryParameter parse_memory_parameter(std::string_view text);

// In JSON a member is its value text (nlohmann would otherwise write the ordinal); reading
// back refuses a text that is not a value with zelk::ValueError.
void to_json(zelk::Json& json, MemoryProviderType value);
void to_json(zelk::Json& json, ApiVersion value);
void to_json(zelk::Json& json, OutputFormat value);
void to_json(zelk::Json& json, MemoryOperationType value);
void to_json(zelk::Json& json, MemoryScope value);
void to_json(zelk::Json& json, MemoryMetadataCategory value);
void to_json(zelk::Json& json, MemoryParameter value);
void from_json(const zelk::Json& json, MemoryProviderType& value);
void from_json(const zelk::Json& json, ApiVersion& value);
void from_json(const zelk::Json& json, OutputFormat& value);
void from_json(const zelk::Json& json, MemoryOperationType& value);
void from_json(const zelk::Json& json, MemoryScope& value);
void from_json(const zelk::Json& json, MemoryMetadataCategory& value);
void from_json(const zelk::Json& json, MemoryParameter& value);

std::ostream& operator<<(std::ostream& out, MemoryProviderType value);
std::ostream& operator<<(std::ostream& out, ApiVersion value);
std::ostream& operator<<(std::ostream& out, OutputFormat value);
std::ostream& operator<<(std::ostream& out, MemoryOperationType value);
std::ostream& operator<<(std::ostream& out, MemoryScope value);
std::ostream& operator<<(std::ostream& out, MemoryMetadataCategory value);
std::ostream& operator<<(std::ostream& out, MemoryParameter value);

}  // namespace zelk_memory::enums
