#pragma once
// The natural-language runtime: named language models that tokenise text, a loader that finds a
// model by name, and a download entry that installs a named model.
//
//   auto model = nlp::import_runtime()->load("en_core_web_sm");
//   for (const nlp::Token& token : model->tokenize("Hello, world")) use(token.text);
//
// The runtime and its download entry are process-wide providers, looked up ("imported") when they
// are needed; an application or a test can replace either, or remove it to show a machine where it
// is not installed. The built-in runtime holds a small catalogue of models that need no file (a
// Unicode word tokenizer); its download entry never touches the network: it accepts the names of
// the catalogue, which are always installed, and refuses every other name.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nlp {

// One token of a text. Runs of white space are not tokens, except a run that holds a line break,
// which is kept as a space token so that nothing adjacent across lines looks contiguous.
struct Token {
  std::string text;
  bool is_space = false;
};

// A loaded language model.
// The longest text a tokenizer takes; a longer one raises zelk::ValueError.
inline constexpr std::size_t kMaxTextBytes = 0x7FFFFFFF / 2;

class Language {
 public:
  virtual ~Language() = default;
  virtual const std::string& name() const = 0;
  // Tokens in text order. Thread-safe. Text that is not UTF-8 raises zelk::UnicodeError.
  virtual std::vector<Token> tokenize(std::string_view text) const = 0;
  // Whether every token's text is a piece of the text as given, byte for byte (no lemma, no
  // normalised form). A caller may then rule a token out when its bytes are not in the text.
  virtual bool tokens_are_substrings() const { return false; }
};

// A model built on Unicode word boundaries (ICU, root locale): words, numbers and each
// punctuation mark are tokens.
std::shared_ptr<const Language> make_word_tokenizer(std::string name);

// The model loader.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The named model; an error (of any kind) when it cannot be loaded.
  virtual std::shared_ptr<const Language> load(std::string_view name) = 0;
};

// The command-line download entry.
class DownloadEntry {
 public:
  virtual ~DownloadEntry() = default;
  // Installs the named model so that the loader finds it; an error when it cannot.
  virtual void download(std::string_view name) = 0;
};

// Names of the built-in catalogue: "en_core_web_sm".
const std::vector<std::string>& catalogue();

// The built-in runtime: loads a catalogue model; any other name raises zelk::OSError.
std::shared_ptr<Runtime> builtin_runtime();
// The built-in download entry: does nothing for a catalogue name; raises zelk::ValueError for
// any other name.
std::shared_ptr<DownloadEntry> builtin_download_entry();

// The installed providers (the built-in ones unless replaced). zelk::ImportError when removed.
std::shared_ptr<Runtime> import_runtime();
std::shared_ptr<DownloadEntry> import_download_entry();

// Install a provider for the whole process (nullptr removes it); answer the previous one.
std::shared_ptr<Runtime> set_runtime(std::shared_ptr<Runtime> runtime);
std::shared_ptr<DownloadEntry> set_download_entry(std::shared_ptr<DownloadEntry> entry);

// Puts both providers back as they were when it was created.
class ScopedProviders {
 public:
  ScopedProviders();
  ~ScopedProviders();
  ScopedProviders(const ScopedProviders&) = delete;
  ScopedProviders& operator=(const ScopedProviders&) = delete;

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<DownloadEntry> download_entry_;
};

}  // namespace nlp
