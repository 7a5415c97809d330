#pragma once
// The engine client through which a Mem0 client makes every engine call: the hosted platform's
// client, the self-hosted REST client or the in-process engine all plug in behind it.
//
// Each operation takes its named arguments as one JSON object, in the order the caller built
// them, and answers the engine's answer as JSON (null for none). Errors are the engine
// client's own (zelk::Error kinds, HTTP status and transport errors) and reach the caller
// unchanged.
#include <zelk/aio/task.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::clients {
namespace aio = zelk::aio;
}

namespace zelk_memory::clients::mem0::core {

class EngineClient {
 public:
  virtual ~EngineClient() = default;

  // messages, version, output_format, infer, prompt, async_mode, custom_instructions,
  // metadata, user_id and/or agent_id, app_id.
  virtual aio::Task<zelk::Json> add(zelk::Json arguments) = 0;

  // query, version, top_k, threshold, filters, rerank. Answers {"results": [rows]} or [rows].
  virtual aio::Task<zelk::Json> search(zelk::Json arguments) = 0;

  // page, page_size, filters, version. Answers {"results": [rows]} or [rows].
  virtual aio::Task<zelk::Json> get_all(zelk::Json arguments) = 0;

  // memory_id, then text and/or metadata. Answers the updated row.
  virtual aio::Task<zelk::Json> update(zelk::Json arguments) = 0;

  // The one positional argument: a list of {"memory_id": id} maps.
  virtual aio::Task<zelk::Json> batch_delete(zelk::Json memories) = 0;

  // Whether this engine client offers delete_all; when it does not, delete_all throws
  // zelk::AttributeError.
  virtual bool has_delete_all() const { return false; }

  // user_id, agent_id. Answers an acknowledgement.
  virtual aio::Task<zelk::Json> delete_all(zelk::Json arguments);
};

}  // namespace zelk_memory::clients::mem0::core
