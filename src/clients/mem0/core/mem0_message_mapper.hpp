#pragma once
// Chat messages → the engine's messages: one Mem0Message per message, its role text and its
// first content part trimmed.
#include <memory>
#include <optional>
#include <vector>

#include <zelk_inference/message.hpp>
#include "clients/mem0/core/mem0_schema.hpp"

namespace zelk_core {
class Logger;
}

namespace zelk_memory::clients::mem0::core {

class Mem0MessageMapper {
 public:
  Mem0MessageMapper();

  // Every fault (no messages, a message without contents, a first part that is not text, a
  // role other than "user", "assistant" or "system") is logged at error level and thrown as
  // one zelk::RuntimeError "Failed to convert messages to Mem0 format: <cause>", with the
  // cause nested (std::rethrow_if_nested). Nothing is returned then.
  std::vector<Mem0Message> mapping_messages(
      const std::optional<std::vector<zelk_inference::Message>>& messages) const;

 private:
  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_memory::clients::mem0::core
