#pragma once
// Retrieval bookkeeping: after a search, the identifiers of the memories it returned are
// handed to a RetrievalTouchBatcher, which writes their "retrieved_at" time in the background
// through the memory client's touch_retrieved_at hook. The search never waits for it: writes
// are coalesced into batches by one flush task per batcher on the caller's event loop, the
// pending identifiers are bounded, and no failure of a write reaches the search.
//
//   RetrievalTouchBatcher batcher({.memory_client = client});
//   batcher.enqueue(extract_vector_memory_ids(results));   // inside a coroutine
//   co_await batcher.aclose();
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_memory/memory_client.hpp>

namespace zelk_memory::utils::retrieval {

namespace aio = zelk::aio;

// Seconds a new flush task waits before its first write, to coalesce nearby searches.
inline constexpr double DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS = 0.05;
// Most identifiers in one write.
inline constexpr std::int64_t DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE = 100;
// Most unique identifiers held while waiting for a write.
inline constexpr std::int64_t DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS = 1000;

// Name of the flush task.
inline constexpr std::string_view RETRIEVAL_TOUCH_FLUSH_TASK_NAME = "memory-retrieval-touch-flush";

// Named-only constructor arguments of RetrievalTouchBatcher.
struct RetrievalTouchBatcherOptions {
  // Shared with the owner, never closed by the batcher. Required.
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  double batch_delay_seconds = DEFAULT_RETRIEVAL_TOUCH_BATCH_DELAY_SECONDS;
  std::int64_t max_batch_size = DEFAULT_RETRIEVAL_TOUCH_MAX_BATCH_SIZE;
  std::int64_t max_pending_memory_ids = DEFAULT_RETRIEVAL_TOUCH_MAX_PENDING_MEMORY_IDS;
};

// The identifiers, in order and without repeats, of the non-empty-id records whose metadata
// "role" is exactly "user" or "assistant": the stored vector memories. Knowledge-graph
// records and memories of the HTTP backends carry no role and give nothing.
std::vector<std::string> extract_vector_memory_ids(const std::vector<zelk_core::Chunk>& chunks);

// Writes one batch: touch_retrieved_at(memory_ids, the current UTC time as
// "YYYY-MM-DDTHH:MM:SS.mmmZ"). Nothing for an empty list. A failing write is logged, at debug
// for a time-out, else at warning, and not raised; a cancellation passes through.
aio::Task<void> _touch_retrieved_memories(std::shared_ptr<clients::BaseMemoryClient> memory_client,
                                          std::vector<std::string> memory_ids);

// The current time of the installed environment (zelk::current_env()) as a "retrieved_at" text: UTC, exactly
// three digits of milliseconds (cut, not rounded), suffix "Z".
std::string retrieved_at_now();

class RetrievalTouchBatcher {
 public:
  // ValueError "memory_client must be provided" without a client, "max_batch_size must be
  // >= 1" for a smaller batch size (the drain loop could never empty the pending set) and
  // "batch_delay_seconds must not be NaN". Starts nothing.
  explicit RetrievalTouchBatcher(RetrievalTouchBatcherOptions options);
  // Closes the batcher (see close).
  ~RetrievalTouchBatcher();
  RetrievalTouchBatcher(const RetrievalTouchBatcher&) = delete;
  RetrievalTouchBatcher& operator=(const RetrievalTouchBatcher&) = delete;

  // Admits the identifiers that are new and fit under the bound (in order, repeats skipped;
  // the surplus is dropped and counted in a debug line) and makes sure a flush task is
  // scheduled on the running loop. Never waits. Nothing for an empty list or a closed
  // batcher. RuntimeError "no running event loop" outside a loop, after admitting.
  void enqueue(const std::vector<std::string>& memory_ids);

  // Stops for good without waiting: drops the pending identifiers and cancels the flush task.
  // Any thread; a second call does nothing.
  void close();
  // close(), then waits until the flush task has ended, whatever its outcome.
  aio::Task<void> aclose();

  // A synchronous action that closes this batcher, usable after the batcher object is gone.
  std::function<void()> close_action() const;

  // Internal state, for diagnostics and tests.
  bool closed() const;
  std::vector<std::string> pending_memory_ids() const;
  std::optional<aio::TaskHandle<void>> flush_task() const;

  struct State;

 private:
  static aio::Task<void> aclose_state(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace zelk_memory::utils::retrieval
