#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding_normalizer.hpp"

#include <algorithm>

#include <zelk/errors.hpp>
#include <zelk/py/number.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace detail {

namespace {

double element_to_float(const zelk::Value& element) {
  if (element.is_bool()) return element.as_bool() ? 1.0 : 0.0;
  if (element.is_number()) return element.as_double();
  if (element.is_string()) return zelk::py::parse_float(element.as_string());
  if (auto scalar = element.object_as<zelk_inference::ConvertsToFloat>()) return scalar->to_float();
  throw zelk::TypeError("float() argument must be a string or a real number, not '" + element.type_name() + "'");
}

std::vector<double> convert_all(const zelk::Value& items) {
  if (!items.is_list()) throw zelk::TypeError("'" + items.type_name() + "' object is not iterable");
  std::vector<double> out;
  out.reserve(items.as_list().size());
  for (const zelk::Value& item : items.as_list()) out.push_back(element_to_float(item));
  return out;
}

}  // namespace

bool is_scalar_vector(const zelk::Value& value) {
  if (value.is_list()) {
    const auto& items = value.as_list();
    return std::none_of(items.begin(), items.end(), [](const zelk::Value& item) { return item.is_list(); });
  }
  return static_cast<bool>(value.object_as<zelk_inference::ArrayLike>());
}

std::vector<double> to_float_vector(const zelk::Value& value) {
  if (value.is_list()) return convert_all(value);
  if (auto array = value.object_as<zelk_inference::ArrayLike>()) return convert_all(array->tolist());
  throw zelk::TypeError("Unsupported embedding vector type: " + value.type_name());
}

zelk::Value extract_embedding_candidate(const zelk::Value& value) {
  if (is_scalar_vector(value)) return value;
  if (auto wrapper = value.object_as<zelk_inference::EmbeddingFields>()) {
    for (std::string_view name : VECTOR_ATTRIBUTE_CANDIDATES) {
      std::optional<zelk::Value> content = wrapper->field(name);
      if (content && !content->is_null()) return *content;
    }
  }
  return value;
}

}  // namespace detail

std::vector<double> normalize_single_embedding_output(const zelk::Value& value) {
  zelk::Value candidate = detail::extract_embedding_candidate(value);
  if (detail::is_scalar_vector(candidate)) return detail::to_float_vector(candidate);
  if (candidate.is_list()) {
    if (candidate.as_list().size() != 1) {
      throw zelk::ValueError("EM invoker returned multiple vectors; Mem0 embedder expects a single vector");
    }
    const zelk::Value& first_item = candidate.as_list().front();
    if (detail::is_scalar_vector(first_item)) return detail::to_float_vector(first_item);
  }
  throw zelk::TypeError("Unsupported embedding output type: " + value.type_name());
}

}  // namespace zelk_memory::clients::mem0::sdk
