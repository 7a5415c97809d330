#pragma once
// Objects that a resource walk visits answer their links by name ("llm", "vector_store",
// "config", ... and the sequence link "fallback_lms"), so the walker never guesses at members.
#include <optional>
#include <string_view>

#include <zelk/value.hpp>

namespace zelk {

class RuntimeLinks {
 public:
  virtual ~RuntimeLinks() = default;
  // The value held under a link name; none when the object has no such link. A read that
  // throws AttributeError or RuntimeError counts as none for the walker; other errors propagate.
  virtual std::optional<Value> runtime_link(std::string_view name) const = 0;
};

}  // namespace zelk
