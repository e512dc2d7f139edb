/*
 * Speaks JSON-RPC to one remote MCP server over HTTP: request and call number a message, and
 * correlated posts it and accepts only an answer with the same id. The post reads either one JSON
 * body or an event stream, and its callbacks park errors in an Exchange until the fetch is over.
 * initialize has to come first, because later posts carry the session id and version learned
 * there. cancel is meant to run while call is still waiting, so the two share atomics, and a mutex
 * guards session, version and configured headers.
 */
#include "workers/remote_transport.h"

#include <algorithm>
#include <exception>

#include "platform/event_stream.h"
#include "workers/mcp_probe.h"

namespace quorvel::workers::remote_transport {

namespace http = platform::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = http::FetchFailure::Kind;

namespace {

constexpr std::size_t JSON_LIMIT = 262'144;
constexpr std::size_t LINE_LIMIT = 262'145;
constexpr std::size_t STREAM_LIMIT = 1'048'576;
constexpr auto READ_BOUND = 8s;
const char* const FIRST_VERSION = "2025-11-25";
const char* const STREAM_ENDED = "Remote stream ended or exceeded its limit.";

// A plain integer fits an atomic; the value 0 is reserved for "no cancellation".
std::int64_t ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

// Stops at zero once the deadline has passed, so callers can add to it or clamp it without meeting
// a negative time.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// What one POST's callbacks learned: they must not throw into the HTTP client.
struct Exchange {
  // Both references point at locals or members of the posting call, so an Exchange must not
  // outlive that call.
  const Json& sent;
  const Client::Progress& progress;
  bool event_stream = false;
  std::string body{};
  std::optional<Json> reply{};
  std::exception_ptr failure{};

  // One complete event of the reply stream; false once the reply is in.
  bool event(const std::string& data) {
    Json message = platform::parse_json(data);
    if (!message.is_object()) throw UserError("Invalid stream message.");
    // A server may number its own requests with the same id, so a message that has a method is not
    // taken for the reply.
    if (platform::member(message, "id") == platform::member(sent, "id") && !message.contains("method")) {
      reply = std::move(message);
      return false;
    }
    if (platform::member(message, "method") == "notifications/progress") {
      report(message.contains("params") ? message["params"] : Json::object());
      return true;
    }
    // Reached by server requests and by replies to some other id; notifications without an id are
    // skipped and reading goes on.
    if (message.contains("id")) throw UserError("Server-initiated requests are not enabled.");
    return true;
  }

  // A progress notification for the sent request's token goes to `progress`, numbers only.
  void report(const Json& params) {
    if (!params.is_object()) return;
    const Json& meta = platform::member(platform::member(sent, "params"), "_meta");
    if (platform::member(params, "progressToken") != platform::member(meta, "progressToken")) return;
    Json numbers = Json::object();
    // Text and other fields are dropped: {"progress": 3, "total": "ten"} is passed on as
    // {"progress": 3}.
    for (const char* key : {"progress", "total"})
      if (params.contains(key) && params[key].is_number()) numbers[key] = params[key];
    if (progress) progress(numbers);
  }
};

// The caller holds the client's mutex. A response without the header keeps the earlier session,
// and an invalid value throws before anything is stored.
void take_session(const http::Headers& headers, std::optional<std::string>& session) {
  const std::string value = headers.value("Mcp-Session-Id");
  if (value.empty()) return;
  if (!mcp_probe::valid_session(value)) throw UserError("Invalid remote session.");
  session = value;
}

}  // namespace

// The 120 s start here and cover the client's whole life, the handshake included, not each request
// anew.
Client::Client(Json& config, Progress progress)
    : config_(config), progress_(std::move(progress)), deadline_(Clock::now() + 120s) {}

std::optional<std::string> Client::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::optional<std::string> Client::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

http::Headers Client::headers() const {
  http::Headers headers;
  std::lock_guard lock(mutex_);
  const Json& configured = platform::member(config_, "headers");
  if (configured.is_object())
    for (const auto& [name, value] : configured.items()) headers.set(name, value.get<std::string>());
  return headers;
}

// Silence counts from the later of the cancellation and the last received piece. Cancelled at 10 s
// with a piece at 15 s, the call is given up after 23 s.
bool Client::quiet_too_long() const {
  const std::int64_t cancelled = cancelled_at_.load();
  if (cancelled == 0) return false;
  const Clock::time_point since(Clock::duration(std::max(cancelled, last_piece_.load())));
  return Clock::now() - since > READ_BOUND;
}

// Passing false leaves last_piece_ alone, so a cancel notice sent during a call does not count as
// a sign of life from that call.
std::optional<Json> Client::send(const Json& message) { return post(message, false); }

std::optional<Json> Client::post(const Json& message, bool quiet_allowed) {
  // With 60 s left the bound is 8 s and the timeout below 68 s; with 3 s left they are 3 s and 6
  // s. The 100 ms floor still gives a late message a brief try.
  const auto bound = std::clamp<std::chrono::milliseconds>(left(deadline_), 100ms, READ_BOUND);
  http::ClientRequest request;
  request.method = "POST";
  request.url = platform::text_member(config_, "url");
  request.headers = headers();
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json, text/event-stream");
  request.headers.set("Accept-Encoding", "identity");
  if (auto held = session()) request.headers.set("Mcp-Session-Id", *held);
  if (auto agreed = version()) request.headers.set("MCP-Protocol-Version", *agreed);
  request.body = platform::json_text(message);
  // The deadline is tested before each read; a read already waiting ends after its bound.
  request.timeout = left(deadline_) + bound;
  // A tool may work for long without sending anything, so a call may stay silent up to the
  // deadline; other messages get the short bound.
  request.stall_timeout = quiet_allowed ? std::max<std::chrono::milliseconds>(left(deadline_), 100ms) : bound;
  bool quiet_after_cancel = false;
  if (quiet_allowed) {
    // Starts the silence clock afresh, so a time left by an earlier call is not used.
    last_piece_ = ticks(Clock::now());
    // The flag keeps the last answer, which lets the catch below tell this abort from other fetch
    // failures.
    request.cancelled = [&] { return quiet_after_cancel = quiet_too_long(); };
  }

  Exchange exchange{message, progress_};
  platform::EventStream stream(LINE_LIMIT, STREAM_LIMIT);
  int status = 0;
  request.want_body = [&](int answered, const http::Headers& head) {
    status = answered;
    if (answered < 200 || answered > 299) return false;
    try {
      {
        std::lock_guard lock(mutex_);
        // Done before the 202 and 204 exit, so a response without a body can still deliver a
        // session id.
        take_session(head, session_);
      }
      if (answered == 202 || answered == 204) return false;
      const std::string encoding = head.value("Content-Encoding");
      if (!encoding.empty() && encoding != "identity") throw UserError("Encoded remote response is unsupported.");
      const std::string type = mcp_probe::media_type(head);
      if (type != "application/json" && type != "text/event-stream")
        throw UserError("Unsupported remote response type.");
      exchange.event_stream = type == "text/event-stream";
      return true;
    } catch (const std::exception&) {
      exchange.failure = std::current_exception();
      return false;
    }
  };
  request.on_data = [&](std::string_view piece) {
    if (quiet_allowed) last_piece_ = ticks(Clock::now());
    try {
      if (!exchange.event_stream) {
        // Tested before appending, so the buffer stays within the limit: 262,000 bytes held plus a
        // piece of 200 is refused.
        if (exchange.body.size() + piece.size() > JSON_LIMIT) throw UserError("Remote result exceeds the limit.");
        exchange.body.append(piece);
        return true;
      }
      // A server that keeps sending never trips the stall timeout, so the overall deadline is
      // checked while events are read too.
      const auto read = stream.feed(piece, [&](std::string data) { return exchange.event(data); },
                                    [&] {
                                      if (Clock::now() >= deadline_)
                                        throw http::FetchFailure(Kind::timeout, "Remote operation deadline reached.");
                                    });
      if (read == platform::EventStream::Read::exceeded) throw UserError(STREAM_ENDED);
      return read == platform::EventStream::Read::more;
    } catch (const std::exception&) {
      exchange.failure = std::current_exception();
      return false;
    }
  };

  try {
    mcp_probe::NoRedirect::fetch(std::move(request));
  } catch (const http::FetchFailure&) {
    // The order matters: a parked error says more than the abort it caused, and a reply already
    // received counts even if the connection then fails.
    if (exchange.failure) std::rethrow_exception(exchange.failure);
    if (exchange.reply) return exchange.reply;
    if (quiet_after_cancel)
      throw http::FetchFailure(Kind::timeout, "The remote server stayed silent for 8 s after the cancellation.");
    throw;
  }
  // Refusing the body may also end the fetch normally, so the parked error is looked for here
  // again.
  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (status < 200 || status > 299) throw StatusError(status);
  // Normal for a notification; correlated turns the empty result into an error for a request.
  if (status == 202 || status == 204) return std::nullopt;
  if (!exchange.event_stream) return platform::parse_json(exchange.body);
  if (exchange.reply) return exchange.reply;
  throw UserError(STREAM_ENDED);
}

Json Client::correlated(const Json& message, bool quiet_allowed) {
  const std::optional<Json> answer = post(message, quiet_allowed);
  if (!answer || !answer->is_object() || platform::member(*answer, "id") != message["id"] ||
      platform::member(*answer, "jsonrpc") != "2.0")
    throw UserError("The remote response is not correlated.");
  if (answer->contains("error")) {
    const Json& error = (*answer)["error"];
    // Only the error's code is carried on; the server's message text is left out of the exception.
    throw RemoteFailure(error.is_object() ? platform::member(error, "code") : Json());
  }
  const Json& result = platform::member(*answer, "result");
  if (!result.is_object()) throw UserError("Invalid remote result.");
  return result;
}

Json Client::request(const std::string& method, const Json& params) {
  const Json message = {{"jsonrpc", "2.0"},
                        {"id", ++rid_},
                        {"method", method},
                        {"params", params.is_object() ? params : Json::object()}};
  return correlated(message, false);
}

void Client::initialize() {
  const Json result = request("initialize", {{"protocolVersion", FIRST_VERSION},
                                             {"capabilities", Json::object()},
                                             {"clientInfo", {{"name", "quorvel-managed-tools"}, {"version", "20"}}}});
  const Json& agreed = platform::member(result, "protocolVersion");
  if (!mcp_probe::accepted_version(agreed)) throw UserError("Unsupported protocol version.");
  {
    std::lock_guard lock(mutex_);
    // Stored only once accepted and before the notice below, so that notice already carries the
    // agreed version header.
    version_ = agreed.get<std::string>();
  }
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

Json Client::call(const std::string& method, const Json& params, const std::string& command) {
  Json sent = params.is_object() ? params : Json::object();
  // Replaces any _meta in the given params; progress events are matched against this token.
  sent["_meta"] = {{"progressToken", command}};
  const Json message = {{"jsonrpc", "2.0"}, {"id", rid_ + 1}, {"method", method}, {"params", sent}};
  ++rid_;
  // Cleared before active_ is published: in the other order a cancellation arriving in between
  // could have its time wiped.
  cancelled_at_ = 0;
  active_ = rid_;
  struct Done {
    std::atomic<std::int64_t>& active;
    // Runs on exceptions as well, so a later cancel finds 0 and sends nothing for a finished call.
    ~Done() { active = 0; }
  } done{active_};
  return correlated(message, true);
}

// True means the notice was posted without an error, not that the server stopped. Nothing is sent
// when no call is active.
bool Client::cancel() {
  const std::int64_t id = active_.load();
  if (id == 0) return false;
  try {
    send({{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", id}, {"reason", "Owner requested cancellation"}}}});
  } catch (const std::exception&) {
    return false;
  }
  // Set only after a successful post; if the notice fails, the waiting call keeps its ordinary
  // deadline instead of the 8 s silence limit.
  cancelled_at_ = ticks(Clock::now());
  return true;
}

void Client::close() {
  if (auto held = session()) {
    http::ClientRequest request;
    request.method = "DELETE";
    request.url = platform::text_member(config_, "url");
    request.headers = headers();
    request.headers.set("Mcp-Session-Id", *held);
    // A session id can arrive before the version is accepted, so a failed handshake falls back to
    // the version first offered.
    request.headers.set("MCP-Protocol-Version", version().value_or(FIRST_VERSION));
    request.timeout = 2s;
    request.want_body = [](int, const http::Headers&) { return false; };
    try {
      mcp_probe::NoRedirect::fetch(std::move(request));
    } catch (const std::exception&) {
      // The server ends an idle session on its own as well.
    }
  }
  std::lock_guard lock(mutex_);
  // Emptied last, because the DELETE above still needs the configured headers; requests made after
  // this go out without them.
  if (config_.is_object() && config_.contains("headers")) config_["headers"] = Json::object();
}

}  // namespace quorvel::workers::remote_transport
