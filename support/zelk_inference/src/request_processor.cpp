#include <zelk_inference/request_processor.hpp>

#include <zelk/errors.hpp>

namespace zelk_inference {

LMRequestProcessor::LMRequestProcessor(PromptBuilder prompt_builder, std::shared_ptr<BaseLMInvoker> lm_invoker,
                                       std::shared_ptr<const BaseOutputParser> output_parser)
    : prompt_builder_(std::move(prompt_builder)),
      lm_invoker_(std::move(lm_invoker)),
      output_parser_(std::move(output_parser)) {
  if (!lm_invoker_) throw zelk::ValueError("lm_invoker must be provided");
}

zelk::aio::Task<zelk::Value> LMRequestProcessor::process(zelk::ValueMap prompt_kwargs) {
  std::vector<Message> messages = prompt_builder_.format(prompt_kwargs);
  // Keep the invoker and parser alive across the suspension, whatever happens to `this`.
  std::shared_ptr<BaseLMInvoker> invoker = lm_invoker_;
  std::shared_ptr<const BaseOutputParser> parser = output_parser_;
  LMOutput output = co_await invoker->invoke(std::move(messages));
  if (parser) co_return parser->parse(output);
  co_return zelk::Value(std::make_shared<LMOutput>(std::move(output)));
}

}  // namespace zelk_inference
