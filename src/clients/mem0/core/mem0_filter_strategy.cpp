#include "clients/mem0/core/mem0_filter_strategy.hpp"

#include <zelk/py/text.hpp>

namespace zelk_memory::clients::mem0::core {

namespace {

using enums::MemoryScope;
using zelk::Json;

Json id_clause(const char* key, const std::string& value) { return Json{{key, value}}; }

Json meta_clause(const char* key, const std::string& value) { return Json{{"metadata", Json{{key, value}}}}; }

FilterDict tree(const char* op, std::initializer_list<Json> clauses) {
  Json list = Json::array();
  for (const auto& clause : clauses) list.push_back(clause);
  return Json{{op, std::move(list)}};
}

bool present(const std::optional<std::string>& id) { return id.has_value() && !id->empty(); }

// USER scope: the human's memories, stored from the human to the agent.
Json user_scope_and(const std::string& u, const std::string& a) {
  return tree("AND", {id_clause("user_id", u), meta_clause("source", u), meta_clause("target", a)});
}

// ASSISTANT scope: the agent's memories, stored from the agent to the human.
Json assistant_scope_and(const std::string& u, const std::string& a) {
  return tree("AND", {id_clause("user_id", a), id_clause("agent_id", u), meta_clause("source", a),
                      meta_clause("target", u)});
}

// Identifiers are only trimmed (Unicode white space); blank counts as missing.
std::optional<std::string> normalize_id(const std::optional<std::string>& id) {
  std::string trimmed = zelk::py::strip(id.value_or(std::string()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<FilterDict> build_user_only_user_scope(const std::optional<std::string>& user_id,
                                                     const std::optional<std::string>&) {
  if (!present(user_id)) return std::nullopt;
  return tree("AND", {id_clause("user_id", *user_id)});
}

std::optional<FilterDict> build_user_only_assistant_scope(const std::optional<std::string>& user_id,
                                                          const std::optional<std::string>&) {
  if (!present(user_id)) return std::nullopt;
  return tree("AND", {id_clause("agent_id", *user_id)});
}

std::optional<FilterDict> build_user_only_both_scopes(const std::optional<std::string>& user_id,
                                                      const std::optional<std::string>&) {
  if (!present(user_id)) return std::nullopt;
  return tree("OR", {id_clause("agent_id", *user_id), id_clause("user_id", *user_id)});
}

// With the agent alone, both scopes file the agent's identifier under user_id.
std::optional<FilterDict> build_agent_only_user_scope(const std::optional<std::string>&,
                                                      const std::optional<std::string>& agent_id) {
  if (!present(agent_id)) return std::nullopt;
  return tree("AND", {id_clause("user_id", *agent_id)});
}

std::optional<FilterDict> build_agent_only_assistant_scope(const std::optional<std::string>&,
                                                           const std::optional<std::string>& agent_id) {
  if (!present(agent_id)) return std::nullopt;
  return tree("AND", {id_clause("user_id", *agent_id)});
}

std::optional<FilterDict> build_agent_only_both_scopes(const std::optional<std::string>&,
                                                       const std::optional<std::string>& agent_id) {
  if (!present(agent_id)) return std::nullopt;
  return tree("OR", {id_clause("agent_id", *agent_id), id_clause("user_id", *agent_id)});
}

std::optional<FilterDict> build_both_ids_user_scope(const std::optional<std::string>& user_id,
                                                    const std::optional<std::string>& agent_id) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return user_scope_and(*user_id, *agent_id);
}

std::optional<FilterDict> build_both_ids_assistant_scope(const std::optional<std::string>& user_id,
                                                         const std::optional<std::string>& agent_id) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return assistant_scope_and(*user_id, *agent_id);
}

std::optional<FilterDict> build_both_ids_both_scopes(const std::optional<std::string>& user_id,
                                                     const std::optional<std::string>& agent_id) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return tree("OR", {user_scope_and(*user_id, *agent_id), assistant_scope_and(*user_id, *agent_id)});
}

}  // namespace

Mem0FilterStrategy::Mem0FilterStrategy()
    : builders_{
          {{"user_only", "USER"}, &build_user_only_user_scope},
          {{"user_only", "ASSISTANT"}, &build_user_only_assistant_scope},
          {{"user_only", "both"}, &build_user_only_both_scopes},
          {{"agent_only", "USER"}, &build_agent_only_user_scope},
          {{"agent_only", "ASSISTANT"}, &build_agent_only_assistant_scope},
          {{"agent_only", "both"}, &build_agent_only_both_scopes},
          {{"both", "USER"}, &build_both_ids_user_scope},
          {{"both", "ASSISTANT"}, &build_both_ids_assistant_scope},
          {{"both", "both"}, &build_both_ids_both_scopes},
      } {}

std::optional<FilterDict> Mem0FilterStrategy::get_base_filters(const std::optional<std::string>& user_id,
                                                               const std::optional<std::string>& agent_id,
                                                               const std::optional<ScopeSet>& scopes) const {
  auto u = normalize_id(user_id);
  auto a = normalize_id(agent_id);
  if (!u && !a) return std::nullopt;

  const ScopeSet scope_set = scopes.value_or(ScopeSet{});
  std::string scope_key;
  if (scope_set.size() == 1) {
    scope_key = std::string(enums::to_string(*scope_set.begin()));
  } else if (scope_set.size() == BOTH_SCOPES_LENGTH && scope_set == BOTH_SCOPES_SET) {
    scope_key = "both";
  } else {
    return std::nullopt;
  }

  const char* mode = (u && a) ? "both" : (u ? "user_only" : "agent_only");
  auto it = builders_.find({mode, scope_key});
  if (it == builders_.end()) return std::nullopt;
  return it->second(u, a);
}

}  // namespace zelk_memory::clients::mem0::core
