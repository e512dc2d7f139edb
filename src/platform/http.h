#pragma once
// Our own small HTTP types over Boost.Beast (server) and libcurl (client). Beast
// and Asio are included only in http_server.cpp; everything else sees these types.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace quorvel::platform::http {

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  std::string value(std::string_view name) const { return get(name).value_or(""); }  // absent: ""
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every field of that name
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET", "POST", "HEAD"
  std::string target;  // as sent: path and query
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // after "?", without it; "" when absent
  Headers headers;
  std::string peer;    // the client's IP address as text
  std::optional<std::size_t> content_length;

  // Reads the whole body once (later calls return the same text): exactly
  // content_length bytes, none without it. Throws BodyTooLarge without reading
  // when the declared length exceeds `limit`; UserError when the body ends before
  // its declared length or does not arrive within the server's read_timeout;
  // Unavailable when the listener's body budget stays taken for that long.
  // Valid while the handler runs.
  std::function<const std::string&(std::size_t limit)> read_body;
};

struct BodyTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One step of a stepped answer (Response::step): what to write now, and when the next step is due.
struct Step {
  std::string text{};                 // written whole before anything else happens; "" writes nothing
  std::chrono::milliseconds next{0};  // how long after the write the next step is due
  bool last = false;                  // the answer ends once `text` is written
};

struct Response {
  int status = 200;
  std::string reason;  // the status line's phrase; "" gives reason(status)
  Headers headers;
  std::string body;
  // Called once the answer is written and the connection closed, on a listener
  // thread that serves other connections too: it must return promptly.
  std::function<void()> after_send;
  // When set, the body is made in steps and written as it is made (no Content-Length):
  // once the head is written, `step` runs on a handler thread, its text is written, and
  // the next step runs when that step's `next` has passed; no thread is held between
  // steps, and `body` is not sent. The answer ends, and its connection closes, after a
  // step marked `last`, when a write fails (the client has gone) or outlasts
  // read_timeout, and at once when the listener closes. A step must return promptly;
  // one that throws ends the answer, with one line on standard error.
  std::function<Step()> step;
};

// The standard reason phrase of a status ("OK", "Not Found", ...).
std::string reason(int status);

// The HTTP date form of a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time);

// A complete JSON-free answer of the server's own error page (an HTML body, as a
// file-serving handler sends it). `message`, or the standard phrase when it is
// empty, is the status line's phrase and is shown, escaped, on the page.
Response error_page(int status, std::string_view message = {});

// Answers one request; called once per connection, on one of the listener's handler threads.
using Handler = std::function<Response(Request&)>;

struct ServerOptions {
  std::size_t header_bytes = 64 * 1024;
  std::chrono::seconds read_timeout{60};  // for the head's read, the body's read and the answer's write
  // Appended to every answer after the handler's own headers, the server's own
  // error answers (400, 501, 503) included, as a handler's end_headers would.
  std::vector<std::pair<std::string, std::string>> closing_headers;
  std::size_t io_threads = 2;        // threads that accept, read and write
  std::size_t handler_threads = 16;  // most handlers running at once; later requests wait their turn
  // Most connections open at once; 0: a quarter of the process's open-file limit.
  std::size_t max_connections = 0;
  // Most bytes of request bodies held at once across connections; a body waits for room.
  std::size_t body_budget = 64 * 1024 * 1024;
  // Asked once the head is in, on a listener thread: whether the request may hold its
  // handler long (a slow probe, a stream's steps). Such requests run on a pool of their
  // own of at most `slow_threads`, so that they never take the threads of the others.
  std::function<bool(const Request&)> slow;
  std::size_t slow_threads = 128;
  // Asked once the head is in, on a listener thread: whether the handler will read the
  // body. When it will, the server reads the declared length before the handler runs,
  // so that a slow body never holds a handler thread; otherwise read_body reads on the
  // handler's thread.
  std::function<bool(const Request&)> read_ahead;
};

struct ServerState;  // inside http_server.cpp

// An HTTP listener whose idle connections cost a socket each, never a thread: a few
// I/O threads accept, read and write asynchronously, and handlers run on a bounded
// pool. One request per connection, answers framed as HTTP/1.0 and the connection
// closed after each. Methods other than GET, POST and HEAD get 501 without reaching
// the handler, a malformed head 400 and a head over header_bytes 431. A HEAD answer
// is sent without its body. Only the headers the handler sets are sent (plus Server,
// Date and the closing headers): no Content-Length is added. A handler that throws
// gets no answer: the connection is closed and one line goes to standard error.
// A stepped answer (Response::step) is written as its steps make it, without
// Content-Length, and costs a socket between its steps, never a thread. Requests that
// options.slow names (their handler and their steps) run on a second bounded pool, so
// that slow probes and streams never take the threads of the others.
// At max_connections a new connection closes the oldest one still sending its
// request, or, when every open one is being answered, gets 503 and is closed. A
// failed accept (no descriptors or memory left) is reported, at most once a minute,
// and retried shortly.
// The server writes no access lines.
class Server {
 public:
  // Binds `address`:`port` with address reuse. Throws Unavailable with the system's message.
  Server(const std::string& address, int port, Handler handler, ServerOptions options = {});
  // close() with its default bound.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // Starts accepting and answering on threads of the server's own; returns at once.
  // Does nothing once started or closed. Throws Unavailable when no thread can start.
  void start();
  // start(), then waits until request_stop() or close(); a request_stop() that came
  // first makes it return at once.
  void serve();
  // Makes serve() return without waiting; safe from any thread, a handler's included.
  // The listener keeps answering until close().
  void request_stop();
  // Stops accepting and closes the listening socket, closes at once every connection
  // whose request has not reached a handler, waits up to `bound` for running handlers
  // and answers being written (a stepped answer ends at once, after the step that may be
  // running), then ends every thread of the server. False when a handler still runs after `bound`:
  // its threads are left running, with everything they use, and the caller must keep
  // the handler's objects alive. Never call it from a handler.
  bool close(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  std::shared_ptr<ServerState> state_;
};

// --- URLs ---

struct Url {
  std::string scheme, user, password, host, path, query, fragment;
  std::optional<std::string> port;  // as written
  bool has_user = false;
  bool has_password = false;
  std::string netloc;               // host and ":port" as written, without credentials
};
// Splits like a standard URL splitter; never throws.
Url split_url(std::string_view text);

// Decodes %XX escapes to their bytes; a malformed escape stays as written. The
// result may be invalid UTF-8: pass it through files::utf8_replace_invalid where text is needed.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Percent-encodes every byte except letters, digits and `safe`.
std::string percent_encode(std::string_view text, std::string_view safe = "_.-~");
// Query parameters in order (application/x-www-form-urlencoded, "+" as a space,
// invalid UTF-8 replaced); blank values are dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// Cookies of a Cookie header; none for a malformed header.
std::map<std::string, std::string> parse_cookies(std::string_view header);

// --- Static files ---

// The content type of a file name by its extension; "application/octet-stream" when unknown.
std::string content_type(std::string_view file_name);

// The file below `root` that a URL path names (decoded, "." and ".." dropped, never above root).
std::filesystem::path translate_path(const std::filesystem::path& root, std::string_view url_path);

// True when the percent-decoded path of `target` (query and fragment dropped) holds a
// control character (U+0000-U+001F, U+007F-U+009F): no file is named so here, and such
// a path must be refused before it reaches the file system.
bool has_control_character(std::string_view target);

// Answers GET or HEAD for a file below `root` as a file-serving handler does:
// a folder without trailing "/" is redirected (301), a folder answers its
// index.html, a missing file 404 (as does a path with a control character or a name
// the system cannot look up), with content type and length. Leading "//" of
// the target count as one "/", so a redirect never names another host.
Response serve_file(const Request& request, const std::filesystem::path& root);

// --- Client ---

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // one overall deadline for the whole exchange
  int max_redirects = 0;                      // 0: redirects are answered, not followed
  std::size_t max_bytes = 16 * 1024 * 1024;   // larger answers fail, unless keep_truncated
  bool keep_truncated = false;                // past max_bytes: stop reading, keep the first max_bytes, mark truncated
  bool verify_tls = true;
  // Asked once the final answer's status and headers are in; false ends the
  // exchange there, so the body is never waited for and the response's body is empty.
  std::function<bool(int status, const Headers& headers)> want_body;
  // When set, each piece of the body goes here as it arrives and none is kept in the
  // response; false ends the transfer at once.
  std::function<bool(std::string_view piece)> on_data;
  // Asked about once a second, or more often, for as long as the exchange runs (also
  // while it waits for the server); true ends the transfer at once.
  std::function<bool()> cancelled;
  // A bound on each wait for the exchange to move on (connecting, the server's answer,
  // the next piece of the body); zero: only `timeout` bounds the exchange.
  std::chrono::milliseconds stall_timeout{0};
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries that reach a host by another address
  // while the URL, the TLS name and the certificate check stay the host's own (the
  // browser relay pins its checked address so), and a file of trusted CA certificates
  // used in place of the system's.
  std::vector<std::string> connect_to;
  std::string ca_file;
  // Only the request's own headers and Host, Content-Length: none of the client's
  // defaults (Accept, a form Content-Type), and a Content-Length of 0 for a PUT or
  // PATCH without a body, as for a POST.
  bool bare = false;
};

// How an exchange failed. A subtype of Unavailable, so callers that only need to know
// that it failed catch Unavailable.
struct FetchFailure : Unavailable {
  enum class Kind {
    timeout,    // `timeout` or `stall_timeout` passed
    too_large,  // the answer ran past max_bytes (without keep_truncated)
    stopped,    // `on_data` answered false or `cancelled` true
    failed,     // anything else: no connection, a reset, a malformed answer
  };
  FetchFailure(Kind kind, const std::string& message, bool unsent = false)
      : Unavailable(message), kind(kind), unsent(unsent) {}
  Kind kind;
  // Nothing of the request reached the server: its name did not resolve, the connection
  // was refused or the TLS handshake failed.
  bool unsent;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the last URL fetched
  bool truncated = false;  // the answer ran past max_bytes and only its first max_bytes were kept
};

// Never uses a proxy from the environment and keeps no cookies. Throws
// FetchFailure on a transport failure, a time-out, a stop asked for by the request's
// callbacks or an answer over max_bytes (without keep_truncated).
ClientResponse fetch(const ClientRequest& request);

}  // namespace quorvel::platform::http
