#pragma once
// An in-memory engine road for tests of the Mem0 clients: it records every call with the named
// arguments an HTTP engine would get (see clients/mem0/port.hpp), answers from a per-operation
// script (a queued answer or failure first, then a handler, else null), and gives the loop one
// turn before each answer so concurrent operations interleave as they would against a real
// engine.
//
//   auto engine = std::make_shared<zelk::testing::ScriptedRoad>();
//   engine->answer("add", {{"results", zelk::Json::array()}})
//          .fail("search", zelk::RuntimeError("boom"))
//          .on("get_all", zelk::testing::ScriptedRoad::paged(rows));
//   ... engine->calls_of("add")[0]["metadata"] ...
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zelk/json.hpp>
#include "clients/mem0/port.hpp"

namespace zelk::testing {

class ScriptedRoad : public zelk_memory::clients::mem0::Road {
 public:
  struct Call {
    std::string operation;  // "add", "search", "get_all", "update", "batch_delete", "delete_all"
    zelk::Json arguments;   // the named arguments; for batch_delete its one list
  };
  // Computes an answer from the call's arguments; may throw to fail the call.
  using Handler = std::function<zelk::Json(const zelk::Json& arguments)>;

  // `offers_delete_all`: whether this road has the delete_all operation.
  explicit ScriptedRoad(bool offers_delete_all = false);

  // Queues the answer of the next call of `operation` that has no earlier queued entry.
  ScriptedRoad& answer(const std::string& operation, zelk::Json answer);
  // Queues a failure of the next call of `operation`, with any error type.
  template <class E>
  ScriptedRoad& fail(const std::string& operation, E error) {
    return fail_with(operation, std::make_exception_ptr(std::move(error)));
  }
  ScriptedRoad& fail_with(const std::string& operation, std::exception_ptr error);
  // Answers the calls of `operation` that find no queued entry.
  ScriptedRoad& on(const std::string& operation, Handler handler);

  // A get_all handler that pages `rows` by the call's "page" and "page_size":
  // {"results": [rows of that page]}.
  static Handler paged(std::vector<zelk::Json> rows);

  const std::vector<Call>& calls() const noexcept { return calls_; }
  // The arguments of every call of one operation, in call order.
  std::vector<zelk::Json> calls_of(std::string_view operation) const;
  std::size_t count(std::string_view operation) const;
  // The operation names of every call, in call order.
  std::vector<std::string> operations() const;

  // How refused get_all pages are read: as an HTTP engine reads them unless replaced.
  zelk_memory::clients::mem0::PageRefusalRule page_error_reader;

  zelk_memory::clients::mem0::Caps caps() const override;
  aio::Task<zelk::JsonAnswer> add_lane(zelk_memory::clients::mem0::AddLane lane) override;
  aio::Task<zelk::JsonAnswer> search_memories(zelk_memory::clients::mem0::Search search) override;
  aio::Task<zelk::JsonAnswer> list_page(zelk_memory::clients::mem0::ListPage page) override;
  aio::Task<zelk::Json> update_memory(zelk_memory::clients::mem0::Update update) override;
  aio::Task<zelk::Json> delete_memories(std::vector<zelk::Json> memory_ids) override;
  aio::Task<zelk::Json> delete_all_memories(zelk_memory::clients::mem0::Identity who) override;

 private:
  using Scripted = std::variant<zelk::Json, std::exception_ptr>;

  aio::Task<zelk::Json> respond(std::string operation, zelk::Json arguments);
  aio::Task<zelk::JsonAnswer> respond_rows(std::string operation, zelk::Json arguments);

  bool offers_delete_all_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Scripted>, std::less<>> queued_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace zelk::testing
