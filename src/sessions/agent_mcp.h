#pragma once
// The MCP server that an agent tool starts for its session (`--component mcp
// CONFIG`): JSON-RPC 2.0 over standard input and output, one message per line,
// protocol "2024-11-05". It publishes the tool catalogue cut to the session's
// feature flags and the MCP resources, and forwards every tool call and resource
// read as one POST to the service's /api/agent-tool route with the session's
// token. It decides nothing itself: the service's tool gate does.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/loopback_http.h"

namespace quorvel::sessions::agent_mcp {

// The catalogue a session with the agent configuration `config` is offered: a copy
// of the whole catalogue with the tools and properties of its missing feature flags
// removed and some descriptions reworded.
Json catalogue(const Json& config);

// How a forwarded call reaches the service: url, headers, body, deadline.
using Post = std::function<platform::loopback::Answer(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    std::chrono::milliseconds deadline)>;

// One session's server: its configuration and tailored catalogue, fixed at start.
class Server {
 public:
  // `config` is the parsed agent configuration file (a JSON object, else UserError).
  explicit Server(Json config, Post post = {});

  // The reply line (without its line feed) to one input line, or none for a
  // notification. Never throws: every failure becomes a JSON-RPC error reply.
  std::optional<std::string> answer(std::string_view line);

 private:
  Json reply(const Json& request);
  Json forward(const Json& name, const Json& arguments);
  Json tool_result(const Json& params);
  Json resource_contents(const Json& params);

  Json config_;
  Json tools_;
  bool resources_;
  Post post_;
};

// Runs the server on standard input and output until input ends. The exit status:
// 0, or 1 when the configuration file cannot be read as a JSON object.
int run(const std::string& config_path);

}  // namespace quorvel::sessions::agent_mcp
