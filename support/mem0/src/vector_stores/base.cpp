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

}  // namespace zelk::mem0
