#include "clients/mem0/core/mem0_chunk_creator.hpp"

#include <zelk/py/str.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::clients::mem0::core {

namespace {

std::string identifier_text(const zelk::Json& record) {
  auto it = record.find("memory_id");
  if (it == record.end() || it->is_null()) return "";
  return zelk::py::str(*it);
}

}  // namespace

Mem0ChunkCreator::Mem0ChunkCreator()
    : logger_(zelk_core::LoggerManager().get_logger("Mem0ChunkCreator")) {}

std::vector<zelk_core::Chunk> Mem0ChunkCreator::create_deleted_chunks(
    const std::vector<zelk::Json>& filtered_memories) const {
  std::vector<zelk_core::Chunk> chunks;
  chunks.reserve(filtered_memories.size());
  for (const auto& record : filtered_memories) {
    if (!record.is_object()) {
      throw zelk::TypeError("memory record must be a map, not " + std::string(record.type_name()));
    }
    auto content = record.find("content");
    if (content == record.end() || !content->is_string()) {
      // A Chunk holds a text; a record without one cannot be answered as deleted.
      throw zelk::ValidationError("Chunk content must be a text (memory_id=" +
                                  identifier_text(record) + ")");
    }
    zelk_core::Chunk chunk;
    chunk.id = identifier_text(record);
    chunk.content = content->get<std::string>();
    chunk.metadata = zelk::Json::object();
    chunk.metadata["message"] = "Memory deleted successfully";
    chunk.metadata["event"] = "DELETE";
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace zelk_memory::clients::mem0::core
