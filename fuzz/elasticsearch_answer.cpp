// An Elasticsearch answer as the client reads it: the first byte picks the status, the rest is
// the body. Success bodies then go through the bulk helper's check against a fixed chunk.
#include <cstdint>
#include <string>

#include <zelk/elasticsearch/client.hpp>
#include <zelk/elasticsearch/helpers.hpp>
#include <zelk/errors.hpp>

namespace es = zelk::elasticsearch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int statuses[] = {200, 201, 400, 401, 403, 404, 409, 429, 500, 503};
  const int status = statuses[data[0] % std::size(statuses)];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::vector<es::helpers::detail::SentAction> chunk{
      {"index", "m1"}, {"create", ""}, {"update", "m\xc3\xa9"}, {"delete", "m4"}};
  // What the errors carry is logged and shown: it must stay printable.
  auto dump_quietly = [](const zelk::Json& value) {
    try {
      (void)zelk::dump_json(value);
    } catch (const zelk::UnicodeError&) {
    }
  };
  try {
    es::ApiResponse answer = es::detail::read_answer(data[0] & 0x80 ? "HEAD" : "POST", status, {}, body);
    es::helpers::detail::check_bulk_answer(answer.body, chunk);
  } catch (const es::ApiError& error) {
    (void)error.what();
    dump_quietly(error.body());
  } catch (const es::helpers::BulkIndexError& error) {
    (void)error.what();
    for (const zelk::Json& item : error.errors()) dump_quietly(item);
  } catch (const zelk::Error&) {
  }
  return 0;
}
