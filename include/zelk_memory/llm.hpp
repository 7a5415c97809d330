#pragma once
// The package surface of zelk_memory.llm: BaseMemoryLMComponent, MemoryLMComponent,
// MemoryLLMRequest and MemoryLLMResponse (namespace zelk_memory::llm).
// Provider-neutral LM components for memory workflows: the request and response records
// exchanged between a memory provider bridge and one LM component, the base component
// contract, and the library's default component.
//
//   auto component = std::make_shared<zelk_memory::MemoryLMComponent>(zelk_inference::LMComponentOptions{
//       .lm_invoker = invoker,
//       .prompt_builder = {"{system_instruction}", "{messages_text}"}});
//   config.llm.register_component(component);
//
// A concrete component implements `run_memory`; it reaches the model through
// `invoke_memory_lm`, which calls the inherited `_invoke_lm` with the named arguments
// "event_emitter", "system_instruction", "messages_text" and, when `_invoke_lm` accepts it,
// "response_format".
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk_memory::llm {

namespace aio = zelk::aio;

// Normalized request passed from a memory provider bridge to one LM component. Its fields may
// be reassigned; `build_request` is the normalising constructor.
struct MemoryLLMRequest {
  std::vector<zelk::ValueMap> messages;               // normalized memory messages
  std::optional<zelk::ValueMap> response_format;      // optional structured-output hint
  std::optional<std::vector<zelk::ValueMap>> tools;   // optional tool payload
  zelk::Value tool_choice = "auto";                   // optional tool-choice hint
  zelk::ValueMap runtime_kwargs;                      // extra provider runtime arguments
};

// Provider-neutral LM response returned by one memory LM component. A runtime object, so a
// bridge can hold it where it holds any model output.
class MemoryLLMResponse : public zelk::RuntimeObject {
 public:
  explicit MemoryLLMResponse(zelk::Value output, zelk::ValueMap metadata = {})
      : output(std::move(output)), metadata(std::move(metadata)) {}

  zelk::Value output;       // native LM output, or an already-normalized structured payload
  zelk::ValueMap metadata;  // optional provider-agnostic metadata

  std::string type_name() const override { return "MemoryLLMResponse"; }
};

// What `run_memory` answers: the response at once, or a task yielding it.
using RunMemoryResult = std::variant<MemoryLLMResponse, aio::Task<MemoryLLMResponse>>;

// Named-only arguments of `build_request`, as the provider hands them over.
struct BuildRequestArgs {
  zelk::Value messages;          // required: a list; elements that are not maps are dropped
  zelk::Value response_format;   // kept only when a map
  zelk::Value tools;             // none, or a list (elements that are not maps dropped)
  zelk::Value tool_choice = "auto";
  zelk::Value runtime_kwargs;    // none or a map
};

// Named-only arguments of `execute`; `extra` holds every further named argument.
struct ExecuteArgs {
  zelk::Value messages;
  zelk::Value response_format;
  zelk::Value tools;
  zelk::Value tool_choice = "auto";
  zelk::ValueMap extra;
};

namespace detail {
inline constexpr std::string_view DEFAULT_SYSTEM_TEMPLATE = "{system_instruction}";
inline constexpr std::string_view DEFAULT_USER_TEMPLATE = "{messages_text}";
inline constexpr std::string_view SYSTEM_ROLE = "system";
inline constexpr std::string_view DEFAULT_ROLE = "user";
inline constexpr std::string_view RESPONSE_FORMAT_KEY = "response_format";
}  // namespace detail

// Base LM component contract for memory runtimes. Built with LMComponent's constructor; the
// class itself cannot be instantiated, since `run_memory` is abstract.
class BaseMemoryLMComponent : public zelk_inference::LMComponent {
 public:
  using zelk_inference::LMComponent::LMComponent;

  // The prompt variables the default memory prompt requires, and templates that place each
  // value unchanged; published for whoever configures the component's prompt.
  static const std::set<std::string>& prompt_vars();
  static constexpr std::string_view default_system_template = detail::DEFAULT_SYSTEM_TEMPLATE;
  static constexpr std::string_view default_user_template = detail::DEFAULT_USER_TEMPLATE;

  // Build one normalized memory request from provider runtime inputs.
  virtual MemoryLLMRequest build_request(BuildRequestArgs args) const;

  // Execute one memory request through the component's internal contract (the main entry).
  virtual aio::Task<MemoryLLMResponse> execute(ExecuteArgs args);

  // Run one normalized memory request.
  virtual RunMemoryResult run_memory(MemoryLLMRequest request) = 0;

  // Invoke the configured LM runtime for one normalized memory request. TypeError (before any
  // call) when `_invoke_lm` is missing or does not accept the required named arguments.
  virtual aio::Task<MemoryLLMResponse> invoke_memory_lm(MemoryLLMRequest request, std::string system_instruction,
                                                        std::string messages_text);

  // The main entry is `execute`: `run` takes its named arguments ("messages",
  // "response_format", "tools", "tool_choice", the rest as extra) and answers the response.
  aio::Task<zelk::Value> run(zelk::ValueMap kwargs) override;
  std::string get_main() const override { return "execute"; }
  std::optional<zelk::Signature> declared_parameters(std::string_view name) const override;
  std::string type_name() const override { return "BaseMemoryLMComponent"; }

 protected:
  // The named arguments the inherited `_invoke_lm` must accept; a subclass may redefine them.
  virtual std::set<std::string> _required_invoke_lm_kwargs() const;

  // The declared parameters of `_invoke_lm`; unreadable ones (also a TypeError or ValueError
  // while reading them) give Signature::unreadable(). TypeError when the component has no callable `_invoke_lm`.
  virtual zelk::Signature _resolve_inherited_invoke_lm_signature() const;
  virtual void _validate_inherited_invoke_lm_contract(const zelk::Signature& signature) const;
  virtual bool _supports_optional_invoke_lm_kwarg(const zelk::Signature& signature,
                                                  std::string_view kwarg_name) const;
};

// The library's default memory LM component: maps the memory messages to a system instruction
// and a message text and calls the inherited model.
class MemoryLMComponent : public BaseMemoryLMComponent {
 public:
  using BaseMemoryLMComponent::BaseMemoryLMComponent;

  // Run one normalized memory request with the default prompt mapping.
  RunMemoryResult run_memory(MemoryLLMRequest request) override;
  std::string type_name() const override { return "MemoryLMComponent"; }
};

namespace detail {

// Format normalized memory messages into prompt-builder variables: the system parts and the
// other messages' "role: content" parts, each joined by a blank line.
std::pair<std::string, std::string> format_memory_messages_for_prompt(const std::vector<zelk::ValueMap>& messages);

// Convert one normalized memory message content payload into prompt text.
std::string stringify_memory_message_content(const zelk::Value& content);

}  // namespace detail

}  // namespace zelk_memory::llm
