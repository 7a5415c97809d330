#include <zelk_guardrail/phrase_matcher.hpp>

#include <algorithm>
#include <exception>

#include <zelk/nlp/nlp.hpp>
#include <zelk/errors.hpp>
#include <zelk/py/text.hpp>

namespace zelk_guardrail {

namespace {

std::shared_ptr<const nlp::Language> load_language(bool use_spacy, const std::string& model_name) {
  if (!use_spacy) return nlp::make_word_tokenizer("blank");
  try {
    return nlp::import_runtime()->load(model_name);
  } catch (const zelk::Error& error) {
    std::throw_with_nested(
        zelk::RuntimeError("NLP model '" + model_name + "' could not be loaded for phrase matching: " + error.what()));
  }
}

}  // namespace

PhraseMatcherEngine::PhraseMatcherEngine(PhraseMatcherEngineOptions options)
    : model_name_(std::move(options.model_name)), language_(load_language(options.use_spacy, model_name_)) {
  for (auto& phrase : options.banned_phrases) {
    std::vector<std::string> tokens = tokens_of(phrase);
    if (std::all_of(tokens.begin(), tokens.end(), [](const std::string& t) { return t.empty(); })) throw zelk::ValueError("banned phrase must contain at least one token");
    phrases_.push_back(Phrase{std::move(phrase), std::move(tokens)});
  }
}

// Phrases and texts are compared in their folded form, so that invisible characters, case and
// compatibility variants (fullwidth letters) cannot hide a phrase. A space token (a line break)
// becomes an empty entry, which no phrase token equals.
std::vector<std::string> PhraseMatcherEngine::tokens_of(std::string_view text) const {
  return tokens_of_folded(zelk::py::fold_for_matching(text));
}

std::vector<std::string> PhraseMatcherEngine::tokens_of_folded(std::string_view folded) const {
  std::vector<std::string> tokens;
  for (auto& token : language_->tokenize(folded)) {
    tokens.push_back(token.is_space ? std::string() : std::move(token.text));
  }
  return tokens;
}

GuardrailResult PhraseMatcherEngine::check(std::string_view text) const {
  if (phrases_.empty() || text.empty()) return GuardrailResult{};
  const std::string folded = zelk::py::fold_for_matching(text);
  if (!may_contain_a_phrase(folded)) return GuardrailResult{};
  const std::vector<std::string> tokens = tokens_of_folded(folded);
  for (const auto& phrase : phrases_) {
    if (std::search(tokens.begin(), tokens.end(), phrase.tokens.begin(), phrase.tokens.end()) != tokens.end()) {
      return GuardrailResult{.is_safe = false, .reason = "banned phrase detected: " + phrase.text};
    }
  }
  return GuardrailResult{};
}

// When the tokens are pieces of the text, a phrase with a word that is nowhere in the text
// cannot match, and most texts need no tokenizing at all. Texts too long for the tokenizer still
// go to it, which refuses them.
bool PhraseMatcherEngine::may_contain_a_phrase(std::string_view folded) const {
  if (!language_->tokens_are_substrings() || folded.size() > nlp::kMaxTextBytes) return true;
  return std::any_of(phrases_.begin(), phrases_.end(), [folded](const Phrase& phrase) {
    return std::all_of(phrase.tokens.begin(), phrase.tokens.end(), [folded](const std::string& token) {
      return token.empty() || folded.find(token) != std::string_view::npos;
    });
  });
}

zelk::aio::Task<GuardrailResult> PhraseMatcherEngine::check_input(std::string text) const {
  co_return check(text);
}

}  // namespace zelk_guardrail
