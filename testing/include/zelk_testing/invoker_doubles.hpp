#pragma once
// Scripted LM and EM invokers for tests of the code that calls invokers dynamically. One class
// per kind covers the variants an adapter must cope with:
//
//   auto lm = std::make_shared<zelk::testing::ScriptedLMInvoker>(ScriptedLMInvoker::Options{
//       .answer = zelk::Value("{\"facts\": []}"), .asynchronous = true});
//
// - synchronous (the answer at once) or asynchronous (a task);
// - legacy positional-only: the input by name fails with "invoke() missing 1 required
//   positional argument: 'payload'";
// - option-refusing: any named option fails with "invoke() got an unexpected keyword argument";
// - schema read-back copy: `response_schema()` answers a copy of what was set.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk::testing {

class ScriptedLMInvoker : public zelk_inference::BaseLMInvoker {
 public:
  struct Options {
    // The answer; or made from the call's messages.
    zelk::Value answer;
    std::function<zelk::Value(const std::vector<zelk_inference::Message>&)> respond;
    bool asynchronous = false;
    bool legacy_positional_only = false;
    bool refuse_options = false;
    bool schema_read_back_copy = false;
    zelk::Value model_id;
    zelk::Value model_name;
  };
  struct Call {
    std::vector<zelk_inference::Message> input;
    zelk::ValueMap options;
    zelk_inference::InputPassing passing;
  };

  explicit ScriptedLMInvoker(Options options) : options_(std::move(options)) {}

  zelk_inference::InvokeResult call_invoke(std::vector<zelk_inference::Message> input, zelk::ValueMap options,
                                           zelk_inference::InputPassing passing) override;
  zelk_inference::ResponseSchema response_schema() const override;
  zelk::Value model_id() const override { return options_.model_id; }
  zelk::Value model_name() const override { return options_.model_name; }
  std::string type_name() const override { return "ScriptedLMInvoker"; }

  std::vector<Call> calls() const;
  // The schemas set, in order (null for none).
  std::vector<zelk_inference::ResponseSchema> schemas_set() const;
  void set_response_schema(zelk_inference::ResponseSchema schema) override;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<zelk_inference::ResponseSchema> schemas_set_;
};

class ScriptedEMInvoker : public zelk_inference::BaseEMInvoker {
 public:
  struct Options {
    zelk::Value answer;
    std::function<zelk::Value(const zelk::Value&)> respond;
    bool asynchronous = false;
    zelk::Value model_id;
    zelk::Value model_name;
  };
  struct Call {
    zelk::Value content;
    std::optional<zelk::ValueMap> options;
  };

  explicit ScriptedEMInvoker(Options options) : options_(std::move(options)) {}

  zelk_inference::InvokeResult call_invoke(zelk::Value content, std::optional<zelk::ValueMap> options) override;
  zelk::Value model_id() const override { return options_.model_id; }
  zelk::Value model_name() const override { return options_.model_name; }
  std::string type_name() const override { return "ScriptedEMInvoker"; }
  std::vector<Call> calls() const;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace zelk::testing
