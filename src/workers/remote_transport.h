#pragma once
// The bounded Streamable HTTP client of one approved remote MCP operation.
//
// A `Client` serves exactly one operation: `initialize`, one `call`, `close`. Every
// exchange counts against one 120 s deadline from construction; each connect and read
// waits at most 8 s (0.1 s at the least), except that a `call` may wait quietly for its
// answer up to the deadline until a cancel notice was delivered. No proxy, no redirect,
// no compressed answer, no retry; answers are bounded (262,144 bytes of JSON, lines of
// 262,145 bytes, 1,048,576 bytes of event stream).
//
// `cancel` may run on another thread while `call` waits: the client takes no lock
// across network I/O, and what both threads touch is guarded for each access only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::workers::remote_transport {

// The remote server answered with a JSON-RPC error; its own texts are not kept.
struct RemoteFailure : UserError {
  explicit RemoteFailure(Json code) : UserError("The remote server rejected the request."), code(std::move(code)) {}
  Json code;  // the error's `code` as sent; null when the error is not an object or has none
};

// The remote endpoint answered with an HTTP status outside 200 to 299 that is no redirect.
struct StatusError : Unavailable {
  explicit StatusError(int status)
      : Unavailable("The remote MCP endpoint answered HTTP " + std::to_string(status) + "."), status(status) {}
  int status;
};

class Client {
 public:
  // Progress reports of the call: a map of `progress` and/or `total`, JSON numbers only.
  using Progress = std::function<void(const Json& report)>;

  // `config` is the caller's connection configuration ({url, headers}), held by reference:
  // `close` empties its `headers` in place. No I/O.
  explicit Client(Json& config, Progress progress = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts one JSON-RPC message; returns its reply (the JSON body, or the stream's
  // message answering its id), nothing for 202 or 204.
  std::optional<Json> send(const Json& message);
  // One request with the next id; returns its `result` object. Throws RemoteFailure.
  Json request(const std::string& method, const Json& params = Json::object());
  // The handshake: afterwards `version()` holds the agreed protocol version.
  void initialize();
  // One request whose progress is reported under the token `command`; returns its result.
  Json call(const std::string& method, const Json& params, const std::string& command);
  // Asks the server to stop the call in flight; true once that notice was delivered,
  // false when no call is in flight or the notice failed. Never throws.
  bool cancel();
  // Ends the server's session (DELETE, 2 s, failures ignored) and empties the
  // configuration's headers. Never throws for network reasons.
  void close();

  std::optional<std::string> session() const;
  std::optional<std::string> version() const;

 private:
  std::optional<Json> post(const Json& message, bool quiet_allowed);
  Json correlated(const Json& message, bool quiet_allowed);
  platform::http::Headers headers() const;  // the configuration's own
  bool quiet_too_long() const;  // a cancel notice went out and the stream said nothing for 8 s

  Json& config_;
  Progress progress_;
  mutable std::mutex mutex_;  // guards config_'s headers, session_ and version_, for each access only
  std::optional<std::string> session_;
  std::optional<std::string> version_;
  std::int64_t rid_ = 0;
  std::atomic<std::int64_t> active_{0};                // the call's id in flight; 0: none
  std::atomic<std::int64_t> cancelled_at_{0};          // steady ticks of the delivered cancel; 0: none
  std::atomic<std::int64_t> last_piece_{0};            // steady ticks of the call stream's last piece
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace quorvel::workers::remote_transport
