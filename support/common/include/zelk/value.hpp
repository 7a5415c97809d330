#pragma once
// Configuration payloads: JSON-like data that can also hold runtime objects (LM invokers,
// EM invokers, LM components) by shared reference.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Declared parameters of an operation: names and kinds in declaration order, or the distinct
// state "cannot be read". Callers that shape a call after the operation it reaches (count name,
// identity arguments, optional surfaces) read this instead of guessing.

namespace zelk {

enum class ParameterKind {
  POSITIONAL_ONLY,
  POSITIONAL_OR_KEYWORD,
  VAR_POSITIONAL,
  KEYWORD_ONLY,
  VAR_KEYWORD,
};

struct Parameter {
  std::string name;
  ParameterKind kind = ParameterKind::POSITIONAL_OR_KEYWORD;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

class Signature {
 public:
  Signature() = default;
  Signature(std::initializer_list<Parameter> params) : params_(params) {}
  explicit Signature(std::vector<Parameter> params) : params_(std::move(params)) {}

  // The state of an operation whose parameters cannot be described.
  static Signature unreadable();

  // A Python-style parameter list: names separated by commas, "/" after the positional-only
  // ones, "*" or "*name" before the named-only ones, "**name" last. Defaults ("=...") are
  // allowed and ignored. ValueError for a list that breaks these rules.
  //   Signature::parse("query, *, filters=None, top_k=100, **kwargs")
  static Signature parse(std::string_view declaration);

  bool readable() const noexcept { return readable_; }
  // The parameters in declaration order; ValueError when they cannot be read.
  const std::vector<Parameter>& parameters() const;
  // The names of all parameters in declaration order; ValueError when they cannot be read.
  std::vector<std::string> names() const;
  // Whether a parameter of this very name is declared (a catch-all counts only under its own
  // name); false when the parameters cannot be read.
  bool declares(std::string_view name) const noexcept;
  // The parameter of this name; null when there is none or the parameters cannot be read.
  const Parameter* find(std::string_view name) const noexcept;
  // Whether a catch-all of named arguments is declared; false when unreadable.
  bool has_var_keyword() const noexcept;
  // Whether a named argument of this name binds: a catch-all of named arguments, or a parameter
  // of this name that is positional-or-named or named-only; false when unreadable.
  bool accepts_keyword(std::string_view name) const noexcept;
  // The same signature without its leading parameter (an instance or class parameter).
  Signature without_first() const;

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  std::vector<Parameter> params_;
  bool readable_ = true;
};

// An object that publishes the declared parameters of its member operations.
class DeclaredOperations {
 public:
  virtual ~DeclaredOperations() = default;
  // The declared parameters of member `name`, without the instance parameter; none when the
  // object has no such member.
  virtual std::optional<Signature> declared_parameters(std::string_view name) const = 0;
};

}  // namespace zelk

namespace zelk {

using Json = nlohmann::ordered_json;

// How deep a decoded text may nest (containers inside containers). Copying, comparing and
// dumping a value recurse once per level, so a deeper text from a server could exhaust the
// stack; 512 is far beyond any real answer.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

}  // namespace zelk

namespace zelk {

// Base of every object that a configuration payload may hold by reference.
class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;
  virtual std::string type_name() const = 0;
};

class Value;
using ValueList = std::vector<Value>;

// Insertion-ordered text-keyed map; setting an existing key keeps its position.
class ValueMap {
 public:
  struct Entry;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  ValueMap();
  ValueMap(std::initializer_list<std::pair<std::string, Value>> items);
  ValueMap(const ValueMap&);
  ValueMap(ValueMap&&) noexcept;
  ValueMap& operator=(const ValueMap&);
  ValueMap& operator=(ValueMap&&) noexcept;
  ~ValueMap();

  bool contains(std::string_view key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value& at(std::string_view key) const;  // KeyError when missing
  Value& at(std::string_view key);
  Value& operator[](std::string_view key);  // inserts null at the end when missing
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  std::vector<std::string> keys() const;

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  using ObjectPtr = std::shared_ptr<RuntimeObject>;
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, ValueList,
                               ValueMap, ObjectPtr>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<RuntimeObject, T>>>
  Value(std::shared_ptr<T> obj) : v_(ObjectPtr(std::move(obj))) {}

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_number() const noexcept { return is_int() || is_double(); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_list() const noexcept { return std::holds_alternative<ValueList>(v_); }
  bool is_map() const noexcept { return std::holds_alternative<ValueMap>(v_); }
  bool is_object() const noexcept { return std::holds_alternative<ObjectPtr>(v_); }

  // Typed access; TypeError when the value holds another kind.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_double() const;  // ints widen
  const std::string& as_string() const;
  const ValueList& as_list() const;
  ValueList& as_list();
  const ValueMap& as_map() const;
  ValueMap& as_map();
  const ObjectPtr& as_object() const;
  template <class T>
  std::shared_ptr<T> object_as() const {
    return is_object() ? std::dynamic_pointer_cast<T>(std::get<ObjectPtr>(v_)) : nullptr;
  }

  // Name of the held kind: "NoneType", "bool", "int", "float", "str", "list", "dict", or the
  // runtime object's own type name.
  std::string type_name() const;

  // True when a runtime object is held here or anywhere below.
  bool contains_object() const;

  // JSON form; TypeError when a runtime object is inside.
  Json to_json() const;
  static Value from_json(const Json& json);

  const Storage& storage() const noexcept { return v_; }

  // Data equality; runtime objects compare by identity. As in Python, true == 1.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

struct ValueMap::Entry {
  std::string first;
  Value second;
};

}  // namespace zelk
