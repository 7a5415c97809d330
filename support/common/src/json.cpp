#include <zelk/json.hpp>

#include <cmath>
#include <vector>

#include <zelk/detail/json_reader.hpp>
#include <zelk/errors.hpp>

namespace zelk {

namespace {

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

std::string json_nesting_message(std::size_t max_depth) {
  return "maximum JSON nesting depth of " + std::to_string(max_depth) + " exceeded";
}

Json parse_json(std::string_view text, std::size_t max_depth) {
  return detail::read_json(text, detail::JsonDialect::STRICT, max_depth);
}

Json parse_json(std::string_view text, const JsonListLimit& limit, std::size_t max_depth) {
  return detail::read_json_limited(text, limit, max_depth);
}

JsonAnswer parse_json_answer(std::string_view text, AnswerRows rows, std::size_t max_depth) {
  return detail::read_json_answer(text, rows, max_depth);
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
