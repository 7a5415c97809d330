#pragma once
// Loopback stand-in of an OpenAI-compatible model server, for tests and the quickstart.
//
//   zelk::testing::OpenAIModelServer models;
//   auto em = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
//       .model_name = "text-embedding-3-small", .api_key = "test-key", .base_url = models.base_url()});
//   models.script_chat_reply("{\"facts\": []}");
//   ... models.requests(), models.http().fail_next(503) ...
//
// Models: the server knows a table of models (`known_openai_models()`, or the options' own) and
// answers as the real API does for each: an unknown name is a 404 "model_not_found", a chat
// model asked for embeddings a 400, an embedding model asked for a chat completion a 404.
// Texts count one token per four bytes of UTF-8, rounded up (the usual rule of thumb for
// English): an embedding input, or the messages of a chat request, over the model's token
// limit is refused with 400, and so are the texts of one embeddings request holding more than
// 300000 tokens together ("max_tokens_per_request").
//
// Endpoints (under the API prefix, "/v1" by default):
// - "POST embeddings": {"model", "input": a text or a list of 1 to 2048 texts, none empty,
//   optional "dimensions", "encoding_format" ("float" or "base64": little-endian float32
//   bytes), "user"} answers {"object": "list", "data": [{"object": "embedding", "index",
//   "embedding"}], "model", "usage"}. Vectors have the model's own length unless "dimensions"
//   asks for fewer; a model that cannot shorten its vectors (text-embedding-ada-002) refuses
//   "dimensions", and more than the model's length is refused too. Embeddings are
//   deterministic: each lower-cased word of the text adds a signed unit to one hashed
//   dimension, and the vector is normalised, so texts sharing words lie near each other and
//   equal texts give equal vectors.
// - "POST chat/completions": {"model", "messages", ...} answers a "chat.completion" whose
//   choices ("n", default 1) carry the next scripted reply, or what the responder makes of the
//   request; with neither, 500. Every message carries "content" and "refusal" (null unless the
//   responder gives one); "finish_reason" is "tool_calls" when the message has tool calls.
//   "stream": true answers the same as server-sent events ("data: {chunk}" lines, then
//   "data: [DONE]"). "response_format" is checked as the real API checks it: "text",
//   "json_object" (400 unless some message mentions "json") or "json_schema" (a valid "name",
//   a "schema" map, and with "strict" every object closed and fully required). A strict
//   schema is always followed, as the real API guarantees: the reply is fitted to it (what
//   matches kept, in the schema's order; the rest left out or filled with an empty value of
//   its type). A "tool_choice" of "required" or a named function is always answered with a
//   tool call (content null): the reply, fitted to the tool's parameters, becomes its
//   arguments. Reasoning models (o1, o3, o4-mini, the gpt-5 family) refuse "max_tokens" (use
//   "max_completion_tokens"), a "temperature" other than 1, and "top_p".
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

// A model the server knows, and the properties its answers depend on.
struct OpenAIModelInfo {
  std::string name;
  bool embedding = false;             // an embedding model; else a chat model
  std::size_t dimensions = 0;         // embedding models: the length of their vectors
  bool takes_dimensions = false;      // embedding models: whether "dimensions" may shorten them
  bool reasoning = false;             // chat models: a reasoning model
  std::size_t token_limit = 0;        // tokens of one embedding input, or of a chat request's messages
};

// OpenAI's models as the real API describes them: text-embedding-3-small (1536),
// text-embedding-3-large (3072) and text-embedding-ada-002 (1536, fixed), 8192 tokens each; the
// gpt-4o, gpt-4.1, gpt-3.5 and gpt-4 chat models; the reasoning models o1, o1-mini, o3,
// o3-mini, o4-mini, gpt-5, gpt-5-mini and gpt-5-nano.
std::vector<OpenAIModelInfo> known_openai_models();

struct OpenAIModelServerOptions {
  // The key the server accepts; empty: any key, and requests without one too.
  std::string api_key = "test-key";
  // Path prefix of the API; base_url() includes it.
  std::string api_prefix = "/v1";
  // The models the server answers for.
  std::vector<OpenAIModelInfo> models = known_openai_models();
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
