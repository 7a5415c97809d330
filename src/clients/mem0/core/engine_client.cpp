#include <zelk_memory/clients/mem0/core/engine_client.hpp>

#include <zelk/errors.hpp>

namespace zelk_memory::clients::mem0::core {

aio::Task<zelk::Json> EngineClient::delete_all(zelk::Json arguments) {
  throw zelk::AttributeError("engine client has no attribute 'delete_all'");
  co_return zelk::Json();
}

aio::Task<zelk::Json> EngineClient::get(std::string memory_id) {
  throw zelk::AttributeError("engine client has no attribute 'get'");
  co_return zelk::Json();
}

}  // namespace zelk_memory::clients::mem0::core
