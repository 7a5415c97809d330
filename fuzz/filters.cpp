// The self-hosted client's reading of a caller's `filters`: JSON text decoded with the filter
// depth limit, then scanned for identifiers (never inside "metadata").
#include <cstdint>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include "clients/mem0/http/mem0_self_hosted_client.hpp"

namespace {

struct FilterReader : zelk_memory::clients::mem0::http::AsyncSelfHostedMemoryClient {
  using AsyncSelfHostedMemoryClient::_parse_filters;
  using AsyncSelfHostedMemoryClient::_scan_for_identifiers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelk::Json filters = std::string(reinterpret_cast<const char*>(data), size);
  try {
    auto parsed = FilterReader::_parse_filters(filters);
    if (!parsed) return 0;
    zelk::Json ids = zelk::Json::object();
    FilterReader::_scan_for_identifiers(*parsed, ids);
    // What was found goes on the wire as query parameters.
    (void)zelk::dump_json(ids);
  } catch (const zelk::Error&) {
  }
  return 0;
}
