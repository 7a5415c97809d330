#pragma once
// Builds the records a delete answers: one Chunk per deleted memory, carrying the engine's
// identifier and the memory text with fixed delete metadata.
#include <memory>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk_core {
class Logger;
}

namespace zelk_memory::clients::mem0::core {

class Mem0ChunkCreator {
 public:
  Mem0ChunkCreator();

  // One chunk per record, in input order, without filtering or dedupe. A record is a map
  // read at "memory_id" (id: its text form, the empty text when absent or null) and
  // "content" (the memory text). Throws zelk::TypeError for a record that is not a map and
  // zelk::ValidationError for a content that is not a text; no partial list is answered.
  std::vector<zelk_core::Chunk> create_deleted_chunks(
      const std::vector<zelk::Json>& filtered_memories) const;

 private:
  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_memory::clients::mem0::core
