#include <zelk_testing/mem0_stand_in.hpp>

#include "mem0_store.hpp"

namespace zelk::testing {

Mem0StandIn::Mem0StandIn(std::shared_ptr<detail::Mem0StandInState> state, std::uint16_t port) : state_(std::move(state)) {
  server_ = std::make_unique<HttpServer>([state = state_](const HttpRequest& request) { return state->handle(request); }, port);
}

Mem0StandIn::~Mem0StandIn() { server_->stop(); }

std::string Mem0StandIn::base_url() const { return server_->base_url(); }
HttpServer& Mem0StandIn::http() { return *server_; }
std::vector<HttpRequest> Mem0StandIn::requests() const { return server_->requests(); }

std::vector<zelk::Json> Mem0StandIn::memories() const {
  std::lock_guard lock(state_->mutex);
  return state_->store.rows();
}

zelk::Json Mem0StandIn::seed(zelk::Json row) {
  std::lock_guard lock(state_->mutex);
  return state_->store.seed(std::move(row));
}

void Mem0StandIn::clear() {
  std::lock_guard lock(state_->mutex);
  state_->store.clear();
}

void Mem0StandIn::set_extractor(Extractor extractor) {
  std::lock_guard lock(state_->mutex);
  state_->extractor = extractor ? std::move(extractor) : detail::Mem0Store::default_extract;
}

}  // namespace zelk::testing
