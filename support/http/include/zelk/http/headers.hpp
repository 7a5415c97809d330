#pragma once
// Ordered HTTP header list with case-insensitive names. The order of insertion is the order on
// the wire, so callers can rely on it.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::http {

class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Item> items);

  // Every value under `name`, joined with ", " (the HTTP rule for repeated fields); nullopt
  // when there is none.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Replaces every field of that name by one: the first keeps its place, the others go.
  void set(std::string name, std::string value);
  // Appends a field, keeping any of the same name.
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // set() for each field of `other`, in its order.
  void update(const Headers& other);

  const std::vector<Item>& items() const noexcept { return items_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Item> items_;
};

// ASCII case-insensitive equality of header names.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

}  // namespace zelk::http
