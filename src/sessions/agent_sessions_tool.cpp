// The gate of every call of the service's own agent tools, and the dispatch of an
// admitted call to the subsystem that owns its tool. The gate holds no lock across
// its steps: each database check is one use of `db` of its own, so an owner control
// or a hold saved meanwhile applies from the next step on.
#include <algorithm>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "project/project_goals.h"
#include "providers/tamsoric_image_document.h"
#include "providers/tamsoric_media.h"
#include "service/runner.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_questions.h"
#include "sessions/agent_road.h"
#include "sessions/agent_sandbox.h"
#include "sessions/agent_tools.h"
#include "shared/integration_broker.h"
#include "team/organization.h"
#include "vault/knowledge_library.h"
#include "vault/library_search.h"
#include "vault/project_vault.h"
#include "vault/semantic_memory.h"
#include "vault/vault_graph.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/operation_decisions.h"
#include "work/structured_requests.h"
#include "work/tamsoric_handoff.h"
#include "work/tool_gates.h"
#include "work/usage_budgets.h"
#include "workers/remote_operations.h"
#include "workers/worker_browser.h"

namespace quorvel::sessions {

namespace {

using agent_tools::Call;
using platform::text::among;

constexpr const char* PLAN_DETAIL =
    "The owner can review and start this plan in Manage city \u2192 Mission plans. No worker has been started.";

// "closing" counts as closed already, so a session on its way down admits no further tool call.
bool closed(const std::string& status) { return status == "closed" || status == "interrupted" || status == "closing"; }

// An empty column, or saved JSON that is not an object, reads as no controls. Callers can
// therefore use `value` on the result without testing its type first.
Json controls_of(const Json& row) {
  auto text = field(row, "controls");
  auto controls = text.empty() ? Json::object() : platform::parse_json(text);
  return controls.is_object() ? controls : Json::object();
}

// What the integration tools need of the manager.
shared::Hub broker(AgentSessions& manager) {
  // The two lambdas hold `manager` by reference, so a hub must not outlive it; `dispatch` builds a
  // new one for each call that needs it. The block handed in returns nothing, so its results have
  // to come out through what it captures.
  return shared::Hub{manager.runner,
                  [&manager](const std::function<void(sqlite::Connection&)>& block) {
                    manager.db([&](sqlite::Connection& c) { block(c); });
                  },
                  [&manager](const std::string& id) { return manager.session(id); },
                  work::tool_gates::check,
                  work::record};
}

Json plan_mission(const Call& call) {
  // The kind is read from the team entry that `dispatch` has just loaded, not from the arguments,
  // so a caller cannot claim it.
  if (field(call.agent, "kind") != "chief") throw UserError("The Tolvane chief prepares city mission plans.");
  auto goal = call.road.goals.for_session(call.row);
  const Json given = call.args.value("goalId", Json());
  // A goal named in the arguments wins over the session's own goal. With no `goalId` given and a
  // session goal whose id is "g7", the body goes out with `goalId` "g7". `*goal` is read only when
  // the argument is empty, and then this condition has already shown that the goal is there.
  if (platform::truthy(given) || goal) {
    Json body = call.args;
    body["goalId"] = platform::truthy(given) ? given : (*goal).value("id", Json());
    return call.road.goals.plan(call.row, body);
  }
  // The action and the author are set after the arguments are copied, so values of the same name
  // sent by the agent are overwritten: this path can only create, and only in the name of the
  // session's own agent.
  Json body = call.args;
  body["action"] = "create";
  body["authorAgentId"] = field(call.row, "agent");
  auto result = call.road.missions.action(field(call.row, "project"), body);
  // Both members replace whatever the mission engine returned under these names, so the agent
  // reads the outcome as a draft awaiting the owner.
  result["status"] = "draft";
  result["detail"] = PLAN_DETAIL;
  return result;
}

// The document library in the calling agent's scope: an image, one page of a document,
// ranked excerpts, or the listing.
Json documents(const Call& call) {
  // Agent, department and session come from the saved row and the team entry, never from `args`,
  // so a call cannot widen its own scope.
  const vault::library_search::Scope scope{field(call.row, "agent"), field(call.agent, "departmentId"), false,
                                           field(call.row, "id")};
  const auto project = field(call.row, "project");
  const Json& args = call.args;
  // Only a JSON true selects the image; the text "true" goes on to the tests below. The order of
  // the tests settles mixed arguments: with both `id` and `ranked` given, the document is read and
  // no search runs.
  if (args.value("image", Json()) == Json(true)) {
    const auto profile_text = field(call.row, "provider_profile");
    const Json profile = platform::parse_json(profile_text.empty() ? "{}" : profile_text);
    // A session whose profile has the transport "api" is refused before the document is touched.
    // An empty profile is parsed as an empty object and passes.
    if (platform::text_member(profile, "transport") == "api")
      throw UserError(
          "Image pixels are available through Claude Code and Codex. Use a supported vision connection for this "
          "attachment.");
    return providers::tamsoric_image_document::read(project, platform::required(args, "id"), scope);
  }
  if (platform::truthy(args.value("id", Json())))
    return vault::knowledge_library::read(project, args["id"], args.value("offset", Json(0)), scope);
  if (platform::truthy(args.value("ranked", Json())))
    return vault::library_search::search(project, args.value("query", Json("")), scope, args.value("limit", Json(20)));
  return vault::knowledge_library::state(project, args.value("query", Json("")), scope, args.value("before", Json()));
}

// Picks the handler by name. The tools that need only the session row return early; the others
// share the team lookup in the middle. `snapshot` is used by `vault_read` alone. The caller must
// have checked `name` against the known tools, because the last line takes whatever name is left.
Json dispatch(AgentRoad& road, const Json& row, const std::string& name, const Json& given,
              const Json& snapshot) {
  auto& manager = road.manager;
  // Absent arguments count as an empty object, so handlers can look up members at once; a list,
  // text or number is refused here, before a handler sees it.
  const Json args = given.is_null() ? Json::object() : given;
  if (!args.is_object()) throw UserError("Tool arguments must be a JSON object.");
  if (name == "integrations" || name == "integration_request") {
    auto hub = broker(manager);
    return shared::tool(hub, row, name, args);
  }
  if (name == "generate_image") {
    auto hub = broker(manager);
    return providers::tamsoric_media::tool(manager, hub, row, args);
  }
  if (name == "task_context" || name == "structured_result") return road.structured.tool(row, name, args);
  if (name == "goal_context") return road.goals.context(row, platform::required(args, "goalId"));
  if (name == "goal_report") return road.goals.report(row, args);
  if (name == "operation_context")
    return work::operation_decisions::context(manager, row, platform::required(args, "approvalId"));
  if (name == "workflow_result") return road.missions.report(row, args);
  if (name == "ask_owner") return agent_questions::ask(manager, row, args);
  if (name == "sandbox_exec") return agent_sandbox::execute(manager, row, args);
  if (name == "browser_context" || name == "browser_request" || name == "browser_result")
    return workers::worker_browser::tool(manager, row, name, args);
  if (name == "remote_connections" || name == "remote_request" || name == "remote_operation")
    return workers::remote_operations::tool(manager, row, name, args);

  // The remaining tools work with the team: read afresh on every call, never saved.
  auto project = field(row, "project");
  auto team = team::registry(manager.runner, Json{{"path", project}});
  Json listed_agents = team.is_object() ? team.value("agents", Json::array()) : Json::array();
  Json agents = Json::object();
  // Entries without a text id are left out of this index, though the `team` tool still returns
  // them in `listed_agents`. If two entries share an id, the later one stands.
  for (const auto& agent : listed_agents)
    if (agent.is_object() && agent.contains("id") && agent["id"].is_string()) agents[agent["id"].get<std::string>()] = agent;
  auto own = field(row, "agent");
  // This test must come before `agents[own]` below: indexing a JSON object with a missing key
  // inserts a null, and the handlers would then run for an agent with no kind and no department.
  if (!agents.contains(own)) throw NotFound("This session's agent is no longer in the project's team.");
  Call call{road, manager, row, args, agents[own]};

  if (name == "plan_mission") return plan_mission(call);
  if (name == "team") return {{"agents", listed_agents}, {"sessions", road.state(project)["sessions"]}};
  if (name == "vault_read") return agent_tools::vault_read(call, snapshot);
  if (name == "vault_write") return agent_tools::vault_write(call);
  if (name == "artifact_read") return agent_tools::artifact_read(call);
  if (name == "recall")
    return vault::semantic_memory::search(project, platform::required(args, "query"),
                                          vault::semantic_memory::local_encoder(manager.runner.node), 8, own,
                                          field(call.agent, "departmentId"), false, field(row, "id"));
  if (name == "documents") return documents(call);
  if (name == "knowledge")
    return vault::vault_graph::query(project, args, own, field(call.agent, "departmentId"), field(row, "id"));
  if (name == "skills") return agent_tools::skills(call);
  if (name == "report") return agent_tools::report(call);
  // Reached by each admitted name not matched above. A tool newly added to the known tools
  // therefore needs its own branch before this line, or its calls end up here as delegations.
  return agent_tools::delegate(call, agents);
}

}  // namespace

// Every check throws on refusal, and all of them come before the receipt, so a refused call leaves
// none and never reaches `dispatch`. Identity is settled first, so a caller without the right
// token learns nothing of the session's status or holds.
Json AgentRoad::tool(const std::string& sid, const std::string& name, const Json& args, const std::string& token) {
  auto row = manager.session(sid);
  // The empty token is refused on its own, since it would equal the empty field of a row that has
  // no token. The comparison takes constant time so that its duration does not show how much of a
  // token matched.
  if (token.empty() || !platform::crypto::constant_time_equal(field(row, "token"), token))
    throw UserError("Invalid agent identity.");
  if (closed(field(row, "status")))
    throw UserError("This agent session is closed. Reopen the saved session before using tools.");

  // The rules in `holds` that look at the tool take this prefixed name; the checks further down
  // take the bare one.
  const auto prefixed = std::string(agent_tools::PREFIX) + name;
  using Rule = std::function<std::optional<std::string>(sqlite::Connection&)>;
  const Rule holds[] = {
      [&](sqlite::Connection& c) { return work::usage_budgets::reason(c, row); },
      [&](sqlite::Connection& c) { return agent_guard::restriction(c, row, prefixed); },
      [&](sqlite::Connection& c) { return work::tamsoric_handoff::restriction(c, row, prefixed); },
  };
  // The rules run in the order of the array, each in its own database use, and the first reason
  // found ends the call. An empty reason counts as no hold.
  for (const auto& rule : holds)
    if (auto reason = manager.db(rule); reason && !reason->empty()) throw UserError(*reason);

  auto controls = controls_of(row);
  if (platform::truthy(controls.value("paused", Json())) || platform::truthy(controls.value("halted", Json())))
    throw UserError("Tools are blocked or this session is stopped. The owner must resume it before another operation.");
  work::tool_gates::check(controls, name);
  manager.db([&](sqlite::Connection& c) { work::autonomy_policy::check_tool(work::autonomy_policy::effective(c, row), name); });
  // Coming after the holds and controls, this means that an unknown name in a paused session is
  // answered with the pause. It also upholds what the last line of `dispatch` relies on.
  if (!among(agent_tools::KNOWN_TOOLS, name)) throw UserError("Unknown Quorvel tool.");
  goals.tool_guard(row, name);
  // While a structured request is active, the turn may only read, so a tool missing from
  // `READ_TOOLS` is refused even though every earlier check admitted it.
  if (structured.active(row) && !among(work::READ_TOOLS, name))
    throw UserError("This proposal turn cannot perform file or external effects.");

  // The receipt is stored before the handler runs, so it exists even when the handler
  // fails; the vault tools' own read or record commits with it.
  const auto project = field(row, "project"), agent = field(row, "agent"), operation = "quorvel-tool:" + name;
  const auto handle = [&](const Json& snapshot) { return dispatch(*this, row, name, args, snapshot); };
  if (name == "vault_read" || name == "vault_write") return vault::before_then(project, agent, sid, operation, handle);
  return handle(vault::before(project, agent, sid, operation));
}

}  // namespace quorvel::sessions
