#include "clients/mem0/core/mem0_schema.hpp"

#include <array>
#include <string_view>

#include <zelk/errors.hpp>

namespace zelk_memory::clients::mem0::core {

namespace {

constexpr std::array<std::string_view, 3> ALLOWED_ROLES{"user", "assistant", "system"};

}  // namespace

Mem0Message::Mem0Message(Fields fields)
    : role_(std::move(fields.role)), content_(std::move(fields.content)) {
  for (std::string_view allowed : ALLOWED_ROLES) {
    if (role_ == allowed) return;
  }
  throw zelk::ValidationError("1 validation error for Mem0Message\nrole\n  Input should be "
                              "'user', 'assistant' or 'system' (got '" +
                              role_ + "')");
}

zelk::Json Mem0Message::model_dump() const {
  zelk::Json out = zelk::Json::object();
  out.get_ref<zelk::Json::object_t&>().reserve(2);
  out["role"] = role_;
  out["content"] = content_;
  return out;
}

Mem0AddParams::Mem0AddParams(Fields fields) : fields_(std::move(fields)) {
  for (std::size_t i = 0; i < fields_.messages.size(); ++i) {
    if (!fields_.messages[i].is_object()) {
      throw zelk::ValidationError("1 validation error for Mem0AddParams\nmessages." +
                                  std::to_string(i) + "\n  Input should be a valid dictionary");
    }
  }
}

zelk::Json Mem0AddParams::model_dump() const {
  // Room for every member up front: a growing map copies the messages it already holds.
  zelk::Json out = zelk::Json::object();
  out.get_ref<zelk::Json::object_t&>().reserve(6);
  zelk::Json messages = zelk::Json::array();
  messages.get_ref<zelk::Json::array_t&>().reserve(fields_.messages.size());
  for (const auto& message : fields_.messages) messages.push_back(message);
  out["messages"] = std::move(messages);
  out["version"] = fields_.version;
  out["output_format"] = fields_.output_format;
  out["infer"] = fields_.infer;
  out["prompt"] = fields_.prompt ? zelk::Json(*fields_.prompt) : zelk::Json(nullptr);
  out["async_mode"] = fields_.async_mode;
  return out;
}

}  // namespace zelk_memory::clients::mem0::core
