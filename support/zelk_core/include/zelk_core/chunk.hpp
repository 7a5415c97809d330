#pragma once
// The memory record: identifier, text, metadata and an optional relevance score.
#include <iosfwd>
#include <optional>
#include <string>

#include <zelk/json.hpp>

namespace zelk_core {

struct Chunk {
  std::string id;
  std::string content;
  zelk::Json metadata = zelk::Json::object();
  std::optional<double> score;

  // Metadata compares with its key order, which is observable.
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Chunk(id='…', content='…', metadata={…}, score=None), for test failure messages.
std::ostream& operator<<(std::ostream& out, const Chunk& chunk);

}  // namespace zelk_core
