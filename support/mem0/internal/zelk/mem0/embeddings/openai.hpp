#pragma once
// The engine's "openai" embedder: the embeddings endpoint of any OpenAI-compatible server.
//
// Settings: "model" (default "text-embedding-3-small"), "api_key" (else $OPENAI_API_KEY),
// "embedding_dims" (sent as "dimensions" when set, except to text-embedding-ada-002, whose one
// size is 1536 and which refuses "dimensions"), option "openai_base_url" (else
// $OPENAI_BASE_URL, else "https://api.openai.com/v1"), option "timeout" (seconds, default 60).
#include <memory>
#include <string>

#include <zelk/mem0/embeddings/base.hpp>
#include <zelk/mem0/openai_connection.hpp>

namespace zelk::mem0 {

class OpenAIEmbedding : public EmbeddingBase {
 public:
  explicit OpenAIEmbedding(std::shared_ptr<BaseEmbedderConfig> config);

  aio::Task<std::vector<double>> embed(std::string text,
                                       std::optional<std::string> memory_action = std::nullopt) override;
  std::string type_name() const override { return "OpenAIEmbedding"; }

 private:
  std::string model_;
  std::optional<std::int64_t> dims_;
  std::shared_ptr<const OpenAIConnection> connection_;
};

inline constexpr std::string_view OPENAI_EMBEDDING_CLASS_PATH = "mem0.embeddings.openai.OpenAIEmbedding";

}  // namespace zelk::mem0
