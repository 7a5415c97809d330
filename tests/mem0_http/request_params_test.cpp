// How the self-hosted client builds bodies and queries: identifiers from arguments, filter
// trees and the default user, scopes, options, and the organisation and project pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/errors.hpp>

namespace mem0_http_test {
namespace {

OpenSelfHostedClient make_client(std::optional<std::string> default_user_id = std::nullopt,
                                 std::optional<std::string> org_id = std::nullopt,
                                 std::optional<std::string> project_id = std::nullopt) {
  return OpenSelfHostedClient({.api_key = "key",
                               .host = "http://127.0.0.1:9",
                               .org_id = std::move(org_id),
                               .project_id = std::move(project_id),
                               .default_user_id = std::move(default_user_id)});
}

struct IdentifierCase {
  std::string name;
  Json container;
  Json kwargs;
  std::optional<std::string> default_user_id;
  Json expected;  // the container afterwards, in entry order
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const IdentifierCase& c, std::ostream* out) { *out << c.name; }

class EnsureIdentifiers : public ::testing::TestWithParam<IdentifierCase> {
 protected:
  Mem0Env env_;
};

TEST_P(EnsureIdentifiers, FillsOnlyTheGaps) {
  const auto& c = GetParam();
  auto client = make_client(c.default_user_id);
  Json container = c.container;
  client._ensure_identifiers(container, c.kwargs);
  EXPECT_EQ(container.dump(), c.expected.dump());
}

const Json kOrTree = {{"OR", {{{"user_id", "a"}}, {{"agent_id", "g"}}, {{"user_id", "b"}}}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureIdentifiers,
    ::testing::Values(
        IdentifierCase{"KeywordBeatsFilter", Json::object(),
                       {{"user_id", "u1"}, {"filters", {{"AND", {{{"user_id", "u2"}}}}}}}, std::nullopt,
                       {{"user_id", "u1"}}},
        IdentifierCase{"TreeOrderLastValueWins", Json::object(), {{"filters", kOrTree}}, std::nullopt,
                       {{"user_id", "b"}, {"agent_id", "g"}}},
        IdentifierCase{"TreeAsJsonText", Json::object(), {{"filters", kOrTree.dump()}}, std::nullopt,
                       {{"user_id", "b"}, {"agent_id", "g"}}},
        IdentifierCase{"UndecodableTextFallsToDefault", Json::object(), {{"filters", "{not json"}}, "d",
                       {{"user_id", "d"}}},
        IdentifierCase{"JsonTextOfListIsScanned", Json::object(), {{"filters", R"([{"app_id": "x"}])"}},
                       std::nullopt, {{"app_id", "x"}}},
        IdentifierCase{"ListGivenAsListIsNot", Json::object(),
                       {{"filters", Json::array({{{"app_id", "x"}}})}}, std::nullopt, Json::object()},
        IdentifierCase{"JsonTextOfNull", Json::object(), {{"filters", "null"}}, std::nullopt, Json::object()},
        IdentifierCase{"JsonTextOfNumber", Json::object(), {{"filters", "7"}}, std::nullopt, Json::object()},
        IdentifierCase{"NonTextValuesAreNotIdentifiers", Json::object(),
                       {{"filters",
                         {{"AND",
                           {{{"user_id", {{"in", {"a", "b"}}}}}, {{"user_id", 7}}, {{"agent_id", ""}}}}}}},
                       std::nullopt, Json::object()},
        IdentifierCase{"ASpaceIsAnIdentifier", Json::object(), {{"filters", {{"AND", {{{"user_id", " "}}}}}}},
                       std::nullopt, {{"user_id", " "}}},
        IdentifierCase{"OtherCaseKeyKeptAsWrittenAndDefaultStillApplies", Json::object(),
                       {{"filters", {{"AND", {{{"USER_ID", "x"}}}}}}}, "d", {{"USER_ID", "x"}, {"user_id", "d"}}},
        IdentifierCase{"LoneAgentKeepsDefaultOut", Json::object(), {{"agent_id", "g"}}, "d", {{"agent_id", "g"}}},
        IdentifierCase{"KeywordZeroAndEmptyAreBlank", Json::object(), {{"user_id", 0}, {"agent_id", ""}},
                       std::nullopt, Json::object()},
        IdentifierCase{"KeywordNumberCopiedAsNumber", Json::object(), {{"user_id", 42}}, std::nullopt,
                       {{"user_id", 42}}},
        IdentifierCase{"KeywordsInIdentifierOrder", Json::object(),
                       {{"app_id", "p"}, {"run_id", "r"}, {"uid", "x"}}, std::nullopt,
                       {{"uid", "x"}, {"run_id", "r"}, {"app_id", "p"}}},
        IdentifierCase{"ExistingEmptyEntryIsNeverReplaced", {{"user_id", ""}},
                       {{"filters", {{"AND", {{{"user_id", "f"}}}}}}}, "d", {{"user_id", ""}}},
        // A caller's metadata filter can never stand in for the identity of the request.
        IdentifierCase{"MetadataClauseIsNotScanned", Json::object(),
                       {{"filters", {{"AND", {{{"metadata", {{"user_id", "intruder"}}}}, {{"agent_id", "g"}}}}}}},
                       "d", {{"agent_id", "g"}}},
        IdentifierCase{"MetadataClauseAloneLeavesTheDefault", Json::object(),
                       {{"filters", {{"AND", {{{"metadata", {{"user_id", "intruder"}}}}}}}}}, "d",
                       {{"user_id", "d"}}},
        IdentifierCase{"TenLevelsDeep", Json::object(), {{"filters", nested(10)}}, std::nullopt,
                       {{"user_id", "deep"}}}),
    [](const auto& info) { return info.param.name; });

TEST(FilterDepth, TreesUpTo256LevelsAreScannedDeeperOnesRefused) {
  Mem0Env env;
  auto client = make_client();
  for (const Json& filters : {nested(256), Json(nested(256).dump())}) {
    EXPECT_EQ(client._extract_identifier_from_filters(filters), Json({{"user_id", "deep"}}));
  }
  for (const Json& filters : {nested(257), Json(nested(257).dump())}) {
    EXPECT_THROW(client._extract_identifier_from_filters(filters), zelk::ValueError);
  }
  // Far deeper JSON text is refused without exhausting the stack.
  std::string deep(200000, '[');
  EXPECT_THROW(client._extract_identifier_from_filters(Json(deep)), zelk::ValueError);
}

TEST(ValidateIdentifiersPresent, KeyPresenceDecidesWhateverTheValue) {
  EXPECT_NO_THROW(OpenSelfHostedClient::_validate_identifiers_present({{"run_id", nullptr}}, "no id"));
  EXPECT_NO_THROW(OpenSelfHostedClient::_validate_identifiers_present({{"user_id", ""}}, "no id"));
  for (const Json& container : {Json::object(), Json{{"USER_ID", "x"}}, Json{{"query", "q"}}}) {
    expect_error<zelk::ValueError>(
        [&] { OpenSelfHostedClient::_validate_identifiers_present(container, mhttp::SEARCH_IDENTIFIER_ERROR); },
        "search requires one of user_id, uid, agent_id, run_id, or app_id");
  }
}

TEST(ProcessScopes, WritesNonBlankScopesOnly) {
  struct Case {
    Json kwargs;
    Json expected;
  };
  const Json before = {{"scopes", "KEPT"}};
  for (const auto& [kwargs, expected] : std::vector<Case>{
           {Json::object(), before},
           {{{"scopes", nullptr}}, before},
           {{{"scopes", Json::array()}}, before},
           {{{"scopes", "USER"}}, {{"scopes", "USER"}}},
           {{{"scopes", {"USER", "ASSISTANT"}}}, {{"scopes", {"USER", "ASSISTANT"}}}},
       }) {
    Json container = before;
    OpenSelfHostedClient::_process_scopes(container, kwargs);
    EXPECT_EQ(container, expected) << kwargs;
  }
}

TEST(ExtractCommonParams, CopiesEveryValueButNull) {
  Json container = {{"query", "q"}, {"rerank", true}};
  OpenSelfHostedClient::_extract_common_params(
      container, {"top_k", "threshold", "version", "rerank"},
      {{"threshold", nullptr}, {"rerank", false}, {"top_k", 0}, {"ignored", 1}});
  EXPECT_EQ(container.dump(), R"({"query":"q","rerank":false,"top_k":0})");
}

TEST(PreparePayload, MessagesFirstThenEveryNonNullArgumentInOrder) {
  Json messages = {{{"role", "user"}, {"content", "hi"}}};
  Json body = OpenSelfHostedClient::_prepare_payload(
      messages, {{"metadata", nullptr}, {"user_id", ""}, {"filters", {{"AND", Json::array()}}}, {"infer", false}});
  EXPECT_EQ(body.dump(),
            R"({"messages":[{"role":"user","content":"hi"}],"user_id":"","filters":{"AND":[]},"infer":false})");
}

TEST(PrepareParams, BothOrNeitherOfOrganisationAndProject) {
  Mem0Env env;
  struct Case {
    std::optional<std::string> org_id, project_id;
    std::optional<Json> expected;  // none: refused
  };
  for (const auto& c : std::vector<Case>{
           {"o", "p", Json{{"org_id", "o"}, {"project_id", "p"}}},
           {std::nullopt, std::nullopt, Json::object()},
           {"", "", Json::object()},
           {"o", std::nullopt, std::nullopt},
           {"", "p", std::nullopt},
       }) {
    auto client = make_client(std::nullopt, c.org_id, c.project_id);
    if (c.expected) {
      EXPECT_EQ(client._prepare_params().dump(), c.expected->dump());
    } else {
      expect_error<zelk::ValueError>([&] { client._prepare_params(); },
                                     "Please provide both org_id and project_id");
    }
  }
}

}  // namespace
}  // namespace mem0_http_test
