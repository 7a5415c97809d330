#pragma once
// How other threads reach a loop without outliving it. Every loop has one gate, shared by whoever
// may post to the loop's io_context later (suspended coroutines, task handles, worker jobs). The
// loop closes it before its io_context goes; anything posted afterwards is dropped instead. A
// post made under the gate's mutex while the gate is open lands in a live io_context.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/any_io_executor.hpp>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio::detail {

struct LoopGate {
  struct Parked {
    SuspensionPtr waiter;
    boost::asio::any_io_executor tracked;  // outstanding work of the loop while parked
  };
  // Recursive: a resume made under the gate may drop the last reference to another suspension of
  // the same loop.
  std::recursive_mutex mutex;
  bool open = true;
  std::map<Suspension*, Parked> parked;  // coroutines waiting on workers (RemoteResume)
  std::set<Suspension*> suspended;       // every live suspension of the loop's coroutines
};

// The gate of the loop whose io_context `executor` belongs to, or null.
std::shared_ptr<LoopGate> gate_of(const boost::asio::any_io_executor& executor);

// Closes the gate: the coroutines still suspended are destroyed now, while the io_context is alive
// (wherever their suspensions are held), and their later resumes do nothing. Called by the loop
// before its io_context goes.
void close_gate(LoopGate& gate);

}  // namespace zelk::aio::detail
