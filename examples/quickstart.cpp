// Quickstart: keeps the memories of a short conversation, searches, updates, lists and
// deletes them through MemoryManager, the library's public entry point.
//
// Without settings it starts a loopback self-hosted Mem0 server of its own. With
// MEM0_API_KEY set it uses real servers instead: the self-hosted server at MEM0_HOST when
// that is set, otherwise the hosted Mem0 platform (whose address MEM0_API_HOST can move).
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/env.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/zelk_memory.hpp>
#include <zelk_testing/mem0_self_hosted_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::MemoryManager;

constexpr const char* kUser = "sam";
constexpr const char* kAgent = "travel-assistant";

void print(const std::string& title, const std::vector<Chunk>& chunks) {
  std::cout << title << " (" << chunks.size() << ")\n";
  for (const auto& chunk : chunks) {
    std::cout << "  - " << chunk.content;
    if (chunk.score) std::cout << "  [score " << *chunk.score << "]";
    auto important = chunk.metadata.find("is_important");
    if (important != chunk.metadata.end() && *important == true) std::cout << "  [important]";
    std::cout << "\n";
  }
}

aio::Task<void> conversation(MemoryManager& memory) {
  const std::vector<Message> turns{
      Message::user("I'm Sam and I drink green tea every morning."),
      Message::assistant("Lovely, I'll remember the green tea."),
      Message::user("Next month I'm flying to Lisbon to see my sister Anna."),
      Message::assistant("Lisbon in spring, great choice!"),
  };
  auto kept = co_await memory.add(kUser, kAgent, {.messages = turns});
  auto allergy = co_await memory.add(
      kUser, kAgent, {.messages = std::vector<Message>{Message::user("I'm allergic to peanuts.")}, .is_important = true});
  kept.insert(kept.end(), allergy.begin(), allergy.end());
  print("Kept", kept);

  auto found = co_await memory.search("green tea", {.user_id = kUser, .agent_id = kAgent, .include_important = true});
  print("Found for \"green tea\" (important memories first)", found);

  for (const auto& chunk : kept) {
    if (chunk.content.find("green tea") == std::string::npos) continue;
    auto updated = co_await memory.update(
        chunk.id, {.new_content = "Sam switched to black tea.", .user_id = kUser, .agent_id = kAgent});
    if (updated) std::cout << "Updated " << chunk.id << ": " << updated->content << "\n";
  }

  print("Listed", co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent}));

  print("Deleted by the query \"Lisbon sister\"",
        co_await memory.delete_by_user_query("Lisbon sister", {.user_id = kUser, .agent_id = kAgent}));

  std::vector<std::string> ids;
  for (const auto& chunk : kept) ids.push_back(chunk.id);
  print("Deleted the rest", co_await memory.delete_({.memory_ids = ids, .user_id = kUser, .agent_id = kAgent}));
  print("Left", co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent}));
  co_await memory.aclose();
}

}  // namespace

int main() {
  try {
    std::optional<zelk::testing::Mem0SelfHostedServer> local;
    std::cout << "== The HTTP road: a Mem0 server keeps the memories; the library speaks its REST API.\n";
    std::optional<std::string> api_key;  // none: MEM0_API_KEY
    std::optional<std::string> host;
    if (zelk::getenv_nonempty("MEM0_API_KEY")) {
      host = zelk::getenv_nonempty("MEM0_HOST");
      std::cout << "Using " << (host ? "the self-hosted Mem0 server at " + *host : std::string("the hosted Mem0 platform"))
                << "\n";
    } else {
      api_key = "quickstart-key";
      local.emplace(zelk::testing::Mem0SelfHostedServerOptions{.api_key = *api_key});
      host = local->base_url();
      std::cout << "Started a loopback self-hosted Mem0 server at " << *host
                << " (set MEM0_API_KEY, and MEM0_HOST for a self-hosted server, to use real ones)\n";
    }
    if (host) {
      // A self-hosted server has no project lookup (only the hosted platform names a project):
      // the client says so in one warning when it starts, as it does with a real one.
      std::cout << "(A self-hosted server has no project lookup: expect one warning \"Failed to get "
                   "project info\" when the client starts.)\n";
    }
    // The client comes from these arguments and the environment (MEMORY_PROVIDER, TIMEOUT_SEC).
    MemoryManager memory({.api_key = api_key, .host = host});
    aio::EventLoop loop;
    loop.run_until_complete(conversation(memory));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "quickstart failed: " << error.what() << "\n";
    return 1;
  }
}
