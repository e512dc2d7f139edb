// A stand-in MCP server for the misbehaviour that no real server shows on demand. It
// speaks MCP as a real server does (JSON-RPC 2.0, one message a line over stdio, or
// Streamable HTTP with JSON replies) and lists one tool, resource, resource template
// and prompt, except where its scenario says otherwise.
//
//   fake-mcp stdio SCENARIO [ARGUMENT...]
//   fake-mcp http SCENARIO        prints {"port": N} once it listens on 127.0.0.1
//
// Its `serverInfo` name echoes what it was given: the ARGUMENTs, the variable
// FAKE_MCP_SECRET and, over HTTP, the Authorization header.
//
// Scenarios:
//   normal        answers everything
//   long-line     answers initialize with a line of 1,000,001 bytes
//   full-line     answers initialize with its reply padded to a line of 1,000,000 bytes
//   ping          before answering initialize, sends a ping (id 7) and a sampling
//                 request (id 8) and exits with status 3 unless they are answered as a
//                 client must answer them
//   stall         reads and never answers
//   cursor-loop   tools/list always names the same next page
//   bad-item      a tools page holds a number among its tools
//   grandchild    starts a grandchild in its group that outlives its closed input
// Over stdio, when FAKE_MCP_PIDS names a file, its own process id (and the grandchild's)
// go there.
//   long-session  (http) a session id of 201 characters
//   redirect      (http) 307 to another path
//   401, 404      (http) that status for every request
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/json.h"

using quorvel::Json;
namespace http = quorvel::platform::http;

namespace {

std::string scenario;
std::string given;  // what the serverInfo name echoes

Json result_for(const std::string& method, const std::string& echo) {
  if (method == "initialize")
    return {{"protocolVersion", "2025-11-25"},
            {"capabilities", {{"tools", Json::object()}, {"resources", Json::object()}, {"prompts", Json::object()}}},
            {"serverInfo", {{"name", "fake-mcp" + echo}, {"version", "1.0.0"}}}};
  if (method == "tools/list") {
    if (scenario == "cursor-loop") return {{"tools", Json::array({{{"name", "lookup"}}})}, {"nextCursor", "again"}};
    if (scenario == "bad-item") return {{"tools", Json::array({{{"name", "lookup"}}, 42})}};
    return {{"tools", Json::array({{{"name", "lookup"}, {"description", "Looks a word up."}}})}};
  }
  if (method == "resources/list") return {{"resources", Json::array({{{"name", "notes"}, {"uri", "memo://notes"}}})}};
  if (method == "resources/templates/list")
    return {{"resourceTemplates", Json::array({{{"name", "note"}, {"uriTemplate", "memo://note/{id}"}}})}};
  if (method == "prompts/list") return {{"prompts", Json::array({{{"name", "greet"}}})}};
  return Json();
}

// The answer to one client message; none for a notification or a reply.
std::optional<Json> answer(const Json& message, const std::string& echo = given) {
  if (!message.contains("method") || !message.contains("id")) return std::nullopt;
  const Json result = result_for(message["method"].get<std::string>(), echo);
  if (result.is_null())
    return Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"error", {{"code", -32601}, {"message", "Unknown method."}}}};
  return Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
}

void write_line(const Json& message) {
  std::cout << quorvel::platform::json_text(message) << "\n" << std::flush;
}

Json read_message() {
  std::string line;
  if (!std::getline(std::cin, line)) std::exit(0);
  return quorvel::platform::parse_json(line);
}

// Asks the client one request of the server's and checks the client's answer.
void ask(const Json& request, const Json& expected) {
  write_line(request);
  const Json reply = read_message();
  if (reply.value("id", Json()) != request["id"] || reply.value(expected.begin().key(), Json()) != *expected.begin())
    std::exit(3);
}

void write_pids() {
  const char* file = std::getenv("FAKE_MCP_PIDS");
  if (!file) return;
  std::ofstream pids(file);
  pids << ::getpid();
  if (scenario != "grandchild") return;
  const pid_t grandchild = ::fork();
  if (grandchild == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::close(0);
    for (;;) ::pause();
  }
  pids << " " << grandchild;
}

int serve_stdio() {
  write_pids();
  for (;;) {
    const Json message = read_message();
    if (scenario == "stall") continue;
    if (message.value("method", "") == "initialize") {
      if (scenario == "long-line") {
        std::cout << std::string(1'000'000, ' ') << "\n" << std::flush;
        continue;
      }
      if (scenario == "full-line") {
        const std::string text = quorvel::platform::json_text(*answer(message));
        std::cout << std::string(999'999 - text.size(), ' ') << text << "\n" << std::flush;
        continue;
      }
      if (scenario == "ping") {
        ask({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}}, {{"result", Json::object()}});
        ask({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "sampling/createMessage"}, {"params", Json::object()}},
            {{"error", {{"code", -32601}, {"message", "Discovery does not enable client tools or sampling."}}}});
      }
    }
    if (const auto reply = answer(message)) write_line(*reply);
  }
}

http::Response serve_http(http::Request& request) {
  http::Response response;
  if (scenario == "401" || scenario == "404") {
    response.status = std::stoi(scenario);
    return response;
  }
  if (scenario == "redirect") {
    response.status = 307;
    response.headers.set("Location", "/elsewhere");
    return response;
  }
  if (request.method != "POST") {
    response.status = 405;
    return response;
  }
  const Json message = quorvel::platform::parse_json(request.read_body(1'000'000));
  const auto reply = answer(message, given + " " + request.headers.value("Authorization"));
  if (!reply) {
    response.status = 202;
    return response;
  }
  response.headers.set("Content-Type", "application/json");
  response.headers.set("Mcp-Session-Id", std::string(scenario == "long-session" ? 201 : 36, 's'));
  response.body = quorvel::platform::json_text(*reply);
  response.headers.set("Content-Length", std::to_string(response.body.size()));
  return response;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: fake-mcp stdio|http SCENARIO [ARGUMENT...]\n";
    return 2;
  }
  scenario = argv[2];
  for (int i = 3; i < argc; ++i) given += std::string(" ") + argv[i];
  if (const char* secret = std::getenv("FAKE_MCP_SECRET")) given += std::string(" ") + secret;
  if (std::string(argv[1]) == "stdio") return serve_stdio();
  http::Server server("127.0.0.1", 0, serve_http);
  server.start();
  write_line({{"port", server.port()}});
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
