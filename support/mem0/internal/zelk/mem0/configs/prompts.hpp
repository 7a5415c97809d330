#pragma once
// The engine's own prompt texts. The fact-extraction prompt quotes "facts" (the JSON key of its
// answer); the update prompt names "event" and "memory" and never quotes the facts key, so a
// bridge that picks the answer contract from prompt markers tells the two calls apart.
#include <string>
#include <string_view>

namespace zelk::mem0 {

extern const std::string_view FACT_RETRIEVAL_PROMPT;
extern const std::string_view DEFAULT_UPDATE_MEMORY_PROMPT;
extern const std::string_view PROCEDURAL_MEMORY_SYSTEM_PROMPT;

}  // namespace zelk::mem0
