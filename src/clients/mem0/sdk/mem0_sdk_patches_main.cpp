// The main-method layer: add wrappers that turn an add's prompt into the engine's custom
// fact-extraction prompt, and the nested metadata filter translation.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/py/str.hpp>
#include "clients/mem0/sdk/detail/mem0_sdk_patch_stash.hpp"

namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

namespace m0 = zelk::mem0;
namespace aio = zelk::aio;
using zelk::Json;

// Origin tag carried by every replacement operation this layer installs.
constexpr std::string_view ORIGIN = "zelk_memory";

// The named arguments an engine add takes, read once from the parameters that the replaced
// operation declares in the engine's registry.
struct AcceptedAddOptions {
  // One flag per AddOptions field, true when the wrapped operation's signature declares that
  // parameter name.
  bool user_id, agent_id, run_id, metadata, infer, memory_type, prompt, llm;

  static AcceptedAddOptions declared_by(const zelk::Signature& parameters) {
    const auto has = [&](std::string_view name) { return parameters.declares(name); };
    return {has("user_id"), has("agent_id"), has("run_id"), has("metadata"),
            has("infer"),   has("memory_type"), has("prompt"), has("llm")};
  }

  // The options with every one the add does not take back at its default, also when the add
  // takes arbitrary further keywords: the engine's own default applies.
  m0::AddOptions keep(m0::AddOptions options) const {
    // A default-constructed AddOptions supplies each reset value, so whatever the engine treats as
    // unset is what it receives.
    const m0::AddOptions defaults;
    if (!user_id) options.user_id = defaults.user_id;
    if (!agent_id) options.agent_id = defaults.agent_id;
    if (!run_id) options.run_id = defaults.run_id;
    if (!metadata) options.metadata = defaults.metadata;
    if (!infer) options.infer = defaults.infer;
    if (!memory_type) options.memory_type = defaults.memory_type;
    if (!prompt) options.prompt = defaults.prompt;
    if (!llm) options.llm = defaults.llm;
    return options;
  }
};

using AsyncAddOp = std::shared_ptr<const m0::DeclaredOp<m0::AsyncAddFn>>;
using SyncAddOp = std::shared_ptr<const m0::DeclaredOp<m0::SyncAddFn>>;

// The prompt is applied to the instance before the options are trimmed. It therefore takes effect
// even when the engine's add does not declare `prompt` and that option is reset.
aio::Task<Json> compat_async_add(AsyncAddOp engine_add, AcceptedAddOptions accepted,
                                 std::shared_ptr<m0::AsyncMemory> self, Json messages, m0::AddOptions options) {
  _set_custom_fact_extraction_prompt(*self, options.prompt, options.memory_type);
  m0::AddOptions supported = accepted.keep(std::move(options));
  co_return co_await engine_add->fn(std::move(self), std::move(messages), std::move(supported));
}

// Captures the current add operations, wraps each one, and exchanges the wrappers in. The previous
// operations go into the stash for _restore_mem0_main_add_and_metadata_filters.
void patch_custom_fact_extraction_add(Mem0MainPatchStash& stash) {
  auto& surface = m0::EngineSurface::instance();
  SyncAddOp sync_add = surface.memory_add.get();
  AsyncAddOp async_add = surface.async_memory_add.get();
  AcceptedAddOptions sync_accepts = AcceptedAddOptions::declared_by(sync_add->signature);
  sync_accepts.llm = false;  // the blocking add never takes a model
  const AcceptedAddOptions async_accepts = AcceptedAddOptions::declared_by(async_add->signature);
  // The wrappers present the replaced operations' parameters, so a later compatibility check
  // still sees the engine's own.
  auto sync_wrapper = std::make_shared<const m0::DeclaredOp<m0::SyncAddFn>>(m0::DeclaredOp<m0::SyncAddFn>{
      [sync_add, sync_accepts](std::shared_ptr<m0::Memory> self, Json messages, m0::AddOptions options) {
        _set_custom_fact_extraction_prompt(*self, options.prompt, options.memory_type);
        return sync_add->fn(std::move(self), std::move(messages), sync_accepts.keep(std::move(options)));
      },
      sync_add->signature, std::string(ORIGIN)});
  // The async wrapper only forwards to the coroutine, which holds the captured operation and flags
  // for the whole await.
  auto async_wrapper = std::make_shared<const m0::DeclaredOp<m0::AsyncAddFn>>(m0::DeclaredOp<m0::AsyncAddFn>{
      [async_add, async_accepts](std::shared_ptr<m0::AsyncMemory> self, Json messages, m0::AddOptions options) {
        return compat_async_add(async_add, async_accepts, std::move(self), std::move(messages), std::move(options));
      },
      async_add->signature, std::string(ORIGIN)});
  // exchange returns the operation it replaced, which is what the stash keeps.
  stash.sync_add = surface.memory_add.exchange(sync_wrapper);
  stash.async_add = surface.async_memory_add.exchange(async_wrapper);
}

void patch_nested_metadata_filters(Mem0MainPatchStash& stash) {
  auto& surface = m0::EngineSurface::instance();
  // One operation for both classes, declared as the engine's own.
  static const auto* translation = new std::shared_ptr<const m0::DeclaredOp<m0::ProcessMetadataFiltersFn>>(
      std::make_shared<const m0::DeclaredOp<m0::ProcessMetadataFiltersFn>>(m0::DeclaredOp<m0::ProcessMetadataFiltersFn>{
          &_compat_process_metadata_filters, zelk::Signature{{"self"}, {"metadata_filters"}}, std::string(ORIGIN)}));
  surface.memory_process_metadata_filters.get();  // both surfaces exist before either changes
  surface.async_memory_process_metadata_filters.get();
  stash.sync_process_metadata_filters = surface.memory_process_metadata_filters.exchange(*translation);
  stash.async_process_metadata_filters = surface.async_memory_process_metadata_filters.exchange(*translation);
}

// ---- nested metadata filter translation ------------------------------------------------------

constexpr std::array<std::string_view, 10> METADATA_FILTER_OPERATORS{"eq", "ne",  "gt", "gte",      "lt",
                                                                     "lte", "in", "nin", "contains", "icontains"};
// Nested "metadata" selectors come from callers; a bound keeps hostile depth from the stack.
constexpr std::size_t MAX_METADATA_NESTING = 256;
constexpr std::string_view AND_KEY = "AND";

// Only a JSON object counts as an operator map; scalars and arrays are plain values.
bool is_operator_map(const Json& condition) { return condition.is_object(); }

// True when no key of `b` already appears in `a`; used to refuse merges that would overwrite an
// operator.
bool disjoint(const Json& a, const Json& b) {
  for (const auto& entry : b.items())
    if (a.contains(entry.key())) return false;
  return true;
}

// Adds one output entry. A key that already holds a condition keeps it: operator maps without a
// shared operator are merged, anything else joins the "AND" list, which the store reads as must.
void merge_condition(Json& processed, const std::string& key, Json condition) {
  // Start: {"age":{"gt":1}}. Merging "age",{"lt":5} gives {"age":{"gt":1,"lt":5}}. Merging
  // "age",{"gt":3} next shares "gt", so "AND" becomes [{"age":{"gt":3}}].
  auto existing = processed.find(key);
  if (existing == processed.end()) {
    processed[key] = std::move(condition);
    return;
  }
  if (is_operator_map(*existing) && is_operator_map(condition) && disjoint(*existing, condition)) {
    for (auto& entry : condition.items()) (*existing)[entry.key()] = std::move(entry.value());
    return;
  }
  Json branch = Json::object();
  branch[key] = std::move(condition);
  auto all = processed.find(std::string(AND_KEY));
  if (all == processed.end()) {
    processed[std::string(AND_KEY)] = Json::array({std::move(branch)});
  } else if (all->is_array()) {
    all->push_back(std::move(branch));
  } else {
    // A field named "AND" (from a nested selector) keeps its place as the first branch.
    Json kept = Json::object();
    kept[std::string(AND_KEY)] = std::move(*all);
    *all = Json::array({std::move(kept), std::move(branch)});
  }
}

// Feeds each entry of a processed fragment through merge_condition in iteration order, so earlier
// keys keep their slot and later conflicts go into "AND".
void merge_all(Json& processed, Json entries) {
  for (auto& entry : entries.items()) merge_condition(processed, entry.key(), std::move(entry.value()));
}

[[noreturn]] void not_a_mapping(std::string_view what, const Json& value) {
  throw zelk::TypeError(std::string(what) + " must be a mapping, not " + zelk::py::json_type_name(value));
}

// A "metadata" object is flattened. For example, {"a":1,"b":{"eq":2}} yields {"a":1,"b":{"eq":2}},
// and depth rises by one per nested "metadata" level. Non-object conditions pass through
// unchanged, and any other object may hold only listed operators.
Json process_condition(const std::string& key, const Json& condition, std::size_t depth) {
  Json result = Json::object();
  if (key == "metadata" && condition.is_object()) {
    // Depth starts at 0, so the 257th nested "metadata" level throws before recursing further.
    if (depth >= MAX_METADATA_NESTING)
      throw zelk::ValueError("metadata filters nest deeper than " + std::to_string(MAX_METADATA_NESTING) + " levels");
    for (const auto& entry : condition.items()) merge_all(result, process_condition(entry.key(), entry.value(), depth + 1));
    return result;
  }
  if (!condition.is_object()) {
    result[key] = condition;
    return result;
  }
  for (const auto& entry : condition.items()) {
    if (std::find(METADATA_FILTER_OPERATORS.begin(), METADATA_FILTER_OPERATORS.end(), entry.key()) ==
        METADATA_FILTER_OPERATORS.end())
      throw zelk::ValueError("Unsupported metadata filter operator: " + entry.key());
    result[key][entry.key()] = entry.value();
  }
  return result;
}

// One flat mapping of a logical entry's branch.
Json process_branch(const Json& branch) {
  if (!branch.is_object()) not_a_mapping("metadata filter branch", branch);
  Json out = Json::object();
  for (const auto& entry : branch.items()) merge_all(out, process_condition(entry.key(), entry.value(), 0));
  return out;
}

// AND branches are merged straight into the top-level result rather than kept as a list.
// Conflicting keys across branches end up under "AND" through merge_condition.
void merge_compat_metadata_and(Json& processed, const Json& value) {
  if (!value.is_array()) throw zelk::ValueError("AND operator requires a list of conditions");
  for (const Json& branch : value) {
    if (!branch.is_object()) not_a_mapping("metadata filter branch", branch);
    for (const auto& entry : branch.items()) merge_all(processed, process_condition(entry.key(), entry.value(), 0));
  }
}

// Each OR/NOT branch is flattened on its own, and the list is stored under "$or" or "$not". A
// missing, non-list or empty value is rejected with the given message.
void merge_compat_metadata_bucket(Json& processed, const Json& value, const std::string& bucket,
                                  std::string_view message) {
  if (!value.is_array() || value.empty()) throw zelk::ValueError(std::string(message));
  Json branches = Json::array();
  for (const Json& branch : value) branches.push_back(process_branch(branch));
  merge_condition(processed, bucket, std::move(branches));
}

}  // namespace

// Each patch is installed independently, so the stash holds only the slots that were actually
// replaced.
void _install_mem0_main_patches(const Mem0SDKCompatOptions& options, Mem0MainPatchStash& stash) {
  if (options.enable_custom_fact_extraction_prompt) patch_custom_fact_extraction_add(stash);
  if (options.enable_nested_metadata_filters) patch_nested_metadata_filters(stash);
}

// Null stash entries are skipped, so slots that were never patched keep whatever they hold now.
void _restore_mem0_main_add_and_metadata_filters(const Mem0MainPatchStash& stash) {
  auto& surface = m0::EngineSurface::instance();
  if (stash.sync_add) surface.memory_add.exchange(stash.sync_add);
  if (stash.async_add) surface.async_memory_add.exchange(stash.async_add);
  if (stash.sync_process_metadata_filters)
    surface.memory_process_metadata_filters.exchange(stash.sync_process_metadata_filters);
  if (stash.async_process_metadata_filters)
    surface.async_memory_process_metadata_filters.exchange(stash.async_process_metadata_filters);
}

// Returns early without a non-empty prompt, or when memory_type equals the procedural value. Both
// surface lookups happen before that check. Only an ImportError from the template lookup falls
// back to the older prompt name; other errors from it propagate.
void _set_custom_fact_extraction_prompt(m0::MemoryBase& instance, const std::optional<std::string>& prompt,
                                        const std::optional<std::string>& memory_type) {
  if (!prompt || prompt->empty()) return;
  auto& surface = m0::EngineSurface::instance();
  std::shared_ptr<const std::string> procedural;
  try {
    procedural = surface.procedural_memory_type.get();
  } catch (const zelk::Error&) {
    // No memory-type enumeration: every add may store a prompt.
  }
  std::shared_ptr<const std::string> extraction_template;
  try {
    extraction_template = surface.user_memory_extraction_template_prompt.get();
  } catch (const zelk::ImportError&) {
    try {
      extraction_template = surface.user_memory_extraction_prompt.get();
    } catch (const zelk::Error&) {
      // No template to append.
    }
  }
  if (procedural && memory_type == *procedural) return;
  std::string effective = *prompt;
  // The template is appended once. For example, prompt "P" with template "T" becomes "P\nT", and a
  // prompt already containing "T" is used unchanged.
  if (extraction_template && !extraction_template->empty() && prompt->find(*extraction_template) == std::string::npos)
    effective += "\n" + *extraction_template;
  instance.set_custom_fact_extraction_prompt(effective);
  // The instance's config, when present, receives the same text, so both stay in step.
  if (const auto& config = instance.config()) config->custom_fact_extraction_prompt = effective;
}

Json _compat_process_metadata_condition(const std::string& key, const Json& condition) {
  return process_condition(key, condition, 0);
}

// Top-level keys "AND", "OR" and "NOT" get logical handling, and every other key is a field
// condition. For example, {"OR":[{"a":1},{"b":2}]} yields {"$or":[{"a":1},{"b":2}]}.
Json _compat_process_metadata_filters(m0::MemoryBase& /*self*/, Json metadata_filters) {
  if (!metadata_filters.is_object()) not_a_mapping("metadata filters", metadata_filters);
  Json processed = Json::object();
  for (const auto& entry : metadata_filters.items()) {
    const std::string& key = entry.key();
    if (key == AND_KEY)
      merge_compat_metadata_and(processed, entry.value());
    else if (key == "OR")
      merge_compat_metadata_bucket(processed, entry.value(), "$or", "OR operator requires a non-empty list of conditions");
    else if (key == "NOT")
      merge_compat_metadata_bucket(processed, entry.value(), "$not",
                                   "NOT operator requires a non-empty list of conditions");
    else
      merge_all(processed, process_condition(key, entry.value(), 0));
  }
  return processed;
}

}  // namespace zelk_memory::clients::mem0::sdk::detail
