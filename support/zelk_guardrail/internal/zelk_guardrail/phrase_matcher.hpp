#pragma once
// Input guardrails: an engine judges whether a text is safe to accept. PhraseMatcherEngine
// refuses a text that contains one of its banned phrases, compared token by token on the
// folded text (zelk::py::fold_for_matching: compatibility forms, case folding, no invisible
// characters):
//
//   zelk_guardrail::PhraseMatcherEngine engine({.banned_phrases = {"drop table"}, .use_spacy = true});
//   zelk_guardrail::GuardrailResult verdict = co_await engine.check_input("please DROP  table x");
//   // verdict.is_safe == false, verdict.reason == "banned phrase detected: drop table"
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>

namespace nlp {
class Language;
}

namespace zelk_guardrail {

struct GuardrailResult {
  bool is_safe = true;
  std::optional<std::string> reason;
};

// What a guardrail engine offers: one asynchronous verdict on a text. The text comes as the
// caller wrote it, in its own case and Unicode forms: an engine folds what it compares.
class GuardrailEngine {
 public:
  virtual ~GuardrailEngine() = default;
  virtual zelk::aio::Task<GuardrailResult> check_input(std::string text) const = 0;
};

struct PhraseMatcherEngineOptions {
  // Phrases in the order in which they are tried; the first one found gives the reason.
  std::vector<std::string> banned_phrases;
  // Tokenise with the named model of the NLP runtime (loaded here) instead of the built-in
  // word tokenizer.
  bool use_spacy = false;
  std::string model_name = "en_core_web_sm";
};

// A phrase matches where its tokens occur contiguously among the text's tokens: "drag" does not
// match inside "dragon", and a line break between two words keeps them from matching a phrase.
// Immutable after construction; checks may run concurrently.
class PhraseMatcherEngine final : public GuardrailEngine {
 public:
  // zelk::ValueError for a phrase without tokens; zelk::RuntimeError when use_spacy is set and
  // the NLP runtime or its model cannot be loaded.
  explicit PhraseMatcherEngine(PhraseMatcherEngineOptions options);

  // Unsafe with the reason "banned phrase detected: <phrase>" for the first phrase found, else
  // safe without a reason. Text that is not UTF-8 raises zelk::UnicodeError.
  zelk::aio::Task<GuardrailResult> check_input(std::string text) const override;

  // The synchronous verdict behind check_input.
  GuardrailResult check(std::string_view text) const;

  const std::string& model_name() const { return model_name_; }

 private:
  struct Phrase {
    std::string text;
    std::vector<std::string> tokens;
  };
  std::vector<std::string> tokens_of(std::string_view text) const;
  std::vector<std::string> tokens_of_folded(std::string_view folded) const;
  bool may_contain_a_phrase(std::string_view folded) const;

  std::string model_name_;
  std::shared_ptr<const nlp::Language> language_;
  std::vector<Phrase> phrases_;
};

}  // namespace zelk_guardrail
