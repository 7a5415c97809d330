#pragma once
// Turns what the Mem0 engine answers into memory records (zelk_core::Chunk). Unusable answers
// become error records (metadata "event" "ERROR" with an "error_type"), never failures; only
// an absent add answer and an invalid update answer throw.
//
// A memory row becomes a record with id = the text of "id" (empty when missing or null),
// content = "memory" (empty when the key is missing), score = "score", and metadata = every
// other field in row order, a nested "metadata" map flattened into it (its keys win), and
// "event" last: the row's own "event" when it has the key, else "RETRIEVE". A row without any
// field ({}) makes no record; an answer that holds such rows logs one warning with their count.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk_core {
class Logger;
}

namespace zelk_memory::clients::mem0::core {

class Mem0ResponseProcessor {
 public:
  Mem0ResponseProcessor();

  // A search or list answer (a list of rows, a map with a "results", "data" or "memories"
  // list, a single row, a text, or null) → its row records in order; a text gives one error
  // record. A row that cannot become a record throws (zelk::ValidationError) and no partial
  // list is returned.
  std::vector<zelk_core::Chunk> process_retrieve_response(const zelk::Json& result) const;
  // The same for an answer the caller gives up: its rows are taken apart, not copied.
  std::vector<zelk_core::Chunk> process_retrieve_response(zelk::Json&& result) const;

  // The map answered by an update → its record. Throws zelk::ValueError "Response does not
  // contain required memory fields" unless it holds "id" and one indicative field.
  zelk_core::Chunk process_single_memory_response(const zelk::Json& mem0_response) const;
  zelk_core::Chunk process_single_memory_response(zelk::Json&& mem0_response) const;

  // A delete-all acknowledgement → no record (null), one acknowledgement record (a map with a
  // text "event_id"), or one error record.
  std::vector<zelk_core::Chunk> process_delete_ack_response(const zelk::Json& payload) const;

  // One add answer (a map) or a list of them → their records, error records included.
  // Null throws zelk::RuntimeError "No response received from Mem0 add operation".
  std::vector<zelk_core::Chunk> process_add_response(const zelk::Json& result_or_results) const;
  std::vector<zelk_core::Chunk> process_add_response(zelk::Json&& result_or_results) const;
  // The answers of one add, one per scope, as a list: the same records, and the empty rows
  // each answer's reading left out count in its warning as those still in its rows would.
  std::vector<zelk_core::Chunk> process_add_responses(std::vector<zelk::JsonAnswer> answers) const;

 private:
  // One memory row → its record. Throws zelk::ValidationError when "memory" is not text or
  // "score" is not a number (a record holds only those).
  static zelk_core::Chunk _create_chunk_from_mem0_response(const zelk::Json& mem0_response);
  // The row's fields move into the record.
  static zelk_core::Chunk _create_chunk_from_mem0_response(zelk::Json&& mem0_response);
  // id "error_<unix seconds>", metadata "event" "ERROR", "error_type", local "timestamp".
  static zelk_core::Chunk _create_error_chunk(const std::string& content, const std::string& error_type);
  // True when the map holds "id" and at least one indicative field.
  static bool _looks_like_single_item(const zelk::Json& payload);
  // True for {"status": "PENDING", "event_id": <text>, ...}.
  static bool _looks_like_async_add_ack(const zelk::Json& payload);

  // These take the rows out of the value they are handed (it is left hollow).
  std::vector<zelk::Json> _extract_result_list(zelk::Json& result) const;
  // `empty_rows_left_out`: per payload of a list, its rows left out as they were read (none
  // when empty).
  std::vector<zelk_core::Chunk> add_records(zelk::Json&& result_or_results,
                                            const std::vector<std::size_t>& empty_rows_left_out) const;
  std::pair<std::vector<zelk_core::Chunk>, std::size_t> _process_single_payload(zelk::Json& payload,
                                                                                std::size_t idx,
                                                                                std::size_t left_out = 0) const;
  std::pair<std::vector<zelk_core::Chunk>, std::size_t> _process_results_list(zelk::Json& results,
                                                                              std::size_t left_out = 0) const;
  void warn_empty_rows(std::size_t count) const;

  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_memory::clients::mem0::core
