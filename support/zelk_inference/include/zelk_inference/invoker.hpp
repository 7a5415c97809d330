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
#include <variant>
#include <vector>

#include <zelk/aio/task.hpp>
#include <zelk/json_fwd.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/embedding.hpp>
#include <zelk_inference/lm_output.hpp>
#include <zelk_inference/message.hpp>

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
