// Query DSL, kNN, sort and paging of the test server.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <zelk/py/str.hpp>

#include "es_model.hpp"

namespace zelk::testing::es {

namespace {

using Pred = std::function<bool(const Doc&)>;

[[noreturn]] void parsing(const std::string& reason) { fail(400, "parsing_exception", reason); }

bool is_numeric_type(const std::string& t) {
  return t == "long" || t == "integer" || t == "short" || t == "byte" || t == "float" || t == "double" ||
         t == "half_float" || t == "scaled_float" || t == "unsigned_long";
}

std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return v;
  }
  return std::nullopt;
}

std::optional<bool> boolean_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value == "true") return true;
  if (value == "false" || value == "") return false;
  return std::nullopt;
}

// A comparable form of a field value: keyword/text texts, numbers, dates as millis, booleans.
struct Typed {
  bool is_text = false;
  std::string text;
  double number = 0;
};

int compare(const Typed& a, const Typed& b) {
  if (a.is_text) return a.text < b.text ? -1 : a.text > b.text ? 1 : 0;
  return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
}

struct Compiler {
  const Index& index;

  std::optional<FieldRef> field(const std::string& name) const { return find_field(index.mappings, name); }

  [[noreturn]] void shard(const std::string& reason) const {
    shard_failure(index.name, "query_shard_exception", "failed to create query: " + reason);
  }

  // The typed values of a document for a field ("text" fields give their tokens).
  std::vector<Typed> doc_values(const FieldRef& ref, const Doc& doc) const {
    std::vector<const Json*> raw;
    values_at(doc.source, ref.source_path, raw);
    std::vector<Typed> out;
    std::string type = ref.type();
    for (const Json* value : raw) {
      if (type == "keyword") {
        if (auto text = keyword_text(*value)) {
          if (auto limit = ref.mapping->find("ignore_above"); limit != ref.mapping->end() && limit->is_number_integer() &&
                                                            static_cast<std::int64_t>(text->size()) > limit->get<std::int64_t>()) {
            continue;
          }
          out.push_back({true, std::move(*text), 0});
        }
      } else if (type == "text") {
        if (auto text = keyword_text(*value)) {
          for (std::string& token : analyze(*text)) out.push_back({true, std::move(token), 0});
        }
      } else if (is_numeric_type(type)) {
        if (auto n = number_of(*value)) {
          double v = *n;
          if (type == "long" || type == "integer" || type == "short" || type == "byte") v = std::trunc(v);
          out.push_back({false, {}, v});
        }
      } else if (type == "date" || type == "date_nanos") {
        if (auto ms = parse_date(*value, ref.mapping->value("format", std::string(kDefaultDateFormat)))) {
          out.push_back({false, {}, static_cast<double>(*ms)});
        }
      } else if (type == "boolean") {
        if (auto b = boolean_of(*value)) out.push_back({false, {}, *b ? 1.0 : 0.0});
      }
    }
    return out;
  }

  // The operand of a term/range on a field, in the field's typed form.
  Typed operand(const FieldRef& ref, const std::string& field_name, const Json& value) const {
    std::string type = ref.type();
    if (type == "keyword" || type == "text") {
      auto text = keyword_text(value);
      if (!text) parsing("[term] query does not support value " + value.dump());
      return {true, *text, 0};
    }
    if (is_numeric_type(type)) {
      auto n = number_of(value);
      if (!n) shard("For input string: \"" + (value.is_string() ? value.get<std::string>() : value.dump()) + "\"");
      return {false, {}, *n};
    }
    if (type == "date" || type == "date_nanos") {
      std::string format = ref.mapping->value("format", std::string(kDefaultDateFormat));
      auto ms = parse_date(value, format);
      if (!ms) {
        shard("failed to parse date field [" + (value.is_string() ? value.get<std::string>() : value.dump()) +
              "] with format [" + format + "]");
      }
      return {false, {}, static_cast<double>(*ms)};
    }
    if (type == "boolean") {
      auto b = boolean_of(value);
      if (!b) shard("Can't parse boolean value [" + (value.is_string() ? value.get<std::string>() : value.dump()) + "]");
      return {false, {}, *b ? 1.0 : 0.0};
    }
    shard("Can't run query on field [" + field_name + "] of type [" + type + "]");
  }

  static std::pair<std::string, const Json*> single_field(const Json& body, const std::string& query,
                                                         std::initializer_list<std::string_view> extra_keys) {
    if (!body.is_object()) parsing("[" + query + "] query malformed, no start_object after query name");
    std::pair<std::string, const Json*> found{"", nullptr};
    for (const auto& [key, value] : body.items()) {
      if (std::find(extra_keys.begin(), extra_keys.end(), key) != extra_keys.end()) continue;
      if (found.second != nullptr) {
        parsing("[" + query + "] query doesn't support multiple fields, found [" + found.first + "] and [" + key + "]");
      }
      found = {key, &value};
    }
    if (found.second == nullptr) parsing("[" + query + "] query requires a field");
    return found;
  }

  std::vector<Json> clause_list(const Json& value) const {
    if (value.is_array()) return std::vector<Json>(value.begin(), value.end());
    if (value.is_object()) return {value};
    parsing("[bool] query malformed, expected a query object or an array of queries");
  }

  Pred compile(const Json& query) const {
    if (!query.is_object()) parsing("[_na] query malformed, must start with start_object");
    if (query.size() != 1) {
      if (query.empty()) parsing("query malformed, empty clause found");
      parsing("[" + query.begin().key() + "] malformed query, expected [END_OBJECT] but found [FIELD_NAME]");
    }
    const std::string& name = query.begin().key();
    const Json& body = query.begin().value();
    if (name == "match_all") {
      if (!body.is_object()) parsing("[match_all] query malformed");
      return [](const Doc&) { return true; };
    }
    if (name == "bool") return compile_bool(body);
    if (name == "term") return compile_term(body);
    if (name == "terms") return compile_terms(body);
    if (name == "range") return compile_range(body);
    if (name == "wildcard") return compile_wildcard(body);
    if (name == "exists") {
      if (!body.is_object() || !body.contains("field") || !body["field"].is_string()) parsing("[exists] must be provided with a [field]");
      auto ref = field(body["field"].get<std::string>());
      if (!ref) return [](const Doc&) { return false; };
      std::string path = ref->source_path;
      return [path](const Doc& doc) {
        std::vector<const Json*> raw;
        values_at(doc.source, path, raw);
        return !raw.empty();
      };
    }
    if (name == "ids") {
      if (!body.is_object() || !body.contains("values") || !body["values"].is_array()) parsing("[ids] query malformed");
      std::vector<std::string> ids;
      for (const Json& v : body["values"]) ids.push_back(v.is_string() ? v.get<std::string>() : v.dump());
      return [ids](const Doc& doc) { return std::find(ids.begin(), ids.end(), doc.id) != ids.end(); };
    }
    parsing("unknown query [" + name + "]");
  }

  // The score of a matching document: 1 per query in scoring context, summed over a bool
  // query's must clauses and its should clauses that match; filter and must_not clauses are
  // in filter context and add nothing, so a bool of only those scores 0. (Elasticsearch
  // scores term queries by BM25; the test server keeps 1 for every leaf.) Runs on queries
  // compile() accepted.
  std::function<double(const Doc&)> scorer(const Json& query) const {
    using Score = std::function<double(const Doc&)>;
    if (query.begin().key() != "bool") return [](const Doc&) { return 1.0; };
    std::vector<Score> must;
    std::vector<std::pair<Pred, Score>> should;
    for (const auto& [key, value] : query.begin().value().items()) {
      if (key == "must") {
        for (const Json& clause : clause_list(value)) must.push_back(scorer(clause));
      } else if (key == "should") {
        for (const Json& clause : clause_list(value)) should.emplace_back(compile(clause), scorer(clause));
      }
    }
    return [must, should](const Doc& doc) {
      double sum = 0;
      for (const Score& score : must) sum += score(doc);
      for (const auto& [matches, score] : should) {
        if (matches(doc)) sum += score(doc);
      }
      return sum;
    };
  }

  Pred compile_bool(const Json& body) const {
    if (!body.is_object()) parsing("[bool] query malformed, no start_object after query name");
    std::vector<Pred> must, should, must_not;
    std::optional<std::int64_t> minimum;
    for (const auto& [key, value] : body.items()) {
      if (key == "must" || key == "filter") {
        for (const Json& clause : clause_list(value)) must.push_back(compile(clause));
      } else if (key == "should") {
        for (const Json& clause : clause_list(value)) should.push_back(compile(clause));
      } else if (key == "must_not") {
        for (const Json& clause : clause_list(value)) must_not.push_back(compile(clause));
      } else if (key == "minimum_should_match") {
        if (value.is_number_integer()) {
          minimum = value.get<std::int64_t>();
        } else if (value.is_string() && !value.get<std::string>().empty() &&
                   value.get<std::string>().find_first_not_of("-0123456789") == std::string::npos) {
          minimum = std::stoll(value.get<std::string>());
        } else {
          parsing("[bool] query does not support minimum_should_match [" + value.dump() + "]");
        }
      } else if (key != "boost" && key != "_name" && key != "adjust_pure_negative") {
        parsing("[bool] query does not support [" + key + "]");
      }
    }
    std::int64_t need = minimum ? *minimum : (must.empty() && !should.empty() ? 1 : 0);
    if (need < 0) need = std::max<std::int64_t>(0, static_cast<std::int64_t>(should.size()) + need);
    return [must, should, must_not, need](const Doc& doc) {
      for (const Pred& p : must) {
        if (!p(doc)) return false;
      }
      for (const Pred& p : must_not) {
        if (p(doc)) return false;
      }
      if (need == 0) return true;
      std::int64_t hits = 0;
      for (const Pred& p : should) {
        if (p(doc) && ++hits >= need) return true;
      }
      return false;
    };
  }

  Pred equality(const std::string& name, const std::vector<Json>& values, bool case_insensitive) const {
    auto ref = field(name);
    if (!ref) return [](const Doc&) { return false; };
    std::string type = ref->type();
    if (type == "object" || type == "nested" || type == "dense_vector") return [](const Doc&) { return false; };
    std::vector<Typed> wanted;
    for (const Json& v : values) {
      Typed t = operand(*ref, name, v);
      if (case_insensitive && t.is_text) t.text = lower(t.text);
      wanted.push_back(std::move(t));
    }
    FieldRef captured = *ref;
    return [this, captured, wanted, case_insensitive](const Doc& doc) {
      for (Typed& have : doc_values(captured, doc)) {
        if (case_insensitive && have.is_text) have.text = lower(have.text);
        for (const Typed& want : wanted) {
          if (have.is_text == want.is_text && compare(have, want) == 0) return true;
        }
      }
      return false;
    };
  }

  Pred compile_term(const Json& body) const {
    auto [name, value] = single_field(body, "term", {"boost", "_name"});
    const Json* operand_value = value;
    bool case_insensitive = false;
    if (value->is_object()) {
      auto v = value->find("value");
      if (v == value->end()) parsing("[term] query requires a [value]");
      operand_value = &*v;
      for (const auto& [key, option] : value->items()) {
        if (key == "case_insensitive") {
          case_insensitive = option == true;
        } else if (key != "value" && key != "boost" && key != "_name") {
          parsing("[term] query does not support [" + key + "]");
        }
      }
    }
    if (operand_value->is_null()) parsing("[term] query value cannot be null");
    if (operand_value->is_array() || operand_value->is_object()) parsing("[term] query does not support array of values");
    return equality(name, {*operand_value}, case_insensitive);
  }

  Pred compile_terms(const Json& body) const {
    auto [name, value] = single_field(body, "terms", {"boost", "_name"});
    if (!value->is_array()) parsing("[terms] query does not support [" + name + "]");
    for (const Json& v : *value) {
      if (v.is_null() || v.is_object() || v.is_array()) parsing("[terms] query does not support null or nested values");
    }
    return equality(name, std::vector<Json>(value->begin(), value->end()), false);
  }

  Pred compile_range(const Json& body) const {
    auto [name, value] = single_field(body, "range", {});
    if (!value->is_object()) parsing("[range] query malformed, no start_object after query name");
    std::vector<std::pair<std::string, Json>> bounds;
    std::optional<std::string> format;
    for (const auto& [key, bound] : value->items()) {
      if (key == "gte" || key == "gt" || key == "lte" || key == "lt" || key == "from" || key == "to") {
        if (!bound.is_null()) bounds.emplace_back(key == "from" ? "gte" : key == "to" ? "lte" : key, bound);
      } else if (key == "format") {
        format = bound.get<std::string>();
      } else if (key != "boost" && key != "time_zone" && key != "relation" && key != "_name" && key != "include_lower" &&
                 key != "include_upper") {
        parsing("[range] query does not support [" + key + "]");
      }
    }
    auto ref = field(name);
    if (!ref) return [](const Doc&) { return false; };
    std::vector<std::pair<std::string, Typed>> typed;
    for (auto& [op, bound] : bounds) {
      if (format && (ref->type() == "date")) {
        auto ms = parse_date(bound, *format);
        if (!ms) shard("failed to parse date field [" + bound.dump() + "] with format [" + *format + "]");
        typed.emplace_back(op, Typed{false, {}, static_cast<double>(*ms)});
      } else {
        typed.emplace_back(op, operand(*ref, name, bound));
      }
    }
    FieldRef captured = *ref;
    return [this, captured, typed](const Doc& doc) {
      for (const Typed& have : doc_values(captured, doc)) {
        bool ok = true;
        for (const auto& [op, bound] : typed) {
          if (have.is_text != bound.is_text) {
            ok = false;
            break;
          }
          int c = compare(have, bound);
          if ((op == "gte" && c < 0) || (op == "gt" && c <= 0) || (op == "lte" && c > 0) || (op == "lt" && c >= 0)) {
            ok = false;
            break;
          }
        }
        if (ok) return true;
      }
      return false;
    };
  }

  Pred compile_wildcard(const Json& body) const {
    auto [name, value] = single_field(body, "wildcard", {"boost", "_name"});
    std::string pattern;
    bool case_insensitive = false;
    if (value->is_string()) {
      pattern = value->get<std::string>();
    } else if (value->is_object()) {
      for (const auto& [key, option] : value->items()) {
        if (key == "value" || key == "wildcard") {
          if (!option.is_string()) parsing("[wildcard] query value must be a text");
          pattern = option.get<std::string>();
        } else if (key == "case_insensitive") {
          if (!option.is_boolean()) parsing("[wildcard] query does not support [case_insensitive] value " + option.dump());
          case_insensitive = option.get<bool>();
        } else if (key != "boost" && key != "rewrite" && key != "_name") {
          parsing("[wildcard] query does not support [" + key + "]");
        }
      }
      if (!value->contains("value") && !value->contains("wildcard")) parsing("[wildcard] query requires a [value]");
    } else {
      parsing("[wildcard] query malformed");
    }
    auto ref = field(name);
    if (!ref) return [](const Doc&) { return false; };
    std::string type = ref->type();
    if (type != "keyword" && type != "text") {
      shard("Can only use wildcard queries on keyword and text fields - not on [" + name + "] which is of type [" + type + "]");
    }
    FieldRef captured = *ref;
    return [this, captured, pattern, case_insensitive](const Doc& doc) {
      for (const Typed& have : doc_values(captured, doc)) {
        if (wildcard_match(pattern, have.text, case_insensitive)) return true;
      }
      return false;
    };
  }
};

// ---- sort ------------------------------------------------------------------------------------

struct SortKey {
  enum Kind { SCORE, DOC, FIELD } kind = FIELD;
  std::string name;
  bool desc = false;
  bool missing_first = false;
  std::optional<FieldRef> ref;  // none: unmapped with unmapped_type
  std::string type;
};

std::vector<SortKey> parse_sort(const Json& sort, const Index& index, bool with_pit) {
  std::vector<Json> items = sort.is_array() ? std::vector<Json>(sort.begin(), sort.end()) : std::vector<Json>{sort};
  std::vector<SortKey> keys;
  for (const Json& item : items) {
    SortKey key;
    Json options = Json::object();
    if (item.is_string()) {
      key.name = item.get<std::string>();
    } else if (item.is_object() && item.size() == 1) {
      key.name = item.begin().key();
      const Json& sort_clause = item.begin().value();
      if (sort_clause.is_string()) {
        options["order"] = sort_clause;
      } else if (sort_clause.is_object()) {
        options = sort_clause;
      } else {
        parsing("[" + key.name + "] sort malformed");
      }
    } else {
      parsing("malformed sort format, within the sort array, an object, or an actual string are allowed");
    }
    std::string order = key.name == "_score" ? "desc" : "asc";
    std::string missing = "_last";
    std::optional<std::string> unmapped_type;
    for (const auto& [option, value] : options.items()) {
      if (option == "order") {
        if (value != "asc" && value != "desc") parsing("[field_sort] unknown order [" + value.dump() + "]");
        order = value.get<std::string>();
      } else if (option == "missing") {
        if (value != "_last" && value != "_first") parsing("[field_sort] custom missing values are not emulated");
        missing = value.get<std::string>();
      } else if (option == "unmapped_type") {
        unmapped_type = value.get<std::string>();
      } else if (option != "mode" && option != "format" && option != "numeric_type") {
        parsing("[field_sort] unknown field [" + option + "]");
      }
    }
    key.desc = order == "desc";
    key.missing_first = missing == "_first";
    if (key.name == "_score") {
      key.kind = SortKey::SCORE;
    } else if (key.name == "_doc") {
      key.kind = SortKey::DOC;
    } else if (key.name == "_shard_doc") {
      if (!with_pit) {
        fail(400, "action_request_validation_exception",
             "Validation Failed: 1: [_shard_doc] sort field cannot be used without [point in time];");
      }
      key.kind = SortKey::DOC;
    } else if (key.name == "_id") {
      shard_failure(index.name, "illegal_argument_exception",
                    "Fielddata access on the _id field is disallowed, you can re-enable it by updating the dynamic "
                    "cluster setting: indices.id_field_data.enabled");
    } else {
      key.ref = find_field(index.mappings, key.name);
      if (!key.ref) {
        if (!unmapped_type) {
          shard_failure(index.name, "query_shard_exception", "No mapping found for [" + key.name + "] in order to sort on");
        }
        key.type = *unmapped_type;
      } else {
        key.type = key.ref->type();
        if (key.type == "text") {
          shard_failure(index.name, "illegal_argument_exception",
                        "Text fields are not optimised for operations that require per-document field data like "
                        "aggregations and sorting, so these operations are disabled by default. Please use a keyword "
                        "field instead. Alternatively, set fielddata=true on [" + key.name +
                            "] in order to load field data by uninverting the inverted index. Note that this can use "
                            "significant memory.");
        }
        if (key.type == "object" || key.type == "nested" || key.type == "dense_vector") {
          shard_failure(index.name, "illegal_argument_exception",
                        "Field [" + key.name + "] of type [" + key.type + "] doesn't support sort");
        }
      }
    }
    keys.push_back(std::move(key));
  }
  // A point-in-time search gets the hidden tiebreaker that search_after must echo.
  if (with_pit && std::none_of(keys.begin(), keys.end(), [](const SortKey& k) { return k.name == "_shard_doc"; })) {
    SortKey tiebreaker;
    tiebreaker.kind = SortKey::DOC;
    tiebreaker.name = "_shard_doc";
    keys.push_back(std::move(tiebreaker));
  }
  return keys;
}

// Orders two emitted sort values of one key: negative when `a` comes first.
int compare_sort_values(const Json& a, const Json& b, bool desc, bool missing_first) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return 0;
    return a.is_null() == missing_first ? -1 : 1;
  }
  int c = 0;
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    if (a.is_number_integer() && b.is_number_integer()) {
      auto xi = a.get<std::int64_t>(), yi = b.get<std::int64_t>();
      c = xi < yi ? -1 : xi > yi ? 1 : 0;
    } else {
      c = x < y ? -1 : x > y ? 1 : 0;
    }
  } else if (a.is_string() && b.is_string()) {
    c = a.get<std::string>().compare(b.get<std::string>());
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
  } else {
    parsing("search_after value " + b.dump() + " does not match the sort field's type");
  }
  return desc ? -c : c;
}

struct Hit {
  DocPtr doc;
  double score = 1.0;
  std::vector<std::optional<Typed>> keys;
};

// Composite aggregations of terms sources over the matching documents: buckets ascend per
// source (a missing value first, when missing_bucket is set), paged by "size" and "after".
Json composite_aggregations(const Json& aggs, const std::vector<Hit>& hits, const Compiler& compiler) {
  if (!aggs.is_object()) parsing("[aggs] must be an object");
  Json out = Json::object();
  for (const auto& [name, agg_body] : aggs.items()) {
    if (!agg_body.is_object() || agg_body.size() != 1 || !agg_body.contains("composite")) {
      parsing("aggregation [" + name + "] is not emulated: only [composite] is");
    }
    const Json& composite = agg_body["composite"];
    std::int64_t size = composite.value("size", static_cast<std::int64_t>(10));
    if (!composite.contains("sources") || !composite["sources"].is_array()) parsing("[composite] [sources] cannot be null or empty");
    struct Source {
      std::string name;
      std::optional<FieldRef> ref;
      bool missing_bucket;
    };
    std::vector<Source> sources;
    for (const Json& source : composite["sources"]) {
      if (!source.is_object() || source.size() != 1 || !source.begin().value().contains("terms")) {
        parsing("[composite] only [terms] sources are emulated");
      }
      const Json& terms = source.begin().value()["terms"];
      std::string field = terms.value("field", std::string());
      auto ref = find_field(compiler.index.mappings, field);
      if (ref && (ref->type() == "text" || ref->type() == "object")) {
        shard_failure(compiler.index.name, "illegal_argument_exception",
                      "Text fields are not optimised for operations that require per-document field data like aggregations and sorting");
      }
      sources.push_back({source.begin().key(), ref, terms.value("missing_bucket", false)});
    }
    auto key_less = [&](const Json& a, const Json& b) {
      for (const Source& source : sources) {
        int c = compare_sort_values(a[source.name], b[source.name], false, true);
        if (c != 0) return c < 0;
      }
      return false;
    };
    std::vector<std::pair<Json, std::int64_t>> buckets;
    for (const Hit& hit : hits) {
      Json key = Json::object();
      bool keep = true;
      for (const Source& source : sources) {
        std::vector<Typed> values = source.ref ? compiler.doc_values(*source.ref, *hit.doc) : std::vector<Typed>{};
        if (values.empty()) {
          if (!source.missing_bucket) keep = false;
          key[source.name] = nullptr;
        } else if (values.front().is_text) {
          key[source.name] = values.front().text;
        } else {
          key[source.name] = values.front().number;
        }
      }
      if (!keep) continue;
      auto found = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.first == key; });
      if (found == buckets.end()) {
        buckets.emplace_back(std::move(key), 1);
      } else {
        ++found->second;
      }
    }
    std::sort(buckets.begin(), buckets.end(), [&](const auto& a, const auto& b) { return key_less(a.first, b.first); });
    Json page = Json::array();
    for (const auto& [key, count] : buckets) {
      if (composite.contains("after") && !key_less(composite["after"], key)) continue;
      if (static_cast<std::int64_t>(page.size()) >= size) break;
      page.push_back({{"key", key}, {"doc_count", count}});
    }
    Json result = Json::object();
    if (!page.empty()) result["after_key"] = page.back()["key"];
    result["buckets"] = std::move(page);
    out[name] = std::move(result);
  }
  return out;
}

}  // namespace

void validate_search(const Json& body, bool with_pit) {
  if (with_pit || !body.is_object() || !body.contains("sort")) return;
  const Json& sort = body["sort"];
  for (const Json& item : sort.is_array() ? std::vector<Json>(sort.begin(), sort.end()) : std::vector<Json>{sort}) {
    bool shard_doc = item == "_shard_doc" || (item.is_object() && item.size() == 1 && item.begin().key() == "_shard_doc");
    if (shard_doc) {
      fail(400, "action_request_validation_exception",
           "Validation Failed: 1: [_shard_doc] sort field cannot be used without [point in time];");
    }
  }
}

struct SearchCache {
  std::map<std::string, std::shared_ptr<const std::vector<Hit>>> orders;
};

std::shared_ptr<SearchCache> make_search_cache() { return std::make_shared<SearchCache>(); }

Json run_search(const Index& index, const Json& body_in, bool with_pit, SearchCache* cache) {
  Json body = body_in.is_null() ? Json::object() : body_in;
  if (!body.is_object()) parsing("request body must be an object");
  // Never destroyed: the server may still answer while a test's process exits.
  static const auto& kKeys = *new std::vector<std::string>{
      "query", "knn", "sort", "size", "from", "track_scores", "_source", "track_total_hits", "timeout",
      "min_score", "explain", "version", "seq_no_primary_term", "search_after", "pit", "aggs", "aggregations"};
  for (const auto& [key, value] : body.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      parsing("Unknown key for a " + std::string(value.is_object() ? "START_OBJECT" : value.is_array() ? "START_ARRAY" : "VALUE") +
              " in [" + key + "].");
    }
  }
  auto int_option = [&](const char* key, std::int64_t fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_number_integer()) parsing("[" + std::string(key) + "] must be an integer");
    return it->get<std::int64_t>();
  };
  std::int64_t size = int_option("size", 10);
  std::int64_t from = int_option("from", 0);
  if (size < 0) fail(400, "illegal_argument_exception", "[size] parameter cannot be negative, found [" + std::to_string(size) + "]");
  if (from < 0) fail(400, "illegal_argument_exception", "[from] parameter cannot be negative, found [" + std::to_string(from) + "]");
  bool track_scores = body.contains("track_scores") && body["track_scores"] == true;
  // Up to how many hits are counted exactly; none: hits.total is left out.
  std::optional<std::int64_t> track_total = 10000;
  if (auto it = body.find("track_total_hits"); it != body.end()) {
    if (it->is_boolean()) {
      track_total = it->get<bool>() ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()) : std::nullopt;
    } else if (it->is_number_integer() && (it->get<std::int64_t>() >= 0 || it->get<std::int64_t>() == -1)) {
      track_total = it->get<std::int64_t>() == -1 ? std::numeric_limits<std::int64_t>::max() : it->get<std::int64_t>();
    } else if (it->is_number_integer()) {
      fail(400, "illegal_argument_exception",
           "[track_total_hits] parameter must be positive or equals to -1, got " + it->dump());
    } else {
      parsing("[track_total_hits] must be a boolean or an integer");
    }
  }

  // kNN parameters are checked while parsing, before any shard runs.
  const Json* knn = nullptr;
  std::int64_t k = 0;
  std::vector<double> query_vector;
  if (auto it = body.find("knn"); it != body.end()) {
    if (!it->is_object()) parsing("[knn] malformed: a single kNN search object is emulated");
    knn = &*it;
    for (const auto& [key, value] : knn->items()) {
      if (key != "field" && key != "query_vector" && key != "k" && key != "num_candidates" && key != "filter" &&
          key != "boost" && key != "similarity") {
        fail(400, "x_content_parse_exception", "[1:1] [knn] unknown field [" + key + "]");
      }
    }
    if (!knn->contains("field") || !(*knn)["field"].is_string()) fail(400, "illegal_argument_exception", "[knn] requires field [field]");
    if (!knn->contains("query_vector") || !(*knn)["query_vector"].is_array()) {
      fail(400, "illegal_argument_exception", "[knn] requires [query_vector]");
    }
    for (const Json& v : (*knn)["query_vector"]) {
      if (!v.is_number()) fail(400, "x_content_parse_exception", "[1:1] [knn] failed to parse field [query_vector]");
      query_vector.push_back(v.get<double>());
    }
    if (!knn->contains("k") || !(*knn)["k"].is_number_integer()) fail(400, "illegal_argument_exception", "[knn] requires [k]");
    if (!knn->contains("num_candidates") || !(*knn)["num_candidates"].is_number_integer()) {
      fail(400, "illegal_argument_exception", "[knn] requires [num_candidates]");
    }
    k = (*knn)["k"].get<std::int64_t>();
    std::int64_t candidates = (*knn)["num_candidates"].get<std::int64_t>();
    if (k < 1) fail(400, "illegal_argument_exception", "[k] must be greater than 0");
    if (candidates < k) fail(400, "illegal_argument_exception", "[num_candidates] cannot be less than [k]");
    if (candidates > 10000) fail(400, "illegal_argument_exception", "[num_candidates] cannot exceed [10000]");
    if (body.contains("query")) fail(400, "illegal_argument_exception", "knn together with query is not emulated");
  }

  Compiler compiler{index};
  Pred filter = [](const Doc&) { return true; };
  std::function<double(const Doc&)> score = [](const Doc&) { return 1.0; };
  if (knn && knn->contains("filter")) {
    const Json& f = (*knn)["filter"];
    std::vector<Pred> parts;
    for (const Json& clause : f.is_array() ? std::vector<Json>(f.begin(), f.end()) : std::vector<Json>{f}) {
      parts.push_back(compiler.compile(clause));
    }
    filter = [parts](const Doc& doc) {
      return std::all_of(parts.begin(), parts.end(), [&](const Pred& p) { return p(doc); });
    };
  } else if (auto it = body.find("query"); it != body.end()) {
    filter = compiler.compile(*it);
    score = compiler.scorer(*it);
  }

  std::vector<SortKey> sort;
  bool explicit_sort = body.contains("sort");
  if (explicit_sort) sort = parse_sort(body["sort"], index, with_pit);
  if (body.contains("search_after") && !explicit_sort) parsing("[search_after] requires a [sort]");

  if (from + size > index.max_result_window) {
    shard_failure(index.name, "illegal_argument_exception",
                  "Result window is too large, from + size must be less than or equal to: [" +
                      std::to_string(index.max_result_window) + "] but was [" + std::to_string(from + size) +
                      "]. See the scroll api for a more efficient way to request large data sets. This limit can be set "
                      "by changing the [index.max_result_window] index level setting.");
  }

  // A point in time serves every page of a scan from one snapshot: its order is computed once
  // per query and sort, and search_after finds its place in it.
  const bool cacheable = cache != nullptr && with_pit && !knn && explicit_sort && !body.contains("aggs") &&
                         !body.contains("aggregations");
  std::string cache_key;
  std::shared_ptr<const std::vector<Hit>> ordered;
  if (cacheable) {
    cache_key = body.value("query", Json()).dump() + "\n" + body["sort"].dump();
    if (auto it = cache->orders.find(cache_key); it != cache->orders.end()) ordered = it->second;
  }
  std::vector<Hit> hits;
  if (!ordered) {
    if (knn) {
      std::string field_name = (*knn)["field"].get<std::string>();
      auto ref = find_field(index.mappings, field_name);
      if (!ref) compiler.shard("field [" + field_name + "] does not exist in the mapping");
      if (ref->type() != "dense_vector") compiler.shard("[knn] queries are only supported on [dense_vector] fields");
      if (ref->mapping->contains("index") && (*ref->mapping)["index"] == false) {
        compiler.shard("[knn] queries are not supported if [index] is disabled");
      }
      std::int64_t dims = ref->mapping->value("dims", static_cast<std::int64_t>(query_vector.size()));
      if (static_cast<std::int64_t>(query_vector.size()) != dims) {
        compiler.shard("The query vector has a different number of dimensions [" + std::to_string(query_vector.size()) +
                       "] than the document vectors [" + std::to_string(dims) + "].");
      }
      std::string similarity = ref->mapping->value("similarity", std::string("cosine"));
      double query_norm = 0;
      for (double v : query_vector) query_norm += v * v;
      query_norm = std::sqrt(query_norm);
      if (similarity == "cosine" && query_norm == 0) {
        compiler.shard("The [cosine] similarity does not support vectors with zero magnitude. Preview of invalid vector: " +
                       vector_preview((*knn)["query_vector"]));
      }
      for (const DocPtr& doc : index.searchable) {
        std::vector<const Json*> raw;
        values_at(doc->source, ref->source_path, raw);
        if (raw.empty() || !filter(*doc)) continue;
        // values_at flattens the vector into its numbers.
        if (static_cast<std::int64_t>(raw.size()) != dims) continue;
        double dot = 0, norm = 0, l2 = 0;
        for (std::size_t i = 0; i < raw.size(); ++i) {
          double v = raw[i]->get<double>();
          dot += v * query_vector[i];
          norm += v * v;
          l2 += (v - query_vector[i]) * (v - query_vector[i]);
        }
        double score;
        if (similarity == "cosine") {
          score = (1 + dot / (std::sqrt(norm) * query_norm)) / 2;
        } else if (similarity == "dot_product") {
          score = (1 + dot) / 2;
        } else if (similarity == "l2_norm") {
          score = 1 / (1 + l2);
        } else {
          score = dot < 0 ? 1 / (1 - dot) : dot + 1;
        }
        hits.push_back({doc, static_cast<double>(static_cast<float>(score)), {}});
      }
      std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
      if (static_cast<std::int64_t>(hits.size()) > k) hits.resize(static_cast<std::size_t>(k));
      // A field sort orders the neighbours; its ties keep the internal document order.
      if (explicit_sort) {
        std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.doc->order < b.doc->order; });
      }
    } else {
      for (const DocPtr& doc : index.searchable) {
        if (filter(*doc)) hits.push_back({doc, score(*doc), {}});
      }
      // By relevance unless a sort is given, whose ties keep the internal document order.
      if (!explicit_sort) {
        std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
      }
    }

    if (explicit_sort) {
      for (Hit& hit : hits) {
        for (const SortKey& key : sort) {
          if (key.kind == SortKey::SCORE) {
            hit.keys.push_back(Typed{false, {}, hit.score});
          } else if (key.kind == SortKey::DOC) {
            hit.keys.push_back(Typed{false, {}, static_cast<double>(hit.doc->order)});
          } else if (!key.ref) {
            hit.keys.push_back(std::nullopt);
          } else {
            std::vector<Typed> values = compiler.doc_values(*key.ref, *hit.doc);
            if (values.empty()) {
              hit.keys.push_back(std::nullopt);
            } else {
              auto best = values.front();
              for (const Typed& v : values) {
                if (key.desc ? compare(v, best) > 0 : compare(v, best) < 0) best = v;
              }
              hit.keys.push_back(best);
            }
          }
        }
      }
      std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        for (std::size_t i = 0; i < sort.size(); ++i) {
          const auto& x = a.keys[i];
          const auto& y = b.keys[i];
          if (!x && !y) continue;
          if (!x || !y) return sort[i].missing_first ? !x : !y;
          int c = compare(*x, *y);
          if (c != 0) return sort[i].desc ? c > 0 : c < 0;
        }
        return false;
      });
    }
  }
  if (cacheable && !ordered) {
    ordered = std::make_shared<const std::vector<Hit>>(std::move(hits));
    cache->orders.emplace(cache_key, ordered);
  }
  std::int64_t total = static_cast<std::int64_t>(ordered ? ordered->size() : hits.size());

  auto sort_values = [&](const Hit& hit) {
    Json values = Json::array();
    for (std::size_t s = 0; s < sort.size(); ++s) {
      const auto& key = hit.keys[s];
      const SortKey& sort_key = sort[s];
      bool text_type = sort_key.type == "keyword";
      if (!key) {
        if (text_type || sort_key.kind != SortKey::FIELD) {
          values.push_back(nullptr);
        } else {
          bool low = sort_key.desc != sort_key.missing_first;  // desc & last, or asc & first
          values.push_back(low ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
        }
      } else if (key->is_text) {
        values.push_back(key->text);
      } else if (sort_key.kind == SortKey::SCORE || sort_key.type == "float" || sort_key.type == "double" || sort_key.type == "half_float") {
        values.push_back(key->number);
      } else {
        values.push_back(static_cast<std::int64_t>(key->number));
      }
    }
    return values;
  };

  std::size_t first_hit = 0;  // of *ordered, after search_after
  Json aggregations;
  for (const char* name : {"aggs", "aggregations"}) {
    if (auto it = body.find(name); it != body.end()) aggregations = composite_aggregations(*it, hits, compiler);
  }

  if (auto after = body.find("search_after"); after != body.end()) {
    if (from != 0) fail(400, "illegal_argument_exception", "`from` parameter must be set to 0 when `search_after` is used.");
    if (!after->is_array() || after->size() != sort.size()) {
      parsing("search_after has " + std::to_string(after->is_array() ? after->size() : 1) + " value(s) but sort has " +
              std::to_string(sort.size()) + ".");
    }
    auto is_later = [&](const Hit& hit) {
      Json values = sort_values(hit);
      int c = 0;
      for (std::size_t i = 0; i < sort.size() && c == 0; ++i) {
        c = compare_sort_values(values[i], (*after)[i], sort[i].desc, sort[i].missing_first);
      }
      return c > 0;
    };
    if (ordered) {
      // Sorted by the same order: the later rows are a suffix.
      first_hit = static_cast<std::size_t>(
          std::partition_point(ordered->begin(), ordered->end(), [&](const Hit& hit) { return !is_later(hit); }) -
          ordered->begin());
    } else {
      std::vector<Hit> later;
      for (Hit& hit : hits) {
        if (is_later(hit)) later.push_back(std::move(hit));
      }
      hits = std::move(later);
    }
  }

  bool scores_shown = !explicit_sort || track_scores ||
                      (sort.size() > 0 && sort.front().kind == SortKey::SCORE);
  std::vector<std::string> includes, excludes;
  bool with_source = true;
  if (auto it = body.find("_source"); it != body.end()) {
    auto names = [](const Json& v) {
      std::vector<std::string> out;
      if (v.is_string()) out.push_back(v.get<std::string>());
      if (v.is_array()) {
        for (const Json& e : v) out.push_back(e.get<std::string>());
      }
      return out;
    };
    if (it->is_boolean()) {
      with_source = it->get<bool>();
    } else if (it->is_string() || it->is_array()) {
      includes = names(*it);
    } else if (it->is_object()) {
      for (const auto& [key, value] : it->items()) {
        if (key == "includes" || key == "include") {
          includes = names(value);
        } else if (key == "excludes" || key == "exclude") {
          excludes = names(value);
        } else {
          parsing("[_source] unknown key [" + key + "]");
        }
      }
    } else {
      parsing("[_source] malformed");
    }
  }

  Json out_hits = Json::array();
  std::optional<double> max_score;
  const std::vector<Hit>& shown = ordered ? *ordered : hits;
  for (std::size_t i = first_hit + static_cast<std::size_t>(std::min<std::int64_t>(from, total));
       i < shown.size() && static_cast<std::int64_t>(out_hits.size()) < size; ++i) {
    const Hit& hit = shown[i];
    Json item = {{"_index", index.name}, {"_id", hit.doc->id}};
    item["_score"] = scores_shown ? Json(hit.score) : Json(nullptr);
    if (scores_shown) max_score = std::max(max_score.value_or(hit.score), hit.score);
    if (with_source) {
      item["_source"] = includes.empty() && excludes.empty() ? hit.doc->source
                                                            : filter_source(hit.doc->source, includes, excludes);
    }
    if (explicit_sort) item["sort"] = sort_values(hit);
    out_hits.push_back(std::move(item));
  }
  if (!max_score && scores_shown && !shown.empty()) max_score = shown.front().score;

  Json hits_json = Json::object();
  if (track_total) {
    hits_json["total"] = {{"value", std::min(total, *track_total)}, {"relation", total > *track_total ? "gte" : "eq"}};
  }
  hits_json["max_score"] = max_score ? Json(*max_score) : Json(nullptr);
  hits_json["hits"] = std::move(out_hits);
  Json response = {{"took", 1},
                   {"timed_out", false},
                   {"_shards", {{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}}},
                   {"hits", std::move(hits_json)}};
  if (!aggregations.is_null()) response["aggregations"] = std::move(aggregations);
  return response;
}

}  // namespace zelk::testing::es
