#include <zelk/mem0/configs/prompts.hpp>

namespace zelk::mem0 {

const std::string_view FACT_RETRIEVAL_PROMPT =
    R"(You read a conversation and pick out the facts worth remembering about the people in it, for a long-term memory that later conversations draw on.

Keep: personal details, preferences and dislikes, plans and intentions, relationships, names, dates, health, work and any other statement that may matter in a later conversation.
Leave out: greetings, small talk, questions without an answer, and anything that is only true for this moment.
Write each fact as one short, self-contained sentence, in the language of the conversation. Do not invent anything that the conversation does not say.

Answer with a JSON object and nothing else, of the form {"facts": ["first fact", "second fact"]}. When nothing is worth keeping, answer {"facts": []}.)";

const std::string_view DEFAULT_UPDATE_MEMORY_PROMPT =
    R"(You keep a store of memories up to date. You receive the memories stored so far, each with an id, and new information taken from a conversation. Compare them and choose one event for every stored memory and for every piece of new information:

- ADD: the information is new. Add it as a memory with a new id.
- UPDATE: the information refines, completes or corrects a stored memory. Keep that memory's id, write the new text, and give the previous text as "old_memory".
- DELETE: the information contradicts a stored memory, which is no longer true. Keep that memory's id.
- NONE: a stored memory stays as it is, or the information is already stored.

Answer with a JSON object and nothing else, of the form:
{"memory": [{"id": "0", "text": "the memory text", "event": "ADD", "old_memory": "only for UPDATE"}]}
Use only ids of stored memories for UPDATE, DELETE and NONE.)";

const std::string_view PROCEDURAL_MEMORY_SYSTEM_PROMPT =
    R"(You summarise what an agent did in a conversation so that it can continue the task later: the goal, every step taken with its result, the current state and what remains to do. Keep exact names, values and outputs. Write the summary as plain text.)";

}  // namespace zelk::mem0
