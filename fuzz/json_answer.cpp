// An engine answer as it comes off the wire: decoded with the library's limits, then through
// the response processor's add, retrieve, single-memory and delete-acknowledgement roads.
// The reading that leaves out the empty rows of an answer's row list must refuse what the
// whole reading refuses, in the same words, and keep everything else of the answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include "clients/mem0/core/mem0_response_processor.hpp"

namespace {

// The whole answer with the empty rows of its row list taken out, as the answer reading
// should leave it.
zelk::JsonAnswer without_empty_rows(zelk::Json answer, zelk::AnswerRows rows) {
  zelk::Json* list = nullptr;
  if (answer.is_array() && rows == zelk::AnswerRows::RESULTS_OR_LIST) list = &answer;
  if (answer.is_object()) {
    auto results = answer.find("results");
    if (results != answer.end() && results->is_array()) list = &*results;
  }
  std::size_t left_out = 0;
  if (list != nullptr) {
    zelk::Json kept = zelk::Json::array();
    for (auto& row : *list) {
      if (row.is_object() && row.empty()) {
        ++left_out;
      } else {
        kept.push_back(std::move(row));
      }
    }
    *list = std::move(kept);
  }
  return {std::move(answer), left_out};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zelk::Json answer;
  std::string refusal;
  try {
    answer = zelk::parse_json(text);
  } catch (const zelk::JsonDecodeError& error) {
    refusal = error.what();
  }
  for (zelk::AnswerRows rows : {zelk::AnswerRows::RESULTS, zelk::AnswerRows::RESULTS_OR_LIST}) {
    zelk::JsonAnswer read;
    try {
      read = zelk::parse_json_answer(text, rows);
    } catch (const zelk::JsonDecodeError& error) {
      if (refusal != error.what()) std::abort();
      continue;
    }
    if (!refusal.empty()) std::abort();
    const zelk::JsonAnswer expected = without_empty_rows(answer, rows);
    if (read.value != expected.value || read.empty_rows != expected.empty_rows) std::abort();
  }
  if (!refusal.empty()) return 0;

  zelk_memory::clients::mem0::core::Mem0ResponseProcessor processor;
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (const zelk::Error&) {
    }
  };
  quietly([&] { (void)processor.process_add_response(answer); });
  quietly([&] { (void)processor.process_retrieve_response(answer); });
  quietly([&] { (void)processor.process_single_memory_response(answer); });
  quietly([&] { (void)processor.process_delete_ack_response(answer); });
  quietly([&] {
    std::vector<zelk::JsonAnswer> answers;
    answers.push_back(zelk::parse_json_answer(text, zelk::AnswerRows::RESULTS));
    (void)processor.process_add_responses(std::move(answers));
  });
  return 0;
}
