#pragma once
// Contracts of the model invokers: an LM invoker answers chat requests of a language model,
// an EM invoker embeds texts. Configurations hold them by shared reference as runtime objects.
//
// Besides their typed operations, invokers answer the dynamic call that adapters of outside
// contracts make (`call_invoke`): the input and named options as plain values, the answer at
// once (a synchronous invoker) or as a task. A call that the invoker's `invoke` would not
// accept throws zelk::TypeError with the text Python gives for it, for example
// "invoke() got an unexpected keyword argument 'seed'".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/message.hpp>

// What an EM invoker takes and answers: texts in, one vector of reals per text out.

namespace zelk_inference {

using Vector = std::vector<double>;

// Per-call arguments of an embedding request. Hyperparameters are model settings sent with
// the request (for example "dimensions"), written over the invoker's defaults key by key;
// trace attributes label the call for tracing and never change the answer.
struct EMInvokeOptions {
  std::optional<zelk::ValueMap> hyperparameters;
  std::optional<zelk::ValueMap> trace_attributes;
};

// Shapes an EM invoker's answer may take besides plain lists, read through these members:
// an array-like value gives its elements through `tolist()`;
class ArrayLike {
 public:
  virtual ~ArrayLike() = default;
  virtual zelk::Value tolist() const = 0;
};

// a wrapper carries the vector in a named field ("embedding", "vector", …); nullopt when it
// has no field of that name;
class EmbeddingFields {
 public:
  virtual ~EmbeddingFields() = default;
  virtual std::optional<zelk::Value> field(std::string_view name) const = 0;
};

// and a scalar that converts itself to a real.
class ConvertsToFloat {
 public:
  virtual ~ConvertsToFloat() = default;
  virtual double to_float() const = 0;
};

}  // namespace zelk_inference
// What a language model answers: its text and, when it was asked for structured output, the
// parsed value.

namespace zelk_inference {

// The members that readers of model output look up by name. A member the object lacks reads
// as none (the defaults); a reader may also throw, which callers treat as their rule says.
class LMOutputMembers {
 public:
  virtual ~LMOutputMembers() = default;
  virtual zelk::Value structured_output() const { return nullptr; }
  virtual zelk::Value text() const { return nullptr; }
  virtual zelk::Value texts() const { return nullptr; }
};

// A validated record that renders itself as a map (`model_dump()`).
class ModelDump {
 public:
  virtual ~ModelDump() = default;
  virtual zelk::Value model_dump() const = 0;
};

class LMOutput : public zelk::RuntimeObject, public LMOutputMembers {
 public:
  LMOutput() = default;
  explicit LMOutput(std::string text, zelk::Value structured_output = nullptr,
                    std::string finish_reason = {})
      : text_(std::move(text)),
        structured_output_(std::move(structured_output)),
        finish_reason_(std::move(finish_reason)) {}

  const std::string& response() const noexcept { return text_; }
  const zelk::Value& structured() const noexcept { return structured_output_; }
  const std::string& finish_reason() const noexcept { return finish_reason_; }

  zelk::Value structured_output() const override { return structured_output_; }
  zelk::Value text() const override { return text_; }
  std::string type_name() const override { return "LMOutput"; }

 private:
  std::string text_;
  zelk::Value structured_output_;  // none unless structured output was asked for and parsed
  std::string finish_reason_;
};

}  // namespace zelk_inference

namespace zelk_inference {

// What a dynamic call answers: the output at once, or a task that yields it.
using InvokeResult = std::variant<zelk::Value, zelk::aio::Task<zelk::Value>>;

// How the input reaches `invoke`: under the name "input", or as the first positional argument.
enum class InputPassing { BY_NAME, POSITIONAL };

// The model identity an invoker reports; a member it lacks reads as none.
class ModelIdentity {
 public:
  virtual ~ModelIdentity() = default;
  virtual zelk::Value model_id() const { return nullptr; }
  virtual zelk::Value model_name() const { return nullptr; }
};

// A response schema held by an invoker. Schemas are shared, immutable JSON documents, so a
// holder can tell the very schema it was given from an equal one (identity).
using ResponseSchema = std::shared_ptr<const zelk::Json>;

class HoldsResponseSchema {
 public:
  virtual ~HoldsResponseSchema() = default;
  virtual ResponseSchema response_schema() const = 0;  // null: none
  virtual void set_response_schema(ResponseSchema schema) = 0;
};

// The dynamic call of an LM invoker: `invoke(input=messages, **options)`, or positionally.
class SupportsKeywordLMInvoke {
 public:
  virtual ~SupportsKeywordLMInvoke() = default;
  virtual InvokeResult call_invoke(std::vector<Message> input, zelk::ValueMap options,
                                   InputPassing passing = InputPassing::BY_NAME) = 0;
};

struct LMInvokeOptions {
  // Model settings sent with the request, written over the invoker's defaults key by key.
  std::optional<zelk::ValueMap> hyperparameters;
};

class BaseLMInvoker : public zelk::RuntimeObject,
                      public ModelIdentity,
                      public HoldsResponseSchema,
                      public SupportsKeywordLMInvoke {
 public:
  // One answer for the messages. With a response schema the answer carries the parsed
  // structured output. An invoker that cannot answer keeps this body, which throws
  // zelk::NotImplementedError.
  virtual zelk::aio::Task<LMOutput> invoke(std::vector<Message> messages, LMInvokeOptions options = {});

  ResponseSchema response_schema() const override;
  void set_response_schema(ResponseSchema schema) override;

  // Accepts the input by name or position and the named option "hyperparameters" (a map or
  // none); answers a task yielding the LMOutput as a runtime object.
  InvokeResult call_invoke(std::vector<Message> input, zelk::ValueMap options,
                           InputPassing passing = InputPassing::BY_NAME) override;

 private:
  mutable std::mutex schema_mutex_;
  ResponseSchema schema_;
};

// The dynamic call of an EM invoker: `invoke(content, options)`, both positional; the options
// map may be none.
class SupportsEMInvoke {
 public:
  virtual ~SupportsEMInvoke() = default;
  virtual InvokeResult call_invoke(zelk::Value content, std::optional<zelk::ValueMap> options) = 0;
};

class BaseEMInvoker : public zelk::RuntimeObject, public ModelIdentity, public SupportsEMInvoke {
 public:
  // One vector per text, in the order of the texts; an empty list answers an empty list.
  // An invoker that cannot embed keeps this body, which throws zelk::NotImplementedError.
  virtual zelk::aio::Task<std::vector<Vector>> invoke(std::vector<std::string> contents,
                                                      EMInvokeOptions options = {});

  // A text gives one vector (a list of reals); a list of texts one vector per text. The
  // options map takes "hyperparameters" and "trace_attributes" (maps or none). TypeError for
  // other content or options.
  InvokeResult call_invoke(zelk::Value content, std::optional<zelk::ValueMap> options) override;
};

}  // namespace zelk_inference

// LM components: a prompt (templates), one or more LM invokers and fallbacks, and the model call
// `_invoke_lm` that the component's main entry `run` makes. Components publish their
// operations' declared parameters, which adapters read before calling them.

// Prompt templates: a system and a user template whose "{name}" placeholders are filled from
// prompt variables ("{{" and "}}" stand for literal braces).

namespace zelk_inference {

class PromptBuilder {
 public:
  PromptBuilder() = default;
  PromptBuilder(std::string system_template, std::string user_template)
      : system_template_(std::move(system_template)), user_template_(std::move(user_template)) {}

  const std::string& system_template() const noexcept { return system_template_; }
  const std::string& user_template() const noexcept { return user_template_; }

  // A system message (when its template is not empty) and a user message (when its template
  // is not empty). A variable shows as Python's str() of its value; a placeholder without a
  // variable raises zelk::KeyError naming it; a lone brace raises zelk::ValueError.
  std::vector<Message> format(const zelk::ValueMap& variables) const;

  // One template filled in.
  static std::string fill(const std::string& text, const zelk::ValueMap& variables);

 private:
  std::string system_template_;
  std::string user_template_;
};

}  // namespace zelk_inference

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
