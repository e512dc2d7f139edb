#include "sessions/agent_mcp.h"

#include <algorithm>
#include <csignal>
#include <iostream>
#include <stdexcept>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "providers/tamsoric_image_document.h"
#include "sessions/agent_resources.h"

namespace quorvel::sessions::agent_mcp {

namespace {

constexpr const char* PROTOCOL_VERSION = "2024-11-05";
constexpr auto CALL_DEADLINE = std::chrono::seconds(150);
// A success body is read whole; this only keeps a runaway answer from taking all memory.
constexpr std::size_t ANSWER_LIMIT = std::size_t(1) << 30;
constexpr std::size_t REFUSAL_LIMIT = 16384;
constexpr const char* REJECTED = "The operation was rejected.";
constexpr const char* FAILURE_PREFIX = "Quorvel could not perform the operation: ";
constexpr const char* CHIEF_PLAN_DESCRIPTION =
    "Tolvane chief: create a mission draft or a plan for your active goalId. Reviewed goals wait for plan approval. "
    "Approved bounded goals start within their saved limits. No source is applied. Goal plans end with an independent "
    "review and cannot use reviewPolicy.";
constexpr const char* SHORT_ARTIFACT_DESCRIPTION = "Read a supported text artifact from a same-project agent working copy.";
constexpr const char* SHORT_VAULT_DESCRIPTION =
    "Record shared project decisions, rationale, plans, findings and results. Agent decisions remain proposed until "
    "adopted.";

// The service refused the call; `what()` is the detail the agent is told.
struct Rejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A protocol-level failure answered with a JSON-RPC error of this code.
struct ProtocolError : std::runtime_error {
  ProtocolError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

bool flag(const Json& config, const char* key) { return config.contains(key) && platform::truthy(config[key]); }

// Which tools each feature flag brings, in the order the removals are applied.
struct FlagTools {
  const char* flag;
  std::vector<std::string> tools;
};
const std::vector<FlagTools>& FLAG_TOOLS() {
  static const std::vector<FlagTools> rows = {
      {"documentLibrary", {"documents"}},
      {"sandbox", {"sandbox_exec"}},
      {"serviceIntegrations", {"integrations", "integration_request"}},
      {"operationDecisions", {"operation_context"}},
      {"structuredRequests", {"task_context", "structured_result"}},
      {"resources", {"knowledge"}},
      {"goals", {"goal_context", "goal_report"}},
  };
  return rows;
}

void remove_property(Json& tool, const char* property) { tool["inputSchema"]["properties"].erase(property); }

Json text_of_config(const Json& config, const char* key) {
  if (!config.contains(key) || !config[key].is_string())
    throw std::runtime_error(std::string("The agent configuration has no ") + key + ".");
  return config[key];
}

std::string detail_of_refusal(const std::string& body) {
  try {
    auto refusal = platform::parse_json(std::string_view(body).substr(0, REFUSAL_LIMIT));
    if (!refusal.is_object() || !refusal.contains("error")) return REJECTED;
    const auto& error = refusal["error"];
    return error.is_string() ? error.get<std::string>() : platform::json_text(error, platform::Style::compact_raw());
  } catch (const std::exception&) {
    return REJECTED;
  }
}

Json failure_result(const std::string& detail) {
  return {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", FAILURE_PREFIX + detail}}})}};
}

Json error_reply(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

const Json& member(const Json& params, const char* key) {
  if (!params.is_object()) throw std::runtime_error("The request has no params object.");
  if (!params.contains(key)) throw std::runtime_error(std::string("The request params have no ") + key + ".");
  return params[key];
}

platform::loopback::Answer post_to_service(const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           const std::string& body, std::chrono::milliseconds deadline) {
  return platform::loopback::post(url, headers, body, deadline, ANSWER_LIMIT);
}

}  // namespace

Json catalogue(const Json& config) {
  Json tools = hub::agent_tool_catalog::TOOLS();
  for (const auto& [name, removed] : FLAG_TOOLS()) {
    if (flag(config, name)) continue;
    Json kept = Json::array();
    for (auto& tool : tools)
      if (std::find(removed.begin(), removed.end(), tool["name"].get<std::string>()) == removed.end())
        kept.push_back(std::move(tool));
    tools = std::move(kept);
  }
  for (auto& tool : tools) {
    const auto name = tool["name"].get<std::string>();
    if (name == "artifact_read" && !flag(config, "immutableArtifacts")) {
      remove_property(tool, "messageId");
      remove_property(tool, "offset");
      tool["description"] = SHORT_ARTIFACT_DESCRIPTION;
    }
    if (name == "plan_mission" && !flag(config, "goals")) remove_property(tool, "goalId");
    if (name == "plan_mission" && flag(config, "goals")) tool["description"] = CHIEF_PLAN_DESCRIPTION;
    if (name == "vault_write" && !flag(config, "scopedVault")) {
      remove_property(tool, "scope");
      tool["description"] = SHORT_VAULT_DESCRIPTION;
    }
    if (name == "plan_mission" && !flag(config, "reviewRevisions")) remove_property(tool, "reviewPolicy");
    if (name == "plan_mission" && !flag(config, "conditionalSteps"))
      tool.at("inputSchema").at("properties").at("steps").at("items").at("properties").erase("when");
  }
  return tools;
}

Server::Server(Json config, Post post)
    : config_(std::move(config)), post_(post ? std::move(post) : Post(post_to_service)) {
  if (!config_.is_object()) throw UserError("The agent configuration must be a JSON object.");
  tools_ = catalogue(config_);
  resources_ = flag(config_, "resources");
}

std::optional<std::string> Server::answer(std::string_view line) {
  Json request;
  try {
    // The agent tool's strings are UTF-16 and may hold a lone surrogate, which would
    // otherwise leave the call unparsed and so unanswered: the tool that receives it
    // refuses it in its own words.
    request = platform::parse_json(line, platform::Surrogates::replaced);
  } catch (const std::exception& failure) {
    return platform::json_text(error_reply(nullptr, -32603, failure.what()));
  }
  if (!request.is_object())
    return platform::json_text(error_reply(nullptr, -32603, "A JSON-RPC message must be a JSON object."));
  Json id = request.contains("id") ? request["id"] : Json();
  if (id.is_null()) return std::nullopt;
  try {
    return platform::json_text(reply(request));
  } catch (const ProtocolError& failure) {
    return platform::json_text(error_reply(id, failure.code, failure.what()));
  } catch (const std::exception& failure) {
    try {
      return platform::json_text(error_reply(id, -32603, failure.what()));
    } catch (const std::exception&) {
      return platform::json_text(error_reply(id, -32603, "The reply could not be written."));
    }
  }
}

Json Server::reply(const Json& request) {
  const Json method = request.contains("method") ? request["method"] : Json();
  Json result;
  if (method == "initialize") {
    Json capabilities = {{"tools", Json::object()}};
    if (resources_) capabilities["resources"] = Json::object();
    result = {{"protocolVersion", PROTOCOL_VERSION},
              {"capabilities", capabilities},
              {"serverInfo", {{"name", "quorvel"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    result = {{"tools", tools_}};
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "resources/list" && resources_) {
    result = {{"resources", agent_resources::RESOURCES()}};
  } else if (method == "resources/templates/list" && resources_) {
    result = {{"resourceTemplates", agent_resources::TEMPLATES()}};
  } else if (method == "tools/call") {
    result = tool_result(request.contains("params") ? request["params"] : Json());
  } else if (method == "resources/read" && resources_) {
    result = resource_contents(request.contains("params") ? request["params"] : Json());
  } else {
    throw ProtocolError(-32601, "Unknown method");
  }
  return {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}};
}

// Sends one tool call and returns the service's answer. Throws Rejected for an
// error status, and the failure itself when the service cannot be reached, does not
// answer in time or answers with something that is not JSON. A call is never repeated.
Json Server::forward(const Json& name, const Json& arguments) {
  auto url = platform::text::replace_all(text_of_config(config_, "url").get<std::string>(), "/api/agent-hook",
                                         "/api/agent-tool");
  auto token = text_of_config(config_, "token").get<std::string>();
  auto origin = text_of_config(config_, "origin").get<std::string>();
  auto sid = text_of_config(config_, "sessionId");
  auto body = platform::json_text(Json{{"sessionId", sid}, {"name", name}, {"arguments", arguments}});
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}, {"Origin", origin}};
  auto answer = post_(url, headers, body, CALL_DEADLINE);
  if (answer.status < 200 || answer.status > 299) throw Rejected(detail_of_refusal(answer.body));
  return platform::parse_json(answer.body);
}

Json Server::tool_result(const Json& params) {
  const Json& name = member(params, "name");
  const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  for (const char* key : {"url", "token", "origin", "sessionId"}) text_of_config(config_, key);
  try {
    return providers::tamsoric_image_document::content(forward(name, arguments));
  } catch (const std::exception& failure) {
    return failure_result(failure.what());
  }
}

Json Server::resource_contents(const Json& params) {
  const Json& uri = member(params, "uri");
  auto [name, arguments] = agent_resources::target(uri);
  auto answer = forward(name, arguments);
  return {{"contents", Json::array({{{"uri", uri},
                                     {"mimeType", "application/json"},
                                     {"text", platform::json_text(answer, platform::Style::compact_raw())}}})}};
}

int run(const std::string& config_path) {
  std::optional<Server> server;
  try {
    // Never wait on a named pipe or device put where the configuration file belongs.
    auto text = platform::files::read_regular_file(config_path);
    if (!text) throw UserError("The agent configuration is not a regular file.");
    server.emplace(platform::parse_json(*text));
  } catch (const std::exception& failure) {
    std::cerr << "Quorvel could not load its MCP configuration: " << failure.what() << std::endl;
    return 1;
  }
  // A closed output ends the loop below instead of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto reply = server->answer(line);
    if (!reply) continue;
    std::cout << *reply << '\n' << std::flush;
    if (!std::cout) break;
  }
  return 0;
}

}  // namespace quorvel::sessions::agent_mcp
