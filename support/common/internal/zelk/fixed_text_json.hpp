#pragma once
// Compact JSON text of request bodies that carry the same long texts call after call (an
// extraction instruction sent as "prompt" and again as "custom_instructions"): the written form
// of each named top-level member's text is kept, so that text is escaped once, not per request.
// The output is dump_json's, byte for byte, for any value.
//
//   zelk::FixedTextJsonWriter writer({"prompt", "custom_instructions"});
//   request.body = writer.dump(body);  // the second dump with the same prompt escapes no prompt
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/json.hpp>

namespace zelk {

class FixedTextJsonWriter {
 public:
  // `names`: the members whose texts recur. Each keeps the written form of its last text only.
  explicit FixedTextJsonWriter(std::vector<std::string> names);

  // dump_json(value); UnicodeError for a text that is not UTF-8, as there. Safe to call from
  // several threads at once.
  std::string dump(const Json& value) const;

 private:
  struct Written {
    std::string text;
    std::string json;  // `text` as a JSON string, quotes included
  };
  // The written form of `text` kept for the name at `slot`, refreshed when the text changed.
  std::shared_ptr<const Written> written(std::size_t slot, const std::string& text) const;

  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const Written>> slots_;
};

}  // namespace zelk
