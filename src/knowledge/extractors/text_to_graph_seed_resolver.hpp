#pragma once
// Traversal seeds for a search query: the query goes through a text-to-graph extractor (one
// model call), generic or duplicate node names are dropped, and the rest are ranked by a fixed
// score (length, +10 when it occurs in the query, +3 for several words, +1 when it differs from
// its type). Deterministic for the same extracted nodes.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/graph.hpp>
#include "knowledge/contracts/base.hpp"

namespace zelk_memory::knowledge::extractors {

inline constexpr std::string_view DEFAULT_RESOLVER_USER_ID = "__knowledge_seed_resolver_user__";
inline constexpr std::string_view DEFAULT_RESOLVER_AGENT_ID = "__knowledge_seed_resolver_agent__";

struct SeedResolverOptions {
  std::int64_t default_top_k = 3;
  std::optional<std::vector<std::string>> generic_seed_values;  // added to the built-in words
};

class TextToGraphKnowledgeSeedResolver : public contracts::BaseKnowledgeSeedResolver {
 public:
  // zelk::ValueError "extractor must be provided" / "default_top_k must be at least 1".
  explicit TextToGraphKnowledgeSeedResolver(std::shared_ptr<contracts::BaseTextToGraphExtractor> extractor,
                                            SeedResolverOptions options = {});

  zelk::aio::Task<std::vector<models::KnowledgeSeed>> resolve(std::string query,
                                                              contracts::ResolveOptions options = {}) override;

  const std::set<std::string>& generic_seed_values() const noexcept { return generic_seed_values_; }

  static std::string _normalize_seed_text(std::string_view value);
  static bool _is_generic_seed_value(const std::string& seed_text, const std::optional<std::string>& seed_type,
                                     const std::set<std::string>& generic_seed_values);
  static double _score_seed(const std::string& query, const std::string& seed_text,
                            const std::optional<std::string>& seed_type);
  static std::string _build_source_id(const std::string& query);
  std::vector<models::KnowledgeSeed> _select_seeds(const std::string& query,
                                                   const std::vector<zelk_core::Node>& payload_nodes,
                                                   const std::optional<std::string>& user_id,
                                                   const std::optional<zelk::Json>& metadata,
                                                   std::int64_t top_k) const;

 private:
  std::shared_ptr<contracts::BaseTextToGraphExtractor> extractor_;
  std::int64_t default_top_k_;
  std::set<std::string> generic_seed_values_;
};

}  // namespace zelk_memory::knowledge::extractors
