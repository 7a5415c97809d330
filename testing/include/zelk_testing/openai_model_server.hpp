#pragma once
// Loopback stand-in of an OpenAI-compatible model server, for tests and the quickstart.
//
//   zelk::testing::OpenAIModelServer models;
//   auto em = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
//       .model_name = "text-embedding-3-small", .api_key = "test-key", .base_url = models.base_url()});
//   models.script_chat_reply("{\"facts\": []}");
//   ... models.requests(), models.http().fail_next(503) ...
//
// Endpoints (under the API prefix, "/v1" by default):
// - "POST embeddings": {"model", "input": a text or a list of 1 to 2048 texts, none empty,
//   optional "dimensions", "encoding_format" ("float" or "base64": little-endian float32
//   bytes), "user"} answers {"object": "list", "data": [{"object": "embedding", "index",
//   "embedding"}], "model", "usage"}. Embeddings are deterministic: each lower-cased word of
//   the text adds a signed unit to one hashed dimension, and the vector is normalised, so
//   texts sharing words lie near each other and equal texts give equal vectors.
// - "POST chat/completions": {"model", "messages", ...} answers a "chat.completion" whose
//   choices ("n", default 1) carry the next scripted reply, or what the responder makes of the
//   request; with neither, 500. Every message carries "content" and "refusal" (null unless the
//   responder gives one); "finish_reason" is "tool_calls" when the message has tool calls.
//   "stream": true answers the same as server-sent events ("data: {chunk}" lines, then
//   "data: [DONE]"). "response_format" is checked as the real API checks it: "text",
//   "json_object" (400 unless some message mentions "json") or "json_schema" (a valid "name",
//   a "schema" map, and with "strict" every object closed and fully required); the reply
//   itself is whatever the test scripted.
// Requests are refused with 400 as the real API refuses them: unknown members ("Unrecognized
// request argument supplied"), values of the wrong type or out of range, messages without a
// valid role or a required member, malformed tools. Members the real API takes but whose
// answers the server does not produce ("logprobs": true, "audio", ...) are refused too, never
// ignored. Requests must carry "Authorization: Bearer <api_key>" (else 401). Errors use
// OpenAI's shape {"error": {"message", "type", "param", "code"}}. The HttpServer underneath
// keeps the request log and injects faults.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_testing/http_server.hpp>

namespace zelk::testing {

struct OpenAIModelServerOptions {
  // The key the server accepts; empty: any key, and requests without one too.
  std::string api_key = "test-key";
  // Path prefix of the API; base_url() includes it.
  std::string api_prefix = "/v1";
  // Length of the embeddings unless a request asks for "dimensions".
  std::size_t embedding_dims = 64;
  // 0: a free port.
  std::uint16_t port = 0;
};

class OpenAIModelServer {
 public:
  // Makes the assistant message of a chat completion from the request body: a map with
  // "role" and "content" (and "tool_calls" when wanted).
  using ChatResponder = std::function<zelk::Json(const zelk::Json& request_body)>;

  explicit OpenAIModelServer(OpenAIModelServerOptions options = {});
  ~OpenAIModelServer();
  OpenAIModelServer(const OpenAIModelServer&) = delete;
  OpenAIModelServer& operator=(const OpenAIModelServer&) = delete;

  // "http://127.0.0.1:<port>" followed by the API prefix: what an OpenAI client takes as its
  // base URL.
  std::string base_url() const;
  HttpServer& http();
  std::vector<HttpRequest> requests() const;

  // The embedding the server answers for `text` with `dims` dimensions.
  static std::vector<double> embedding_of(std::string_view text, std::size_t dims);
  std::vector<double> embedding_of(std::string_view text) const;

  // Queues the content of one assistant reply; replies are used in order, one per request.
  void script_chat_reply(std::string content);
  // Answers chat requests once the scripted replies are used up.
  void set_chat_responder(ChatResponder responder);

  // A responder playing the model of the in-process memory engine: the fact extraction keeps
  // every "user: ..." input line as one fact (assistant turns give none), and the update
  // decision adds every new fact it is shown.
  static ChatResponder memory_engine_responder();
  // A responder playing the model of the graph transformer: in each line of the conversation
  // after "Conversation:\n", runs of capitalised words (sentence words such as "Where" or "I"
  // left out) are nodes, the first of a line a "Person", later ones an "Organization" after
  // " at ", a "Place" after " in ", else a "Person"; "works at", "lives in" and "knows" between
  // two names make a WORKS_AT, LIVES_IN or KNOWS relationship. Deterministic.
  static ChatResponder graph_extraction_responder();
  // Forgets scripted replies, the responder and the request log.
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;  // last: stops before the state goes
};

}  // namespace zelk::testing
