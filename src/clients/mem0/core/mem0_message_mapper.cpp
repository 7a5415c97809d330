#include "clients/mem0/core/mem0_message_mapper.hpp"

#include <array>
#include <exception>
#include <string>

#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::clients::mem0::core {

namespace {

constexpr std::array<std::string_view, 3> SUPPORTED_ROLES{"user", "assistant", "system"};

bool supported(const std::string& role) {
  for (auto known : SUPPORTED_ROLES)
    if (role == known) return true;
  return false;
}

// Characters as Python counts them: code points, not bytes.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

std::vector<Mem0Message> convert(const std::vector<zelk_inference::Message>& messages,
                                 zelk_core::Logger& log) {
  log.debug("Converting " + std::to_string(messages.size()) + " messages to Mem0 format");
  std::vector<Mem0Message> result;
  result.reserve(messages.size());
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const auto& message = messages[index];
    const std::string idx = std::to_string(index);
    if (message.contents.empty()) throw zelk::ValueError("Message " + idx + " has no contents");
    const auto* text = std::get_if<std::string>(&message.contents.front());
    if (!text) {
      throw zelk::TypeError("Message " + idx + " content must be string, got " +
                            std::string(zelk_inference::type_name(message.contents.front())));
    }
    std::string content = zelk::py::strip(*text);
    if (!supported(message.role))
      log.warning("Message " + idx + " has unsupported role '" + message.role + "', using as-is");
    result.emplace_back(Mem0Message::Fields{.role = message.role, .content = content});
    log.debug("Converted message " + idx + ": role='" + message.role +
              "', content_length=" + std::to_string(code_points(content)));
  }
  log.info("Successfully converted " + std::to_string(result.size()) + " messages to Mem0 format");
  return result;
}

}  // namespace

Mem0MessageMapper::Mem0MessageMapper()
    : logger_(zelk_core::LoggerManager().get_logger("zelk_memory.clients.mem0.core.mem0_message_mapper")) {}

std::vector<Mem0Message> Mem0MessageMapper::mapping_messages(
    const std::optional<std::vector<zelk_inference::Message>>& messages) const {
  try {
    if (!messages) throw zelk::TypeError("messages must be a list of Message, got None");
    return convert(*messages, *logger_);
  } catch (const std::exception& error) {
    const std::string text = "Failed to convert messages to Mem0 format: " + std::string(error.what());
    logger_->error(text);
    std::throw_with_nested(zelk::RuntimeError(text));
  }
}

}  // namespace zelk_memory::clients::mem0::core
