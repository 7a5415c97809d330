#include <zelk/mem0/client/utils.hpp>

#include <zelk/http/errors.hpp>
#include <zelk/py/str.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk::mem0 {

void note_http_failure(const std::string& operation, const zelk::http::HTTPError& error) {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& logger = *new auto(zelk_core::LoggerManager().get_logger("mem0.client"));
  logger->debug("%s: HTTP request failed: %s", operation, error);
}

zelk::aio::Task<zelk::Json> decoded(zelk::aio::Task<zelk::http::Response> request) {
  co_return (co_await std::move(request)).json();
}

zelk::aio::Task<zelk::JsonAnswer> decoded_rows(zelk::aio::Task<zelk::http::Response> request,
                                               zelk::AnswerRows rows) {
  const zelk::http::Response response = co_await std::move(request);
  co_return zelk::parse_json_answer(response.body, rows);
}

std::string query_param_value(const zelk::Json& value) {
  switch (value.type()) {
    case zelk::Json::value_t::string:
      return value.get<std::string>();
    case zelk::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case zelk::Json::value_t::null:
      return "";
    case zelk::Json::value_t::object:
    case zelk::Json::value_t::array:
      return zelk::dump_json(value);
    default:
      return zelk::py::str(value);
  }
}

void check_argument_trees(const zelk::Json& arguments) {
  if (!arguments.is_object()) return;
  for (const char* name : {"filters", "metadata"}) {
    auto it = arguments.find(name);
    if (it != arguments.end()) zelk::check_caller_tree(*it, name, MAX_ARGUMENT_TREE_DEPTH);
  }
}

}  // namespace zelk::mem0
