/*
 * Turns each local HTTP call into one mailbox exchange and the mailbox's reply back into an HTTP
 * response. The server started by listen runs answer for its requests; answer matches the path
 * against two fixed lists, packs method, target and body into a JSON record and blocks in
 * worker_mailbox::request until a reply comes or the wait ends. Failures it handles become small
 * JSON error bodies.
 */
#include "workers/worker_gateway.h"

#include "platform/crypto.h"
#include "platform/json.h"
#include "workers/worker_mailbox.h"

namespace quorvel::workers::worker_gateway {

namespace {

// Leaves room for Base64, which writes 4 characters for 3 bytes: a full body of 4194304 bytes
// becomes 5592408 characters, still under the mailbox's LIMIT of 8388608.
constexpr std::size_t BODY_LIMIT = 4194304;

platform::http::Response plain(int status, const std::string& content_type, std::string body) {
  platform::http::Response response;
  response.status = status;
  response.headers.set("Content-Type", content_type);
  response.headers.set("Content-Length", std::to_string(body.size()));
  response.body = std::move(body);
  return response;
}

platform::http::Response error(int status, const std::string& sentence) {
  return plain(status, "application/json", platform::json_text(Json{{"error", sentence}}));
}

bool quorvel_route(const std::string& path) {
  return path == "/api/agent-hook" || path == "/api/agent-tool" || path == "/api/agent-metrics";
}

bool model_route(const std::string& path) {
  return path == "/v1/messages" || path == "/v1/messages/count_tokens" || path == "/v1/models";
}

}  // namespace

platform::http::Response answer(const std::filesystem::path& channel, platform::http::Request& request) {
  bool quorvel = quorvel_route(request.path);
  // The match is exact, so "/v1/models/" gets 404 before its body is read or the mailbox is
  // touched.
  if (!quorvel && !model_route(request.path)) return error(404, "Not found.");
  Json call = {{"kind", quorvel ? "quorvel" : "model"}, {"method", request.method}, {"path", request.target}};
  // The host forwards three of the model call's headers and adds the credential; the
  // service's routes get the session's own token there, whatever is sent here.
  if (!quorvel) {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers.fields()) headers[name] = value;
    call["headers"] = headers;
  }
  try {
    // Base64 lets arbitrary body bytes travel inside a JSON string.
    call["body"] = platform::crypto::base64(request.read_body(BODY_LIMIT));
  } catch (const platform::http::BodyTooLarge&) {
    return error(413, "Request too large.");
  }
  try {
    auto reply = worker_mailbox::request(channel, call);
    // Missing reply fields have defaults: status 502, JSON content type and an empty body.
    auto body = platform::crypto::base64_decode_strict(reply.value("body", Json("")).get<std::string>());
    return plain(reply.value("status", Json(502)).get<int>(), reply.value("contentType", Json("application/json")), body);
  } catch (const worker_mailbox::Timeout& timeout) {
    return error(504, timeout.what());
  } catch (const std::exception& failure) {
    return error(502, failure.what());
  }
}

std::unique_ptr<platform::http::Server> listen(const std::filesystem::path& channel) {
  platform::http::ServerOptions options;
  // Longer than the 190 seconds a mailbox request waits by default.
  options.read_timeout = std::chrono::seconds(200);
  options.slow = [](const platform::http::Request&) { return true; };
  auto server = std::make_unique<platform::http::Server>(
      "127.0.0.1", PORT, [channel](platform::http::Request& request) { return answer(channel, request); }, options);
  server->start();
  return server;
}

}  // namespace quorvel::workers::worker_gateway
