#pragma once
// The LM request processor: fills a prompt from variables, asks a language model and parses
// its answer.
//
//   zelk_inference::LMRequestProcessor processor(
//       zelk_inference::PromptBuilder("Pick ids as JSON.", "{message_pairs}\n\n{user_message}"),
//       invoker, std::make_shared<zelk_inference::JSONOutputParser>());
//   zelk::Value parsed = co_await processor.process({{"message_pairs", text}, {"user_message", m}});
#include <memory>

#include <zelk/aio/event_loop.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_inference/output_parser.hpp>

namespace zelk_inference {

class LMRequestProcessor : public zelk::RuntimeObject {
 public:
  // A null invoker raises zelk::ValueError.
  LMRequestProcessor(PromptBuilder prompt_builder, std::shared_ptr<BaseLMInvoker> lm_invoker,
                     std::shared_ptr<const BaseOutputParser> output_parser = nullptr);

  const PromptBuilder& prompt_builder() const noexcept { return prompt_builder_; }
  const std::shared_ptr<BaseLMInvoker>& lm_invoker() const noexcept { return lm_invoker_; }
  const std::shared_ptr<const BaseOutputParser>& output_parser() const noexcept { return output_parser_; }

  // The parsed answer; without a parser the LMOutput itself, as a runtime object. Errors of
  // the prompt, the model and the parser propagate.
  virtual zelk::aio::Task<zelk::Value> process(zelk::ValueMap prompt_kwargs);

  std::string type_name() const override { return "LMRequestProcessor"; }

 private:
  PromptBuilder prompt_builder_;
  std::shared_ptr<BaseLMInvoker> lm_invoker_;
  std::shared_ptr<const BaseOutputParser> output_parser_;
};

// Role of a class that uses a language model through a request processor.
class UsesLM {
 public:
  virtual ~UsesLM() = default;
};

}  // namespace zelk_inference
