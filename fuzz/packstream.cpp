// The PackStream decoder on the bytes of one Bolt message, as a server sends them. What it
// reads must encode again and decode to the same value.
#include <cstdint>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk_datastore/bolt/packstream.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace bolt = zelk_datastore::bolt;
  bolt::Message message;
  try {
    message = bolt::decode_message(bytes);
  } catch (const zelk::Error&) {
    return 0;
  }
  // Graph and temporal values decode into maps, which encode as maps: compare the values only
  // through a second round.
  bolt::Message again = bolt::decode_message(bolt::encode_message(message));
  if (bolt::encode_message(again) != bolt::encode_message(message)) __builtin_trap();
  return 0;
}
