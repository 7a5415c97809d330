#pragma once
// Usage events of the package's clients. Nothing is ever sent anywhere: events go to the
// process-wide sink, which by default writes a debug line on the logger "mem0.telemetry".
//
//   auto previous = mem0::set_event_sink([](const mem0::ClientEvent& e) { ... });
#include <functional>
#include <string>

#include <zelk/json.hpp>

namespace zelk::mem0 {

struct ClientEvent {
  std::string name;            // "client.init", "client.update", ...
  const void* client = nullptr;  // the client object that reports it
  zelk::Json data;
};

using EventSink = std::function<void(const ClientEvent&)>;

// Hands the event to the sink; whatever the sink throws reaches the caller.
void capture_client_event(std::string event_name, const void* client, zelk::Json data);

// Replaces the sink and answers the previous one; an empty sink restores the default.
EventSink set_event_sink(EventSink sink);

}  // namespace zelk::mem0
