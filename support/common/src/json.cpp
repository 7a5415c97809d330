#include <zelk/json.hpp>

#include <cmath>
#include <vector>

#include <zelk/errors.hpp>

namespace zelk {

namespace {

// The library's own tree builder, with a depth count in front: parsing stops at the first
// container that opens too deep, before anything deeper is allocated.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, std::size_t max_depth) : builder_(root), max_depth_(max_depth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool key(Json::string_t& value) { return builder_.key(value); }

  bool start_object(std::size_t size) {
    open();
    return builder_.start_object(size);
  }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) {
    open();
    return builder_.start_array(size);
  }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::json::exception& error) {
    return builder_.parse_error(position, token, error);  // throws the library's parse error
  }

 private:
  void open() {
    if (++depth_ > max_depth_) {
      throw JsonDecodeError("JSON text nests deeper than " + std::to_string(max_depth_) + " levels");
    }
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

// Visits every value of the tree (root included) without recursion, each with the number of
// containers it sits in, itself included when it is one. `visit` returns false to stop the
// walk; the answer is false when it was stopped.
template <class Visit>
bool walk(const Json& root, Visit visit) {
  struct Level {
    Json::const_iterator next;
    Json::const_iterator end;
  };
  if (!visit(root, std::size_t{1})) return false;
  if (!root.is_structured() || root.empty()) return true;
  std::vector<Level> stack;
  stack.push_back({root.cbegin(), root.cend()});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    const Json& value = *top.next;
    ++top.next;
    // A value held by the container at stack depth d is d + 1 containers deep when it is one.
    if (!visit(value, stack.size() + 1)) return false;
    if (value.is_structured() && !value.empty()) stack.push_back({value.cbegin(), value.cend()});
  }
  return true;
}

}  // namespace

Json parse_json(std::string_view text, std::size_t max_depth) {
  Json result;
  try {
    DepthLimitedBuilder builder(result, max_depth);
    Json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodeError(e.what());
  }
  return result;
}

bool json_nests_deeper_than(const Json& value, std::size_t max_depth) {
  return !walk(value, [&](const Json& item, std::size_t depth) {
    return !item.is_structured() || depth <= max_depth;
  });
}

const Json* find_non_finite_number(const Json& value) {
  const Json* found = nullptr;
  walk(value, [&](const Json& item, std::size_t) {
    if (item.is_number_float() && !std::isfinite(item.get<double>())) found = &item;
    return found == nullptr;
  });
  return found;
}

void check_caller_tree(const Json& value, std::string_view name, std::size_t max_depth) {
  if (json_nests_deeper_than(value, max_depth)) {
    throw ValueError(std::string(name) + " nest deeper than " + std::to_string(max_depth) + " levels");
  }
  if (const Json* number = find_non_finite_number(value)) {
    const double bad = number->get<double>();
    const char* text = std::isnan(bad) ? "nan" : bad > 0 ? "inf" : "-inf";
    throw ValueError(std::string(name) + " hold " + text + ", which JSON cannot carry");
  }
}

std::string dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw UnicodeError(e.what());
  }
}

}  // namespace zelk
