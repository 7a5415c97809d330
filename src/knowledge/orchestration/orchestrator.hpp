#pragma once
// MemoryKnowledgeOrchestrator keeps the knowledge graph in step with the memories of one memory
// client and searches both together. It offers the client's six operations with the same
// arguments and defaults and adds the graph work around each:
//   add     stores the rows, then writes one graph contribution per new row;
//   update  changes the row, then replaces its contribution from the row's new state;
//   search  goes to the hybrid retriever (memories and facts), else the reranking search, else
//           the client, always inside the knowledge namespace ("graph_namespace" = "memory");
//   delete  snapshots the rows it deletes, deletes them by identifier, then removes the
//           contributions of the rows the client reports deleted.
// As a maintenance mutation coordinator it replaces or removes the contributions of rows that
// scheduled maintenance changed, four rows at a time, three attempts per row.
//
// Graph work is best effort: an ordinary failure (any error but a cancellation) of extraction,
// contribution building or a graph-store write becomes a warning and never fails the memory
// operation. A row's contribution is keyed by "kg-memory-row:<memory id>", so add, update,
// delete and maintenance all name the same contribution.
//
//   auto orchestrator = std::make_shared<MemoryKnowledgeOrchestrator>(client, KnowledgeOrchestratorOptions{
//       .text_to_graph_extractor = extractor, .knowledge_client = knowledge, .builders = builders});
//   co_await orchestrator->add("u1", "a1", {.messages = messages});
//
// The orchestrator holds its components by reference and never closes them; held by a shared
// pointer it stays alive while its operations are pending (each operation's frame holds it).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/memory_client.hpp>
#include "clients/retrieval_reranking.hpp"
#include "knowledge/contracts/base.hpp"
#include "knowledge/models/schema.hpp"
#include "memory_maintenance/mutation.hpp"

namespace zelk_memory::knowledge::orchestration {

namespace aio = zelk::aio;
using clients::BaseMemoryClient;
using clients::retrieval_reranking::RetrievalRerankingSearch;
using contracts::BaseKnowledgeClient;
using contracts::BaseKnowledgeSeedResolver;
using contracts::BaseTextToGraphExtractor;
using models::ExtractedGraphPayload;
using models::GraphContribution;
using models::KnowledgeDeleteTarget;
using zelk_core::Chunk;

// Rows per maintenance batch, and so the most row operations in flight at once.
inline constexpr std::size_t MAINTENANCE_KNOWLEDGE_SYNC_CONCURRENCY = 4;
// Attempts per maintenance row, the first included.
inline constexpr int MAINTENANCE_KNOWLEDGE_SYNC_MAX_ATTEMPTS = 3;
// Pause between two attempts of one maintenance row.
inline constexpr double MAINTENANCE_KNOWLEDGE_SYNC_RETRY_DELAY_SECONDS = 0.1;
// Page size of the listing that snapshots a scope before a delete.
inline constexpr std::int64_t DELETE_LIST_PAGE_SIZE = 100;
inline constexpr std::string_view KNOWLEDGE_DELETE_CLEANUP_WARNING_TEMPLATE =
    "Knowledge cleanup failed after memory delete: %s";

// A search answer with the identifiers of the answered rows that are vector memories (facts
// left out), in answer order, each once.
using SearchWithMemoryIds = std::pair<std::vector<Chunk>, std::vector<std::string>>;

// The hybrid search of memories and graph facts that the orchestrator sends its queries to.
class HybridRetrieval {
 public:
  virtual ~HybridRetrieval() = default;
  virtual aio::Task<std::vector<Chunk>> search(std::string query, clients::SearchOptions options) = 0;
  virtual aio::Task<SearchWithMemoryIds> search_with_memory_ids(std::string query,
                                                                clients::SearchOptions options) = 0;
};

// What one row's contribution is built from.
struct ContributionRequest {
  std::string source_id;
  std::string user_id;
  std::string agent_id;
  ExtractedGraphPayload payload;
  zelk::Json metadata;
};

struct HybridRetrievalParts {
  std::shared_ptr<BaseMemoryClient> memory_client;
  std::shared_ptr<BaseKnowledgeClient> knowledge_client;
  std::shared_ptr<const RetrievalRerankingSearch> retrieval_reranking_search;  // may be null
  std::shared_ptr<BaseKnowledgeSeedResolver> seed_resolver;
};

// How the orchestrator makes the knowledge parts it is not handed ready-made: a row's
// contribution from its extraction, the seed resolver over the extractor, and the hybrid
// retriever over the clients. An empty builder takes the default's.
struct KnowledgeComponentBuilders {
  std::function<GraphContribution(ContributionRequest)> build_contribution;
  std::function<std::shared_ptr<BaseKnowledgeSeedResolver>(std::shared_ptr<BaseTextToGraphExtractor>)>
      build_seed_resolver;
  std::function<std::shared_ptr<HybridRetrieval>(HybridRetrievalParts)> build_hybrid_retriever;
};

// GraphContributionFactory, TextToGraphKnowledgeSeedResolver over the extractor, and
// HybridMemoryRetriever.
KnowledgeComponentBuilders default_knowledge_component_builders();

struct KnowledgeOrchestratorOptions {
  std::shared_ptr<const RetrievalRerankingSearch> retrieval_reranking_search;
  std::shared_ptr<BaseTextToGraphExtractor> text_to_graph_extractor;
  std::shared_ptr<BaseKnowledgeClient> knowledge_client;
  std::shared_ptr<BaseKnowledgeSeedResolver> seed_resolver;  // else built over the extractor
  KnowledgeComponentBuilders builders;
  // The pause between maintenance attempts; aio::sleep when empty.
  std::function<aio::Task<void>(double seconds)> sleep;
};

// One memory row as it was before its delete: what its contribution's delete target is built
// from.
struct MemoryDeleteTargetSnapshot {
  std::string memory_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  zelk::Json metadata = zelk::Json::object();

  friend bool operator==(const MemoryDeleteTargetSnapshot&, const MemoryDeleteTargetSnapshot&) = default;
};

class MemoryKnowledgeOrchestrator : public memory_maintenance::MemoryMaintenanceMutationCoordinator,
                                    public std::enable_shared_from_this<MemoryKnowledgeOrchestrator> {
 public:
  // zelk::ValueError "memory_client must be provided" for a null client.
  explicit MemoryKnowledgeOrchestrator(std::shared_ptr<BaseMemoryClient> memory_client,
                                       KnowledgeOrchestratorOptions options = {});

  // The client's rows, unchanged. Every row gets "graph_namespace" = "memory" and the batch's
  // "kg_source_id" (the caller's, else a new UUID); when messages were given, every new row
  // with an identifier and text is ingested, all concurrently, before the answer.
  aio::Task<std::vector<Chunk>> add(std::string user_id, std::string agent_id, clients::AddOptions options = {});
  // The updated row, or none (the graph is not touched then). The row's contribution is
  // replaced under the row's canonical identity.
  aio::Task<std::optional<Chunk>> update(std::string memory_id, clients::UpdateOptions options = {});
  aio::Task<std::vector<Chunk>> search(std::string query, clients::SearchOptions options = {});
  aio::Task<SearchWithMemoryIds> search_with_memory_ids(std::string query, clients::SearchOptions options = {});
  // Straight to the client; the filter is not narrowed to the knowledge namespace.
  aio::Task<std::vector<Chunk>> list_memories(clients::ListMemoriesOptions options = {});
  // The client's answer for the deleted rows. With a knowledge client, the rows are snapshot
  // first (from the identifiers alone, or from a listing of the caller's scope: user and
  // assistant scopes when none is named), deleted by identifier, and the contributions of the
  // rows reported deleted are removed.
  aio::Task<std::vector<Chunk>> delete_(clients::DeleteOptions options = {});
  // With a knowledge client: the rows a search finds (user and assistant scopes when none is
  // named) are deleted by identifier and their contributions removed; empty when the search
  // names no identity or finds nothing.
  aio::Task<std::vector<Chunk>> delete_by_user_query(std::string query, clients::DeleteByUserQueryOptions options = {});

  // Replaces the contributions of the updated rows, then removes those of the deleted rows.
  // Errors that escape a row operation (not graph failures, which are retried and reported)
  // reach the caller.
  aio::Task<memory_maintenance::MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      std::vector<Chunk> updated_memories, std::vector<Chunk> deleted_memories) override;

  const std::shared_ptr<BaseKnowledgeSeedResolver>& seed_resolver() const noexcept { return seed_resolver_; }
  const std::shared_ptr<HybridRetrieval>& hybrid_retriever() const noexcept { return hybrid_retriever_; }

  // Row rules, shared by the operations.

  // The trimmed text at `key`; none for an absent key, a value that is not text or blanks.
  static std::optional<std::string> _metadata_string_or_none(const zelk::Json& metadata, std::string_view key);
  // The (user id, agent id) under which a row's contribution is owned: both given ids as they
  // are; else each given non-empty id or the row's trimmed metadata id; when one side stays
  // unresolved, both from the row's role partition when it has one.
  static std::pair<std::optional<std::string>, std::optional<std::string>> _resolve_knowledge_identity(
      const Chunk& memory_chunk, const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id);
  static zelk::Json _strip_reserved_kg_metadata(const std::optional<zelk::Json>& metadata);
  // A copy with "graph_namespace" = "memory" as its last entry.
  static zelk::Json _build_knowledge_metadata_defaults(const std::optional<zelk::Json>& metadata);
  // The caller's non-empty "kg_source_id" unchanged, else a new UUID.
  static zelk::Json _resolve_source_id(const std::optional<zelk::Json>& metadata);
  static zelk::Json _build_add_metadata(const std::optional<zelk::Json>& metadata, const zelk::Json& source_id);
  // "kg-memory-row:<memory id>".
  static std::string _build_memory_row_source_id(const std::string& memory_id);
  static zelk::Json _build_chunk_knowledge_metadata(const std::optional<zelk::Json>& metadata,
                                                    const Chunk& memory_chunk, const std::string& source_id);
  static std::vector<zelk_inference::Message> _build_chunk_messages(const Chunk& memory_chunk);
  // An identifier (blanks count) and text with something other than white space.
  static bool _is_ingestable_memory_chunk(const Chunk& memory_chunk);

  // One snapshot per distinct non-empty identifier of `chunks`, in first-seen order, narrowed
  // to `memory_ids` when that is not empty.
  static std::vector<MemoryDeleteTargetSnapshot> _build_delete_target_snapshots(
      const std::vector<Chunk>& chunks, const std::optional<std::vector<std::string>>& memory_ids,
      const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id);
  // One snapshot per distinct non-empty identifier, with no identity and the caller's metadata.
  static std::vector<MemoryDeleteTargetSnapshot> _build_direct_delete_target_snapshots(
      const std::vector<std::string>& memory_ids, const std::optional<zelk::Json>& metadata);
  static KnowledgeDeleteTarget _build_knowledge_delete_target(const MemoryDeleteTargetSnapshot& snapshot);
  // The first row of each distinct non-empty identifier, in input order.
  static std::vector<Chunk> _unique_maintenance_memories(const std::vector<Chunk>& memories);

  // Row operations: true when the row's graph work completed or was skipped, false when it
  // failed and was logged.
  aio::Task<bool> _replace_knowledge_for_memory_row(Chunk memory_chunk, std::optional<std::string> user_id,
                                                    std::optional<std::string> agent_id,
                                                    std::optional<zelk::Json> metadata);
  aio::Task<bool> _delete_knowledge_target(KnowledgeDeleteTarget delete_target);

 private:
  using RowOperation = std::function<aio::Task<bool>(Chunk)>;
  using RowOutcome = std::pair<std::vector<Chunk>, std::vector<Chunk>>;

  aio::Task<void> ingest_rows(std::vector<Chunk> rows, std::string user_id, std::string agent_id, zelk::Json metadata);
  // Holds the orchestrator itself: one ingest that fails ends the add while the others run on.
  static aio::Task<void> ingest_row(std::shared_ptr<MemoryKnowledgeOrchestrator> self, Chunk row, std::string user_id,
                                    std::string agent_id, zelk::Json metadata);
  // The extraction of one row, built into its contribution.
  aio::Task<GraphContribution> build_row_contribution(const Chunk& row, std::string source_id, std::string user_id,
                                                      std::string agent_id, zelk::Json metadata);

  aio::Task<std::vector<MemoryDeleteTargetSnapshot>> snapshots_from_list(const clients::DeleteOptions& options);
  aio::Task<std::vector<MemoryDeleteTargetSnapshot>> snapshots_from_query(
      const std::string& query, const clients::DeleteByUserQueryOptions& options);
  aio::Task<void> cleanup_deleted_knowledge(std::vector<Chunk> deleted, std::vector<MemoryDeleteTargetSnapshot> snapshots);
  aio::Task<void> cleanup_deleted_knowledge_best_effort(std::vector<Chunk> deleted,
                                                        std::vector<MemoryDeleteTargetSnapshot> snapshots);

  aio::Task<RowOutcome> run_maintenance_operations(std::string action, std::vector<Chunk> memories, RowOperation operation);
  // Holds the orchestrator itself, like ingest_row.
  static aio::Task<bool> retry_maintenance_operation(std::shared_ptr<MemoryKnowledgeOrchestrator> self,
                                                     std::string action, Chunk memory, RowOperation operation);

  std::shared_ptr<BaseMemoryClient> memory_client_;
  std::shared_ptr<const RetrievalRerankingSearch> retrieval_reranking_search_;
  std::shared_ptr<BaseTextToGraphExtractor> text_to_graph_extractor_;
  std::shared_ptr<BaseKnowledgeClient> knowledge_client_;
  KnowledgeComponentBuilders builders_;
  std::function<aio::Task<void>(double)> sleep_;
  std::shared_ptr<BaseKnowledgeSeedResolver> seed_resolver_;
  std::shared_ptr<zelk_core::Logger> logger_;
  std::shared_ptr<HybridRetrieval> hybrid_retriever_;
};

}  // namespace zelk_memory::knowledge::orchestration
