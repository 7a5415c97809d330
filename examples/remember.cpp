// Keeps one memory and finds it again on a real Mem0 server: the hosted platform, or the
// self-hosted server at MEM0_HOST. MEM0_API_KEY is required either way.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/http/errors.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/zelk_memory.hpp>

using zelk_inference::Message;

zelk::aio::Task<void> remember(zelk_memory::MemoryManager& memory) {
  co_await memory.add("sam", "travel-assistant",
                      {.messages = std::vector<Message>{Message::user("I drink green tea.")}});
  auto found = co_await memory.search("tea", {.user_id = "sam", .agent_id = "travel-assistant"});
  for (const auto& chunk : found) std::cout << chunk.content << "\n";
  co_await memory.aclose();
}

int main() {
  std::optional<std::string> host;  // none: the hosted platform
  if (const char* value = std::getenv("MEM0_HOST"); value && *value) host = value;
  try {
    // The API key comes from MEM0_API_KEY (or the api_key option).
    zelk_memory::MemoryManager memory({.host = host});
    zelk::aio::EventLoop loop;
    loop.run_until_complete(remember(memory));
    return 0;
  } catch (const zelk::RuntimeError& error) {  // "Missing API key for mem0. Set MEM0_API_KEY (preferred)."
    std::cerr << "Cannot set up the memory: " << error.what() << "\n";
    return 2;
  } catch (const zelk::http::TransportError& error) {  // refused, unreachable, timed out
    std::cerr << "Cannot reach the Mem0 server: " << error.what() << "\n";
  } catch (const zelk::http::HTTPStatusError& error) {  // a wrong key, for one
    std::cerr << "The Mem0 server refused the request: " << error.what() << "\n";
  } catch (const zelk::Error& error) {
    std::cerr << "Memory failed: " << error.kind() << ": " << error.what() << "\n";
  }
  return 1;
}
