#pragma once
// The memory input guardrail: before anything is stored or updated as memory, the text is
// checked against banned phrases (prompt-injection phrasings), and a refused or failing check
// stops the write.
//
//   auto guardrail = build_memory_input_guardrail(section);  // blocking: run it off the loop
//   if (!co_await allow_memory_add({.guardrail = guardrail, .user_id = u, .agent_id = a,
//                                   .messages = messages})) co_return {};
//
// Settings come from the configuration's "memory_input_guardrail" option (the section argument
// below; empty when the configuration has none) or, when there is none, from MEMORY_INPUT_GUARDRAIL_PROVIDER, MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES and
// MEMORY_INPUT_GUARDRAIL_MODEL_NAME. With nothing configured the guardrail is on with the
// built-in phrases and the model "en_core_web_sm". Log lines never show the checked text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/value.hpp>
#include <zelk_guardrail/phrase_matcher.hpp>
#include <zelk_inference/message.hpp>

namespace zelk_memory::guardrails::memory_input_guardrail {

namespace aio = zelk::aio;

// The verdict of one check.
struct MemoryInputGuardrailDecision {
  bool is_safe = false;
  std::optional<std::string> reason;
};

// Named-only constructor arguments; stored as given.
struct MemoryInputGuardrailOptions {
  std::shared_ptr<const zelk_guardrail::GuardrailEngine> engine;
  std::vector<std::string> effective_phrases;
  std::string model_name;
};

// A built guardrail: read-only, so concurrent checks share it.
class MemoryInputGuardrail {
 public:
  explicit MemoryInputGuardrail(MemoryInputGuardrailOptions options);

  const std::vector<std::string>& effective_phrases() const { return effective_phrases_; }
  const std::string& model_name() const { return model_name_; }

  // Safe without asking the engine when `content` is empty; the text is not normalised here.
  aio::Task<MemoryInputGuardrailDecision> check_text(std::string content) const;
  // The verdict on build_guardrail_input_text(messages).
  aio::Task<MemoryInputGuardrailDecision> check_messages(std::optional<std::vector<zelk_inference::Message>> messages) const;

 private:
  std::shared_ptr<const zelk_guardrail::GuardrailEngine> engine_;
  std::vector<std::string> effective_phrases_;
  std::string model_name_;
};

// One line "<role>: <normalised text>" per non-empty text part, joined by line feeds. The role
// label is the role trimmed and lower-cased; a text is lower-cased and normalised to its words
// joined by single spaces.
std::string build_guardrail_input_text(const std::optional<std::vector<zelk_inference::Message>>& messages);
// "update: <normalised content>", or empty when the normalised content is empty.
std::string build_guardrail_update_text(const std::optional<std::string>& new_content);

struct AllowMemoryAddOptions {
  std::shared_ptr<const MemoryInputGuardrail> guardrail;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::vector<zelk_inference::Message>> messages;
};

struct AllowMemoryUpdateOptions {
  std::shared_ptr<const MemoryInputGuardrail> guardrail;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> new_content;
};

// The write gates. True without a check when there is no guardrail or nothing to check; false
// when the text is judged unsafe (a warning line) or the check fails (an error line). A failing
// check never raises; a cancellation propagates.
aio::Task<bool> allow_memory_add(AllowMemoryAddOptions options);
aio::Task<bool> allow_memory_update(AllowMemoryUpdateOptions options);

// ---- Settings --------------------------------------------------------------------------------

struct MemoryInputGuardrailConfig {
  std::string provider;
  std::vector<std::string> additional_phrases;  // normalised, without duplicates
  std::string model_name;                       // trimmed, never empty
};

// The settings, or none when the environment turns the guardrail off. Invalid settings raise
// zelk::ValueError.
std::optional<MemoryInputGuardrailConfig> resolve_memory_input_guardrail_config(const zelk::ValueMap& section);

// A ready guardrail, or none when it is off or its default set-up failed (logged). Invalid
// settings raise zelk::ValueError; a set-up failure (zelk::RuntimeError) raises when the
// guardrail was configured explicitly. Blocks for model loading: call it from a worker thread.
std::shared_ptr<const MemoryInputGuardrail> build_memory_input_guardrail(const zelk::ValueMap& section);

namespace detail {
// Internal steps, exposed for the manager and the tests.
std::string _normalize_guardrail_input_text(std::string_view content);
bool _has_explicit_memory_input_guardrail_config(const zelk::ValueMap& section);
std::optional<MemoryInputGuardrailConfig> _resolve_memory_input_guardrail_config_from_env();
MemoryInputGuardrailConfig _normalize_guardrail_payload(const zelk::ValueMap& payload);
std::vector<std::string> _build_effective_phrases(const std::vector<std::string>& additional_phrases);
void _ensure_spacy_model_available(const std::string& model_name);
void _download_spacy_model(const std::string& model_name);
std::shared_ptr<const zelk_guardrail::GuardrailEngine> _build_phrase_matcher_engine(
    const MemoryInputGuardrailConfig& config, const std::vector<std::string>& effective_phrases);
}  // namespace detail

}  // namespace zelk_memory::guardrails::memory_input_guardrail
