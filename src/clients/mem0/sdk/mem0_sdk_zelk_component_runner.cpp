#include <zelk_memory/clients/mem0/sdk/mem0_sdk_zelk_component_runner.hpp>

#include <zelk/errors.hpp>
#include <zelk/signature.hpp>
#include <zelk_inference/component.hpp>

namespace zelk_memory::clients::mem0::sdk {

void validate_lm_component(const std::shared_ptr<zelk::RuntimeObject>& lm_component) {
  if (!lm_component) throw zelk::ValueError("lm_component must be provided");
  const auto* operations = dynamic_cast<const zelk::DeclaresOperations*>(lm_component.get());
  if (operations == nullptr || !operations->has_operation("run"))
    throw zelk::ValueError("lm_component must expose a callable 'run' method");
  // Memory LM components derive from LMComponent.
  if (dynamic_cast<const zelk_inference::LMComponent*>(lm_component.get()) != nullptr) return;
  if (operations->has_operation("get_main")) return;
  throw zelk::ValueError(
      "lm_component must be an LMComponent instance or expose a compatible component contract");
}

}  // namespace zelk_memory::clients::mem0::sdk
