// The endpoint agent of one session: its conversation file and the repair of an
// interrupted turn, its tool list, its console, its hook events, and the start,
// cancel and close of its turns.
#include "providers/endpoint_agent.h"

#include <algorithm>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/runner.h"
#include "shared/service_secrets.h"

namespace quorvel::providers {

namespace {

constexpr const char* DISCIPLINE =
    "Tool discipline: Read the brief and wait for its tool result before writing files. Never group dependent "
    "operations in the same response. Read back saved changes in a later response before recording verification. "
    "Tool success proves execution, not that the user requirements were satisfied.";
constexpr const char* INTERRUPTED_CALL =
    "Interrupted. Outcome unknown. Inspect saved work; do not automatically repeat this operation.";
constexpr const char* INTERRUPTION_NOTE =
    "Previous turn was interrupted. Inspect saved work and the vault before continuing. Never infer failed side "
    "effects or replay work automatically.";
constexpr const char* PLAN_MISSION =
    "Tolvane chief: create a mission draft or plan for the active goalId. Approved bounded goals start within their "
    "limits. No source is applied; plans end with independent review.";
constexpr const char* CANCELLED =
    "Cancelled. Any request already sent may still count toward provider usage. It will not be retried.";

fs::path conversation_file(hub::AgentSessions& manager, const std::string& sid) {
  // The session id names a file: it must not name a place.
  if (sid.empty() || sid.find('/') != std::string::npos || sid.find('\0') != std::string::npos || sid.starts_with("."))
    throw UserError("This agent session belongs to a different project or is unavailable.");
  auto folder = manager.runner.data / "api-conversations";
  std::error_code error;
  fs::create_directory(folder, error);
  if (error) throw FolderUnavailable(folder.string() + ": " + error.message());
  return folder / (sid + ".json");
}

// The saved conversation; an empty one when no file exists.
Json load(const fs::path& path) {
  auto text = platform::files::read_file_if_exists(path);
  if (!text) return {{"messages", Json::array()}};
  auto history = platform::parse_json(*text);
  if (!history.is_object() || !history.contains("messages") || !history["messages"].is_array())
    throw UserError("The saved API conversation of this session is not readable. It was left unchanged.");
  return history;
}

}  // namespace

namespace endpoint_agent {

// The ids of the tool calls of the last assistant message that no tool message answers.
std::vector<std::string> open_calls(const Json& messages) {
  std::vector<std::string> open;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto role = platform::text_member(message, "role");
    if (role == "assistant") {
      open.clear();
      const Json calls = message.value("tool_calls", Json());
      if (!calls.is_array()) continue;
      for (const auto& call : calls)
        if (auto id = platform::text_member(call, "id"); !id.empty()) open.push_back(id);
    } else if (role == "tool") {
      auto id = platform::text_member(message, "tool_call_id");
      if (auto found = std::find(open.begin(), open.end(), id); found != open.end()) open.erase(found);
    }
  }
  return open;
}

}  // namespace endpoint_agent

EndpointAgent::EndpointAgent(hub::AgentSessions& manager, work::StructuredRequests& structured, std::string sid,
                             Json connection, const std::string& system)
    : manager(manager),
      structured(structured),
      sid(std::move(sid)),
      connection(std::move(connection)),
      system(system + "\n" + DISCIPLINE),
      row(manager.session(this->sid)),
      path(conversation_file(manager, this->sid)) {
  auto history = load(path);
  messages = history["messages"];
  if (history.value("pending", Json()) == true) {
    for (const auto& id : endpoint_agent::open_calls(messages))
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", INTERRUPTED_CALL}});
    messages.push_back({{"role", "system"}, {"content", INTERRUPTION_NOTE}});
  }

  catalog = Json::object();
  for (const auto& definition : endpoint_agent::FILES()) catalog[definition["name"].get<std::string>()] = definition;
  Json service_tools = hub::agent_tool_catalog::TOOLS();  // a copy: the shared catalogue never changes
  for (auto& definition : service_tools) {
    if (definition["name"] == "plan_mission") definition["description"] = PLAN_MISSION;
    auto name = std::string(endpoint_agent::SERVICE_TOOL_PREFIX) + definition["name"].get<std::string>();
    catalog[name] = {
        {"name", name}, {"description", definition["description"]}, {"inputSchema", definition["inputSchema"]}};
  }
  tools = Json::array();
  for (const auto& [name, definition] : catalog.items())
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", name}, {"description", definition["description"]},
                       {"parameters", definition["inputSchema"]}}}});
}

EndpointAgent::~EndpointAgent() {
  close();
  if (request_.joinable()) request_.join();  // its transfer ends at its next cancellation test
  // The last owner may be the turn thread itself, ending.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

void EndpointAgent::start() {
  boundary("SessionStart", {{"source", "startup"}});
  output("API activity console \u00b7 " + model_text() +
         "\nUse Chat to send messages. Tools and replies appear here; this is not a shell.");
}

void EndpointAgent::send(const std::string& payload) {
  {
    std::lock_guard guard(turn_lock_);
    if (closed_ || running_) throw UserError("Wait for this agent to finish or cancel its current turn.");
  }
  cancelled_ = false;
  auto context = boundary("UserPromptSubmit", {{"prompt", payload}});
  messages.push_back({{"role", "user"}, {"content", payload}});
  persist(true);
  std::lock_guard guard(turn_lock_);
  if (thread_.joinable()) thread_.join();  // the previous turn has ended: only its last instructions remain
  running_ = true;
  thread_ = std::thread([self = shared_from_this(), context] { self->turn(context); });
}

void EndpointAgent::turn(std::string context) {
  run(std::move(context));
  // A model request abandoned on cancellation ends with its transfer; wait for it
  // here, so that no request thread outlives its turn.
  if (request_.joinable()) request_.join();
  {
    std::lock_guard guard(turn_lock_);
    running_ = false;
  }
  turn_ended_.notify_all();
}

void EndpointAgent::cancel() { cancelled_ = true; }

void EndpointAgent::close() {
  cancel();
  std::lock_guard guard(file_lock_);
  closed_ = true;
}

bool EndpointAgent::join_turn(std::chrono::milliseconds limit) {
  std::unique_lock guard(turn_lock_);
  if (!turn_ended_.wait_for(guard, limit, [this] { return !running_; })) return false;
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

bool EndpointAgent::stopped() { return cancelled_ || closed_ || manager.stop.is_set(); }

void EndpointAgent::alive() {
  if (stopped()) throw UserError(CANCELLED);
}

std::string EndpointAgent::boundary(const std::string& name, const Json& members) {
  if (closed_) throw UserError("Conversation closed.");
  Json event = {{"hook_event_name", name},
                {"session_id", row.value("provider_id", Json())},
                {"cwd", row.value("workspace", Json())}};
  for (const auto& [key, value] : members.items()) event[key] = value;
  auto reply = manager.hook(sid, event, platform::text_member(row, "token"));
  if (reply.is_object() && reply.value("continue", Json()) == false) {
    auto reason = platform::text_member(reply, "stopReason");
    throw UserError(reason.empty() ? "Work is held." : reason);
  }
  const Json output = reply.is_object() ? reply.value("hookSpecificOutput", Json::object()) : Json::object();
  if (output.is_object() && output.value("permissionDecision", Json()) == "deny") {
    auto reason = platform::text_member(output, "permissionDecisionReason");
    throw UserError(reason.empty() ? "Tool denied." : reason);
  }
  return platform::text_member(output, "additionalContext");
}

void EndpointAgent::output(const std::string& text) {
  manager.event(sid, "terminal", Json(platform::text::replace_all(text, "\n", "\r\n") + "\r\n"));
}

void EndpointAgent::persist(bool pending) {
  std::lock_guard guard(file_lock_);
  if (closed_) return;
  shared::atomic(path, Json{{"messages", messages}, {"pending", pending}});
}

std::string EndpointAgent::model_text() const {
  const Json& model = connection.value("model", Json(""));
  return model.is_string() ? model.get<std::string>() : platform::json_text(model);
}

std::shared_ptr<hub::ApiWorker> start_endpoint_agent(hub::AgentSessions& manager, work::StructuredRequests& structured,
                                                     const std::string& sid, const Json& connection,
                                                     const std::string& system) {
  auto agent = std::make_shared<EndpointAgent>(manager, structured, sid, connection, system);
  agent->start();
  return agent;
}

}  // namespace quorvel::providers
