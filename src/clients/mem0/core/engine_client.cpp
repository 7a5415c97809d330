#include "clients/mem0/core/engine_client.hpp"

#include <zelk/errors.hpp>

namespace zelk_memory::clients::mem0::core {

aio::Task<zelk::JsonAnswer> EngineClient::add_rows(zelk::Json arguments) {
  co_return zelk::JsonAnswer{co_await add(std::move(arguments))};
}

aio::Task<zelk::JsonAnswer> EngineClient::search_rows(zelk::Json arguments) {
  co_return zelk::JsonAnswer{co_await search(std::move(arguments))};
}

aio::Task<zelk::JsonAnswer> EngineClient::get_all_rows(zelk::Json arguments) {
  co_return zelk::JsonAnswer{co_await get_all(std::move(arguments))};
}

aio::Task<zelk::Json> EngineClient::delete_all(zelk::Json arguments) {
  throw zelk::AttributeError("engine client has no attribute 'delete_all'");
  co_return zelk::Json();
}

aio::Task<zelk::Json> EngineClient::get(std::string memory_id) {
  throw zelk::AttributeError("engine client has no attribute 'get'");
  co_return zelk::Json();
}

}  // namespace zelk_memory::clients::mem0::core
