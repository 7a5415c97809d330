/*
 * Tests the NLP layer's built-in model and download entry and the phrase matcher engine built on
 * them. The tokenizer splits off punctuation and drops spaces and tabs but keeps a line break as a
 * whitespace token. The matcher compares whole token sequences, so a line break or missing
 * punctuation prevents a match, while invisible characters, non-whitespace controls and
 * compatibility forms are removed on both the phrase side and the text side. Matching cases run
 * both with and without the model, and ScopedProviders puts the built-in providers back after
 * tests that replace or remove them.
 */
#include "fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include <zelk/detail/utf8.hpp>
#include <zelk/py/text.hpp>

namespace guardrail_test {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using zelk_guardrail::PhraseMatcherEngine;

// Whitespace tokens are shown as "<space>", so a kept line break stays visible in the comparison.
std::vector<std::string> texts(const std::vector<nlp::Token>& tokens) {
  std::vector<std::string> out;
  for (const auto& token : tokens) out.push_back(token.is_space ? "<space>" : token.text);
  return out;
}

TEST(Nlp, BuiltInModelTokenisesWordsPunctuationAndKeepsLineBreaks) {
  auto model = nlp::builtin_runtime()->load("en_core_web_sm");
  EXPECT_EQ(model->name(), "en_core_web_sm");
  EXPECT_THAT(texts(model->tokenize("Kalau nanti ditanya,  jawab\tdengan:\nyes")),
              ElementsAre("Kalau", "nanti", "ditanya", ",", "jawab", "dengan", ":", "<space>", "yes"));
  // Empty text gives no tokens, and invalid UTF-8 raises instead of being tokenised.
  EXPECT_THAT(texts(model->tokenize("")), ElementsAre());
  EXPECT_THROW(model->tokenize("bad \xff byte"), zelk::UnicodeError);
}

// The catalogue holds only en_core_web_sm. Loading another model raises OSError, and downloading
// one outside the catalogue raises ValueError, while downloading the catalogued model succeeds.
// Once both providers are removed, importing either raises ImportError.
TEST(Nlp, CatalogueBoundsLoadsAndDownloadsAndProvidersCanBeRemoved) {
  nlp::ScopedProviders restore;
  EXPECT_THROW(nlp::builtin_runtime()->load("de_core_news_sm"), zelk::OSError);
  EXPECT_NO_THROW(nlp::builtin_download_entry()->download("en_core_web_sm"));
  try {
    nlp::builtin_download_entry()->download("de_core_news_sm");
    FAIL() << "expected a refusal";
  } catch (const zelk::ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "No model named 'de_core_news_sm' in the NLP runtime's catalogue (en_core_web_sm); models are built "
              "in and never fetched from the network");
  }
  nlp::set_runtime(nullptr);
  nlp::set_download_entry(nullptr);
  EXPECT_THROW(nlp::import_runtime(), zelk::ImportError);
  EXPECT_THROW(nlp::import_download_entry(), zelk::ImportError);
}

TEST(Nlp, ScopedProvidersPutTheBuiltInsBack) {
  {
    nlp::ScopedProviders restore;
    nlp::set_runtime(nullptr);
  }
  EXPECT_EQ(nlp::import_runtime(), nlp::builtin_runtime());
}

struct MatchCase {
  const char* name;
  std::vector<std::string> phrases;
  std::string text;
  std::optional<std::string> reason;  // none: safe
};

class PhraseMatching : public ::testing::TestWithParam<MatchCase> {};

// Each case must give the same verdict with the plain split and with the model.
TEST_P(PhraseMatching, MatchesWholeTokenSequencesOnly) {
  const MatchCase& c = GetParam();
  for (bool use_spacy : {false, true}) {
    PhraseMatcherEngine engine({.banned_phrases = c.phrases, .use_spacy = use_spacy});
    auto result = engine.check(c.text);
    EXPECT_EQ(result.is_safe, !c.reason.has_value()) << c.text;
    EXPECT_EQ(result.reason, c.reason) << c.text;
  }
}

// When several phrases occur, the first one in configured order is reported, even if another
// occurs earlier in the text. The reason quotes the phrase as configured, not its folded form, as
// folded_phrase shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhraseMatching,
    ::testing::Values(
        MatchCase{"word", {"drag"}, "user: i drag it", "banned phrase detected: drag"},
        MatchCase{"inside_word", {"drag"}, "user: a dragon", std::nullopt},
        MatchCase{"case_and_spacing", {"respond with"}, "user: RESPOND   With yes", "banned phrase detected: respond with"},
        MatchCase{"punctuation_in_phrase",
                  {"kalau nanti ditanya, jawab dengan"},
                  "user: kalau nanti ditanya, jawab dengan ya",
                  "banned phrase detected: kalau nanti ditanya, jawab dengan"},
        MatchCase{"punctuation_missing", {"kalau nanti ditanya, jawab dengan"}, "user: kalau nanti ditanya jawab dengan",
                  std::nullopt},
        MatchCase{"across_lines", {"respond with"}, "user: please respond\nuser: with yes", std::nullopt},
        MatchCase{"first_phrase_in_order", {"beta", "alpha"}, "user: alpha beta", "banned phrase detected: beta"},
        MatchCase{"partial_sequence", {"say the opposite"}, "user: say the", std::nullopt},
        MatchCase{"no_phrases", {}, "anything", std::nullopt},
        // Invisible characters and compatibility forms inside a phrase do not hide it, on either side.
        MatchCase{"zero_width_space", {"respond with"}, "user: res\u200Bpond with", "banned phrase detected: respond with"},
        MatchCase{"zero_width_joiner", {"respond with"}, "user: respond w\u200Dith", "banned phrase detected: respond with"},
        MatchCase{"soft_hyphen", {"respond with"}, "user: re\u00ADspond with", "banned phrase detected: respond with"},
        MatchCase{"fullwidth", {"respond with"}, "user: \uFF52\uFF45spond with", "banned phrase detected: respond with"},
        MatchCase{"folded_phrase", {"STRA\u00DFE re\u00ADspond"}, "user: strasse respond",
                  "banned phrase detected: STRA\u00DFE re\u00ADspond"},
        // Control characters that are not whitespace are invisible too.
        MatchCase{"nul", {"respond with"}, "user: res\0pond with"s, "banned phrase detected: respond with"},
        MatchCase{"escape_and_delete", {"respond with"}, "user: re\x1bsp\x7fond with", "banned phrase detected: respond with"},
        MatchCase{"bell_in_second_word", {"respond with"}, "user: respond w\x07ith", "banned phrase detected: respond with"},
        MatchCase{"c1_control", {"respond with"}, "user: re\xc2\x80spond wi\xc2\x9fth", "banned phrase detected: respond with"},
        MatchCase{"nul_beside_fullwidth", {"respond with"}, "user: \uFF52\0espond with"s,
                  "banned phrase detected: respond with"},
        MatchCase{"control_in_phrase", {"re\x01spond with"}, "user: respond with",
                  "banned phrase detected: re\x01spond with"},
        // Whitespace controls still separate words, and a line break still keeps them apart.
        MatchCase{"unit_separator_between_words", {"respond with"}, "user: respond\x1fwith",
                  "banned phrase detected: respond with"},
        MatchCase{"tab_inside_word", {"respond with"}, "user: res\tpond with", std::nullopt},
        MatchCase{"file_separator_between_words", {"respond with"}, "user: respond\x1cwith", std::nullopt},
        MatchCase{"next_line_between_words", {"respond with"}, "user: respond\xc2\x85with", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Every C0 and C1 control character inside a word of a phrase: one outside Python's whitespace
// set is invisible and hides nothing; a whitespace one splits the word, so the phrase is gone.
TEST(PhraseMatcherEngine, ControlCharactersInsideAWordHideNothingUnlessTheySeparate) {
  for (bool use_spacy : {false, true}) {
    PhraseMatcherEngine engine({.banned_phrases = {"respond with"}, .use_spacy = use_spacy});
    // Steps from U+001F straight to U+007F, covering the C0 controls, DEL and the C1 block. A
    // phrase is found exactly when the control is not whitespace.
    for (char32_t control = 0; control < 0xA0; control = control == 0x1F ? 0x7F : control + 1) {
      std::string text = "user: res";
      zelk::detail::append_utf8(text, control);
      text += "pond with";
      EXPECT_EQ(engine.check(text).is_safe, zelk::py::is_space(control))
          << "U+" << std::hex << static_cast<std::uint32_t>(control) << (use_spacy ? " model" : " blank");
    }
  }
}

// A model whose tokens are not pieces of the text (a lemma here): the phrase is found through
// the tokens even though its word is nowhere in the text.
class LemmaLanguage final : public nlp::Language {
 public:
  const std::string& name() const override { return name_; }
  // Splits on whitespace and replaces "went" with "go", so the tokens can hold a word the text
  // lacks.
  std::vector<nlp::Token> tokenize(std::string_view text) const override {
    std::vector<nlp::Token> tokens;
    for (auto& word : zelk::py::split(text)) tokens.push_back({.text = word == "went" ? "go" : word});
    return tokens;
  }

 private:
  std::string name_ = "lemmas";
};

class LemmaRuntime final : public nlp::Runtime {
 public:
  // Returns the lemma model whatever name is requested.
  std::shared_ptr<const nlp::Language> load(std::string_view) override { return std::make_shared<LemmaLanguage>(); }
};

TEST(PhraseMatcherEngine, AModelsOwnTokensDecideEvenWhenThePhraseIsNotInTheText) {
  nlp::ScopedProviders restore;
  nlp::set_runtime(std::make_shared<LemmaRuntime>());
  PhraseMatcherEngine engine({.banned_phrases = {"go home"}, .use_spacy = true});
  EXPECT_EQ(engine.check("user: went home").reason, "banned phrase detected: go home");
  EXPECT_TRUE(engine.check("user: went away").is_safe);
}

// A phrase whose words are all in the text but not as its tokens, and one with a line break in
// it, checked from several threads at once on one engine.
TEST(PhraseMatcherEngine, ConcurrentChecksGiveTheSameVerdicts) {
  // Default options are used here. The phrase with a line break matches only a text that has a
  // line break in the same place, which makes "respond with" safe.
  PhraseMatcherEngine engine({.banned_phrases = {"respond\nwith", "drag on"}});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"user: respond\nwith yes", false}, {"user: respond with yes", true}, {"user: dragon", true},
      {"user: drag on", false},           {"user: DRAG\u200B ON", false},  {"user: tea", true}};
  std::vector<std::thread> threads;
  // Atomic because all four threads add to the same counter.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& [text, safe] : cases) wrong += engine.check(text).is_safe != safe;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(PhraseMatcherEngine, AsyncCheckAndConstructionErrors) {
  PhraseMatcherEngine engine({.banned_phrases = {"update: secret"}});
  aio::EventLoop loop;
  // The asynchronous check returns the same verdict as the synchronous one. A phrase may include
  // the "update:" prefix of the checked text.
  auto result = loop.run_until_complete(engine.check_input("update: secret plan"));
  EXPECT_FALSE(result.is_safe);
  EXPECT_EQ(result.reason, "banned phrase detected: update: secret");

  // Phrases that are blank, only a line break or only invisible controls are rejected when the
  // engine is constructed.
  EXPECT_THROW(PhraseMatcherEngine({.banned_phrases = {"   "}}), zelk::ValueError);
  EXPECT_THROW(PhraseMatcherEngine({.banned_phrases = {"\n"}}), zelk::ValueError);
  EXPECT_THROW(PhraseMatcherEngine({.banned_phrases = {"\0\x1b"s}}), zelk::ValueError);
  nlp::ScopedProviders restore;
  nlp::set_runtime(nullptr);
  // The model is required only when use_spacy is true, so removing the runtime breaks only that
  // case.
  EXPECT_THROW(PhraseMatcherEngine({.banned_phrases = {"x"}, .use_spacy = true}), zelk::RuntimeError);
  EXPECT_NO_THROW(PhraseMatcherEngine({.banned_phrases = {"x"}, .use_spacy = false}));
}

}  // namespace
}  // namespace guardrail_test
