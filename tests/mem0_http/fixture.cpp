#include "fixture.hpp"

#include <fstream>

#include <zelk/errors.hpp>

namespace mem0_http_test {

void Mem0Env::store_user_id(const std::string& user_id) const {
  std::ofstream(dir_ / "config.json") << Json{{"user_id", user_id}}.dump();
}

EventRecorder::EventRecorder() {
  previous_ = zelk::mem0::set_event_sink([this](const zelk::mem0::ClientEvent& event) {
    events.push_back(event);
    if (event.name == fail_on) throw zelk::RuntimeError("telemetry down");
  });
}

EventRecorder::~EventRecorder() { zelk::mem0::set_event_sink(std::move(previous_)); }

Json nested(int depth) {
  Json tree = Json{{"user_id", "deep"}};
  for (int i = 1; i < depth; ++i) tree = Json{{"AND", tree}};
  return tree;
}

}  // namespace mem0_http_test
