#include <zelk_memory/memory_client.hpp>

#include <zelk/aio/sleep.hpp>

namespace zelk_memory::clients {

std::optional<AwaitableRunner> BaseMemoryClient::get_retrieval_reranker_awaitable_runner() {
  return std::nullopt;
}

aio::Task<void> BaseMemoryClient::touch_retrieved_at(std::vector<std::string> memory_ids,
                                                     std::string retrieved_at) {
  co_await aio::sleep(0);
}

aio::Task<void> BaseMemoryClient::close() { co_return; }

aio::Task<std::shared_ptr<EngineHistoryStore>> BaseMemoryClient::engine_history_store() {
  co_return nullptr;
}

}  // namespace zelk_memory::clients
