#include <zelk/http/errors.hpp>

#include <zelk/json.hpp>

namespace zelk::http {

zelk::Json Response::json() const { return zelk::parse_json(body); }

bool Response::is_redirect() const noexcept {
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return headers.contains("location");
    default:
      return false;
  }
}

const Response& Response::raise_for_status() const {
  if (is_success()) return *this;
  std::string_view error_type = "Invalid status code";
  switch (status / 100) {
    case 1: error_type = "Informational response"; break;
    case 3: error_type = "Redirect response"; break;
    case 4: error_type = "Client error"; break;
    case 5: error_type = "Server error"; break;
    default: break;
  }
  std::string message = std::string(error_type) + " '" + std::to_string(status) + (reason.empty() ? "" : " ") + reason +
                        "' for url '" + request.url + "'";
  if (is_redirect()) message += "\nRedirect location: '" + headers.get("location").value_or("") + "'";
  throw HTTPStatusError(std::move(message), *this);
}

}  // namespace zelk::http
