#pragma once
// Running LM components for the in-process engine's language model, the checks that decide
// which objects may serve as one, and the scope that lends a memory LM component's invokers
// the engine's JSON response schema for one call.
#include <functional>
#include <memory>
#include <string_view>

#include <zelk/value.hpp>

namespace zelk_memory::clients::mem0::sdk {

// Accepts an object that offers `run` and is an LM component (memory LM components
// included) or offers `get_main`. Otherwise ValueError: "lm_component must be provided"
// (null), "lm_component must expose a callable 'run' method", or "lm_component must be an
// LMComponent instance or expose a compatible component contract".
void validate_lm_component(const std::shared_ptr<zelk::RuntimeObject>& lm_component);
void validate_lm_component(const zelk::Value& lm_component);

// Exactly one of the two must be set: ValueError "Only one of `lm_invoker` or `lm_component`
// may be provided" or "`lm_invoker` or `lm_component` parameter is required"; a component
// alone must pass validate_lm_component.
void validate_registered_lm_config(const zelk::Value& lm_invoker, const zelk::Value& lm_component);

// Named-only arguments of invoke_lm_component.
struct InvokeLmComponentArgs {
  zelk::Value lm_component;    // required
  zelk::Value messages;        // required: the engine's message maps
  zelk::Value response_format;
  zelk::Value tools;
  zelk::Value tool_choice = "auto";
  zelk::Value runtime_kwargs;  // none or a map
};

// Runs the component for one engine call and answers its output (a memory LM component's
// MemoryLLMResponse as a runtime object). A memory LM component goes through `build_request`
// and `run_memory`; any other component through `run` with the named arguments that it
// declares (ValueError "lm_component must expose a callable 'run' method" without one). An
// awaitable answer is resolved on the background loop while the calling thread waits.
zelk::Value invoke_lm_component(InvokeLmComponentArgs args);

// Runs `body` while the memory LM component's invokers that have no response schema of their
// own hold a private copy of the engine's JSON response schema; concurrent scopes sharing an
// invoker run one after the other. On leaving, every schema this scope applied and that is
// still in place is put back (in reverse order), then every lock is released (in reverse
// order), then the error of `body` propagates, else the first restoration error.
zelk::Value use_mem0_response_schema(const zelk::Value& lm_component, const std::function<zelk::Value()>& body);

namespace detail {

// The engine's JSON response schema (title "Mem0MemoryResponse").
const zelk::Json& mem0_response_schema();

// The runtime arguments without the keys the runner sets itself.
zelk::ValueMap filter_component_runtime_kwargs(const zelk::Value& runtime_kwargs);
// The named arguments that the operation's declared parameters accept (all of them when the
// parameters cannot be read or take arbitrary named arguments).
zelk::ValueMap filter_supported_kwargs(const std::shared_ptr<zelk::RuntimeObject>& object, std::string_view operation,
                                       zelk::ValueMap kwargs);
// Declared parameters through a process-wide least-recently-used cache of 128 entries, keyed by
// (object identity, operation); unreadable when the object publishes none for the operation or
// reading them fails with TypeError or ValueError.
zelk::Signature get_callable_signature(const std::shared_ptr<zelk::RuntimeObject>& object,
                                       std::string_view operation);
zelk::Signature inspect_callable_signature(const std::shared_ptr<zelk::RuntimeObject>& object,
                                                    std::string_view operation);

// The distinct invokers of a memory LM component, primary first, then fallbacks; empty for
// anything else.
std::vector<std::shared_ptr<zelk::RuntimeObject>> get_memory_component_invokers(const zelk::Value& lm_component);
std::vector<zelk::Value> flatten_lm_invokers(const zelk::Value& value);

}  // namespace detail

}  // namespace zelk_memory::clients::mem0::sdk
