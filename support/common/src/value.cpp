#include <zelk/value.hpp>

#include <algorithm>
#include <cmath>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk {

ValueMap::ValueMap() = default;
ValueMap::ValueMap(std::initializer_list<std::pair<std::string, Value>> items) {
  for (const auto& [k, v] : items) set(k, v);
}
ValueMap::ValueMap(const ValueMap&) = default;
ValueMap::ValueMap(ValueMap&&) noexcept = default;
ValueMap& ValueMap::operator=(const ValueMap&) = default;
ValueMap& ValueMap::operator=(ValueMap&&) noexcept = default;
ValueMap::~ValueMap() = default;

std::size_t ValueMap::size() const noexcept { return entries_.size(); }
bool ValueMap::empty() const noexcept { return entries_.empty(); }

ValueMap::iterator ValueMap::begin() { return entries_.begin(); }
ValueMap::iterator ValueMap::end() { return entries_.end(); }
ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }

const Value* ValueMap::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}
Value* ValueMap::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}
bool ValueMap::contains(std::string_view key) const { return find(key) != nullptr; }
const Value& ValueMap::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw KeyError(std::string(key));
}
Value& ValueMap::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(std::string(key));
}
Value& ValueMap::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  entries_.push_back(Entry{std::string(key), Value()});
  return entries_.back().second;
}
void ValueMap::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
}
bool ValueMap::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}
std::vector<std::string> ValueMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// Python dict equality: same keys with equal values, order ignored.
bool operator==(const ValueMap& a, const ValueMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const Value* other = b.find(e.first);
    if (!other || !(e.second == *other)) return false;
  }
  return true;
}

namespace {
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}
std::int64_t Value::as_int() const {
  if (!is_int()) wrong_kind(*this, "int");
  return std::get<std::int64_t>(v_);
}
double Value::as_double() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(v_));
  if (!is_double()) wrong_kind(*this, "float");
  return std::get<double>(v_);
}
const std::string& Value::as_string() const {
  if (!is_string()) wrong_kind(*this, "str");
  return std::get<std::string>(v_);
}
const ValueList& Value::as_list() const {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<ValueList>(v_);
}
ValueList& Value::as_list() {
  if (!is_list()) wrong_kind(*this, "list");
  return std::get<ValueList>(v_);
}
const ValueMap& Value::as_map() const {
  if (!is_map()) wrong_kind(*this, "dict");
  return std::get<ValueMap>(v_);
}
ValueMap& Value::as_map() {
  if (!is_map()) wrong_kind(*this, "dict");
  return std::get<ValueMap>(v_);
}
const Value::ObjectPtr& Value::as_object() const {
  if (!is_object()) wrong_kind(*this, "runtime object");
  return std::get<ObjectPtr>(v_);
}

std::string Value::type_name() const {
  switch (v_.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    case 5: return "list";
    case 6: return "dict";
    default: {
      const auto& obj = std::get<ObjectPtr>(v_);
      return obj ? obj->type_name() : "NoneType";
    }
  }
}

bool Value::contains_object() const {
  if (is_object()) return true;
  if (is_list())
    return std::any_of(as_list().begin(), as_list().end(),
                       [](const Value& v) { return v.contains_object(); });
  if (is_map())
    return std::any_of(as_map().begin(), as_map().end(),
                       [](const ValueMap::Entry& e) { return e.second.contains_object(); });
  return false;
}

Json Value::to_json() const {
  switch (v_.index()) {
    case 0: return Json(nullptr);
    case 1: return Json(std::get<bool>(v_));
    case 2: return Json(std::get<std::int64_t>(v_));
    case 3: return Json(std::get<double>(v_));
    case 4: return Json(std::get<std::string>(v_));
    case 5: {
      Json out = Json::array();
      for (const auto& item : std::get<ValueList>(v_)) out.push_back(item.to_json());
      return out;
    }
    case 6: {
      Json out = Json::object();
      for (const auto& e : std::get<ValueMap>(v_)) out[e.first] = e.second.to_json();
      return out;
    }
    default:
      throw TypeError("Object of type " + type_name() + " is not JSON serializable");
  }
}

Value Value::from_json(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(json.get<bool>());
    case Json::value_t::number_integer: return Value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value(json.get<double>());
    case Json::value_t::string: return Value(json.get<std::string>());
    case Json::value_t::array: {
      ValueList out;
      out.reserve(json.size());
      for (const auto& item : json) out.push_back(from_json(item));
      return Value(std::move(out));
    }
    case Json::value_t::object: {
      ValueMap out;
      for (const auto& [k, v] : json.items()) out.set(k, from_json(v));
      return Value(std::move(out));
    }
    default: throw TypeError("unsupported JSON value");
  }
}

namespace {
bool numeric(const Value& v, double& out) {
  if (v.is_bool()) return out = v.as_bool() ? 1.0 : 0.0, true;
  if (v.is_int()) return out = static_cast<double>(v.as_int()), true;
  if (v.is_double()) return out = v.as_double(), true;
  return false;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  double x = 0, y = 0;
  if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
  if (numeric(a, x) && numeric(b, y)) return x == y;
  if (a.storage().index() != b.storage().index()) return false;
  switch (a.storage().index()) {
    case 0: return true;
    case 4: return a.as_string() == b.as_string();
    case 5: return a.as_list() == b.as_list();
    case 6: return a.as_map() == b.as_map();
    case 7: return a.as_object() == b.as_object();
    default: return false;
  }
}

}  // namespace zelk
