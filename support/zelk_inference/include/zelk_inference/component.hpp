#pragma once
// LM components: a prompt (templates), one or more LM invokers and fallbacks, and the model call
// `_invoke_lm` that the component's main entry `run` makes. Components publish their
// operations' declared parameters, which adapters read before calling them.
#include <string>
#include <string_view>

#include <zelk/aio/task.hpp>
#include <zelk/signature.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_inference/prompt_builder.hpp>

namespace zelk_inference {

// A component's main entry as adapters call it: named arguments only; the output at once or as
// a task.
class RunsWithNamedArguments {
 public:
  virtual ~RunsWithNamedArguments() = default;
  virtual InvokeResult call_run(zelk::ValueMap kwargs) = 0;
};

struct LMComponentOptions {
  // One invoker, or lists and text-keyed maps (slots) of invokers, nested.
  zelk::Value lm_invoker;
  // Invokers tried in order when the primary one fails.
  zelk::ValueList fallback_lms;
  PromptBuilder prompt_builder;
};

class LMComponent : public zelk::RuntimeObject, public zelk::DeclaredOperations, public RunsWithNamedArguments {
 public:
  explicit LMComponent(LMComponentOptions options = {});

  const zelk::Value& lm_invoker() const noexcept { return lm_invoker_; }
  const zelk::ValueList& fallback_lms() const noexcept { return fallback_lms_; }
  const PromptBuilder& prompt_builder() const noexcept { return prompt_builder_; }

  // The model call, with named arguments only: the prompt variables, and optionally
  // "event_emitter" (not used by the call itself) and "response_format" (a map, sent to an
  // invoker that holds no response schema of its own). It asks the primary invoker (the first
  // one `lm_invoker` holds) and, when that fails with an ordinary error, each fallback in
  // order; the last failure propagates. Answers the LMOutput as a runtime object. TypeError
  // when an invoker slot holds something that is no LM invoker.
  virtual zelk::aio::Task<zelk::Value> _invoke_lm(zelk::ValueMap kwargs);

  // The main entry: `_invoke_lm` with the same named arguments.
  virtual zelk::aio::Task<zelk::Value> run(zelk::ValueMap kwargs);

  // `run` as a task.
  InvokeResult call_run(zelk::ValueMap kwargs) override { return run(std::move(kwargs)); }

  // The name of the main entry operation.
  virtual std::string get_main() const { return "run"; }

  // "run" (**kwargs), "_invoke_lm" (*, event_emitter=None, response_format=None,
  // **prompt_kwargs) and "get_main" ().
  std::optional<zelk::Signature> declared_parameters(std::string_view name) const override;

  std::string type_name() const override { return "LMComponent"; }

 private:
  zelk::Value lm_invoker_;
  zelk::ValueList fallback_lms_;
  PromptBuilder prompt_builder_;
};

}  // namespace zelk_inference
