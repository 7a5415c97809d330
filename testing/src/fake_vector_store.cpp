#include <zelk_testing/fake_vector_store.hpp>

#include <algorithm>
#include <cmath>

#include <zelk/errors.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/py/text.hpp>

namespace zelk::testing {

using zelk::Json;
using zelk::mem0::OutputData;

namespace {

double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return na == 0 || nb == 0 ? 0.0 : dot / std::sqrt(na * nb);
}

std::optional<std::int64_t> time_us(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  try {
    auto t = zelk::py::DateTime::fromisoformat(v.get<std::string>());
    if (!t.is_aware()) t = t.replace_utc_offset(zelk::py::UTC);
    return t.timestamp_us();
  } catch (const zelk::Error&) {
    return std::nullopt;
  }
}

// Orders two values: times as instants, numbers as numbers, texts as texts.
std::optional<int> compare(const Json& a, const Json& b) {
  if (auto ta = time_us(a), tb = time_us(b); ta && tb) return *ta < *tb ? -1 : *ta > *tb ? 1 : 0;
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) return a.get<std::string>().compare(b.get<std::string>()) < 0 ? -1 : a == b ? 0 : 1;
  return std::nullopt;
}

bool contains_ci(const std::string& text, const std::string& part) {
  return zelk::py::lower(text).find(zelk::py::lower(part)) != std::string::npos;
}

bool field_matches(const Json& payload, const std::string& key, const Json& condition) {
  if (key == "keywords") {
    const std::string text = payload.value("data", std::string());
    if (condition.is_object()) {
      for (const auto& [op, v] : condition.items()) {
        if ((op == "icontains" || op == "contains") && v.is_string()) {
          if (!contains_ci(text, v.get<std::string>())) return false;
        } else if (op == "in" && v.is_array()) {
          bool any = false;
          for (const auto& item : v) any = any || (item.is_string() && contains_ci(text, item.get<std::string>()));
          if (!any) return false;
        }
      }
      return true;
    }
    return condition.is_string() && contains_ci(text, condition.get<std::string>());
  }
  const bool present = payload.contains(key);
  const Json value = present ? payload[key] : Json();
  if (condition.is_array()) return present && std::find(condition.begin(), condition.end(), value) != condition.end();
  if (!condition.is_object()) return present && value == condition;
  for (const auto& [op, v] : condition.items()) {
    if (op == "eq") { if (!present || value != v) return false; }
    else if (op == "ne") { if (present && value == v) return false; }
    else if (op == "in") { if (!present || !v.is_array() || std::find(v.begin(), v.end(), value) == v.end()) return false; }
    else if (op == "nin") { if (present && v.is_array() && std::find(v.begin(), v.end(), value) != v.end()) return false; }
    else if (op == "gte" || op == "gt" || op == "lte" || op == "lt") {
      if (!present) return false;
      auto c = compare(value, v);
      if (!c) return false;
      if ((op == "gte" && *c < 0) || (op == "gt" && *c <= 0) || (op == "lte" && *c > 0) || (op == "lt" && *c >= 0)) return false;
    } else if (op == "contains" || op == "icontains") {
      if (!present || !value.is_string() || !v.is_string()) return false;
      if (op == "contains" ? value.get<std::string>().find(v.get<std::string>()) == std::string::npos
                           : !contains_ci(value.get<std::string>(), v.get<std::string>()))
        return false;
    } else {
      throw zelk::ValueError("unsupported filter operator: " + op);
    }
  }
  return true;
}

}  // namespace

bool FakeVectorStore::matches(const Json& payload, const Json& filters) {
  if (filters.is_null()) return true;
  if (!filters.is_object()) throw zelk::TypeError("filters must be a dict");
  for (const auto& [key, condition] : filters.items()) {
    if (key == "AND" || key == "$and") {
      for (const auto& node : condition) if (!matches(payload, node)) return false;
    } else if (key == "OR" || key == "$or") {
      bool any = condition.empty();
      for (const auto& node : condition) any = any || matches(payload, node);
      if (!any) return false;
    } else if (key == "NOT" || key == "$not") {
      for (const auto& node : condition) if (matches(payload, node)) return false;
    } else if (key == "metadata" && condition.is_object()) {
      if (!matches(payload, condition)) return false;
    } else if (!field_matches(payload, key, condition)) {
      return false;
    }
  }
  return true;
}

FakeVectorStore::FakeVectorStore(zelk::ValueMap options) {
  for (const auto& [key, value] : options) {
    if (key == "declare_top_k") declare_top_k_ = value.as_bool();
    else if (key == "bulk") bulk_ = value.as_bool();
    else if (key == "declare_offset") declare_offset_ = value.as_bool();
    else if (key == "ignore_offset") ignore_offset_ = value.as_bool();
    else if (key == "collection_name") collection_name_ = value.as_string();
    else throw zelk::TypeError("FakeVectorStore() got an unexpected keyword argument '" + key + "'");
  }
}

FakeVectorStore& FakeVectorStore::of(zelk::mem0::MemoryBase& engine) {
  auto* store = dynamic_cast<FakeVectorStore*>(engine.vector_store().get());
  if (!store) throw zelk::TypeError("the engine's vector store is not a FakeVectorStore");
  return *store;
}

std::optional<zelk::Value> FakeVectorStore::runtime_link(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return name == "client" ? client_link_ : std::nullopt;
}

void FakeVectorStore::set_client_link(zelk::Value client) {
  std::lock_guard lock(mutex_);
  client_link_ = std::move(client);
}

void FakeVectorStore::enter(const std::string& op, Json args) {
  std::function<void(const std::string&)> fault;
  {
    std::lock_guard lock(mutex_);
    args["op"] = op;
    calls_.push_back(std::move(args));
    fault = fault_;
  }
  if (fault) fault(op);
}

aio::Task<void> FakeVectorStore::enter_async(std::string op, Json args) {
  enter(op, std::move(args));
  std::function<aio::Task<void>(std::string)> gate;
  {
    std::lock_guard lock(mutex_);
    gate = gate_;
  }
  if (gate) co_await gate(std::move(op));
}

void FakeVectorStore::create_col(std::string name, std::int64_t, std::string) {
  enter("create_col", {{"name", name}});
}

aio::Task<std::vector<OutputData>> FakeVectorStore::insert(std::vector<std::vector<double>> vectors,
                                                           std::optional<std::vector<Json>> payloads,
                                                           std::optional<std::vector<std::string>> ids) {
  co_await enter_async("insert", {{"ids", ids ? Json(*ids) : Json()}});
  if (!ids || ids->size() != vectors.size() || (payloads && payloads->size() != vectors.size()))
    throw zelk::ValueError("insert needs one id and one payload per vector");
  std::lock_guard lock(mutex_);
  std::vector<OutputData> out;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    Json payload = payloads ? (*payloads)[i] : Json::object();
    std::erase_if(rows_, [&](const Row& r) { return r.id == (*ids)[i]; });
    rows_.push_back(Row{(*ids)[i], vectors[i], payload});
    out.push_back(OutputData{(*ids)[i], 1.0, payload});
  }
  co_return out;
}

aio::Task<std::vector<OutputData>> FakeVectorStore::search(std::string query, std::vector<double> vectors,
                                                           std::optional<std::int64_t> limit,
                                                           std::optional<Json> filters,
                                                           std::optional<std::int64_t> top_k) {
  co_await enter_async("search", {{"query", query}, {"limit", limit ? Json(*limit) : Json()},
                   {"top_k", top_k ? Json(*top_k) : Json()}, {"filters", filters ? *filters : Json()}});
  const std::int64_t count = top_k.value_or(limit.value_or(5));
  std::lock_guard lock(mutex_);
  std::vector<OutputData> hits;
  for (const auto& row : rows_)
    if (matches(row.payload, filters ? *filters : Json()))
      hits.push_back(OutputData{row.id, (1.0 + cosine(row.vector, vectors)) / 2.0, row.payload});
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (static_cast<std::int64_t>(hits.size()) > count) hits.resize(static_cast<std::size_t>(count));
  co_return hits;
}

aio::Task<void> FakeVectorStore::delete_(std::string vector_id) {
  co_await enter_async("delete", {{"vector_id", vector_id}});
  std::lock_guard lock(mutex_);
  std::erase_if(rows_, [&](const Row& r) { return r.id == vector_id; });
}

aio::Task<void> FakeVectorStore::update(std::string vector_id, std::optional<std::vector<double>> vector,
                                        std::optional<Json> payload) {
  co_await enter_async("update", {{"vector_id", vector_id}, {"payload", payload ? *payload : Json()}});
  std::lock_guard lock(mutex_);
  for (auto& row : rows_)
    if (row.id == vector_id) {
      if (vector) row.vector = *vector;
      if (payload) row.payload = *payload;
    }
}

aio::Task<std::optional<OutputData>> FakeVectorStore::get(std::string vector_id) {
  co_await enter_async("get", {{"vector_id", vector_id}});
  std::lock_guard lock(mutex_);
  for (const auto& row : rows_)
    if (row.id == vector_id) co_return OutputData{row.id, 1.0, row.payload};
  co_return std::nullopt;
}

std::vector<std::string> FakeVectorStore::list_cols() {
  enter("list_cols", Json::object());
  return {collection_name_};
}

void FakeVectorStore::delete_col() {
  enter("delete_col", Json::object());
  std::lock_guard lock(mutex_);
  rows_.clear();
}

Json FakeVectorStore::col_info(std::string name) {
  enter("col_info", {{"name", name}});
  std::lock_guard lock(mutex_);
  return Json{{"name", collection_name_}, {"count", rows_.size()}};
}

aio::Task<std::vector<std::vector<OutputData>>> FakeVectorStore::list(std::optional<Json> filters,
                                                                      std::optional<std::int64_t> limit,
                                                                      std::optional<std::int64_t> offset,
                                                                      std::optional<std::int64_t> top_k) {
  co_await enter_async("list", {{"filters", filters ? *filters : Json()}, {"limit", limit ? Json(*limit) : Json()},
                 {"offset", offset ? Json(*offset) : Json()}, {"top_k", top_k ? Json(*top_k) : Json()}});
  std::lock_guard lock(mutex_);
  std::vector<const Row*> kept;
  for (const auto& row : rows_)
    if (matches(row.payload, filters ? *filters : Json())) kept.push_back(&row);
  auto newest_first = [](const Row* a, const Row* b) {
    for (const char* key : {"updated_at", "created_at"}) {
      auto ta = time_us(a->payload.value(key, Json())), tb = time_us(b->payload.value(key, Json()));
      if (ta && tb && *ta != *tb) return *ta > *tb;
      if (ta.has_value() != tb.has_value()) return ta.has_value();
    }
    return false;
  };
  std::stable_sort(kept.begin(), kept.end(), newest_first);
  const auto from = ignore_offset_ ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(0, offset.value_or(0)));
  const std::optional<std::int64_t> count = top_k ? top_k : limit;
  std::vector<OutputData> page;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (count && static_cast<std::int64_t>(page.size()) >= *count) break;
    page.push_back(OutputData{kept[i]->id, 1.0, kept[i]->payload});
  }
  std::vector<std::vector<OutputData>> pages;
  pages.push_back(std::move(page));
  co_return pages;
}

void FakeVectorStore::reset() {
  enter("reset", Json::object());
  std::lock_guard lock(mutex_);
  rows_.clear();
}

aio::Task<std::set<std::string>> FakeVectorStore::delete_many(std::vector<std::string> vector_ids) {
  if (!bulk_) co_return co_await VectorStoreBase::delete_many(std::move(vector_ids));
  co_await enter_async("delete_many", {{"vector_ids", vector_ids}});
  std::lock_guard lock(mutex_);
  std::set<std::string> deleted;
  for (const auto& id : vector_ids)
    if (std::erase_if(rows_, [&](const Row& r) { return r.id == id; })) deleted.insert(id);
  co_return deleted;
}

aio::Task<std::set<std::string>> FakeVectorStore::touch_retrieved_at_many(std::vector<std::string> vector_ids,
                                                                          std::string retrieved_at) {
  if (!bulk_)
    co_return co_await VectorStoreBase::touch_retrieved_at_many(std::move(vector_ids), std::move(retrieved_at));
  co_await enter_async("touch_retrieved_at_many", {{"vector_ids", vector_ids}, {"retrieved_at", retrieved_at}});
  std::lock_guard lock(mutex_);
  std::set<std::string> touched;
  for (auto& row : rows_)
    if (std::find(vector_ids.begin(), vector_ids.end(), row.id) != vector_ids.end()) {
      row.payload["retrieved_at"] = retrieved_at;
      touched.insert(row.id);
    }
  co_return touched;
}

zelk::mem0::StoreCaps FakeVectorStore::caps() const {
  return {.count = declare_top_k_ ? zelk::mem0::CountName::TOP_K : zelk::mem0::CountName::LIMIT,
          .list_offset = declare_offset_,
          .delete_many = bulk_,
          .touch_retrieved_at_many = bulk_};
}

std::vector<Json> FakeVectorStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::map<std::string, Json> FakeVectorStore::payloads() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, Json> out;
  for (const auto& row : rows_) out[row.id] = row.payload;
  return out;
}

void FakeVectorStore::set_fault(std::function<void(const std::string&)> fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void FakeVectorStore::set_gate(std::function<aio::Task<void>(std::string)> gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

void register_fake_vector_store() {
  zelk::mem0::register_class(zelk::mem0::ProviderClass{
      "zelk_testing.FakeVectorStore",
      [](zelk::ValueMap options) -> std::shared_ptr<zelk::mem0::VectorStoreBase> {
        return std::make_shared<FakeVectorStore>(std::move(options));
      },
      nullptr, nullptr});
  zelk::mem0::VectorStoreFactory::provider_to_class()->set("fake", std::string("zelk_testing.FakeVectorStore"));
}

}  // namespace zelk::testing
