#include <zelk/py/errors.hpp>
#include <zelk/mem0/vector_stores/base.hpp>

namespace zelk::mem0 {

aio::Task<std::set<std::string>> VectorStoreBase::delete_many(std::vector<std::string>) {
  throw py::type_attribute_error(type_name(), "delete_many");
}

aio::Task<std::set<std::string>> VectorStoreBase::touch_retrieved_at_many(std::vector<std::string>,
                                                                          std::string) {
  throw py::type_attribute_error(type_name(), "touch_retrieved_at_many");
}

std::optional<Signature> VectorStoreBase::declared_parameters(std::string_view name) const {
  using K = ParameterKind;
  const K P = K::POSITIONAL_OR_KEYWORD;
  if (name == "insert") return Signature{{"vectors", P}, {"payloads", P}, {"ids", P}};
  if (name == "search")
    return Signature{{"query", P}, {"vectors", P}, {"limit", P}, {"filters", P}};
  if (name == "list") return Signature{{"filters", P}, {"limit", P}};
  if (name == "get" || name == "delete") return Signature{{"vector_id", P}};
  if (name == "update") return Signature{{"vector_id", P}, {"vector", P}, {"payload", P}};
  if (name == "create_col") return Signature{{"name", P}, {"vector_size", P}, {"distance", P}};
  if (name == "col_info") return Signature{{"name", P}};
  if (name == "list_cols" || name == "delete_col" || name == "reset") return Signature{};
  return std::nullopt;
}

}  // namespace zelk::mem0
