#pragma once
// Bounded MCP discovery, with no tool calls, sampling, or resource content reads.
//
// A probe `Client` holds one conversation with one MCP server inside one time budget:
// a child process spoken to over its standard input and output (one JSON-RPC message a
// line), or a Streamable HTTP endpoint (one POST a message, JSON or event-stream
// replies). `discover` runs the handshake and lists the server's catalogue.
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::workers::mcp_probe {

namespace fs = std::filesystem;

// A failure of discovery meant for the owner: its text is the whole sentence.
struct ProbeError : UserError {
  using UserError::UserError;
};

// The MCP protocol versions accepted from a server.
inline constexpr std::array<std::string_view, 4> VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                             "2025-11-25"};
bool accepted_version(const Json& version);

// The most protocol output taken in one piece: one line of a child, one HTTP answer.
inline constexpr std::size_t LIMIT = 1'000'000;

// The redirect policy of every MCP HTTP client: a redirect is never followed.
struct NoRedirect {
  // Throws ProbeError "The MCP endpoint redirected. Save its final trusted URL before checking it."
  [[noreturn]] static void redirect_request();
  // Whether an answer's head is one that a following client would redirect on.
  static bool redirects(int status, const platform::http::Headers& headers);
  // Sends `request` (no proxy, never following a redirect); an answer that would redirect
  // ends the exchange at its head and throws redirect_request(). Other failures as http::fetch.
  static platform::http::ClientResponse fetch(platform::http::ClientRequest request);
};

// Whether a non-empty Mcp-Session-Id is one to keep: at most 200 visible ASCII characters.
bool valid_session(std::string_view id);
// The media type of an answer's Content-Type, lower-case, without parameters; "" when absent.
std::string media_type(const platform::http::Headers& headers);

struct Queue;  // the reader thread's hand-off, inside mcp_probe.cpp

class Client {
 public:
  // Starts the configured server for stdio (`type` absent or "stdio") in `cwd`; over
  // HTTP starts nothing. The budget of `seconds` counts from here. Throws ProbeError
  // "The configured MCP server could not be started." (nothing left running) when the
  // child cannot start; an `env` that is not an object of texts throws before anything starts.
  Client(Json config, const fs::path& cwd, double seconds = 25);
  ~Client();  // closes, without reporting, a client not closed yet
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The longest the next single wait may last: at most 8 s, never past the budget.
  // Throws ProbeError "MCP discovery timed out." once the budget is spent.
  std::chrono::milliseconds remaining() const;

  // Puts one message on the transport. Over stdio returns nothing; over HTTP the reply
  // of that POST, if any (nothing for 202 or an empty body). Throws ProbeError.
  std::optional<Json> send(const Json& message);

  // Sends request `method` with the next id and returns its reply's `result` object.
  // Over stdio answers a server `ping` and refuses the server's other requests on the
  // way. Throws ProbeError.
  Json request(const std::string& method, const Json& params = Json::object());

  // Ends the child (closed input, 1 s, SIGKILL to its whole process group) or the HTTP
  // session (DELETE, 2 s, failures ignored). Throws when the child outlives its kill or
  // a configured `headers` is not an object. Does nothing the second time.
  void close();

  const Json config;
  std::optional<std::string> session;  // the Streamable HTTP session id
  std::optional<std::string> version;  // set by discovery once initialize succeeded

 private:
  std::optional<Json> post(const Json& message);
  Json reply_from_queue(std::int64_t id);
  platform::http::Headers headers() const;

  std::chrono::steady_clock::time_point deadline_;
  std::int64_t id_ = 0;
  std::shared_ptr<Queue> messages_;  // shared with the reader thread, which may outlive close
  bool closed_ = false;
};

// One discovery: initialize, then tools, resources, resource templates and prompts,
// page by page (5 pages and 200 items a kind at most), within `seconds`. Returns
// {status "connected", protocolVersion, server, catalog, truncated, toolCalls 0,
// resourceReads 0}; with `include_specs` tool input schemas and prompt arguments of
// up to 32,768 bytes as well. Every failure passes unchanged; the client is closed on
// every path.
Json discover(const Json& config, const fs::path& cwd, double seconds = 25, bool include_specs = false);

}  // namespace quorvel::workers::mcp_probe
