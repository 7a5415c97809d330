#pragma once
// Validation of configuration payloads: provider names, guardrail phrases and history-database
// paths.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/value.hpp>

namespace zelk_memory::builder::memory_manager {

// The provider text trimmed, case kept. Not text or blank: ValueError
// "<section_label> provider must be provided".
std::string normalize_provider_name(const zelk::Value& provider, std::string_view section_label);

// Lower-cased, whitespace runs collapsed to one blank, none at either end. Not text or empty
// after that: ValueError "guardrail phrase must be a non-empty string".
std::string normalize_guardrail_phrase_text(const zelk::Value& phrase);
// Normalised phrases in first-seen order without duplicates; nothing gives an empty list. The
// first invalid entry fails the whole call.
std::vector<std::string> normalize_guardrail_phrase_list(
    const std::optional<std::vector<std::string>>& phrases);
// The same for a configuration value: null gives an empty list; anything but a list of texts
// fails with the phrase error.
std::vector<std::string> normalize_guardrail_phrase_list(const zelk::Value& phrases);

// The path of a history database, trimmed and returned as given (a leading "~" stays), after
// checking the expanded path: no ".." component, and a writable parent directory or a
// creatable one. ":memory:" passes untouched. Creates nothing. Errors are ValueError with
// fixed messages; a failing file-system query propagates as OSError.
std::string validate_conversation_store_path(const zelk::Value& conversation_store_path);

// The file path of a history database: a leading "~" or "~user" component replaced by that
// home directory (RuntimeError "Could not determine home directory." when unknown). Every
// opener of "history_db_path" goes through this, so the file opened is the file validated.
std::string expand_conversation_store_path(std::string_view conversation_store_path);

// The closest existing path at or above `path`, lexically; it must be a directory, else
// ValueError "conversation_store_path parent must be a directory".
std::filesystem::path find_existing_parent_directory(const std::filesystem::path& path);

}  // namespace zelk_memory::builder::memory_manager
