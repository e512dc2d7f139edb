/*
 * Connects to one configured MCP server, performs the initialize handshake and collects a bounded
 * catalogue of what it offers. `discover` drives a `Client`, whose `send` either writes a line to
 * a child process or makes one HTTP POST. Over stdio a reader thread parses the child's output
 * into a `Queue`, from which `reply_from_queue` picks the matching answer; over HTTP `post`
 * returns the reply itself. Waits for replies draw on one deadline set at construction.
 * `initialize` must come first, since the version and session it yields go into the headers of
 * later POSTs.
 */
#include "workers/mcp_probe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "platform/event_stream.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shared/service_integrations.h"

namespace quorvel::workers::mcp_probe {

namespace http = platform::http;
namespace process = platform::process;
using namespace std::chrono_literals;

namespace {

const char* const DISCONNECTED = "The MCP server disconnected.";
// `post` reports every failure that is not already a ProbeError with this sentence, so transport
// and JSON parser details do not reach the owner.
const char* const UNAVAILABLE = "The MCP endpoint is unavailable or returned invalid protocol data.";
const char* const OVER_LIMIT = "The server response exceeded the discovery limit.";

// Variables of the service that a server child may see; names compare in upper case.
const std::set<std::string> INHERITED = {"APPDATA", "COMSPEC",    "HOME", "LANG",   "LOCALAPPDATA", "PATH",
                                         "PATHEXT", "SYSTEMROOT", "TEMP", "TMP",    "USERPROFILE",  "WINDIR"};

std::string upper_ascii(std::string text) {
  // The lambda takes unsigned char because std::toupper has undefined behaviour for negative char
  // values, which bytes above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// An absent or null `type` counts as stdio; any other value than "stdio" makes the client speak
// HTTP.
bool stdio(const Json& config) {
  const Json& type = platform::member(config, "type");
  return type.is_null() || type == "stdio";
}

// Starts from the inherited names only, then lays the configured `env` over them, so a configured
// value wins over an inherited one of the same spelling. A configured value that is not a string
// throws.
std::map<std::string, std::string> child_environment(const Json& config) {
  std::map<std::string, std::string> environment;
  for (const auto& [name, value] : process::environment())
    if (INHERITED.contains(upper_ascii(name))) environment[name] = value;
  const Json& env = platform::member(config, "env");
  if (!env.is_null() && !env.is_object()) throw UserError("The connection's environment is not a list of names and values.");
  for (const auto& [name, value] : env.items()) environment[name] = value.get<std::string>();
  return environment;
}

}  // namespace

bool accepted_version(const Json& version) {
  // The type test must come first, because get_ref throws on a value that is not a string.
  return version.is_string() && platform::text::among(VERSIONS, version.get_ref<const std::string&>());
}

// ---- the reader thread's hand-off ----

// What the reader took from the child: a decoded JSON value, or the sentence of the
// ProbeError that tells why the output ended.
using Entry = std::variant<Json, std::string>;

// One mutex guards `entries` and `reading`. The single condition variable serves three waits
// (room, an entry, the reader's end), so each change notifies all waiters and each wait tests its
// own predicate.
struct Queue {
  // The bound holds the reader back when the client is slow, so a chatty server cannot grow the
  // queue without limit. `reply_from_queue` uses the same number as its cap on messages examined.
  static constexpr std::size_t ROOM = 100;

  std::unique_ptr<process::Child> child;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> entries;
  bool reading = true;

  // Waits at most `wait` for room; false when there was none.
  bool put(Entry entry, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, wait, [&] { return entries.size() < ROOM; })) return false;
    entries.push_back(std::move(entry));
    changed.notify_all();
    return true;
  }

  // Gives the oldest entry, or none when nothing arrived within `wait`. Removing it notifies a
  // reader that may be waiting in `put` for room.
  std::optional<Entry> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, wait, [&] { return !entries.empty(); })) return std::nullopt;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    changed.notify_all();
    return entry;
  }

  // Body of the reader thread. It runs until the output ends, a line is unusable or the queue
  // stays full, and reports each of these as a sentence rather than an exception, since one
  // escaping a thread would terminate the process.
  void read() {
    for (;;) {
      std::optional<std::string> line;
      try {
        // Asking for one byte more than LIMIT lets an oversized line show itself: a result of
        // 1,000,001 bytes fails the size test below and is never parsed.
        line = child->read_line(LIMIT + 1);
      } catch (const std::exception&) {
      }
      if (!line) break;
      std::optional<Json> value;
      if (line->size() <= LIMIT) {
        try {
          value = platform::parse_json(*line);
        } catch (const std::exception&) {
        }
      }
      // A queue that stays full for a second is treated like malformed output, and reading stops.
      if (!value || !put(std::move(*value), 1s)) {
        put(std::string("The server returned invalid or excessive protocol output."), 0ms);
        break;
      }
    }
    // After a protocol failure this lands behind the more specific sentence; the client throws on
    // the first one it takes, so that one is reported. With no wait for room, a full queue simply
    // drops it.
    put(std::string(DISCONNECTED), 0ms);
    std::lock_guard lock(mutex);
    // Set last and under the lock, so once `ended` returns true the thread touches the child's
    // output no more and can be joined promptly.
    reading = false;
    changed.notify_all();
  }

  // Waits at most `wait` for the reader to end; true when it has.
  bool ended(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return !reading; });
  }
};

// ---- redirects ----

void NoRedirect::redirect_request() {
  throw ProbeError("The MCP endpoint redirected. Save its final trusted URL before checking it.");
}

bool NoRedirect::redirects(int status, const http::Headers& headers) {
  static const std::set<int> codes = {301, 302, 303, 307, 308};
  // The status alone is not enough: a 302 without a Location or URI header is not a redirect here,
  // and `post` then reports it as an ordinary HTTP error.
  return codes.contains(status) && (headers.get("Location") || headers.get("URI"));
}

http::ClientResponse NoRedirect::fetch(http::ClientRequest request) {
  bool redirected = false;
  request.max_redirects = 0;
  // Wraps the caller's own callback. A redirecting head is refused before the caller sees it, so
  // nothing from that answer, such as a session id, is taken over.
  request.want_body = [&redirected, want = std::move(request.want_body)](int status, const http::Headers& headers) {
    redirected = redirects(status, headers);
    return !redirected && (!want || want(status, headers));
  };
  http::ClientResponse response = http::fetch(request);
  if (redirected || redirects(response.status, response.headers)) redirect_request();
  return response;
}

// ---- the client ----

Client::Client(Json config_value, const fs::path& cwd, double seconds)
    : config(std::move(config_value)),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds))) {
  // Over HTTP `messages_` stays null, and the other methods use that to tell the two transports
  // apart.
  if (!stdio(config)) return;
  process::Child::Spec spec;
  // Built outside the try block, so a bad `env` keeps its own error instead of becoming "could not
  // be started".
  spec.options.env = child_environment(config);
  spec.options.cwd = cwd;
  // The server's diagnostics are discarded; only its standard output carries protocol messages.
  spec.stderr_file = "/dev/null";
  messages_ = std::make_shared<Queue>();
  try {
    const Json& command = platform::member(config, "command");
    spec.argv.push_back(command.get<std::string>());
    for (const Json& argument : config.value("args", Json::array())) spec.argv.push_back(argument.get<std::string>());
    messages_->child = std::make_unique<process::Child>(spec);
  } catch (const std::exception&) {
    messages_.reset();
    throw ProbeError("The configured MCP server could not be started.");
  }
  // The thread holds its own shared_ptr to the queue, so the child and the mutex stay alive even
  // if the Client is destroyed while the reader still runs.
  messages_->reader = std::thread([queue = messages_] { queue->read(); });
}

Client::~Client() {
  try {
    close();
  } catch (const std::exception&) {
    // Discovery closes its client itself and reports; this only ends what an early exit left.
  }
}

std::chrono::milliseconds Client::remaining() const {
  // The cast drops fractions of a millisecond, so less than 1 ms left already counts as spent.
  // With 25 s in all, 3 s used gives 8 s and 20 s used gives 5 s.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left <= 0ms) throw ProbeError("MCP discovery timed out.");
  return std::min<std::chrono::milliseconds>(left, 8s);
}

void Client::close() {
  // The flag is set before any work, so a close that throws halfway is not tried again by the
  // destructor.
  if (std::exchange(closed_, true)) return;
  if (messages_) {
    process::Child& child = *messages_->child;
    // Closing the input asks the server to finish by itself; it has one second before the group is
    // killed. The kill also ends helpers in the group that hold the output open, which lets the
    // reader reach its end.
    child.close_input();
    child.wait_for(1s);
    child.kill_group();
    // A descendant that left the group may still hold the output open: the reader then
    // ends with it, on its own, keeping what it reads from.
    if (messages_->ended(1s)) {
      messages_->reader.join();
      // The output is closed only after the join, because until then the reader may still be
      // reading from it.
      child.close_output();
    } else {
      // Destroying a joinable std::thread terminates the process, so a reader that is still
      // blocked has to be detached.
      messages_->reader.detach();
    }
    return;
  }
  // Without a session id there is nothing on the server to end.
  if (!session) return;
  http::ClientRequest request;
  request.method = "DELETE";
  request.url = platform::text_member(config, "url");
  request.headers = headers();
  request.headers.set("Mcp-Session-Id", *session);
  // The fallback covers a session that was opened by an `initialize` reply whose version was then
  // not accepted, so `version` was never set.
  request.headers.set("MCP-Protocol-Version", version.value_or("2025-11-25"));
  request.timeout = 2s;
  request.want_body = [](int, const http::Headers&) { return false; };
  try {
    NoRedirect::fetch(std::move(request));
  } catch (const std::exception&) {
    // The server ends an idle session on its own as well.
  }
}

http::Headers Client::headers() const {
  http::Headers headers;
  const Json& configured = platform::member(config, "headers");
  if (!configured.is_null() && !configured.is_object())
    throw UserError("The connection's headers are not a list of names and values.");
  for (const auto& [name, value] : configured.items()) headers.set(name, value.get<std::string>());
  return headers;
}

std::optional<Json> Client::send(const Json& message) {
  // The presence of the queue selects the transport. Over HTTP the reply comes back from here;
  // over stdio it must be fetched with `reply_from_queue`.
  if (!messages_) return post(message);
  try {
    // The line feed ends the message, since the stdio transport carries one JSON message a line.
    messages_->child->write(platform::json_text(message) + "\n");
  } catch (const Unavailable&) {
    throw ProbeError(DISCONNECTED);
  }
  return std::nullopt;
}

namespace {

// One POST of the probe client: what its callbacks learned, since they must not throw
// into the HTTP client.
struct Exchange {
  // Refers to the message passed to `post`, which outlives the exchange; its `id` decides which
  // event is the reply.
  const Json& sent;
  bool event_stream = false;
  std::string body;
  std::optional<Json> reply;
  std::exception_ptr failure;

  // A complete event of the reply stream; false once the exchange has its answer.
  bool event(std::string data) {
    Json message = platform::parse_json(data);
    if (!message.is_object()) throw std::invalid_argument("An event is not a JSON-RPC message.");
    const Json& id = platform::member(message, "id");
    // A reply has our id and no `method`. The second test matters because a server numbers its own
    // requests and may happen to use the same id.
    if (id == platform::member(sent, "id") && !message.contains("method")) {
      reply = std::move(message);
      return false;
    }
    // Notifications carry no id and are passed over; a message with an id that is not our reply
    // ends the exchange.
    if (message.contains("id")) throw ProbeError("Server-initiated requests are not enabled for connection discovery.");
    return true;
  }
};

void check_session(const http::Headers& headers, std::optional<std::string>& session) {
  const std::string value = headers.value("Mcp-Session-Id");
  // This test must precede `valid_session`, which accepts an empty text. An answer without the
  // header leaves the earlier session in place.
  if (value.empty()) return;
  if (!valid_session(value)) throw ProbeError("The server returned an invalid session identifier.");
  session = value;
}

[[noreturn]] void refuse_status(int status) {
  if (status == 401 || status == 403) throw ProbeError("Authentication was rejected. Check the saved credentials.");
  throw ProbeError("The MCP endpoint returned HTTP " + std::to_string(status) + ".");
}

}  // namespace

bool valid_session(std::string_view id) {
  // The range 33 to 126 leaves out spaces, line breaks and other control characters, as the id is
  // sent back in later request headers.
  return id.size() <= 200 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= 33 && c <= 126; });
}

std::string media_type(const http::Headers& headers) {
  const std::string type = headers.value("Content-Type");
  // Without a semicolon, find gives npos and substr keeps the whole text. "Text/Event-Stream;
  // charset=utf-8" becomes "text/event-stream".
  return shared::lower_ascii(std::string(platform::text::trim(type.substr(0, type.find(';')))));
}

// Sends one message and reads the answer through callbacks. They store what they learn or what
// went wrong in an `Exchange`, and the result is chosen after the fetch returns or throws.
std::optional<Json> Client::post(const Json& message) {
  http::ClientRequest request;
  request.method = "POST";
  // The configured headers go in first and the protocol's own after them. This stands outside the
  // try block, so a bad `headers` setting keeps its own message.
  request.headers = headers();
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "application/json, text/event-stream");
  if (version && !version->empty()) request.headers.set("MCP-Protocol-Version", *version);
  if (session && !session->empty()) request.headers.set("Mcp-Session-Id", *session);
  request.url = platform::text_member(config, "url");
  request.body = platform::json_text(message);
  try {
    // A silent connection may last as long as one wait (8 s at most), while the whole exchange may
    // use all of the budget that is left.
    request.stall_timeout = remaining();
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    Exchange exchange{message};
    platform::EventStream stream(LIMIT + 1, LIMIT);
    request.want_body = [&](int status, const http::Headers& headers) {
      // The body of an error answer is not read; the status is turned into a message once the
      // fetch has returned.
      if (status < 200 || status > 299) return false;
      try {
        check_session(headers, session);
      } catch (const ProbeError&) {
        exchange.failure = std::current_exception();
        return false;
      }
      exchange.event_stream = media_type(headers) == "text/event-stream";
      return status != 202;
    };
    request.on_data = [&](std::string_view piece) {
      try {
        if (exchange.event_stream) {
          // The last callback only checks the deadline: `remaining` throws once the budget is
          // spent, which ends a stream that keeps sending unrelated events.
          const auto read = stream.feed(piece, [&](std::string data) { return exchange.event(std::move(data)); },
                                        [&] { remaining(); });
          if (read == platform::EventStream::Read::exceeded) throw ProbeError(OVER_LIMIT);
          return read == platform::EventStream::Read::more;
        }
        // Checked before appending, so the body never passes LIMIT: with 999,990 bytes held, a
        // piece of 20 is refused whole.
        if (exchange.body.size() + piece.size() > LIMIT) throw ProbeError(OVER_LIMIT);
        exchange.body.append(piece);
        return true;
      } catch (const std::exception&) {
        exchange.failure = std::current_exception();
        return false;
      }
    };
    std::optional<http::ClientResponse> response;
    try {
      response = NoRedirect::fetch(std::move(request));
    } catch (const http::FetchFailure& failure) {
      // A callback that returned false may surface here as a fetch failure. The stored cause comes
      // first, then a reply already received; only with neither is it a real transport failure.
      if (exchange.failure) std::rethrow_exception(exchange.failure);
      if (exchange.reply) return exchange.reply;
      throw;
    }
    if (exchange.failure) std::rethrow_exception(exchange.failure);
    if (response->status < 200 || response->status > 299) refuse_status(response->status);
    if (response->status == 202) return std::nullopt;
    if (exchange.event_stream) {
      if (exchange.reply) return exchange.reply;
      // When the stream ended because time ran out, this throws the timeout message in place of
      // the less exact one below.
      remaining();
      throw ProbeError("The response stream ended before its result.");
    }
    if (exchange.body.empty()) return std::nullopt;
    return platform::parse_json(exchange.body);
  } catch (const ProbeError&) {
    throw;
  } catch (const std::exception&) {
    throw ProbeError(UNAVAILABLE);
  }
}

// Takes entries until the reply to `id` appears. Notifications, answered server requests and
// replies to other ids all count towards the cap of 100.
Json Client::reply_from_queue(std::int64_t id) {
  for (std::size_t taken = 0; taken < Queue::ROOM; ++taken) {
    std::optional<Entry> entry = messages_->take(remaining());
    if (!entry) throw ProbeError("MCP discovery timed out.");
    // A text entry is the reader's final word on why the output ended, so it is thrown as it
    // stands.
    if (const auto* sentence = std::get_if<std::string>(&*entry)) throw ProbeError(*sentence);
    Json& message = std::get<Json>(*entry);
    if (!message.is_object()) throw ProbeError("The server returned invalid protocol data.");
    if (message.contains("method")) {
      if (!message.contains("id")) continue;
      Json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
      if (message["method"] == "ping")
        answer["result"] = Json::object();
      else
        answer["error"] = {{"code", -32601}, {"message", "Discovery does not enable client tools or sampling."}};
      // The server may hold back its reply until its own request is answered, so the answer goes
      // out before the next wait.
      send(answer);
    } else if (message.contains("id") && message["id"] == Json(id)) {
      return std::move(message);
    }
  }
  throw ProbeError("The server sent too many unrelated messages.");
}

Json Client::request(const std::string& method, const Json& params) {
  const std::int64_t id = ++id_;
  const Json message = {{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", method},
                        {"params", params.is_object() && !params.empty() ? params : Json::object()}};
  // Over stdio this is empty and the next line fills it; over HTTP it already holds the reply or
  // nothing.
  std::optional<Json> reply = send(message);
  if (messages_) reply = reply_from_queue(id);
  // `post` does not compare ids in a plain JSON body, so id and version are checked here for both
  // transports.
  if (!reply || !reply->is_object() || !reply->contains("id") || (*reply)["id"] != Json(id) ||
      platform::member(*reply, "jsonrpc") != "2.0")
    throw ProbeError("The server did not return the requested result.");
  if (reply->contains("error")) throw ProbeError("The server rejected " + method + ".");
  const Json& result = platform::member(*reply, "result");
  if (!result.is_object()) throw ProbeError("The server returned an invalid result object.");
  return result;
}

// ---- discovery ----

namespace {

// One listing to make: the capability that must be announced, the method to call, the member of
// the result holding the items, and the optional specification member with the JSON type it must
// have.
struct Kind {
  const char* capability;
  const char* method;
  const char* key;
  const char* specification;  // none: nullptr
  Json::value_t specification_type;
};

const Kind KINDS[] = {
    {"tools", "tools/list", "tools", "inputSchema", Json::value_t::object},
    {"resources", "resources/list", "resources", nullptr, Json::value_t::null},
    {"resources", "resources/templates/list", "resourceTemplates", nullptr, Json::value_t::null},
    {"prompts", "prompts/list", "prompts", "arguments", Json::value_t::array},
};

constexpr int PAGES = 5;
constexpr std::size_t ITEMS = 200;
constexpr std::size_t CURSOR = 1000;
// TEXT, NAME and CURSOR count code points, so a cut never splits a UTF-8 character; SPECIFICATION
// counts bytes of compact JSON.
constexpr std::size_t TEXT = 500;
constexpr std::size_t NAME = 100;
constexpr std::size_t SPECIFICATION = 32768;

// The kept members of one listed item.
Json summary(const Json& item, const Kind& kind, bool include_specs) {
  static const std::set<std::string> kept = {"name", "title", "description", "uri", "uriTemplate"};
  Json result = Json::object();
  for (const auto& [key, value] : item.items())
    if (kept.contains(key) && value.is_string())
      result[key] = std::string(platform::text::code_point_prefix(value.get_ref<const std::string&>(), TEXT));
  if (!include_specs || !kind.specification || !item.contains(kind.specification)) return result;
  const Json& specification = item[kind.specification];
  if (specification.type() == kind.specification_type &&
      platform::json_text(specification, platform::Style::compact(), SPECIFICATION))
    result[kind.specification] = specification;
  else
    result["specificationUnavailable"] = true;
  return result;
}

// Lists one kind page by page; true when it stopped with a next page outstanding.
bool list(Client& client, const Kind& kind, Json& items) {
  Json cursor;
  std::set<std::string> seen;
  for (int page = 0; page < PAGES; ++page) {
    const Json params = cursor.is_null() ? Json::object() : Json{{"cursor", cursor}};
    const Json result = client.request(kind.method, params);
    const Json& listed = platform::member(result, kind.key);
    // Checking that every item is an object here lets `summary` read members without testing
    // again.
    if (!listed.is_array() || !std::all_of(listed.begin(), listed.end(), [](const Json& item) { return item.is_object(); }))
      throw ProbeError(std::string("The server returned an invalid ") + kind.key + " catalog.");
    for (const Json& item : listed) {
      if (items.size() >= ITEMS) break;
      items.push_back(item);
    }
    cursor = platform::member(result, "nextCursor");
    // A falsy cursor means the last page, whatever its type; only a truthy one has to pass the
    // checks below.
    if (!platform::truthy(cursor)) return false;
    if (!cursor.is_string() || platform::text::code_points(cursor.get_ref<const std::string&>()) > CURSOR ||
        !seen.insert(cursor.get<std::string>()).second)
      throw ProbeError("The server returned an invalid pagination cursor.");
    // With pages of 90 items that each name a next one, the counts go 90, 180, 200: the third page
    // gives 20 items and the listing ends as truncated.
    if (items.size() >= ITEMS) return true;
  }
  return true;
}

Json server_of(const Json& initialized) {
  const Json info = initialized.value("serverInfo", Json::object());
  Json server = Json::object();
  for (const auto& [key, value] : info.items())
    if ((key == "name" || key == "version") && value.is_string())
      server[key] = std::string(platform::text::code_point_prefix(value.get_ref<const std::string&>(), NAME));
  return server;
}

Json run(Client& client, bool include_specs) {
  const Json initialized =
      client.request("initialize", {{"protocolVersion", "2025-11-25"},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "quorvel-connection-check"}, {"version", "1"}}}});
  const Json& version = platform::member(initialized, "protocolVersion");
  if (!accepted_version(version))
    throw ProbeError("This MCP protocol version is not supported by the connection checker.");
  // Set only after the version is accepted; from here on `post` sends it as a header with each
  // message.
  client.version = version.get<std::string>();
  // The protocol expects this notification before ordinary requests, so it goes out ahead of the
  // listings. It has no id, and whatever comes back is ignored.
  client.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const Json capabilities = initialized.value("capabilities", Json::object());
  if (!capabilities.is_object()) throw ProbeError("The server returned invalid capabilities.");
  Json catalog = Json::object();
  Json truncated = Json::array();
  for (const Kind& kind : KINDS) {
    // A kind whose capability was not announced is never requested and is missing from the
    // catalogue, whereas an announced but empty one appears as an empty array.
    if (!capabilities.contains(kind.capability)) continue;
    Json items = Json::array();
    if (list(client, kind, items)) truncated.push_back(kind.key);
    Json summaries = Json::array();
    for (const Json& item : items) summaries.push_back(summary(item, kind, include_specs));
    catalog[kind.key] = std::move(summaries);
  }
  return {{"status", "connected"},     {"protocolVersion", client.version.value()},
          {"server", server_of(initialized)}, {"catalog", std::move(catalog)},
          {"truncated", std::move(truncated)}, {"toolCalls", 0},
          {"resourceReads", 0}};
}

}  // namespace

Json discover(const Json& config, const fs::path& cwd, double seconds, bool include_specs) {
  Client client(config, cwd, seconds);
  Json result;
  try {
    result = run(client, include_specs);
  } catch (...) {
    client.close();
    throw;
  }
  // Closing here rather than in the destructor lets a failure to end the child reach the caller,
  // because the destructor swallows it.
  client.close();
  return result;
}

}  // namespace quorvel::workers::mcp_probe
