#pragma once
// The service's own agent loop for the endpoint providers (gemini, api, local).
//
// One EndpointAgent per open endpoint session keeps the conversation with the model
// in a private file (api-conversations/<sid>.json in the data folder: {messages,
// pending}), offers the model the working-copy file tools and the service's own
// tools, runs each owner message as one turn on a thread of its own, and reports
// every step to the hook boundary exactly as an outside agent tool would: the hub's
// `hook` decides, in-process, on the calling thread. Its console is the session's
// "terminal" events. At most one tool call of a model response is executed; the
// loop never repeats a request or a tool by itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/agent_sessions.h"
#include "platform/json.h"

namespace quorvel::work {
class StructuredRequests;
}

namespace quorvel::providers {

namespace fs = std::filesystem;

namespace endpoint_agent {

// The prefix under which the model sees the service's own tools.
inline constexpr std::string_view SERVICE_TOOL_PREFIX = "mcp__quorvel__";

// --- Working-copy file tools ---
//
// Read, Write, Edit, Glob and Grep on the session's working copy only: no hidden
// file, no link, nothing outside it, and never a named pipe, socket or device.
// Writes replace a file through a temporary file beside it, so a failed write never
// leaves it half written. Every refusal is a UserError; a file-system failure is a
// FolderUnavailable. Both reach the model as a failed tool result.

// The five tool definitions ({name, description, inputSchema}), built once.
const Json& FILES();

// The path of `name` (text, relative to `root` or absolute) in the working copy
// `root`: the resolved root joined with `name`. Refuses a path outside the copy or
// through a link (the connected folder's sentences), any component that begins with
// "." ("Hidden files are unavailable through working-copy tools.") and a linked
// entry ("Linked files are unavailable."). The path need not exist.
fs::path safe_file(const fs::path& root, const Json& name);

// Hands `take` the visible regular files under `root` in walk order (a folder's own
// files before its subfolders, listing order, no hidden, linked, node_modules or
// __pycache__ entries), at most 2,000, until `take` answers false.
void files(const fs::path& root, const std::function<bool(const fs::path&)>& take);

// Carries out the file tool `name` with the arguments object `args` in the working
// copy `root` and returns its result object (see FILES for each tool's bounds).
Json file_tool(const fs::path& root, const std::string& name, const Json& args);

// The ids of the tool calls of the conversation's last assistant message that no
// tool message answers, in call order (calls that are no object or have no id are
// passed over).
std::vector<std::string> open_calls(const Json& messages);

// --- Structured requests for local models ---
//
// While a `local` session answers a structured request, its model is asked for one
// JSON object under a strict schema instead of native tool calls; the reply is
// checked against the full schema and rewritten into one ordinary tool call.

// A copy of the schema `value` without the length keywords minLength and maxLength
// (a property of either name stays); local servers' constrained decoding is not given
// them, the checker still applies them.
Json local_generation_schema(const Json& value);

// `messages` from the last user message that hands over the request `active` (its
// earlier system messages kept), or `messages` unchanged when there is none.
Json current_request_messages(const Json& active, const Json& messages);

// The planning request of a local model forced to save a planning result, or none.
std::optional<Json> local_plan_payload(const Json& connection, const std::optional<Json>& active,
                                       const Json& messages, const Json& choice);

// The reply to a planning request as one call of the result tool; UserError with the
// reason (the result checker's sentence for a result that breaks the schema).
Json local_plan_response(const Json& value, const Json& active);

// The one-operation request of a local model that must read the brief or call a
// tool, with the schema of the operations it may choose, or none.
std::optional<std::pair<Json, Json>> local_action_payload(const Json& connection, const std::optional<Json>& active,
                                                          const Json& messages, const Json& choice, const Json& tools,
                                                          const Json& staged = nullptr);

// The reply to a one-operation request as one call of the chosen tool; UserError with
// the reason. Nothing is executed from a reply that fails.
Json local_action_response(const Json& value, const Json& action_schema);

// The tool choice of a step: "auto"; the brief reader while the active request's
// brief has not been read whole; then the result tool for a planning result, else
// "required".
Json structured_choice(const std::optional<Json>& active, const Json& messages);

}  // namespace endpoint_agent

// The agent of one endpoint session. Built by the session launch and kept in the
// hub's `api_workers`; `close` is one-way and the last word: after it returns the
// conversation file no longer changes and no hook event is posted.
class EndpointAgent : public hub::ApiWorker, public std::enable_shared_from_this<EndpointAgent> {
 public:
  // Reads the session row and the conversation file (a missing one is an empty
  // conversation; one left with `pending` true gets its open calls answered as
  // interrupted and the interruption note, in memory). Starts nothing, posts nothing.
  // Throws the hub's refusal for an unknown session and the file's failure when it
  // cannot be read or is not a conversation. The session's structured requests are
  // those of `structured`.
  EndpointAgent(hub::AgentSessions& manager, work::StructuredRequests& structured, std::string sid, Json connection,
                const std::string& system);
  ~EndpointAgent() override;
  EndpointAgent(const EndpointAgent&) = delete;
  EndpointAgent& operator=(const EndpointAgent&) = delete;

  // Posts SessionStart and writes the console banner.
  void start();
  // Posts UserPromptSubmit, saves the message and starts the turn on its own thread.
  // UserError "Wait for this agent to finish or cancel its current turn." while a turn
  // runs or after `close`; a refused prompt stores nothing.
  void send(const std::string& payload) override;
  // The running turn stops at its next check.
  void cancel() override;
  // `cancel`, then closed for good; waits for a save or file tool in progress.
  void close() override;
  bool join_turn(std::chrono::milliseconds limit) override;

  // UserError "Cancelled. ..." once the turn may not go on (cancelled, closed, the
  // service stopping).
  void alive();
  // Posts one hook event of `name` with `members` and returns the answer's context;
  // UserError for a closed agent, a held turn or a denied tool.
  std::string boundary(const std::string& name, const Json& members);
  // One console line (line feeds as CR LF, then CR LF).
  void output(const std::string& text);
  // Saves {messages, pending} unless the agent is closed.
  void persist(bool pending = true);
  // One turn; on the turn thread only.
  void run(std::string context);
  // One model step: the response in the chat-completions shape.
  Json completion(const Json& messages);

  hub::AgentSessions& manager;
  work::StructuredRequests& structured;
  const std::string sid;
  const Json connection;  // provider, baseUrl, model, key: never written anywhere
  const std::string system;
  const Json row;
  const fs::path path;
  Json messages;
  Json catalog;  // the name the model calls -> its definition, in offering order
  Json tools;    // chat-completions tool definitions, in the same order

 private:
  bool stopped();
  std::string model_text() const;
  // The turn thread's body: `run`, then the end of the turn's request thread.
  void turn(std::string context);
  void step(std::string& context, int& format_repairs, bool& done);
  void handle_calls(const Json& calls, std::string& context);
  void end_turn(const Json& choice, const std::string& text, int& format_repairs, bool& done);
  void fail(const std::string& message);
  Json call_tool(const std::string& name, const Json& arguments);

  std::atomic<bool> cancelled_ = false;
  std::atomic<bool> closed_ = false;
  std::recursive_mutex file_lock_;
  std::mutex turn_lock_;  // guards the turn thread and `running_`
  std::condition_variable turn_ended_;
  std::thread thread_;
  bool running_ = false;
  std::thread request_;  // the current or last model step's request thread
};

// Builds the endpoint agent of session `sid` over `connection` with the identity
// prompt `system`, and starts it.
std::shared_ptr<hub::ApiWorker> start_endpoint_agent(hub::AgentSessions& manager, work::StructuredRequests& structured,
                                                     const std::string& sid, const Json& connection,
                                                     const std::string& system);

}  // namespace quorvel::providers
