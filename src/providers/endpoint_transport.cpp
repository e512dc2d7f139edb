// The endpoint agent's one HTTP client: one request, one reply, never retried, and a
// streamed reply used only whole, so that no tool call of a partial reply can run.
#include <exception>
#include <map>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/files.h"
#include "providers/endpoint_provider.h"
#include "shared/service_integrations.h"

namespace quorvel::providers::endpoint_provider {

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// Measured from the reader's construction, before the connection is opened, so connecting and
// waiting for the first event count towards it.
constexpr auto STREAM_DURATION = std::chrono::seconds(600);
constexpr auto PROGRESS_INTERVAL = std::chrono::seconds(5);
// Streamed tool calls may carry the indexes 0 to 99, which also bounds how many entries one reply
// can create.
constexpr long long TOOL_INDEXES = 100;

constexpr const char* TIMED_OUT =
    "The model took too long to respond. Its server may still be finishing the request. No automatic retry was made; "
    "review progress before continuing.";
constexpr const char* UNREACHABLE =
    "Provider could not be reached. Check the server address and connection. No automatic retry was made.";
constexpr const char* INCOMPATIBLE = "Endpoint did not return compatible JSON.";
constexpr const char* TOO_LARGE = "Provider response exceeded the supported size.";
constexpr const char* UNSUPPORTED = "Provider returned an unsupported response.";
constexpr const char* STREAM_LIMIT =
    "Model stream exceeded its supported size or duration. No tools were executed from the partial response.";
constexpr const char* STREAM_CANCELLED = "Cancelled. No tools were executed from the partial response.";
constexpr const char* STREAM_ERROR =
    "The model server reported a streaming error. No partial tool calls were executed.";
constexpr const char* STREAM_SHAPE =
    "The model stream held an event of an unknown shape. No partial tool calls were executed.";
constexpr const char* BAD_TOOL_INDEX = "Invalid streamed tool index.";
constexpr const char* INTERRUPTED =
    "The model response was interrupted before completion. No partial tool calls were executed. Retry after "
    "reviewing saved progress.";

std::string status_sentence(int status) {
  switch (status) {
    case 401: return "API key rejected.";
    case 403: return "This account cannot access that endpoint or model.";
    case 404: return "Endpoint or model not found. Check the API base URL and model.";
    case 429: return "Provider quota or rate limit reached. No automatic retry was made.";
    case 504:
      return "Your model server or its gateway timed out (HTTP 504). Saved work is retained. Retry after checking the "
             "server; no automatic retry was made.";
    default: return "Provider returned HTTP " + std::to_string(status) + ". No automatic retry was made.";
  }
}

// JSON text of the endpoint; its reader's own words are not the owner's.
Json parse_reply(std::string_view text) {
  try {
    return platform::parse_json(text);
  } catch (const std::exception&) {
    throw UserError(INCOMPATIBLE);
  }
}

// A member that must be an object (or absent: an empty one) inside a streamed event.
const Json& object_member(const Json& object, const char* key) {
  // Static because the function returns a reference: an empty object local to the call would be
  // gone before the caller reads it.
  static const Json empty = Json::object();
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return empty;
  if (!found->is_object()) throw UserError(STREAM_SHAPE);
  return *found;
}

const Json& list_member(const Json& object, const char* key) {
  static const Json empty = Json::array();
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return empty;
  if (!found->is_array()) throw UserError(STREAM_SHAPE);
  return *found;
}

// A streamed text piece: appended when it is non-empty text.
void append_piece(std::string& target, const Json& object, const char* key) {
  auto found = object.find(key);
  // The truth test comes before the type test, so a null piece, which servers send beside tool
  // calls, is skipped rather than refused as an unknown shape.
  if (found == object.end() || !platform::truthy(*found)) return;
  if (!found->is_string()) throw UserError(STREAM_SHAPE);
  target += found->get_ref<const std::string&>();
}

// Reads a server-sent-events body as it arrives, one line at a time, and assembles
// the pieces of choice 0 into one response.
class StreamReader {
 public:
  // Both callbacks are kept as references, so they must outlive the reader; in `request` they are
  // its own parameters.
  StreamReader(const std::function<void(std::size_t)>& on_progress, const std::function<bool()>& cancelled)
      : on_progress_(on_progress), cancelled_(cancelled), started_(Clock::now()) {}

  // Takes the next piece of the body; false once reading has ended, at the end marker
  // or at a failure that `finish` reports. Never throws: it runs inside the client.
  bool take(std::string_view piece) {
    try {
      // A network piece can end anywhere, so bytes are buffered until a line end arrives. With
      // "data: {...}\nda" the loop handles the first line and leaves "da" for the next piece to
      // complete.
      pending_.append(piece);
      std::size_t start = 0;
      for (auto end = pending_.find('\n'); end != std::string::npos && !ended_; end = pending_.find('\n', start)) {
        line(std::string_view(pending_).substr(start, end + 1 - start));
        start = end + 1;
      }
      pending_.erase(0, start);
      // A line that never ends must not grow without bound either.
      if (!ended_ && received_ + pending_.size() > REPLY_LIMIT) throw UserError(STREAM_LIMIT);
    } catch (...) {
      // The error is kept rather than thrown through the HTTP client. The false answer below stops
      // the transfer, and `finish` rethrows the error to the caller of `request`.
      failure_ = std::current_exception();
      ended_ = true;
    }
    return !ended_;
  }

  bool ended() const { return ended_; }

  // The assembled response once the body has ended.
  Json finish() {
    // May be called only once, because the collected tool calls are moved out. A body closed right
    // after "data: [DONE]" still counts as complete, since the added line end lets `take` process
    // that last line.
    if (!ended_ && !pending_.empty()) take("\n");  // the last line, without its line end
    // A recorded failure goes first, so that the owner reads its exact sentence instead of the
    // general one about an interruption.
    if (failure_) std::rethrow_exception(failure_);
    // Both signs of completion are required: the end marker and a finish reason. A connection that
    // merely closes after some text or half a tool call gives neither, and its pieces are dropped.
    if (!done_ || finish_reason_.is_null()) throw UserError(INTERRUPTED);
    Json message = {{"role", "assistant"}, {"content", content_}};
    if (!calls_.empty()) {
      Json calls = Json::array();
      // The map yields the calls in index order whatever order they arrived in, and gaps close up:
      // indexes 0 and 2 become a list of two.
      for (auto& [index, call] : calls_) calls.push_back(std::move(call));
      message["tool_calls"] = std::move(calls);
    }
    return {{"choices", Json::array({{{"message", std::move(message)}, {"finish_reason", finish_reason_}}})},
            {"usage", usage_}};
  }

 private:
  void line(std::string_view raw) {
    // Every line counts, blank and ignored ones too, so a server that sends only keep-alive lines
    // still meets the size, time and cancellation checks.
    received_ += raw.size();
    if (received_ > REPLY_LIMIT || Clock::now() - started_ > STREAM_DURATION) throw UserError(STREAM_LIMIT);
    if (cancelled_ && cancelled_()) throw UserError(STREAM_CANCELLED);
    // Checked on a whole line and not on a network piece, because a piece may split a multi-byte
    // character while a line end never falls inside one.
    if (!platform::files::valid_utf8(raw)) throw UserError(INCOMPATIBLE);
    auto text = platform::text::trim(raw);
    // Blank lines, comments and other event fields are passed over. Each data line must hold a
    // complete JSON event; several data lines are not joined.
    if (!text.starts_with("data:")) return;
    auto data = platform::text::trim(text.substr(5));
    if (data == "[DONE]") {
      // Setting `ended_` makes `take` answer false, which stops the transfer without waiting for
      // the server to close the connection.
      done_ = true;
      ended_ = true;
      return;
    }
    auto event = parse_reply(data);
    if (!event.is_object()) throw UserError(STREAM_SHAPE);
    // Tested before the choices are read, so nothing from an error event is added to the response.
    if (platform::truthy(event.value("error", Json()))) throw UserError(STREAM_ERROR);
    // The latest usage object wins, and a null one leaves the earlier value in place. It is read
    // apart from the choices because an event with usage may have an empty choice list.
    if (auto usage = event.find("usage"); usage != event.end() && usage->is_object()) usage_ = *usage;
    for (const auto& choice : list_member(event, "choices")) take_choice(choice);
    // Events at 0, 3 and 6 seconds are reported at 0 and 6. An exception from the callback ends
    // the stream like any other failure, since `take` catches it.
    if (on_progress_ && (!reported_ || Clock::now() - last_report_ >= PROGRESS_INTERVAL)) {
      reported_ = true;
      last_report_ = Clock::now();
      on_progress_(received_);
    }
  }

  void take_choice(const Json& choice) {
    if (!choice.is_object()) throw UserError(STREAM_SHAPE);
    const Json index = choice.value("index", Json(0));
    // A missing index means choice 0. Other choices are ignored, as mixing their pieces in would
    // corrupt the text and the tool arguments.
    if (!index.is_number() || index != 0) return;
    const Json& delta = object_member(choice, "delta");
    append_piece(content_, delta, "content");
    for (const auto& piece : list_member(delta, "tool_calls")) take_call(piece);
    if (auto reason = choice.find("finish_reason"); reason != choice.end() && !reason->is_null())
      finish_reason_ = *reason;
  }

  void take_call(const Json& piece) {
    if (!piece.is_object()) throw UserError(STREAM_SHAPE);
    const Json index = piece.value("index", Json(0));
    // Checked before the map is touched, so a refused index creates no entry. A missing index
    // counts as 0, and a fraction such as 1.0 is refused.
    if (!index.is_number_integer() || index < 0 || index >= TOOL_INDEXES) throw UserError(BAD_TOOL_INDEX);
    // A new index yields a null value, which marks the first piece of that call. Arguments that
    // arrive as {"a": and then 1} join to {"a":1}; only the joined text need be valid JSON.
    auto& call = calls_[index.get<long long>()];
    if (call.is_null())
      call = {{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}};
    // Pieces are appended, never replaced, the id and the name too.
    append_piece(call["id"].get_ref<std::string&>(), piece, "id");
    const Json& function = object_member(piece, "function");
    append_piece(call["function"]["name"].get_ref<std::string&>(), function, "name");
    append_piece(call["function"]["arguments"].get_ref<std::string&>(), function, "arguments");
  }

  const std::function<void(std::size_t)>& on_progress_;
  const std::function<bool()>& cancelled_;
  const Clock::time_point started_;
  Clock::time_point last_report_;
  bool reported_ = false;
  std::string pending_;
  // Counts the bytes of finished lines only; the unfinished rest is in `pending_`, and `take` adds
  // both when it tests the limit.
  std::size_t received_ = 0;
  // True after the end marker or a failure, whereas `done_` is true after the marker alone.
  bool ended_ = false;
  bool done_ = false;
  std::exception_ptr failure_;
  std::string content_;
  std::map<long long, Json> calls_;
  Json usage_ = Json::object();
  Json finish_reason_;
};

// The reply of a plain body: a JSON object.
Json plain_reply(const std::string& body) {
  auto value = parse_reply(body);
  if (!value.is_object()) throw UserError(UNSUPPORTED);
  return value;
}

}  // namespace

Json request(const std::string& endpoint, const std::string& key, const std::string& path,
             const std::optional<Json>& payload, std::chrono::milliseconds timeout,
             const std::function<void(std::size_t)>& on_progress, const std::function<bool()>& cancelled) {
  http::ClientRequest outbound;
  outbound.url = shared::base_url(Json(endpoint)) + "/" + path;
  outbound.method = payload ? "POST" : "GET";
  outbound.headers.add("Content-Type", "application/json");
  outbound.headers.add("Accept", "application/json");
  if (!key.empty()) outbound.headers.add("Authorization", "Bearer " + key);
  if (payload) outbound.body = platform::json_text(*payload);
  // The bearer key and the payload are meant for the checked base URL alone.
  outbound.max_redirects = 0;
  outbound.stall_timeout = timeout;
  // The stream's own duration check comes first; this only ends a reply that trickles forever.
  outbound.timeout = STREAM_DURATION + timeout;
  // The client asks this while the connection is silent; the reader's own question covers a stream
  // that keeps sending lines.
  outbound.cancelled = cancelled;

  const bool wants_stream = payload && payload->is_object() && payload->value("stream", Json()) == true;
  bool streaming = false;
  bool too_large = false;
  std::string body;
  StreamReader reader(on_progress, cancelled);
  // The body of an error status is declined, so the owner gets the sentence for the status and not
  // the server's text. A server that ignores `stream` and answers in plain JSON leaves `streaming`
  // false and is read as a plain body.
  outbound.want_body = [&](int status, const http::Headers& headers) {
    if (status < 200 || status > 299) return false;
    streaming = wants_stream && headers.value("Content-Type").find("text/event-stream") != std::string::npos;
    return true;
  };
  outbound.on_data = [&](std::string_view piece) {
    if (streaming) return reader.take(piece);
    // Tested before appending, so the buffer never passes the limit: 3,999,000 bytes held and
    // 2,000 more are refused. The flag tells the handler below why the transfer stopped.
    too_large = body.size() + piece.size() > REPLY_LIMIT;
    if (!too_large) body.append(piece);
    return !too_large;
  };

  http::ClientResponse response;
  try {
    response = http::fetch(outbound);
  } catch (const http::FetchFailure& failure) {
    using Kind = http::FetchFailure::Kind;
    if (failure.kind == Kind::timeout) throw UserError(TIMED_OUT);
    if (failure.kind != Kind::stopped) throw UserError(UNREACHABLE);
    if (too_large) throw UserError(TOO_LARGE);
    // A stop is also the normal end of a good stream, because the reader refuses further data
    // after the end marker. `finish` then returns the response or rethrows the reader's failure; a
    // stop without either is a cancellation.
    if (streaming && reader.ended()) return reader.finish();
    throw UserError(STREAM_CANCELLED);
  }
  if (response.status < 200 || response.status > 299) throw UserError(status_sentence(response.status));
  // Reached when the server closed the body itself, so `finish` still has to process a last
  // unended line and check that the stream was complete.
  return streaming ? reader.finish() : plain_reply(body);
}

}  // namespace quorvel::providers::endpoint_provider
