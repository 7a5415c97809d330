#include <zelk/http/errors.hpp>

#include <algorithm>

namespace zelk::http {

namespace {
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Headers::Headers(std::initializer_list<Item> items) : items_(items) {}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [key, value] : items_) {
    if (!header_name_equals(key, name)) continue;
    if (joined) {
      joined->append(", ").append(value);
    } else {
      joined = value;
    }
  }
  return joined;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& item) { return header_name_equals(item.first, name); });
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return header_name_equals(item.first, name); });
  if (first == items_.end()) {
    items_.emplace_back(std::move(name), std::move(value));
    return;
  }
  *first = Item(std::move(name), std::move(value));
  const std::string& kept = first->first;
  items_.erase(std::remove_if(std::next(first), items_.end(), [&](const Item& item) { return header_name_equals(item.first, kept); }),
               items_.end());
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& item) { return header_name_equals(item.first, name); });
}

void Headers::update(const Headers& other) {
  for (const auto& [name, value] : other.items_) set(name, value);
}

}  // namespace zelk::http
