#pragma once
// Fixtures of the guardrail tests: an environment whose guardrail variables the test sets (the
// process's own are hidden), NLP providers that count, fail or hold a load until released, and
// an engine with a scripted verdict.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <zelk/nlp/nlp.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_guardrail/phrase_matcher.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>

namespace guardrail_test {

namespace aio = zelk::aio;

inline constexpr const char* kProviderEnv = "MEMORY_INPUT_GUARDRAIL_PROVIDER";
inline constexpr const char* kPhrasesEnv = "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES";
inline constexpr const char* kModelEnv = "MEMORY_INPUT_GUARDRAIL_MODEL_NAME";

// A loader that runs `on_load` first (to fail, count or wait), then loads a built-in model.
class ScriptedRuntime : public nlp::Runtime {
 public:
  std::function<void(std::string_view)> on_load;
  std::atomic<int> loads{0};

  std::shared_ptr<const nlp::Language> load(std::string_view name) override {
    ++loads;
    if (on_load) on_load(name);
    return nlp::builtin_runtime()->load(name);
  }
};

class ScriptedDownloadEntry : public nlp::DownloadEntry {
 public:
  std::function<void(std::string_view)> on_download;
  std::atomic<int> downloads{0};

  void download(std::string_view name) override {
    ++downloads;
    if (on_download) on_download(name);
  }
};

// A one-shot gate a worker thread waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// An engine whose verdict the test scripts; it records what it was asked.
class ScriptedEngine : public zelk_guardrail::GuardrailEngine {
 public:
  std::function<zelk_guardrail::GuardrailResult(const std::string&)> verdict =
      [](const std::string&) { return zelk_guardrail::GuardrailResult{}; };
  mutable std::vector<std::string> inputs;

  aio::Task<zelk_guardrail::GuardrailResult> check_input(std::string text) const override {
    inputs.push_back(text);
    co_return verdict(text);
  }
};

// Hides the process's guardrail variables; providers are put back after each test.
class GuardrailTest : public ::testing::Test {
 protected:
  GuardrailTest() {
    for (const char* name : {kProviderEnv, kPhrasesEnv, kModelEnv}) env_->unset_var(name);
  }
  void set_env(const char* name, std::string value) { env_->set_var(name, std::move(value)); }

  // A counting runtime and download entry installed for this test.
  std::shared_ptr<ScriptedRuntime> install_runtime() {
    auto runtime = std::make_shared<ScriptedRuntime>();
    nlp::set_runtime(runtime);
    return runtime;
  }
  std::shared_ptr<ScriptedDownloadEntry> install_download_entry() {
    auto entry = std::make_shared<ScriptedDownloadEntry>();
    nlp::set_download_entry(entry);
    return entry;
  }

  zelk::testing::ManualEnvGuard env_;
  nlp::ScopedProviders providers_;
  zelk::testing::LogCapture logs_;
};

// The text of `error` and of its nested causes, outermost first.
inline std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> chain{error.what()};
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    auto rest = error_chain(cause);
    chain.insert(chain.end(), rest.begin(), rest.end());
  }
  return chain;
}

}  // namespace guardrail_test
