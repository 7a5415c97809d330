// The read side of the in-process client: scope filter trees, the per-scope search and
// important-memory reads, row parsing, and the listing and scope scan, all through the road.
#include "clients/mem0/sdk/mem0_sdk_client.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/aio/to_thread.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/py/errors.hpp>
#include <zelk/py/str.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/mem0/sdk/detail/sdk_rows.hpp"
#include "clients/mem0/sdk/mem0_sdk_client_road.hpp"
#include "clients/utils.hpp"
#include <zelk_memory/config.hpp>
#include "utils/held.hpp"
#include "utils/metadata.hpp"

namespace zelk_memory::clients::mem0::sdk {

namespace {

using zelk::Json;
using zelk_core::Chunk;
using enums::MemoryScope;

// The two timestamp fields each get their own range condition, and _build_timestamp_range_filter
// joins them with OR. A row therefore matches when either its creation time or its update time
// falls inside the window.
constexpr std::array<std::string_view, 2> TIMESTAMP_RANGE_FIELD_NAMES{"created_at", "updated_at"};
// Rows per page in the scope scan. Page N starts at row (N-1)*100, so page 3 starts at row 200. A
// page shorter than this ends the scan.
constexpr std::int64_t SCOPE_SCAN_PAGE_SIZE = 100;
constexpr std::string_view LIST_MEMORIES = "list_memories";
// The text of the ValueError that _get_formatted_memories_page raises when its filter tree holds
// no scope identifier.
constexpr std::string_view NO_SCOPE_ID_MESSAGE =
    "When 'conversation_id' is not provided (classic mode), at least one of 'user_id', "
    "'agent_id', or 'run_id' must be specified for get_all.";

// An empty string counts as not given, so user_id="" adds no filter clause and no identity field.
bool is_given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The window start of a one-based page; pages before the first read the first window.
std::int64_t window_start(std::int64_t page, std::int64_t page_size) {
  // Page 0 or a negative page, or a page size of zero or less, all read from row 0.
  if (page <= 1 || page_size <= 0) return 0;
  std::int64_t start;
  // A product that would overflow saturates at the int64 maximum instead of wrapping to a negative
  // start. Example: page 3 with size 20 gives start 40.
  if (__builtin_mul_overflow(page - 1, page_size, &start)) return std::numeric_limits<std::int64_t>::max();
  return start;
}

// A scope whose identity has neither user_id nor agent_id set is not read. Its slot in the gather
// gets an empty list instead.
bool names_nobody(const mem0::Identity& who) { return !who.user_id && !who.agent_id; }

// One scope's engine read; the task holds the road, so a sibling's failure may end the wait
// while it runs on.
template <class Request>
aio::Task<Json> read_one_scope(std::shared_ptr<InProcessRoad> road, Request request) {
  zelk::JsonAnswer answer;
  // The request type picks the road call: a Search goes to search_memories, and the ListPage used
  // in this file goes to list_page.
  if constexpr (std::is_same_v<Request, mem0::Search>) answer = co_await road->search_memories(std::move(request));
  else answer = co_await road->list_page(std::move(request));
  // The engine's answer is unwrapped into its items here, so the gather sees the rows of each
  // scope.
  co_return detail::_sdk_memory_api_result_items(std::move(answer.value));
}

// A ready empty list for a scope that names nobody, so every scope still has exactly one task in
// the gather.
aio::Task<Json> no_rows() { co_return Json::array(); }

}  // namespace

// ---- scope filters and read parameters ----

mem0::Identity Mem0SDKClient::_scope_read_identity(MemoryScope scope, const std::optional<std::string>& user_id,
                                                   const std::optional<std::string>& agent_id) {
  // Any scope other than USER and ASSISTANT leaves both fields empty, so names_nobody later skips
  // its read.
  mem0::Identity who;
  if (scope == MemoryScope::USER) {
    if (is_given(user_id)) who.user_id = *user_id;
    if (is_given(agent_id)) who.agent_id = *agent_id;
  } else if (scope == MemoryScope::ASSISTANT) {
    // Assistant memories are stored under the agent as user and the human as agent.
    if (is_given(agent_id)) who.user_id = *agent_id;
    // Example: user_id "u1" and agent_id "a1" in ASSISTANT scope give who.user_id "a1" and
    // who.agent_id "u1".
    if (is_given(user_id)) who.agent_id = *user_id;
  }
  return who;
}

// Every clause is a one-key object under a single AND. Example: USER scope, user "u1", agent "a1",
// app "x" gives
// [{"user_id":"u1"},{"agent_id":"a1"},{"metadata":{"role":"user"}},{"metadata":{"source":"u1"}},{"metadata":{"target":"a1"}},{"app_id":"x"}].
Json Mem0SDKClient::_build_sdk_scope_filters(SdkScopeFiltersArgs args) const {
  Json clauses = Json::array();
  const mem0::Identity who = _scope_read_identity(args.scope, args.user_id, args.agent_id);
  if (who.user_id) clauses.push_back(Json{{"user_id", *who.user_id}});
  if (who.agent_id) clauses.push_back(Json{{"agent_id", *who.agent_id}});
  const bool user_scope = args.scope == MemoryScope::USER;
  // The role clause is added for every scope, even when no identifier was given.
  clauses.push_back(Json{{"metadata", {{"role", user_scope ? "user" : "assistant"}}}});
  // Source and target clauses need both ids. Source is the user id in USER scope and the agent id
  // in any other scope; target is the other id.
  if (is_given(args.user_id) && is_given(args.agent_id)) {
    const std::string& source = user_scope ? *args.user_id : *args.agent_id;
    const std::string& target = user_scope ? *args.agent_id : *args.user_id;
    clauses.push_back(Json{{"metadata", {{"source", source}}}});
    clauses.push_back(Json{{"metadata", {{"target", target}}}});
  }
  if (is_given(args.app_id)) clauses.push_back(Json{{"app_id", *args.app_id}});
  // Null, empty or otherwise falsy metadata adds no clauses and no time window.
  if (args.metadata && zelk::py::truthy(*args.metadata)) {
    const auto [start_time, end_time] = filter_builder.extract_time_range(args.metadata);
    // The start_time and end_time keys feed only the timestamp window and are left out of the
    // per-key clauses. Metadata that is not an object adds no per-key clauses but can still give a
    // window.
    if (args.metadata->is_object())
      for (const auto& [key, value] : args.metadata->items())
        if (key != "start_time" && key != "end_time") clauses.push_back(Json{{"metadata", {{key, value}}}});
    if (auto window = _build_timestamp_range_filter(start_time, end_time)) clauses.push_back(std::move(*window));
  }
  return Json{{"AND", std::move(clauses)}};
}

// Example: start "S" alone gives {"OR":[{"created_at":{"gte":"S"}},{"updated_at":{"gte":"S"}}]}.
// With both bounds, each field's entry becomes an AND of its gte and lte conditions.
std::optional<Json> Mem0SDKClient::_build_timestamp_range_filter(const std::optional<std::string>& start_time,
                                                                 const std::optional<std::string>& end_time) {
  Json parts = Json::array();
  for (std::string_view field : TIMESTAMP_RANGE_FIELD_NAMES) {
    Json conditions = Json::array();
    if (is_given(start_time)) conditions.push_back(Json{{field, {{"gte", *start_time}}}});
    if (is_given(end_time)) conditions.push_back(Json{{field, {{"lte", *end_time}}}});
    if (conditions.size() == 1) parts.push_back(std::move(conditions[0]));
    else if (conditions.size() == 2) parts.push_back(Json{{"AND", std::move(conditions)}});
  }
  // With neither bound given, no window is returned, so the caller adds no clause.
  if (parts.empty()) return std::nullopt;
  return Json{{"OR", std::move(parts)}};
}

std::optional<Json> Mem0SDKClient::_to_sdk_filters(const std::optional<Json>& filters) {
  // An absent or falsy tree is returned unchanged. Any other tree is converted to the engine's
  // form, starting at depth 0.
  if (!filters || !zelk::py::truthy(*filters)) return filters;
  return Json(detail::_to_sdk_filters_impl(filters->get_ref<const detail::FilterMap&>(), 0));
}

// ---- search and important memories ----

aio::Task<std::vector<Chunk>> Mem0SDKClient::_search_by_query(SearchByQueryArgs args) {
  // The rerank flag is worked out once and shared by the requests of all scopes.
  const bool rerank = _backend_rerank_flag(args.rerank);
  // One road pointer is shared by all scope tasks. Each task keeps its own copy, which holds the
  // road alive while it runs.
  std::shared_ptr<InProcessRoad> engine = road();
  // Each scope's request is built before any read starts, so the reads own their state.
  std::vector<aio::Task<Json>> scope_calls;
  for (MemoryScope scope : args.scopes) {
    mem0::Identity who = _scope_read_identity(scope, args.user_id, args.agent_id);
    if (names_nobody(who)) {
      scope_calls.push_back(no_rows());
      continue;
    }
    scope_calls.push_back(read_one_scope(engine, mem0::Search{.query = args.query,
                                                              .top_k = args.top_k,
                                                              .threshold = args.threshold,
                                                              .filters = _build_sdk_scope_filters({.scope = scope,
                                                                                                   .user_id = args.user_id,
                                                                                                   .agent_id = args.agent_id,
                                                                                                   .metadata = args.metadata,
                                                                                                   .app_id = app_id}),
                                                              .rerank = rerank,
                                                              .who = std::move(who)}));
  }
  // The rows of all scopes are joined into one list in scope_calls order.
  Json rows = co_await _gather_scope_items(std::move(scope_calls));
  // No rows at all skips parsing entirely.
  if (rows.empty()) co_return std::vector<Chunk>{};
  co_return co_await _chunks_from_retrieve_payloads_parallel(std::move(rows));
}

aio::Task<std::vector<Chunk>> Mem0SDKClient::_get_important_memories(std::optional<std::string> user_id,
                                                                     std::optional<std::string> agent_id,
                                                                     ScopeSet scopes,
                                                                     std::optional<Json> metadata) {
  // The caller's metadata is copied only when it is a non-empty object; otherwise the filter
  // starts from an empty object. The importance key is then set to true, overriding any value the
  // caller gave for it.
  Json important = metadata && metadata->is_object() && !metadata->empty() ? *metadata : Json::object();
  important[std::string(enums::to_string(enums::MemoryMetadataCategory::IS_IMPORTANT))] = true;
  std::shared_ptr<InProcessRoad> engine = road();
  std::vector<aio::Task<Json>> scope_calls;
  for (MemoryScope scope : scopes) {
    mem0::Identity who = _scope_read_identity(scope, user_id, agent_id);
    if (names_nobody(who)) {
      scope_calls.push_back(no_rows());
      continue;
    }
    // Only the first page is read for each scope, at most DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE
    // rows.
    scope_calls.push_back(read_one_scope(
        engine, mem0::ListPage{.page = 1,
                               .page_size = DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE,
                               .filters = _build_sdk_scope_filters(
                                   {.scope = scope, .user_id = user_id, .agent_id = agent_id, .metadata = important, .app_id = app_id}),
                               .who = std::move(who)}));
  }
  Json rows = co_await _gather_scope_items(std::move(scope_calls));
  if (rows.empty()) co_return std::vector<Chunk>{};
  co_return co_await _chunks_from_retrieve_payloads_parallel(std::move(rows));
}

aio::Task<Json> Mem0SDKClient::_gather_scope_items(std::vector<aio::Task<Json>> scope_calls) {
  auto answers = co_await zelk::aio::gather(std::move(scope_calls));
  Json rows = Json::array();
  for (auto& answer : answers) {
    // A scope's rows are whatever its answer held: a list's items, any other value as one row.
    if (answer.is_array()) {
      for (auto& row : answer) rows.push_back(std::move(row));
    } else if (answer.is_number() || answer.is_boolean()) {
      // Numbers and booleans raise the not-iterable error, which fails the whole gather. Strings,
      // objects and null each become one row.
      throw zelk::py::not_iterable_error(answer);
    } else {
      rows.push_back(std::move(answer));
    }
  }
  co_return rows;
}

// ---- row parsing ----

std::vector<Chunk> Mem0SDKClient::_safe_process_retrieve_payload(Json&& payload) const {
  // Any parse failure gives no chunks for that row, and the other rows still parse.
  try {
    return response_processor.process_retrieve_response(std::move(payload));
  } catch (const std::exception& error) {
    // Cancellation is rethrown, so cancelling the caller still stops the parse.
    if (zelk::aio::is_cancellation(error)) throw;
    return {};
  }
}

namespace {

// A row parses in microseconds, while a hand-off to a worker and back costs tens of them in
// wake-ups: workers take only answers long enough to give each of at least two jobs this many
// rows.
constexpr std::size_t kRowsPerParseJob = 512;

}  // namespace

aio::Task<std::vector<Chunk>> Mem0SDKClient::_chunks_from_retrieve_payloads_parallel(Json items) {
  // An answer that is not an array, or an empty one, gives no chunks.
  if (!items.is_array() || items.empty()) co_return std::vector<Chunk>{};
  std::vector<Chunk> chunks;
  // The job count is the smaller of the worker pool size and rows/512. Example: 1500 rows with 8
  // workers gives 2 jobs; 1000 rows gives 1 job, so those rows are parsed inline.
  const std::size_t jobs_wanted = std::min(zelk::worker_pool_size(), items.size() / kRowsPerParseJob);
  // Rows are parsed inline when there are fewer than min_payloads_for_parallel_parse of them or
  // fewer than two jobs are wanted.
  if (static_cast<std::int64_t>(items.size()) < min_payloads_for_parallel_parse || jobs_wanted < 2) {
    for (auto& row : items) {
      auto parsed = _safe_process_retrieve_payload(std::move(row));
      chunks.insert(chunks.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
    }
    // Both the inline path and the worker path dedupe the chunks before returning.
    co_return utils::dedupe_chunks(std::move(chunks));
  }
  // Jobs still running when the caller is cancelled finish on their own: they share one copy
  // of the (stateless) processor instead of the client.
  auto processor = std::make_shared<const core::Mem0ResponseProcessor>(response_processor);
  // Rows per job is rounded up, so the loop makes at most jobs_wanted jobs. Example: 1500 rows
  // over 2 jobs gives 750 rows each.
  const std::size_t per_job = (items.size() + jobs_wanted - 1) / jobs_wanted;
  std::vector<aio::Task<std::vector<Chunk>>> jobs;
  jobs.reserve(jobs_wanted);
  for (std::size_t first = 0; first < items.size(); first += per_job) {
    std::vector<Json> rows;
    rows.reserve(std::min(per_job, items.size() - first));
    // Rows are moved out of items, so each job owns its slice and nothing refers back to items.
    for (std::size_t i = first; i < items.size() && i < first + per_job; ++i) rows.push_back(std::move(items[i]));
    // The worker captures only the processor pointer and its own rows. It therefore keeps no
    // reference to the client or to this coroutine's frame.
    jobs.push_back(zelk::aio::to_thread([processor, rows = std::move(rows)]() mutable -> std::vector<Chunk> {
      std::vector<Chunk> records;
      for (Json& row : rows) {
        // In a worker, every std::exception skips only its row. Cancellation is not checked inside
        // the worker.
        try {
          auto parsed = processor->process_retrieve_response(std::move(row));
          records.insert(records.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
        } catch (const std::exception&) {
          // a row that cannot become a record is skipped
        }
      }
      return records;
    }));
  }
  auto parsed = co_await zelk::aio::gather(std::move(jobs));
  for (auto& records : parsed)
    chunks.insert(chunks.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  co_return utils::dedupe_chunks(std::move(chunks));
}

// ---- listing and scope scan ----

aio::Task<Json> Mem0SDKClient::_get_formatted_memories_page(Json filters_payload, std::int64_t limit,
                                                            std::int64_t offset) {
  // Falsy filters become an empty object, which then fails the scope-id check and raises
  // ValueError.
  Json filters = zelk::py::truthy(filters_payload) ? std::move(filters_payload) : Json::object();
  if (!detail::_filter_tree_contains_scope_ids(filters)) throw zelk::ValueError(std::string(NO_SCOPE_ID_MESSAGE));
  std::shared_ptr<InProcessRoad> engine = road();
  co_return co_await engine->list_window(std::move(filters), limit, offset);
}

aio::Task<std::vector<Chunk>> Mem0SDKClient::list_memories(ListMemoriesOptions options) {
  // The coroutine lambda has no captures. Its parameters live in the coroutine frame, so the held
  // client pointer keeps the client alive across every suspension.
  return [](std::shared_ptr<Mem0SDKClient> self,
            ListMemoriesOptions options) -> aio::Task<std::vector<Chunk>> {
    // Refused as every client refuses it: too deep to copy safely, or not writable as JSON.
    zelk_memory::utils::metadata::check_memory_metadata(options.metadata);
    try {
      // When no scopes are prepared, the result is an empty list and no read is made.
      auto scopes = co_await self->_prepare_scoped_operation(core::list_memories_operation(options));
      if (!scopes) co_return std::vector<Chunk>{};
      std::optional<Json> tree;
      // A filter validation error is logged and answered with an empty list. It does not go
      // through _handle_error.
      try {
        tree = self->filter_builder.build_search_filters(options.user_id, options.agent_id, *scopes, options.metadata,
                                                         self->app_id, core::detail::keywords_json(options.keywords));
      } catch (const zelk::ValueError& error) {
        self->logger_->error(std::string("Filter validation failed: ") + error.what());
        co_return std::vector<Chunk>{};
      }
      const std::optional<Json> filters = _to_sdk_filters(tree);
      // Example: page 3 with page size 20 gives offset 40.
      const std::int64_t offset = window_start(options.page, options.page_size);
      // An absent tree becomes null, which is falsy. It is then rejected by the scope-id check,
      // and the ValueError reaches the outer catch.
      Json rows = co_await self->_get_formatted_memories_page(filters.value_or(Json()), options.page_size, offset);
      if (rows.empty()) co_return std::vector<Chunk>{};
      auto chunks = co_await self->_chunks_from_retrieve_payloads_parallel(std::move(rows));
      // Chunks are deduped first and then ordered by importance.
      auto ordered = self->important_policy.sort_chunks_by_importance(std::move(chunks));
      self->_log_method_success(LIST_MEMORIES);
      co_return ordered;
    } catch (const std::exception& error) {
      if (zelk::aio::is_cancellation(error)) throw;
      co_return self->_handle_error<std::vector<Chunk>>(LIST_MEMORIES, error, {});
    }
  }(zelk_memory::utils::held(this), std::move(options));
}

aio::Task<std::vector<Json>> Mem0SDKClient::_get_all_memories_in_scope(std::optional<std::string> user_id,
                                                                       std::optional<std::string> agent_id,
                                                                       ScopeSet scopes,
                                                                       std::optional<Json> metadata) {
  // The scan builds the tree without keywords, unlike list_memories.
  const std::optional<Json> filters =
      _to_sdk_filters(filter_builder.build_search_filters(user_id, agent_id, scopes, metadata, app_id));
  const Json tree = filters.value_or(Json());
  std::vector<Json> records;
  // The ids seen on earlier pages, used to check that each new page adds a memory.
  std::unordered_set<std::string> seen_ids;
  for (std::int64_t page_number = 1;; ++page_number) {
    // The offset is (page-1)*100, so page 2 reads rows 100 to 199.
    Json page = co_await _get_formatted_memories_page(tree, SCOPE_SCAN_PAGE_SIZE,
                                                      (page_number - 1) * SCOPE_SCAN_PAGE_SIZE);
    if (page.empty()) break;
    // A store that ignores the window start would answer the same full page for ever.
    if (!_scan_page_adds_memory(seen_ids, page, page_number)) break;
    auto page_records = detail::_sdk_memory_records_from_results(page);
    records.insert(records.end(), std::make_move_iterator(page_records.begin()),
                   std::make_move_iterator(page_records.end()));
    // A short page means the listing is exhausted.
    if (static_cast<std::int64_t>(page.size()) < SCOPE_SCAN_PAGE_SIZE) break;
    // max_scan_pages_ bounds the scan even when every page is full and new.
    if (page_number >= max_scan_pages_) {
      logger_->warning("get_all scan stopped after %s pages; the engine may ignore paging.", page_number);
      break;
    }
  }
  co_return records;
}

}  // namespace zelk_memory::clients::mem0::sdk
