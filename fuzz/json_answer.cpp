// An engine answer as it comes off the wire: decoded with the library's limits, then through
// the response processor's add, retrieve, single-memory and delete-acknowledgement roads.
#include <cstdint>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_memory/clients/mem0/core/mem0_response_processor.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelk::Json answer;
  try {
    answer = zelk::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const zelk::JsonDecodeError&) {
    return 0;
  }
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
  return 0;
}
