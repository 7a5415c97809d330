// The embedding call of the OpenAI-compatible EM invoker, and the contract's default.
#include "openai_transport.hpp"

#include <algorithm>
#include <iterator>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_inference/openai_invoker.hpp>

namespace zelk_inference {

namespace {

std::vector<Vector> vectors_of(const zelk::Json& answer, std::size_t expected) {
  const zelk::Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
  if (data == nullptr || !data->is_array()) {
    throw zelk::ValueError("OpenAI embeddings answer has no \"data\" list");
  }
  if (data->size() != expected) {
    throw zelk::ValueError("OpenAI embeddings answer holds " + std::to_string(data->size()) +
                           " vectors for " + std::to_string(expected) + " inputs");
  }
  std::vector<std::optional<Vector>> placed(expected);
  for (std::size_t position = 0; position < data->size(); ++position) {
    const zelk::Json& item = (*data)[position];
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
      throw zelk::ValueError("OpenAI embeddings answer item has no \"embedding\" list");
    }
    // Items name their input by "index"; without one they come in input order.
    std::size_t index = position;
    if (item.contains("index")) {
      if (!item["index"].is_number_unsigned() || item["index"].get<std::size_t>() >= expected) {
        throw zelk::ValueError("OpenAI embeddings answer item has an invalid \"index\"");
      }
      index = item["index"].get<std::size_t>();
    }
    if (placed[index]) throw zelk::ValueError("OpenAI embeddings answer repeats an index");
    Vector vector;
    vector.reserve(item["embedding"].size());
    for (const zelk::Json& x : item["embedding"]) {
      if (!x.is_number()) throw zelk::ValueError("OpenAI embeddings answer holds a non-number");
      vector.push_back(x.get<double>());
    }
    placed[index] = std::move(vector);
  }
  std::vector<Vector> vectors;
  vectors.reserve(expected);
  for (auto& vector : placed) vectors.push_back(std::move(*vector));
  return vectors;
}

}  // namespace

zelk::aio::Task<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<std::string> contents,
                                                           EMInvokeOptions options) {
  throw zelk::NotImplementedError(type_name() + " does not implement invoke");
  co_return std::vector<Vector>{};
}

zelk::aio::Task<std::vector<Vector>> OpenAIEMInvoker::invoke(std::vector<std::string> contents,
                                                             EMInvokeOptions options) {
  if (contents.empty()) co_return std::vector<Vector>{};
  // The API takes at most 2048 inputs and 300000 tokens per request; more go out in several, in
  // order. A token holds at least one byte, so 300000 bytes never exceed the token limit (a
  // longer text still goes, alone).
  constexpr std::size_t kMaxInputsPerRequest = 2048;
  constexpr std::size_t kMaxBytesPerRequest = 300000;
  std::vector<Vector> vectors;
  vectors.reserve(contents.size());
  for (std::size_t start = 0; start < contents.size();) {
    std::size_t end = start + 1;
    std::size_t bytes = contents[start].size();
    while (end < contents.size() && end - start < kMaxInputsPerRequest && bytes + contents[end].size() <= kMaxBytesPerRequest) {
      bytes += contents[end].size();
      ++end;
    }
    zelk::Json body = zelk::Json::object();
    body["model"] = OpenAIInvokerSettings::model_name();
    body["input"] = std::vector<std::string>(std::make_move_iterator(contents.begin() + static_cast<std::ptrdiff_t>(start)),
                                             std::make_move_iterator(contents.begin() + static_cast<std::ptrdiff_t>(end)));
    body["encoding_format"] = "float";
    detail::write_hyperparameters(body, default_hyperparameters());
    detail::write_hyperparameters(body, options.hyperparameters);
    zelk::Json answer = co_await detail::post_json(*this, transport(), "embeddings", std::move(body));
    for (Vector& vector : vectors_of(answer, end - start)) vectors.push_back(std::move(vector));
    start = end;
  }
  co_return vectors;
}

}  // namespace zelk_inference
