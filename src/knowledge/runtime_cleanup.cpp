#include "knowledge/runtime_cleanup.hpp"

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::knowledge {

namespace aio = zelk::aio;

namespace {

void require(bool present, std::string_view name) {
  if (!present) {
    throw zelk::TypeError(
        "register_loop_cleanup_callback_with_options() missing 1 required keyword-only argument: '" +
        std::string(name) + "'");
  }
}

// The family's list on the loop, or nullptr when the attribute is absent or holds none.
CleanupCallbackList* callback_list(aio::EventLoop& loop, const std::string& callbacks_attr) {
  std::any* value = loop.attribute(callbacks_attr);
  if (value == nullptr || !value->has_value()) return nullptr;
  auto* list = std::any_cast<CleanupCallbackList>(value);
  if (list == nullptr) {
    throw zelk::TypeError("loop attribute '" + callbacks_attr + "' does not hold a clean-up callback list");
  }
  return list;
}

// Installed as the loop's close by the first registration of a family; holds that registration's
// settings.
struct CloseWithRegisteredRuntimeCleanup {
  aio::EventLoop* loop;
  aio::EventLoop::CloseFunction replaced_close;
  std::string callbacks_attr;
  std::string patched_attr;
  std::shared_ptr<zelk_core::Logger> logger;
  std::string skip_warning_message;
  CleanupRunner run_cleanup_callback_on_loop;

  void operator()() const {
    CleanupCallbackList* callbacks = callback_list(*loop, callbacks_attr);
    const bool has_callbacks = callbacks != nullptr && !callbacks->empty();
    if (has_callbacks && loop->is_running()) {
      // Nothing can run on a running loop. Keep the callbacks and this wrapper, so that the close
      // of the stopped loop still runs them, and let the replaced close report the running loop.
      logger->warning(skip_warning_message);
      replaced_close();
      return;
    }
    // This object lives in the close function being replaced here; close() runs a copy of it.
    loop->set_close_function(replaced_close);
    loop->set_attribute(patched_attr, false);
    if (!has_callbacks) {
      replaced_close();
      return;
    }
    CleanupCallbackList pending = *callbacks;
    callbacks->clear();  // the same list object stays on the loop
    for (const auto& callback : pending) run_cleanup_callback_on_loop(*loop, callback, logger);
    replaced_close();
  }
};

}  // namespace

void register_loop_cleanup_callback(aio::EventLoop& loop, CleanupCallback cleanup_callback,
                                    std::shared_ptr<zelk_core::Logger> logger) {
  register_loop_cleanup_callback_with_options(
      loop, std::move(cleanup_callback),
      {.logger = std::move(logger),
       .callbacks_attr = std::string(detail::LOOP_CLOSE_CALLBACKS_ATTR),
       .patched_attr = std::string(detail::LOOP_CLOSE_PATCHED_ATTR),
       .skip_warning_message = std::string(detail::KNOWLEDGE_SKIP_WARNING),
       .run_cleanup_callback_on_loop = detail::run_knowledge_cleanup_callback_on_loop});
}

void register_loop_cleanup_callback_with_options(aio::EventLoop& loop, CleanupCallback cleanup_callback,
                                                 LoopCleanupOptions options) {
  require(static_cast<bool>(cleanup_callback), "cleanup_callback");
  require(options.logger != nullptr, "logger");
  require(!options.callbacks_attr.empty(), "callbacks_attr");
  require(!options.patched_attr.empty(), "patched_attr");
  require(static_cast<bool>(options.run_cleanup_callback_on_loop), "run_cleanup_callback_on_loop");

  CleanupCallbackList* callbacks = callback_list(loop, options.callbacks_attr);
  if (callbacks == nullptr) {
    loop.set_attribute(options.callbacks_attr, CleanupCallbackList{});
    callbacks = loop.attribute_as<CleanupCallbackList>(options.callbacks_attr);
  }
  callbacks->push_back(std::move(cleanup_callback));

  const bool* patched = loop.attribute_as<bool>(options.patched_attr);
  if (patched != nullptr && *patched) return;
  loop.set_close_function(CloseWithRegisteredRuntimeCleanup{
      .loop = &loop,
      .replaced_close = loop.close_function(),
      .callbacks_attr = options.callbacks_attr,
      .patched_attr = options.patched_attr,
      .logger = std::move(options.logger),
      .skip_warning_message = std::move(options.skip_warning_message),
      .run_cleanup_callback_on_loop = std::move(options.run_cleanup_callback_on_loop),
  });
  loop.set_attribute(std::move(options.patched_attr), true);
}

namespace detail {

void run_knowledge_cleanup_callback_on_loop(aio::EventLoop& loop, const CleanupCallback& callback,
                                            const std::shared_ptr<zelk_core::Logger>& logger) {
  loop.run_until_complete(run_cleanup_callback(callback, logger));
}

aio::Task<void> run_cleanup_callback(CleanupCallback callback, std::shared_ptr<zelk_core::Logger> logger) {
  try {
    if (auto pending = callback()) co_await std::move(*pending);
  } catch (const std::exception& error) {
    if (aio::is_cancellation(error)) throw;
    logger->warning(KNOWLEDGE_CLEANUP_FAILED, error);
  }
}

}  // namespace detail

}  // namespace zelk_memory::knowledge
