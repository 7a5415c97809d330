#pragma once
// The records of the Mem0 write path: one engine chat message, and the part of an engine add
// that is the same for every scope. Both are immutable: built once from named fields, checked
// at construction (zelk::ValidationError naming the refused field), then dumped into the
// named arguments of the engine call.
#include <optional>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::clients::mem0::core {

// One chat message as the engine takes it.
class Mem0Message {
 public:
  struct Fields {
    std::string role;     // "user", "assistant" or "system", exactly
    std::string content;  // any text, the empty text included
  };

  // Throws zelk::ValidationError for a role outside the three texts (letter case counts).
  explicit Mem0Message(Fields fields);

  const std::string& role() const noexcept { return role_; }
  const std::string& content() const noexcept { return content_; }

  // {"role": ..., "content": ...}
  zelk::Json model_dump() const;

 private:
  std::string role_;
  std::string content_;
};

// The arguments shared by the engine adds of one add call.
class Mem0AddParams {
 public:
  struct Fields {
    std::vector<zelk::Json> messages;  // each a text-keyed map; entries not examined
    enums::ApiVersion version = enums::ApiVersion::V2;
    enums::OutputFormat output_format = enums::OutputFormat::V1_1;
    bool infer = true;
    std::optional<std::string> prompt;
    bool async_mode = false;
  };

  // Throws zelk::ValidationError when an element of `messages` is not a map.
  explicit Mem0AddParams(Fields fields);

  const std::vector<zelk::Json>& messages() const noexcept { return fields_.messages; }
  enums::ApiVersion version() const noexcept { return fields_.version; }
  enums::OutputFormat output_format() const noexcept { return fields_.output_format; }
  bool infer() const noexcept { return fields_.infer; }
  const std::optional<std::string>& prompt() const noexcept { return fields_.prompt; }
  bool async_mode() const noexcept { return fields_.async_mode; }

  // Every field in declaration order; an absent prompt is present as null, the enumerations
  // as their texts ("v2", "v1.1").
  zelk::Json model_dump() const;

 private:
  Fields fields_;
};

}  // namespace zelk_memory::clients::mem0::core
