#include <zelk/mem0/memory/telemetry.hpp>

#include <mutex>

#include <zelk_core/detail/logger.hpp>

namespace zelk::mem0 {

namespace {

void log_event(const ClientEvent& event) {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& logger = *new auto(zelk_core::LoggerManager().get_logger("mem0.telemetry"));
  logger->debug("client event %s: %s", event.name, event.data);
}

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

EventSink& current_sink() {
  static auto& sink = *new EventSink;
  return sink;
}

}  // namespace

void capture_client_event(std::string event_name, const void* client, zelk::Json data) {
  EventSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  ClientEvent event{std::move(event_name), client, std::move(data)};
  if (sink) {
    sink(event);
  } else {
    log_event(event);
  }
}

EventSink set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex());
  EventSink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

}  // namespace zelk::mem0
