/*
 * Checks the memory enumerations. Each VALUES array lists its members in declaration order, with
 * names and text values. Every value parses back and round-trips through JSON as a string, and the
 * parsers reject anything other than an exact value with a quoted message. Members also act as
 * their text in JSON bodies, map keys and streams. rows_of pairs name() with to_string() for each
 * member so that one comparison fixes count, order, names and values, and expect_round_trip runs
 * the same three checks for any enumeration given its parser.
 */
#include <zelk_memory/config.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::enums {
namespace {

struct Row {
  std::string name;
  std::string value;
};

template <typename E, std::size_t N>
std::vector<Row> rows_of(const std::array<E, N>& all) {
  std::vector<Row> rows;
  for (E e : all) rows.push_back({std::string(name(e)), std::string(to_string(e))});
  return rows;
}

// Equality and printing let gtest compare Row vectors and show mismatches as name=value.
bool operator==(const Row& a, const Row& b) { return a.name == b.name && a.value == b.value; }
std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << r.name << "=" << r.value;
}

TEST(Enums, MembersNamesAndValuesInDeclarationOrder) {
  // Name and value differ for several members, such as V1_1 against v1.1, so both columns are
  // checked.
  EXPECT_EQ(rows_of(MEMORY_PROVIDER_TYPE_VALUES), (std::vector<Row>{{"MEM0", "mem0"}}));
  EXPECT_EQ(rows_of(API_VERSION_VALUES), (std::vector<Row>{{"V2", "v2"}}));
  EXPECT_EQ(rows_of(OUTPUT_FORMAT_VALUES), (std::vector<Row>{{"V1_1", "v1.1"}}));
  EXPECT_EQ(rows_of(MEMORY_OPERATION_TYPE_VALUES), (std::vector<Row>{{"ADD", "ADD"},
                                                                     {"DELETE", "DELETE"},
                                                                     {"UPDATE", "UPDATE"},
                                                                     {"RETRIEVE", "RETRIEVE"},
                                                                     {"UNKNOWN", "UNKNOWN"}}));
  EXPECT_EQ(rows_of(MEMORY_SCOPE_VALUES),
            (std::vector<Row>{{"USER", "USER"}, {"ASSISTANT", "ASSISTANT"}}));
  EXPECT_EQ(rows_of(MEMORY_METADATA_CATEGORY_VALUES),
            (std::vector<Row>{{"USER_PREFERENCES", "user_preferences"},
                              {"SOURCE", "source"},
                              {"TARGET", "target"},
                              {"IS_IMPORTANT", "is_important"},
                              {"MARK_IMPORTANT_AT", "mark_important_at"}}));
  EXPECT_EQ(rows_of(MEMORY_PARAMETER_VALUES), (std::vector<Row>{{"APP_ID", "app_id"},
                                                                {"USER_ID", "user_id"},
                                                                {"AGENT_ID", "agent_id"},
                                                                {"METADATA", "metadata"}}));
}

// Every value reads back to its member, for every enumeration.
template <typename E, std::size_t N, typename Parse>
void expect_round_trip(const std::array<E, N>& all, Parse parse) {
  for (E e : all) {
    EXPECT_EQ(parse(to_string(e)), e) << to_string(e);
    // Conversion to Json must give the plain text value, and get<E> must read it back as the same
    // member.
    zelk::Json json = e;
    EXPECT_EQ(json, zelk::Json(std::string(to_string(e))));
    EXPECT_EQ(json.template get<E>(), e);
  }
}

TEST(Enums, ValuesParseBackAndSerialiseAsText) {
  expect_round_trip(MEMORY_PROVIDER_TYPE_VALUES, parse_memory_provider_type);
  expect_round_trip(API_VERSION_VALUES, parse_api_version);
  expect_round_trip(OUTPUT_FORMAT_VALUES, parse_output_format);
  expect_round_trip(MEMORY_OPERATION_TYPE_VALUES, parse_memory_operation_type);
  expect_round_trip(MEMORY_SCOPE_VALUES, parse_memory_scope);
  expect_round_trip(MEMORY_METADATA_CATEGORY_VALUES, parse_memory_metadata_category);
  expect_round_trip(MEMORY_PARAMETER_VALUES, parse_memory_parameter);
}

TEST(Enums, TextsThatAreNotValuesAreRefused) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Parsing is exact: lower case, a trailing space and empty text all fail, and text holding a
  // single quote is shown in double quotes in the message.
  const std::vector<Case> scope_cases = {
      {"user", "'user' is not a valid MemoryScope"},
      {"USER ", "'USER ' is not a valid MemoryScope"},
      {"", "'' is not a valid MemoryScope"},
      {"it's", "\"it's\" is not a valid MemoryScope"},
  };
  for (const Case& c : scope_cases) {
    try {
      parse_memory_scope(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const zelk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Member names are not values where the two differ.
  EXPECT_THROW(parse_memory_provider_type("MEM0"), zelk::ValueError);
  EXPECT_THROW(parse_output_format("V1_1"), zelk::ValueError);
  EXPECT_THROW(parse_memory_metadata_category("IS_IMPORTANT"), zelk::ValueError);
  // Reading from JSON rejects both a number and a wrong-case string with ValueError.
  EXPECT_THROW(zelk::Json(1).get<MemoryScope>(), zelk::ValueError);
  EXPECT_THROW(zelk::Json("user").get<MemoryScope>(), zelk::ValueError);
}

TEST(Enums, MembersActAsTheirTextInMapsAndMessages) {
  zelk::Json metadata = zelk::Json::object();
  // The text value, not the member name, becomes the JSON key.
  metadata[std::string(to_string(MemoryMetadataCategory::IS_IMPORTANT))] = true;
  EXPECT_EQ(metadata.at("is_important"), true);

  const zelk::Json body = {{"version", ApiVersion::V2}, {"output_format", OutputFormat::V1_1}};
  // Members placed in a JSON body serialise as their text values.
  EXPECT_EQ(body.dump(), R"({"version":"v2","output_format":"v1.1"})");

  const std::map<std::string, int, std::less<>> registry = {
      {std::string(to_string(MemoryProviderType::MEM0)), 1}};
  // The map is keyed by the text value, so lookup by the member name misses.
  EXPECT_TRUE(registry.contains("mem0"));
  EXPECT_FALSE(registry.contains("MEM0"));

  std::ostringstream out;
  // Streaming a member prints its text value: ASSISTANT for the scope and v1.1 for the format.
  out << MemoryScope::ASSISTANT << "/" << OutputFormat::V1_1;
  EXPECT_EQ(out.str(), "ASSISTANT/v1.1");
}

}  // namespace
}  // namespace zelk_memory::enums
