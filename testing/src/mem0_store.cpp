#include "mem0_store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include <zelk/py/datetime.hpp>
#include <zelk/py/hash.hpp>
#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>

namespace zelk::testing::detail {

using zelk::Json;

namespace {

constexpr std::size_t kMaxDepth = 256;

const std::set<std::string, std::less<>> kRowFields{"id",     "memory",  "hash",       "user_id",   "agent_id",
                                                    "run_id", "app_id", "created_at", "updated_at"};
const std::set<std::string, std::less<>> kOperators{"eq", "ne",  "in",  "nin",      "gt",
                                                    "gte", "lt", "lte", "contains", "icontains"};
// Words that carry no meaning for the lexical search.
const std::set<std::string, std::less<>> kStopWords{
    "the", "and", "for", "are", "was", "with", "what", "does", "did", "who",   "how",  "which",
    "you", "your", "user", "users", "that", "this", "from", "have", "has", "about", "they", "their"};

std::string now_text() { return zelk::py::DateTime::now_utc().isoformat(); }

std::string lower(const std::string& text) { return zelk::py::lower(text); }

// The instant of an ISO-8601 text (naive: UTC), or none.
std::optional<std::int64_t> instant(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    auto time = zelk::py::DateTime::fromisoformat(value.get<std::string>());
    if (!time.is_aware()) time = time.replace_utc_offset(zelk::py::UTC);
    return time.timestamp_us();
  } catch (const zelk::Error&) {
    return std::nullopt;
  }
}

// -1, 0 or 1; BadRequest when the two cannot be ordered.
int order(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    auto x = instant(a), y = instant(b);
    if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    int c = a.get<std::string>().compare(b.get<std::string>());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  throw BadRequest("cannot compare " + a.dump() + " with " + b.dump());
}

bool contains_text(const Json& value, const Json& needle, bool fold) {
  if (value.is_array()) return std::find(value.begin(), value.end(), needle) != value.end();
  if (!value.is_string() || !needle.is_string()) return false;
  std::string haystack = value.get<std::string>(), part = needle.get<std::string>();
  if (fold) {
    haystack = lower(haystack);
    part = lower(part);
  }
  return haystack.find(part) != std::string::npos;
}

bool is_operator_map(const Json& condition) {
  if (!condition.is_object() || condition.empty()) return false;
  for (const auto& [key, _] : condition.items()) {
    if (!kOperators.count(key)) return false;
  }
  return true;
}

// Whether `value` (null pointer: the field is absent) satisfies `condition`.
bool satisfies(const Json* value, const Json& condition) {
  if (condition == "*") return value != nullptr && !value->is_null();
  if (!is_operator_map(condition)) return value != nullptr && *value == condition;
  for (const auto& [op, operand] : condition.items()) {
    bool ok = false;
    if (op == "eq") {
      ok = value != nullptr && *value == operand;
    } else if (op == "ne") {
      ok = value == nullptr || *value != operand;
    } else if (op == "in" || op == "nin") {
      if (!operand.is_array()) throw BadRequest("'" + op + "' takes a list");
      bool found = value != nullptr && std::find(operand.begin(), operand.end(), *value) != operand.end();
      ok = op == "in" ? found : !found;
    } else if (op == "contains" || op == "icontains") {
      ok = value != nullptr && contains_text(*value, operand, op == "icontains");
    } else {
      if (value == nullptr || value->is_null()) {
        ok = false;
      } else {
        int c = order(*value, operand);
        ok = op == "gt" ? c > 0 : op == "gte" ? c >= 0 : op == "lt" ? c < 0 : c <= 0;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// A keyword condition: a text or {"icontains"|"contains": text} or {"in": [texts]} over the
// memory text.
bool keywords_match(const Json& text, const Json& condition) {
  if (condition.is_string()) return contains_text(text, condition, true);
  if (!condition.is_object()) throw BadRequest("keywords takes a text or an operator map");
  for (const auto& [op, operand] : condition.items()) {
    bool ok;
    if (op == "icontains" || op == "contains") {
      ok = contains_text(text, operand, op == "icontains");
    } else if (op == "in") {
      if (!operand.is_array()) throw BadRequest("'in' takes a list");
      ok = std::any_of(operand.begin(), operand.end(),
                       [&](const Json& word) { return contains_text(text, word, true); });
    } else {
      throw BadRequest("unknown keywords operator '" + op + "'");
    }
    if (!ok) return false;
  }
  return true;
}

const Json* field(const Json& row, const std::string& key) {
  if (kRowFields.count(key)) {
    auto it = row.find(key);
    return it == row.end() ? nullptr : &*it;
  }
  auto metadata = row.find("metadata");
  if (metadata == row.end() || !metadata->is_object()) return nullptr;
  auto it = metadata->find(key);
  return it == metadata->end() ? nullptr : &*it;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : lower(text) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80)) {
      word.push_back(c);
    } else if (!word.empty()) {
      if (word.size() >= 3 && !kStopWords.count(word)) out.push_back(word);
      word.clear();
    }
  }
  return out;
}

bool word_matches(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return shorter.size() >= 4 && longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace

const std::vector<std::string>& Mem0Store::identity_keys() {
  static const std::vector<std::string> keys{"user_id", "agent_id", "run_id", "app_id"};
  return keys;
}

std::vector<std::string> Mem0Store::default_extract(const Json& add_body) {
  std::vector<std::string> texts;
  auto messages = add_body.find("messages");
  if (messages == add_body.end() || !messages->is_array()) throw BadRequest("messages must be a list");
  auto infer = add_body.find("infer");
  const bool verbatim = infer != add_body.end() && infer->is_boolean() && !infer->get<bool>();
  for (const auto& message : *messages) {
    if (!message.is_object()) throw BadRequest("each message must be a map");
    std::string role = message.value("role", "");
    auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    if (zelk::py::strip(content->get<std::string>()).empty()) continue;
    if (verbatim ? role != "system" : role == "user") texts.push_back(content->get<std::string>());
  }
  return texts;
}

std::string Mem0Store::next_id() {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(++counter_));
  return id;
}

Json Mem0Store::add(const Json& body, const Mem0Extractor& extractor) {
  Json identity = Json::object();
  for (const auto& key : identity_keys()) {
    auto it = body.find(key);
    if (it != body.end() && !it->is_null()) identity[key] = *it;
  }
  auto metadata = body.find("metadata");
  Json stored_metadata = metadata != body.end() && metadata->is_object() ? *metadata : Json::object();

  Json added = Json::array();
  for (const auto& text : extractor(body)) {
    bool known = std::any_of(rows_.begin(), rows_.end(), [&](const Json& row) {
      if (row.value("memory", "") != text) return false;
      for (const auto& key : identity_keys()) {
        auto a = row.find(key);
        auto b = identity.find(key);
        bool has_a = a != row.end(), has_b = b != identity.end();
        if (has_a != has_b || (has_a && *a != *b)) return false;
      }
      return true;
    });
    if (known) continue;
    Json row = Json::object();
    row["id"] = next_id();
    row["memory"] = text;
    row["hash"] = zelk::py::md5_hex(text);
    row["metadata"] = stored_metadata;
    row["created_at"] = now_text();
    row["updated_at"] = row["created_at"];
    for (const auto& [key, value] : identity.items()) row[key] = value;
    rows_.push_back(row);
    added.push_back(Json{{"id", row["id"]}, {"memory", text}, {"event", "ADD"}});
  }
  return added;
}

Json Mem0Store::seed(Json row) {
  if (!row.is_object()) throw BadRequest("a row must be a map");
  Json stored = Json::object();
  stored["id"] = row.contains("id") ? row["id"] : Json(next_id());
  stored["memory"] = row.value("memory", "");
  stored["hash"] = zelk::py::md5_hex(stored["memory"].get<std::string>());
  stored["metadata"] = Json::object();
  stored["created_at"] = now_text();
  stored["updated_at"] = stored["created_at"];
  for (auto& [key, value] : row.items()) stored[key] = value;
  rows_.push_back(stored);
  return stored;
}

bool Mem0Store::matches(const Json& tree, const Json& row, std::size_t depth) {
  if (depth > kMaxDepth) throw BadRequest("filters nest too deeply");
  if (!tree.is_object()) throw BadRequest("a filter must be a map, got " + tree.dump());
  for (const auto& [key, condition] : tree.items()) {
    bool ok;
    if (key == "AND" || key == "OR" || key == "NOT") {
      if (!condition.is_array()) throw BadRequest("'" + key + "' takes a list of filters");
      auto holds = [&](const Json& clause) { return matches(clause, row, depth + 1); };
      if (key == "AND") {
        ok = std::all_of(condition.begin(), condition.end(), holds);
      } else if (key == "OR") {
        ok = std::any_of(condition.begin(), condition.end(), holds);
      } else {
        ok = std::none_of(condition.begin(), condition.end(), holds);
      }
    } else if (key == "metadata") {
      if (!condition.is_object()) throw BadRequest("'metadata' takes a map");
      ok = true;
      for (const auto& [name, wanted] : condition.items()) {
        auto metadata = row.find("metadata");
        const Json* value = nullptr;
        if (metadata != row.end() && metadata->is_object()) {
          auto it = metadata->find(name);
          if (it != metadata->end()) value = &*it;
        }
        ok = ok && satisfies(value, wanted);
      }
    } else if (key == "keywords") {
      ok = keywords_match(row.value("memory", Json("")), condition);
    } else {
      ok = satisfies(field(row, key), condition);
    }
    if (!ok) return false;
  }
  return true;
}

std::vector<Json> Mem0Store::select(const Json& filters, const Json& identity) const {
  std::vector<Json> out;
  for (const auto& row : rows_) {
    if (!filters.is_null() && !matches(filters, row)) continue;
    bool same = true;
    for (const auto& [key, value] : identity.items()) {
      auto it = row.find(key);
      same = same && it != row.end() && *it == value;
    }
    if (same) out.push_back(row);
  }
  return out;
}

std::vector<Json> Mem0Store::search(const std::string& query, const std::vector<Json>& rows,
                                    const Json& search_body) const {
  std::optional<double> threshold;
  std::optional<std::int64_t> top_k;
  if (auto it = search_body.find("threshold"); it != search_body.end() && it->is_number()) threshold = it->get<double>();
  if (auto it = search_body.find("top_k"); it != search_body.end() && it->is_number_integer()) {
    top_k = it->get<std::int64_t>();
  }
  auto wanted = words(query);
  std::vector<Json> scored;
  for (const auto& row : rows) {
    if (wanted.empty()) break;
    auto have = words(row.value("memory", ""));
    std::size_t hits = 0;
    for (const auto& word : wanted) {
      if (std::any_of(have.begin(), have.end(), [&](const std::string& w) { return word_matches(word, w); })) ++hits;
    }
    double score = static_cast<double>(hits) / static_cast<double>(wanted.size());
    if (score <= 0 || (threshold && score < *threshold)) continue;
    Json hit = row;
    hit["score"] = score;
    scored.push_back(std::move(hit));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Json& a, const Json& b) {
    return a["score"].get<double>() > b["score"].get<double>();
  });
  if (top_k && *top_k >= 0 && scored.size() > static_cast<std::size_t>(*top_k)) scored.resize(*top_k);
  return scored;
}

std::optional<Json> Mem0Store::get(const std::string& id) const {
  for (const auto& row : rows_) {
    if (row.value("id", Json()) == id) return row;
  }
  return std::nullopt;
}

std::optional<Json> Mem0Store::update(const std::string& id, const std::optional<std::string>& text,
                                      const std::optional<Json>& metadata) {
  for (auto& row : rows_) {
    if (row.value("id", Json()) != id) continue;
    if (text) {
      row["memory"] = *text;
      row["hash"] = zelk::py::md5_hex(*text);
    }
    if (metadata) row["metadata"] = *metadata;
    row["updated_at"] = now_text();
    return row;
  }
  return std::nullopt;
}

bool Mem0Store::erase(const std::string& id) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Json& row) { return row.value("id", Json()) == id; });
  if (it == rows_.end()) return false;
  rows_.erase(it);
  return true;
}

std::size_t Mem0Store::erase_rows(const std::vector<Json>& rows) {
  std::size_t erased = 0;
  for (const auto& row : rows) {
    auto id = row.find("id");
    if (id != row.end() && id->is_string() && erase(id->get<std::string>())) ++erased;
  }
  return erased;
}

// ---- helpers of the two servers ----

std::optional<HttpResponse> refuse_unauthorised(const HttpRequest& request, const std::string& api_key) {
  auto header = request.headers.get("Authorization");
  if (!header || !header->starts_with("Token ")) return detail_response(401, "Authentication credentials were not provided.");
  if (!api_key.empty() && *header != "Token " + api_key) return detail_response(401, "Invalid API key");
  return std::nullopt;
}

HttpResponse detail_response(int status, const std::string& detail) {
  return HttpResponse::json(Json{{"detail", detail}}, status);
}

HttpResponse serve(const std::function<HttpResponse()>& route) {
  try {
    return route();
  } catch (const BadRequest& error) {
    return detail_response(400, error.what());
  }
}

Json json_body(const HttpRequest& request) {
  if (request.body.empty()) return Json::object();
  try {
    return zelk::parse_json(request.body);
  } catch (const zelk::JsonDecodeError& error) {
    throw BadRequest(std::string("body is not JSON: ") + error.what());
  }
}

std::optional<std::int64_t> int_param(const HttpRequest& request, std::string_view key) {
  auto text = request.query_value(key);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    long long value = std::stoll(*text, &used);
    if (used != text->size()) throw std::invalid_argument("trailing text");
    return value;
  } catch (const std::exception&) {
    throw BadRequest(std::string(key) + " must be an integer, got '" + *text + "'");
  }
}

std::string search_query(const Json& body) {
  auto query = body.find("query");
  if (query == body.end() || !query->is_string()) throw BadRequest("query must be a text");
  return query->get<std::string>();
}

Json filter_tree(const Json* value) {
  if (value == nullptr || value->is_null()) return nullptr;
  if (value->is_object()) return *value;
  if (value->is_string()) {
    Json parsed;
    try {
      parsed = zelk::parse_json(value->get<std::string>());
    } catch (const zelk::JsonDecodeError&) {
      throw BadRequest("filters are not JSON");
    }
    if (parsed.is_object()) return parsed;
  }
  throw BadRequest("filters must be a map");
}

std::vector<Json> page_of(const std::vector<Json>& rows, std::int64_t page, std::int64_t page_size) {
  if (page < 1 || page_size < 1) throw BadRequest("page and page_size must be at least 1");
  std::vector<Json> out;
  const auto first = static_cast<std::size_t>((page - 1) * page_size);
  for (std::size_t i = first; i < rows.size() && i < first + static_cast<std::size_t>(page_size); ++i) {
    out.push_back(rows[i]);
  }
  return out;
}

}  // namespace zelk::testing::detail
