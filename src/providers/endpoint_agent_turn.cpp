// One turn of the endpoint agent: model steps, at most one tool call per response
// between its hook events, and the end of the turn, clean or failed. And one model
// step: the tools and tool choice of the step, the request on a thread of its own,
// and the turn thread's watch for cancellation meanwhile.
#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <set>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "providers/endpoint_agent.h"
#include "providers/endpoint_provider.h"
#include "work/structured_requests.h"

namespace quorvel::providers {

namespace {

using namespace std::chrono_literals;

// Bounds the model steps of one run(). A step spent on asking again for an unsaved result counts
// like any other.
constexpr int STEPS = 100;
// Compared with the compact JSON of the saved messages alone, before the system prompt and the
// hook context are added.
constexpr std::size_t HISTORY_CHARACTERS = 1'500'000;
// Counted in code points by prefix(), as is the failure limit below.
constexpr std::size_t TOOL_ERROR_CHARACTERS = 800;
constexpr std::size_t FAILURE_CHARACTERS = 1'200;
// The longest wait of the turn thread before it looks for a cancellation again.
constexpr auto POLL = 100ms;

constexpr const char* TASK_CONTEXT = "mcp__quorvel__task_context";
constexpr const char* STRUCTURED_RESULT = "mcp__quorvel__structured_result";
constexpr const char* INVALID_CALL =
    "Provider returned an invalid or unknown tool call. No further tools were executed.";
// Becomes the result of the second and later calls of a response, so that their ids are answered
// although nothing ran.
constexpr const char* NOT_EXECUTED =
    "Not executed. Quorvel executes one tool per response. Inspect the previous tool result before requesting this "
    "operation again; do not claim it succeeded.";

// A request in another status, such as "reporting", no longer waits: the tool choice returns to
// "auto" and end_turn() may finish the turn.
bool awaiting_result(const std::optional<Json>& active) {
  if (!active) return false;
  auto status = platform::text_member(*active, "status");
  return status == "queued" || status == "running";
}

// The tool_choice value that obliges the model to call this one function.
Json forced(const char* name) { return {{"type", "function"}, {"function", {{"name", name}}}}; }

// The result schema's properties, an empty object when it has none.
Json schema_properties(const Json& schema) {
  // value() throws on JSON that is not an object, hence the check before it. The check after it
  // covers a "properties" member of another type.
  const Json properties = schema.is_object() ? schema.value("properties", Json::object()) : Json::object();
  return properties.is_object() ? properties : Json::object();
}

// The request carries its schema as JSON text. Text that does not parse throws, which ends the
// turn through run().
Json result_schema(const Json& active) { return platform::parse_json(platform::text_member(active, "schema_json")); }

// The usage counts of one response that are whole numbers, in the response's order.
Json usage_counts(const Json& usage) {
  Json counts = Json::object();
  // A count of 12 is kept, while null, "12" and 12.5 are left out.
  for (const auto& [key, value] : usage.items())
    if ((key == "prompt_tokens" || key == "completion_tokens" || key == "total_tokens") && value.is_number_integer())
      counts[key] = value;
  return counts;
}

// Cuts between code points rather than bytes, so no UTF-8 character is split and the text can
// still be written as JSON.
std::string prefix(const std::string& text, std::size_t characters) {
  return std::string(platform::text::code_point_prefix(text, characters));
}

// The failures of a tool call that its result reports to the model; any other ends the turn.
template <class Call>
std::optional<std::string> tool_failure(Call&& call, Json& result) {
  // The result is assigned when call() returns. After a caught failure it stays as the caller
  // passed it, and the returned sentence takes its place. Other exceptions pass through
  // handle_calls() to run(), which fails the turn.
  try {
    result = call();
    return std::nullopt;
  } catch (const UserError& failure) {
    return failure.sentence;
  } catch (const NotFound& failure) {
    return failure.sentence;
  } catch (const Refused& failure) {
    return failure.sentence;
  } catch (const FolderUnavailable& failure) {
    return failure.sentence;
  } catch (const std::filesystem::filesystem_error& failure) {
    return platform::files::describe(failure);
  } catch (const nlohmann::json::exception& failure) {
    return failure.what();
  }
}

}  // namespace

namespace endpoint_agent {

// Picks the tool choice from what the model has read so far. While a result is awaited, the pieces
// of task context in the conversation are laid side by side as character ranges. Until they cover
// the whole context the model must call the context tool, and after that it must deliver. For a
// total of 7000, pieces 0 to 4000 and 4000 to 7000 are complete, while the second piece alone
// forces another read.
Json structured_choice(const std::optional<Json>& active, const Json& messages) {
  if (!awaiting_result(active)) return "auto";
  const Json id = active->value("id", Json());
  std::vector<std::pair<double, double>> spans;
  Json total;
  std::vector<Json> noted;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    const Json calls = message.value("tool_calls", Json());
    if (calls.is_array())
      for (const auto& call : calls) {
        if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
        // Ids are noted in conversation order, so a tool result counts if the call it answers came
        // before it.
        if (call["function"].value("name", Json()) == TASK_CONTEXT) noted.push_back(call.value("id", Json()));
      }
    if (message.value("role", Json()) != "tool" ||
        std::find(noted.begin(), noted.end(), message.value("tool_call_id", Json())) == noted.end())
      continue;
    Json result;
    try {
      result = platform::parse_json(platform::text_member(message, "content"));
    } catch (const UserError&) {
      continue;  // a result that is no JSON counts as not read
    }
    // The conversation may hold reads made for an earlier request. They say nothing about this
    // one's context, so the id must match.
    if (!result.is_object() || result.value("requestId", Json()) != id || !result.value("context", Json()).is_string())
      continue;
    const Json offset = result.value("offset", Json(0));
    if (!offset.is_number()) continue;
    double start = offset.get<double>();
    // The end is exclusive and counted in code points: offset 4000 with 3000 characters gives 4000
    // to 7000.
    spans.emplace_back(start, start + platform::text::code_points(result["context"].get<std::string>()));
    // The latest matching result decides the total.
    total = result.value("totalCharacters", Json());
  }
  // Pieces may have been read out of order or twice. Sorting lets one sweep extend the covered
  // length and stop at the first gap: 0 to 4000 and 5000 to 7000 leave it at 4000.
  std::sort(spans.begin(), spans.end());
  double covered = 0;
  for (const auto& [start, end] : spans) {
    if (start > covered) break;
    covered = std::max(covered, end);
  }
  // With nothing read the total is null, so the context is incomplete even though the covered
  // length is 0. An empty context with a total of 0 is complete once it was read.
  bool complete = total.is_number_integer() && covered >= total.get<double>();
  // "required" leaves the model a choice among the tools of the step but excludes a plain text
  // answer. A schema with a "plan" property forces the result tool itself.
  if (complete && !schema_properties(result_schema(*active)).contains("plan")) return "required";
  return forced(complete ? STRUCTURED_RESULT : TASK_CONTEXT);
}

}  // namespace endpoint_agent

// Repeats step() until it reports the end of the turn. Standard exceptions from a step end up in
// fail(), so they do not reach the caller.
void EndpointAgent::run(std::string context) {
  // Kept outside the loop, so the one format correction is granted per turn and not per step.
  int format_repairs = 0;
  try {
    for (int step = 0; step < STEPS; ++step) {
      bool done = false;
      this->step(context, format_repairs, done);
      if (done) return;
    }
    throw UserError("API turn reached its step limit. Inspect progress before continuing.");
  } catch (const std::exception& failure) {
    fail(failure.what());
  }
}

// Sends the history, checks the response, saves the assistant message and then either runs its
// calls or tries to end the turn. When it returns with done still false, run() takes another step
// with the messages added here.
void EndpointAgent::step(std::string& context, int& format_repairs, bool& done) {
  alive();
  output("Waiting for " + model_text() + "\u2026");
  if (!platform::json_text(messages, platform::Style::compact(), HISTORY_CHARACTERS))
    throw UserError("Conversation reached the supported history size. Start a new conversation with the vault.");
  // The hook context goes into the system message of this request and not into the saved messages,
  // so a newer context replaces the older one instead of piling up.
  Json request = Json::array({{{"role", "system"}, {"content", system + "\n" + context}}});
  for (const auto& message : messages) request.push_back(message);
  auto response = completion(request);
  // Reported before the response is checked, so the usage of a response that is then refused is
  // still recorded.
  if (response.is_object() && response.contains("usage") && response["usage"].is_object())
    manager.event(sid, "provider-usage", Json{{"model", connection.value("model", Json(""))},
                                              {"usage", usage_counts(response["usage"])}});

  // Both pointers lead into the response, which must stay alive and unchanged while they are used.
  const Json* choice = nullptr;
  const Json* message = nullptr;
  if (response.is_object() && response.contains("choices") && response["choices"].is_array() &&
      !response["choices"].empty() && response["choices"][0].is_object()) {
    choice = &response["choices"][0];
    if (auto found = choice->find("message"); found != choice->end()) message = &*found;
  }
  if (!message) throw UserError("Provider returned no usable assistant message.");
  // A cut-off response is refused before it is saved, so its partial text or calls do not enter
  // the history.
  const Json finish = choice->value("finish_reason", Json());
  if (finish == "length" || finish == "content_filter")
    throw UserError("Provider stopped before completing its response. Review the model limits; work was not marked "
                    "complete.");
  if (!message->is_object() || message->value("role", Json()) != "assistant")
    throw UserError("Provider returned an invalid assistant message.");
  // Null, missing or empty members become an empty list and an empty text. Content of another
  // type, such as a filled array, is refused below.
  const Json calls = platform::truthy(message->value("tool_calls", Json())) ? (*message)["tool_calls"] : Json::array();
  const Json text = platform::truthy(message->value("content", Json())) ? (*message)["content"] : Json("");
  if (!text.is_string() || !calls.is_array()) throw UserError("Provider returned unsupported message content.");

  // Saved before the calls run. If one of them ends the turn, fail() finds the unanswered ids in
  // the messages and can close them.
  messages.push_back(*message);
  persist(true);
  const auto& said = text.get_ref<const std::string&>();
  if (!said.empty()) output(said);
  if (calls.empty()) return end_turn(*choice, said, format_repairs, done);
  handle_calls(calls, context);
}

// Handles a response without tool calls. If a result is still awaited, the first such response
// adds a correction message and leaves done false; the second throws. Otherwise the turn ends
// here.
void EndpointAgent::end_turn(const Json& choice, const std::string& text, int& format_repairs, bool& done) {
  auto active = structured.active(manager.session(sid));
  if (awaiting_result(active)) {
    auto error = platform::text_member(*active, "error");
    if (format_repairs > 0)
      throw UserError("The model did not save a valid plan or review after a format correction. " +
                      (error.empty() ? std::string("Retry with a model that follows tool requests.") : error));
    format_repairs = 1;
    messages.push_back(
        {{"role", "user"},
         {"content", "The required result has not been saved. " + error +
                         " Read the current task context if needed, then call structured_result with the exact "
                         "requestId and schema. Correct the rejected field types; an empty array is [] and is not "
                         "null. Do not repeat prose instead of the tool call. This is a format correction only; all "
                         "original limits still apply."}});
    persist(true);
    return;
  }
  // Once a request is reporting, a normal stop without text is accepted as the end. In other cases
  // an empty answer is an error.
  bool reporting = active && platform::text_member(*active, "status") == "reporting" &&
                   choice.value("finish_reason", Json()) == "stop";
  if (text.empty() && !reporting) throw UserError("Provider returned an empty response.");
  alive();
  // The hook runs before done is set, so an exception from it sends the turn to fail() instead of
  // a clean end.
  boundary("Stop", {{"last_assistant_message", text}});
  persist(false);
  done = true;
}

// Runs the first call and answers the others with a fixed text, because the chat format expects a
// tool message for each call id. With ids a, b, a, the first call runs, b is answered as not
// executed and the repeated a ends the turn.
void EndpointAgent::handle_calls(const Json& calls, std::string& context) {
  std::set<std::string> ids;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    alive();
    const Json& call = calls[index];
    if (!call.is_object()) throw UserError(INVALID_CALL);
    const Json function = call.value("function", Json::object());
    if (!function.is_object()) throw UserError(INVALID_CALL);
    const Json id = call.value("id", Json());
    const Json name = function.value("name", Json());
    // The id pairs a result with its call, so it must be text, not empty and unique within the
    // response.
    if (!id.is_string() || id == "" || ids.contains(id.get<std::string>()) || !name.is_string() ||
        !catalog.contains(name.get<std::string>()))
      throw UserError(INVALID_CALL);
    ids.insert(id.get<std::string>());
    if (index > 0) {
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", NOT_EXECUTED}});
      persist(true);
      continue;
    }

    // The chat format carries arguments as JSON inside a string. Malformed text ends the turn
    // rather than going back to the model as a tool error.
    const Json arguments_text = function.value("arguments", Json());
    Json arguments;
    try {
      if (!arguments_text.is_string()) throw UserError("not text");
      arguments = platform::parse_json(arguments_text.get<std::string>());
    } catch (const UserError&) {
      throw UserError("Provider returned malformed tool arguments.");
    }
    if (!arguments.is_object()) throw UserError("Tool arguments must be an object.");

    output("Tool: " + name.get<std::string>());
    Json event = {{"tool_name", name}, {"tool_input", arguments}, {"tool_use_id", id}};
    context = boundary("PreToolUse", event);
    // A cancellation that arrived during the hook must still keep the tool from running.
    alive();
    Json result;
    // A listed failure becomes an {"error": ...} result that the model reads on the next step. In
    // that case the context stays the one from PreToolUse, since the failure hook's return value
    // is not used.
    if (auto failure = tool_failure([&] { return call_tool(name.get<std::string>(), arguments); }, result)) {
      auto error = prefix(*failure, TOOL_ERROR_CHARACTERS);
      result = {{"error", error}};
      event["error"] = error;
      boundary("PostToolUseFailure", event);
    } else {
      event["tool_response"] = result;
      context = boundary("PostToolUse", event);
    }
    messages.push_back({{"role", "tool"},
                        {"tool_call_id", id},
                        {"content", platform::json_text(result, platform::Style::compact_raw())}});
    persist(true);
  }
}

// Names with the service prefix go to the session manager with the prefix removed and the
// session's token. The remaining names work on files in the session's workspace.
Json EndpointAgent::call_tool(const std::string& name, const Json& arguments) {
  if (name.starts_with(endpoint_agent::SERVICE_TOOL_PREFIX))
    return manager.tool(sid, name.substr(endpoint_agent::SERVICE_TOOL_PREFIX.size()), arguments,
                        platform::text_member(row, "token"));
  std::lock_guard guard(file_lock_);
  // Checked again under the lock, because the session may have been stopped while this thread
  // waited for it.
  alive();
  auto workspace = platform::text_member(row, "workspace");
  if (workspace.empty()) throw UserError("This session has no working copy.");
  return endpoint_agent::file_tool(platform::files::resolved_text(workspace), name, arguments);
}

// Records a failed turn and lets no standard exception out. The open calls get a result first, so
// that the saved history can be sent again in a later turn.
void EndpointAgent::fail(const std::string& message) {
  if (closed_) return;
  try {
    auto detail = prefix(message, FAILURE_CHARACTERS);
    output("Work stopped: " + detail);
    for (const auto& id : endpoint_agent::open_calls(messages))
      messages.push_back({{"role", "tool"},
                          {"tool_call_id", id},
                          {"content", "Turn stopped: " + detail +
                                          " Inspect saved work before continuing; do not automatically repeat "
                                          "uncertain effects."}});
    persist(true);
    try {
      boundary("StopFailure", {{"error", detail}});
    } catch (const std::exception&) {
      // The turn has failed already; a refused report changes nothing more.
    }
  } catch (const std::exception& failure) {
    std::cerr << "quorvel: the failed turn of endpoint session " << sid << " was not recorded: " << failure.what()
              << std::endl;
  }
}

// Builds the step's request, runs it and returns a response for step() to read. An active
// structured request narrows the tools to the four named here and puts its schema into the result
// tool.
Json EndpointAgent::completion(const Json& request_messages) {
  auto active = structured.active(manager.session(sid));
  Json step_tools = Json::array();
  for (const auto& tool : tools) {
    auto name = tool["function"]["name"].get<std::string>();
    if (active && name != TASK_CONTEXT && name != STRUCTURED_RESULT && name != "mcp__quorvel__vault_read" &&
        name != "mcp__quorvel__vault_write")
      continue;
    step_tools.push_back(tool);
    if (!active || name != STRUCTURED_RESULT) continue;
    auto schema = result_schema(*active);
    // Refers to the copy just added to step_tools, so the agent's own tool list keeps its general
    // schema.
    auto& parameters = step_tools.back()["function"]["parameters"];
    // A schema with "files" replaces the result parameter alone. Otherwise the whole parameter
    // schema is rebuilt, with requestId limited to the one active id.
    if (schema_properties(schema).contains("files")) {
      parameters["properties"]["result"] = schema;
    } else {
      parameters = hub::agent_tool_catalog::schema(
          {{"requestId", {{"type", "string"}, {"enum", {active->value("id", Json())}}}}, {"result", schema}},
          {"requestId", "result"});
    }
  }
  const bool local = platform::text_member(connection, "provider") == "local";
  auto choice = endpoint_agent::structured_choice(active, request_messages);
  // A local model answers a structured request with one JSON object under a strict schema.
  auto plan = endpoint_agent::local_plan_payload(connection, active, request_messages, choice);
  Json staged;
  if (local && awaiting_result(active)) staged = structured.parts(platform::text_member(*active, "id"), true);
  auto action = endpoint_agent::local_action_payload(connection, active, request_messages, choice, step_tools, staged);
  // A plan payload goes before an action payload, and the general request is the fallback. The
  // response is converted below by the same order.
  Json payload = plan     ? *plan
                 : action ? action->first
                          : Json{{"model", connection.value("model", Json(""))},
                                 {"messages", request_messages},
                                 {"tools", std::move(step_tools)},
                                 {"tool_choice", std::move(choice)},
                                 {"parallel_tool_calls", false},
                                 {"stream", local}};

  // The request runs on a thread of its own while this one watches for cancellation.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    Json response;
    std::exception_ptr failure;
  };
  // Shared with the request thread, because this function can leave by exception while the request
  // is still running.
  auto outcome = std::make_shared<Outcome>();
  // Assigning to a std::thread that is still joinable terminates the process, so a thread left by
  // an earlier step is joined first.
  if (request_.joinable()) request_.join();
  request_ = std::thread([this, outcome, payload = std::move(payload), timeout = local ? 180s : 90s] {
    Json response;
    std::exception_ptr failure;
    try {
      response = endpoint_provider::request(
          platform::text_member(connection, "baseUrl"), platform::text_member(connection, "key"), "chat/completions",
          payload, timeout,
          [this](std::size_t size) {
            if (cancelled_ || closed_) return;
            manager.event(sid, "provider-progress", Json{{"phase", "receiving"}, {"receivedBytes", size}});
          },
          [this] { return stopped(); });
    } catch (...) {
      // An exception that left the thread function would terminate the process. It is carried to
      // the turn thread and thrown again there.
      failure = std::current_exception();
    }
    {
      std::lock_guard guard(outcome->mutex);
      outcome->response = std::move(response);
      outcome->failure = failure;
      outcome->done = true;
    }
    outcome->arrived.notify_all();
  });
  for (bool done = false; !done;) {
    // Called without the mutex held, so the request thread can store its outcome meanwhile.
    alive();
    std::unique_lock guard(outcome->mutex);
    // The predicate reads the flag under the mutex, so an outcome stored before the wait began is
    // not missed.
    done = outcome->arrived.wait_for(guard, POLL, [&] { return outcome->done; });
  }
  alive();  // an outcome that came with a cancellation is dropped
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (plan) return endpoint_agent::local_plan_response(outcome->response, *active);
  if (action) return endpoint_agent::local_action_response(outcome->response, action->second);
  return outcome->response;
}

}  // namespace quorvel::providers
