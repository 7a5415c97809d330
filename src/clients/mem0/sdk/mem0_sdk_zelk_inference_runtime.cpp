#include "clients/mem0/sdk/mem0_sdk_zelk_inference_runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/thread_name.hpp>
#include <zelk/errors.hpp>

namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

constexpr const char* kThreadName = "zelk-memory-mem0-runtime-loop";
constexpr const char* kStoppedMessage = "Persistent Mem0 runtime worker stopped before returning a result";

struct Reply {
  bool done = false;
  std::exception_ptr error;
};

struct Request {
  aio::Task<void> task;  // empty: the stop request
  std::shared_ptr<Reply> reply;
};

[[noreturn]] void raise_nested(const char* message, std::exception_ptr cause) {
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(zelk::RuntimeError(message));
  }
}

}  // namespace

// One worker's life: its queue, ready state, start-up error and liveness. Callers wait on the
// generation they submitted to, so a detached or replaced worker never answers for another.
struct PersistentBackgroundLoopRunner::Generation {
  enum class State { STARTING, SERVING, ENDED };

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::STARTING;
  bool detached = false;  // a shutdown took it off the runner
  std::exception_ptr startup_error;
  std::deque<Request> queue;
};

struct PersistentBackgroundLoopRunner::Core {
  RunnerOptions options;
  std::mutex lock;
  std::shared_ptr<Generation> current;
};

namespace {

void thread_main(std::shared_ptr<PersistentBackgroundLoopRunner::Core> core,
                 std::shared_ptr<PersistentBackgroundLoopRunner::Generation> generation);

// The generation whose worker runs on this thread; submissions to it could never be served.
thread_local const PersistentBackgroundLoopRunner::Generation* serving_generation = nullptr;

}  // namespace

PersistentBackgroundLoopRunner::PersistentBackgroundLoopRunner(RunnerOptions options)
    : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
}

PersistentBackgroundLoopRunner::~PersistentBackgroundLoopRunner() {
  {
    std::lock_guard lock(core_->lock);
    core_->options.shutdown_wait_seconds = 0;
  }
  shutdown();
}

bool PersistentBackgroundLoopRunner::has_worker() const {
  std::shared_ptr<Generation> generation;
  {
    std::lock_guard lock(core_->lock);
    generation = core_->current;
  }
  if (!generation) return false;
  std::lock_guard lock(generation->mutex);
  return generation->state != Generation::State::ENDED;
}

std::shared_ptr<PersistentBackgroundLoopRunner::Generation> PersistentBackgroundLoopRunner::ensure_worker() {
  std::shared_ptr<Generation> generation;
  {
    std::lock_guard lock(core_->lock);
    if (core_->current) {
      std::lock_guard gen_lock(core_->current->mutex);
      if (core_->current->state != Generation::State::ENDED) generation = core_->current;
    }
    if (!generation) {
      generation = std::make_shared<Generation>();
      core_->current = generation;
      try {
        std::thread(thread_main, core_, generation).detach();
      } catch (...) {
        core_->current.reset();
        throw;
      }
    }
  }
  if (generation.get() == serving_generation) {
    throw zelk::RuntimeError("Persistent Mem0 runtime loop cannot run a submission from its own thread");
  }
  std::unique_lock gen_lock(generation->mutex);
  generation->changed.wait(gen_lock, [&] {
    return generation->state != Generation::State::STARTING || generation->detached;
  });
  if (generation->startup_error) {
    std::exception_ptr cause = generation->startup_error;
    gen_lock.unlock();
    raise_nested("Failed to start persistent Mem0 runtime event loop", cause);
  }
  if (generation->detached || generation->state == Generation::State::ENDED) {
    throw zelk::RuntimeError("Persistent Mem0 runtime worker queue is unavailable");
  }
  return generation;
}

void PersistentBackgroundLoopRunner::run(aio::Task<void> task) {
  if (!task.valid()) throw zelk::ValueError("a coroutine was expected, got an empty task");
  std::shared_ptr<Generation> generation = ensure_worker();
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard gen_lock(generation->mutex);
    if (generation->state == Generation::State::ENDED) throw zelk::RuntimeError(kStoppedMessage);
    generation->queue.push_back(Request{std::move(task), reply});
  }
  generation->changed.notify_all();
  if (core_->options.after_submit) core_->options.after_submit();

  std::unique_lock gen_lock(generation->mutex);
  const auto poll = std::chrono::duration<double>(RESULT_QUEUE_POLL_TIMEOUT_SEC);
  while (!reply->done) {
    // The worker answers every request before it ends; the timed wait only guards liveness.
    if (generation->state == Generation::State::ENDED) throw zelk::RuntimeError(kStoppedMessage);
    generation->changed.wait_for(gen_lock, poll);
  }
  if (reply->error) {
    std::exception_ptr error = reply->error;
    gen_lock.unlock();
    std::rethrow_exception(error);
  }
}

namespace {

void thread_main(std::shared_ptr<PersistentBackgroundLoopRunner::Core> core,
                 std::shared_ptr<PersistentBackgroundLoopRunner::Generation> generation) {
  using Generation = PersistentBackgroundLoopRunner::Generation;
  serving_generation = generation.get();
  zelk::aio::set_current_thread_name(kThreadName);
  std::exception_ptr failure;
  std::shared_ptr<Reply> unanswered;  // the request that was running when the worker died
  try {
    std::unique_ptr<aio::EventLoop> loop =
        core->options.make_loop ? core->options.make_loop() : std::make_unique<aio::EventLoop>();
    {
      std::lock_guard gen_lock(generation->mutex);
      if (generation->state == Generation::State::STARTING) generation->state = Generation::State::SERVING;
    }
    generation->changed.notify_all();
    try {
      while (true) {
        Request request;
        {
          std::unique_lock gen_lock(generation->mutex);
          generation->changed.wait(gen_lock, [&] { return !generation->queue.empty(); });
          request = std::move(generation->queue.front());
          generation->queue.pop_front();
        }
        if (!request.reply) break;  // the stop request
        unanswered = request.reply;
        std::exception_ptr error;
        try {
          loop->run_until_complete(std::move(request.task));
        } catch (const aio::CancelledError&) {
          throw;  // not an ordinary error: it ends the worker
        } catch (...) {
          error = std::current_exception();
        }
        {
          std::lock_guard gen_lock(generation->mutex);
          request.reply->done = true;
          request.reply->error = error;
          unanswered.reset();
        }
        generation->changed.notify_all();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      loop->close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }

  {
    std::lock_guard gen_lock(generation->mutex);
    generation->state = Generation::State::ENDED;
    generation->startup_error = failure;
    // Each waiting caller gets an error object of its own: callers on different threads must
    // not share (and free) one exception object.
    auto answer_stopped = [](Reply& reply) {
      reply.done = true;
      reply.error = std::make_exception_ptr(zelk::RuntimeError(kStoppedMessage));
    };
    if (unanswered) answer_stopped(*unanswered);
    for (Request& left : generation->queue) {
      if (left.reply) answer_stopped(*left.reply);
    }
    generation->queue.clear();
  }
  generation->changed.notify_all();
  {
    std::lock_guard lock(core->lock);
    if (core->current == generation) core->current.reset();
  }
  serving_generation = nullptr;
}

}  // namespace

void PersistentBackgroundLoopRunner::shutdown() {
  std::shared_ptr<Generation> generation;
  double wait_seconds = 0;
  {
    std::lock_guard lock(core_->lock);
    generation = std::move(core_->current);
    core_->current.reset();
    wait_seconds = core_->options.shutdown_wait_seconds;
  }
  if (!generation) return;
  {
    std::lock_guard gen_lock(generation->mutex);
    generation->detached = true;
    generation->queue.push_back(Request{});
  }
  generation->changed.notify_all();
  std::unique_lock gen_lock(generation->mutex);
  generation->changed.wait_for(gen_lock, std::chrono::duration<double>(wait_seconds),
                               [&] { return generation->state == Generation::State::ENDED; });
}

PersistentBackgroundLoopRunner& persistent_background_loop_runner() {
  // Never destroyed: its detached worker may still be finishing while the process exits.
  static PersistentBackgroundLoopRunner* runner = [] {
    auto* made = new PersistentBackgroundLoopRunner();
    std::atexit([] { persistent_background_loop_runner().shutdown(); });
    return made;
  }();
  return *runner;
}

}  // namespace zelk_memory::clients::mem0::sdk::detail
