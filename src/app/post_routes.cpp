/*
 * Ties POST paths to the code that answers them, in one ordered table for the owner's actions and
 * one for callbacks from agent sessions. A typical action first resolves the body's project
 * through connected_project, then hands the body to a subsystem and wraps the returned Json in a
 * 200 answer. The handler carries the shared state: the runner, the store and a session stack that
 * may be null. Refusals are mostly thrown as UserError, NotFound or Unavailable, while retired and
 * unbuilt routes return their error answers directly.
 */
#include "app/routes.h"

#include <optional>

#include "app/session_stack.h"
#include "automation/github_intake.h"
#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "hub/provider_metrics.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "project/evaluation_datasets.h"
#include "project/project_closing.h"
#include "project/project_connections.h"
#include "project/project_goals.h"
#include "project/project_isolation.h"
#include "project/project_jobs.h"
#include "providers/codex_account.h"
#include "providers/endpoint_provider.h"
#include "providers/provider_models.h"
#include "providers/provider_settings.h"
#include "providers/tamsoric_agent_settings.h"
#include "service/connected_project.h"
#include "service/review_checkpoint.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_sandbox.h"
#include "sessions/owner_views.h"
#include "shared/coding_tasks.h"
#include "shared/service_integrations.h"
#include "team/organization.h"
#include "vault/knowledge_library.h"
#include "vault/library_versions.h"
#include "vault/project_knowledge.h"
#include "vault/project_learning.h"
#include "vault/project_vault.h"
#include "vault/skill_catalog.h"
#include "vault/semantic_memory.h"
#include "vault/vault_lifecycle.h"
#include "workers/remote_connections.h"
#include "work/autonomy_policy.h"
#include "work/local_alpha.h"
#include "work/mission_artifacts.h"
#include "work/mission_engine.h"
#include "work/usage_budgets.h"

namespace quorvel::app {

using namespace service;

namespace http = platform::http;

namespace {

// Both kinds of work must be idle: the store's project work and the agents' turns. The session
// pointer may be null, in which case only the store is asked.
http::Response shutdown(const Handler& handler, const std::string&, const Json&) {
  if (handler.store.busy()) throw UserError("Stop active project work before shutting down.");
  if (handler.runner.agent_sessions && handler.runner.agent_sessions->busy())
    throw UserError("Finish or cancel active agent turns before shutting down.");
  auto answer = json(200, Json{{"stopping", true}});
  // The stop is attached to the answer instead of being called here, so that this function can
  // still return the answer before stopping begins.
  answer.after_send = handler.stop_serving;
  return answer;
}

// The `sessionId` of an agent callback's body. Only a text can name a session, so any
// other value names none.
const std::string& session_id(const Json& body) {
  // The result refers to the text inside `body` and is not a copy, so the body must outlive its
  // use.
  const auto& sid = platform::required(body, "sessionId");
  if (!sid.is_string()) throw UserError("This agent session belongs to a different project or is unavailable.");
  return sid.get_ref<const std::string&>();
}

// The team command's link to the session manager, while one runs.
std::optional<team::SessionLink> team_link(SessionStack* sessions) {
  // An empty result is what the "/api/agents" route turns into a null link.
  if (!sessions) return std::nullopt;
  // The callbacks capture these pointers by value. The link can therefore outlive this function,
  // but not the session stack.
  auto* manager = &sessions->hub;
  auto* road = &sessions->road;
  // The callbacks are given by position, so their order must follow SessionLink. Listing goes
  // through `road`, whose state wraps the sessions in a larger object, while creating, queueing
  // and controlling go straight to the manager.
  return team::SessionLink{
      [road](const std::string& project) { return road->state(project).at("sessions"); },
      [manager](const std::string& project, const std::string& agent, const std::optional<std::string>& resume) {
        return manager->create(project, agent, resume);
      },
      [manager](const std::string& session, const Json& text, const std::string& command_id) {
        return manager->enqueue(session, text, command_id);
      },
      [manager](const std::string& session, const std::string& control) { return manager->control(session, control); },
  };
}

// The agent services of the reviewed tasks that a request starts.
project::RunServices run_services(const Handler& handler) {
  // Without a session stack the pointer is null, and the request still goes on to the pipeline.
  return project::RunServices(handler.sessions ? &handler.sessions->structured : nullptr);
}

// Status 410 tells a client that the route is gone for good, unlike a 404, and `replacement` gives
// it a page to open instead.
http::Response retired(const std::string& message) {
  return json(410, Json{{"error", message}, {"replacement", "/harnlow-r01/project-workspace.html"}});
}

http::Response retired_tasks(const Handler&, const std::string&, const Json&) {
  return retired("The world-edit pilot has been retired. Open Project workspace to create a reviewed task for your "
                 "connected project.");
}

http::Response retired_runs(const Handler&, const std::string&, const Json&) {
  return retired("Use Project workspace to run checks and reviewed tasks for the connected project.");
}

// "/api/provider-settings": the first row whose action and provider match answers.
Json provider_settings(Runner& runner, const Json& body) {
  // A missing member becomes null, which equals none of the texts below, so a body without an
  // action reaches the save at the end.
  const Json action = body.value("action", Json());
  const Json provider = body.value("provider", Json());
  // The type is tested first because get_ref throws on a value that is not text.
  bool endpoint = provider.is_string() && providers::endpoint_provider::endpoint(provider.get_ref<const std::string&>());
  // The endpoint row must stand before the general "models" row, which would otherwise take its
  // requests too.
  if (action == "models" && endpoint) return providers::endpoint_provider::models(runner, body);
  if (action == "models") return providers::provider_models::discover(runner, provider);
  // This row ignores the provider, so "test-tools" goes to the endpoint probe whatever provider
  // the body names.
  if (action == "test-tools") return providers::endpoint_provider::probe(runner, body);
  // An endpoint is checked by listing its models. If the listing throws, no answer is built, so
  // `loggedIn` is set only after a reply; a list of 3 gives "Endpoint responded with 3 models."
  if (action == "check" && endpoint) {
    auto listed = providers::endpoint_provider::models(runner, body)["models"].size();
    return Json{{"loggedIn", true},
                {"detail", "Endpoint responded with " + std::to_string(listed) +
                               " models. Test agent tools to verify the selected model. No model turn was started."}};
  }
  if (action == "connect" && provider == "codex") return providers::codex_account::connect(runner);
  if (action == "disconnect" && provider == "codex") return providers::codex_account::disconnect(runner);
  // Only providers that are not endpoints get here, since the earlier "check" row returned for the
  // others.
  if (action == "check") return providers::check(runner, provider);
  // What no row matched is treated as settings to save. That includes "connect" and "disconnect"
  // for a provider other than "codex".
  return providers::save(runner, body);
}

// "/api/runs/<id>/apply": the owner's approval of a reviewed pilot run.
http::Response run_apply(const Handler& handler, const std::string& path, const Json&) {
  // The leading slash counts as an empty first part, so "/api/runs/ID/apply" has five parts and
  // the id is at index 3. The route table matches only the start and end of the path, so this
  // count refuses extra segments in between.
  const auto parts = path_parts(path);
  if (parts.size() != 5) throw NotFound("Unknown route.");
  return json(200, shared::apply_task(handler.runner, platform::uuid::canonical(parts[3])));
}

// "/api/runs/<id>/review": the owner's acknowledgement of a finished project check. The
// run is found by its id, however many runs came after it.
http::Response run_review(const Handler& handler, const std::string& path, const Json&) {
  const auto parts = path_parts(path);
  if (parts.size() != 5) throw NotFound("Unknown route.");
  // The id is put in canonical form once, and the lookup, the checkpoint, the folder and the store
  // all use that same form.
  const auto rid = platform::uuid::canonical(parts[3]);
  Json run;
  try {
    // Only a NotFound is reworded, so that the owner reads about a project check; other errors
    // pass through as they are.
    run = shared::record(handler.runner, rid);
  } catch (const NotFound&) {
    throw NotFound("Project check not found.");
  }
  // A run without a kind is refused here as well, because its missing value reads as null.
  if (run.value("kind", Json()) != "check") throw UserError("Use the proposal review and apply action for a coding task.");
  const Json status = run.value("status", Json());
  // These two statuses are the ones that count as a result. A run in another state is refused
  // before a checkpoint is made.
  if (status != "awaiting_review" && status != "failed") throw UserError("Wait for the result before acknowledging it.");
  const Json outcome = run.value("outcome", Json());
  // A checkpoint is taken only when the check reached a verdict. A run that failed without an
  // outcome of "passed" or "failed" skips this block and is simply acknowledged.
  if (outcome == "passed" || outcome == "failed") {
    const Json saved = service::checkpoint(handler.runner.node, handler.data, rid, "resume");
    // Throwing here leaves the run unacknowledged, because the store is not touched until the end,
    // so the owner can try again.
    if (!saved.is_object() || saved.value("status", Json()) != "success") throw Unavailable("");
    // The checkpoint is written before the run is marked as reviewed. In the other order, a failed
    // write would leave an acknowledged run without its file.
    platform::files::atomic_write(service::folder_for(handler.runner, rid) / "review-checkpoint.json",
                                  platform::json_text(saved, platform::Style::indented()));
  }
  handler.store.review(rid);
  return json(200, Json{{"id", rid}, {"acknowledged", true}});
}

// An action route of the connected project whose subsystem this version does not have:
// the project check stands, then `check` reads the body as the component will, and the
// answer is 503 with `sentence`.
PostRoute unbuilt_action(std::string_view sentence, std::function<void(const Json&)> check = {}) {
  // The sentence is kept as a view and not copied, so its text must live as long as the route. The
  // string literals used in the table do.
  return [sentence, check = std::move(check)](const Handler& handler, const std::string&, const Json& body) {
    service::connected_project(handler.runner, body);
    // Calling an empty std::function throws, so routes that gave no check must skip this call.
    if (check) check(body);
    return unbuilt(sentence);
  };
}

// The body's `action`; empty text when it is absent or no text, which names no action.
std::string action_of(const Json& body) {
  const Json action = body.value("action", Json());
  return action.is_string() ? action.get<std::string>() : "";
}

// The owner's library actions on the connected project. The vault's principals are
// rewritten from the team first, on every request, so that a scope check of an agent
// or department sees the current team.
Json library_action(const Handler& handler, const Json& body) {
  const auto project = service::connected_project(handler.runner, body);
  const Json team = team::registry(handler.runner, Json{{"path", project}});
  // When the registry is no object, or has no agents, the principals are synced from an empty list
  // instead of the request being refused.
  vault::sync_principals(project, team.is_object() ? team.value("agents", Json::array()) : Json::array());
  const auto action = action_of(body);
  // A replacement is an ingest with one added condition. The body goes on whole, so `replacesId`
  // reaches the ingest with it; both null and the empty text are refused here.
  if (action == "replace-source") {
    const Json replaces = body.value("replacesId", Json());
    if (replaces.is_null() || replaces == "") throw UserError("Choose the source being replaced.");
    return vault::knowledge_library::ingest(project, body);
  }
  if (action == "preview-replacement") return vault::library_versions::preview(project, platform::required(body, "id"));
  if (action == "ingest") return vault::knowledge_library::ingest(project, body);
  if (action == "paste") return vault::knowledge_library::ingest_text(project, body);
  if (action == "remove") {
    // The client's `id` names a library document, while the forget needs a vault entry, so the
    // document is read first to get its `recordId`.
    const auto document = vault::knowledge_library::read(project, platform::required(body, "id"));
    // The client never names the vault record: the forget is built from the document's own.
    const Json forget = {{"action", "forget"},
                         {"commandId", platform::required(body, "commandId")},
                         {"entryId", document["recordId"]},
                         {"revision", platform::required(body, "revision")}};
    // The command id and the revision come from the client unchanged; only the action and the
    // entry are set here.
    return vault::lifecycle::action(project, forget);
  }
  // A missing action, or one that is not text, also ends here, since action_of turns both into
  // empty text.
  throw UserError("Choose a supported library action.");
}

// Only the shape of the body is tested, as the check of an unbuilt route. The members that a
// restore needs are looked up just for the refusal when one is absent, and their values are
// dropped. A "create" needs no further member.
void backup_action(const Json& body) {
  const auto action = action_of(body);
  if (action == "restore") {
    platform::required(body, "id");
    platform::required(body, "destination");
  } else if (action != "create") {
    throw UserError("Unknown backup action.");
  }
}

// An operation of the session manager on the connected project named by the body's `projectPath`.
template <Json (*save)(hub::AgentSessions&, const std::string&, const Json&)>
http::Response governance(const Handler& handler, const std::string&, const Json& body) {
  // The operation is a template argument, so each instance is a plain function with the signature
  // of a route and needs no capture. The project is resolved first, so a refusal there comes
  // before the session stack is asked for.
  auto project = service::connected_project(handler.runner, body);
  return json(200, save(sessions_of(handler).hub, project, body));
}

}  // namespace

// The action routes, in test order: the first entry whose path matches answers. The
// agent callbacks, which stand between "/api/automations" and "/api/agent-sessions" in
// that order, are in agent_routes(); no path of theirs is matched here.
const std::vector<PostEntry>& post_routes() {
  // The table is built once, on the first call, and callers share it by reference. The prefix
  // entries under "/api/runs/" also carry an ending, which tells apply from review; a new entry
  // that matches the same paths must be placed with the order in mind.
  static const std::vector<PostEntry> routes = {
      {PostEntry::exact, "/api/library",
       [](const Handler& handler, const std::string&, const Json& body) {
         return json(200, library_action(handler, body));
       }},
      {PostEntry::exact, "/api/command-history",
       unbuilt_action("Prompt history is not available in this version.",
                      [](const Json& body) {
                        // This runs after the project check, so a body with "record" gets the 503
                        // answer and one with another action gets this error.
                        if (action_of(body) != "record") throw UserError("Use the history recording action.");
                      })},
      {PostEntry::exact, "/api/backups", unbuilt_action("Project backups are not available in this version.", backup_action)},
      {PostEntry::exact, "/api/tamsoric-agent-settings",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         return json(200, providers::tamsoric_agent_settings::save(handler.runner, project, body));
       }},
      {PostEntry::exact, "/api/provider-settings",
       [](const Handler& handler, const std::string&, const Json& body) {
         return json(200, provider_settings(handler.runner, body));
       }},
      {PostEntry::exact, "/api/service-integrations",
       [](const Handler& handler, const std::string&, const Json& body) {
         // The agent ids are handed over as a function, so they are looked up for whichever
         // project it is called with. The local name does not get in the way of `team::`, because
         // a name before the two colons is looked up only among namespaces, types and templates.
         const auto team = [&](const std::string& project) { return team::agent_ids(handler.runner, project); };
         return json(200, shared::action(handler.runner, service::connected_project(handler.runner, body), body, team));
       }},
      {PostEntry::exact, "/api/project-learning",
       [](const Handler& handler, const std::string&, const Json& body) {
         return json(200, vault::learning::action(service::connected_project(handler.runner, body), body));
       }},
      {PostEntry::exact, "/api/project-protection", governance<project::project_isolation::action>},
      {PostEntry::exact, "/api/remote-connections", nullptr, {},
       [](const Handler& handler, const Json& body, const std::optional<std::string>& origin) {
         // This action also needs the request's origin, which the ordinary handler does not
         // receive, so the entry leaves that handler null and fills the last field instead.
         const auto project = service::connected_project(handler.runner, body);
         return json(200, workers::remote_connections::action(handler.runner, project, body, origin));
       }},
      {PostEntry::exact, "/api/connections",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         return json(200, project::project_connections::action(handler.runner, project, body));
       }},
      {PostEntry::exact, "/api/voice", unbuilt_action("Voice transcription is not available in this version.")},
      {PostEntry::exact, "/api/recall",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         // The query is fetched before the encoder is made, so a body without one is refused
         // before that work starts.
         const Json& query = platform::required(body, "query");
         return json(200, vault::semantic_memory::search(
                              project, query, vault::semantic_memory::local_encoder(handler.runner.node)));
       }},
      {PostEntry::exact, "/api/service/shutdown", shutdown},
      {PostEntry::exact, "/api/sandbox", governance<sessions::agent_sandbox::policy>},
      {PostEntry::exact, "/api/mission-artifact", governance<work::mission_artifacts::read>},
      {PostEntry::exact, "/api/github-intake",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         auto& stack = sessions_of(handler);
         // Intake receives the goals' own lock along with a way to act on them. The callback
         // refers to the local `stack`, so `goals` is good only for the length of this call.
         const automation::github_intake::Goals goals{
             stack.goals.lock, [&](const std::string& path, const Json& request) { return stack.goals.action(path, request); }};
         return json(200, automation::github_intake::action(stack.automation, goals, project, body));
       }},
      {PostEntry::exact, "/api/shared-hires", unbuilt_action("Shared hires are not available in this version.")},
      {PostEntry::exact, "/api/loop-guard", governance<sessions::agent_guard::action>},
      {PostEntry::exact, "/api/usage-budgets", governance<work::usage_budgets::save>},
      {PostEntry::exact, "/api/closing-time",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         return json(200, sessions_of(handler).closing.action(project, body));
       }},
      {PostEntry::exact, "/api/skill-catalog",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         namespace catalog = vault::skill_catalog;
         // The catalogue settings are fetched again for each request, not kept in the table.
         return json(200, catalog::action(catalog::settings(), handler.runner.data, project, body));
       }},
      {PostEntry::exact, "/api/knowledge",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         // The team is synced before the action runs, for the same reason as in library_action:
         // the action should not work from an outdated team.
         sync_team(handler, project);
         return json(200, vault::project_knowledge::action(project, body));
       }},
      {PostEntry::exact, "/api/evaluation-datasets",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         return json(200, project::evaluation_datasets::action(sessions_of(handler).hub, project, body));
       }},
      {PostEntry::exact, "/api/autonomy", governance<work::autonomy_policy::save>},
      {PostEntry::exact, "/api/goals",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         return json(200, sessions_of(handler).goals.action(project, body));
       }},
      {PostEntry::exact, "/api/durable-missions",
       [](const Handler& handler, const std::string&, const Json& body) {
         auto project = service::connected_project(handler.runner, body);
         // Every mission made through the owner's route is the owner's.
         Json owned = body;
         // The body is const, so a copy is changed. An author sent by the client is overwritten:
         // "agent-7" would be stored as "user".
         owned["authorAgentId"] = "user";
         return json(200, sessions_of(handler).missions.action(project, owned));
       }},
      {PostEntry::exact, "/api/automations",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto project = service::connected_project(handler.runner, body);
         return json(200, sessions_of(handler).automation.action(project, body));
       }},
      {PostEntry::exact, "/api/agent-sessions",
       [](const Handler& handler, const std::string&, const Json& body) {
         // The body goes on whole, with no project resolved at this level.
         return json(200, sessions_of(handler).road.action(body));
       }},
      {PostEntry::exact, "/api/agents",
       [](const Handler& handler, const std::string&, const Json& body) {
         // The link lives in this frame, and the action gets a pointer to it, or null when no
         // session stack runs. The pointer must not be kept after the call.
         const auto link = team_link(handler.sessions);
         return json(200, team::action(handler.runner, body, link ? &*link : nullptr));
       }},
      {PostEntry::exact, "/api/orchestrator",
       [](const Handler& handler, const std::string&, const Json& body) {
         // The services are built anew for each request from the handler's current session stack,
         // which may be null.
         return json(200, team::orchestrator::action(handler.runner, planning_services(handler.sessions), body));
       }},
      {PostEntry::exact, "/api/project/library",
       [](const Handler& handler, const std::string&, const Json& body) {
         // The pipeline too is made per request, with whatever agent services the handler has at
         // that moment.
         return json(200, work::project_action(handler.runner, project::pipeline(run_services(handler)), body));
       }},
      {PostEntry::exact, "/api/project/missions",
       [](const Handler& handler, const std::string&, const Json& body) {
         return json(200, work::mission_action(handler.runner, project::pipeline(run_services(handler)), body));
       }},
      {PostEntry::exact, "/api/vault",
       [](const Handler& handler, const std::string&, const Json& body) {
         const auto owners = [&](const std::string& project, const std::string& scope) {
           // A missing session stack is no error here: the owners are then looked up with a null
           // `road`.
           auto* road = handler.sessions ? &handler.sessions->road : nullptr;
           return sessions::owner_views::note_owners(handler.runner, road, project, scope);
         };
         return json(200, vault::action(handler.runner, body, owners));
       }},
      {PostEntry::exact, "/api/project/connect",
       [](const Handler& handler, const std::string&, const Json& body) {
         // This route is what connects a project, so it takes a plain path and does not ask for
         // one that is already connected. A path that is not text makes the conversion throw.
         return json(200, project::connect(handler.runner, platform::required(body, "path").get<std::string>()));
       }},
      {PostEntry::exact, "/api/project/settings",
       [](const Handler& handler, const std::string&, const Json& body) {
         return json(200, project::configure(handler.runner, body));
       }},
      {PostEntry::exact, "/api/project/tasks",
       [](const Handler& handler, const std::string&, const Json& body) {
         // Status 202 says that the task was accepted, not that it is finished.
         return json(202, project::submit(handler.runner, body, std::nullopt, run_services(handler)));
       }},
      {PostEntry::prefix, "/api/project/tasks/",
       [](const Handler& handler, const std::string& path, const Json& body) {
         const Json answer = project::task_action(handler.runner, path, body, run_services(handler));
         // A retry starts work again and so answers 202 like a new task. Other task actions answer
         // 200.
         return json(path.ends_with("/retry") ? 202 : 200, answer);
       }},
      {PostEntry::exact, "/api/tasks", retired_tasks},
      {PostEntry::exact, "/api/runs", retired_runs},
      {PostEntry::prefix, "/api/runs/", run_apply, "/apply"},
      {PostEntry::prefix, "/api/runs/", run_review, "/review"},
  };
  return routes;
}

// The agent callbacks: each carries the calling session's bearer token.
const std::vector<AgentEntry>& agent_routes() {
  // The token is not examined in these handlers: each passes it down with the session id to the
  // code that acts on it. The sentence that closes each entry is its own message for a bad
  // identity.
  static const std::vector<AgentEntry> routes = {
      {"/api/agent-hook",
       [](const Handler& handler, const Json& body, const std::string& token) {
         // The id is read first, so a body with an unusable id is refused before the session stack
         // is asked for.
         const auto& sid = session_id(body);
         return json(200, sessions_of(handler).road.hook(sid, platform::required(body, "event"), token));
       },
       "Invalid agent hook identity."},
      {"/api/agent-tool",
       [](const Handler& handler, const Json& body, const std::string& token) {
         const auto& sid = session_id(body);
         // A name that is a number, such as 5, is passed on as the text "5". A call without
         // `arguments` gets an empty object, so the tool side receives a value in both cases.
         const auto& name = platform::required(body, "name");
         // Any name that is no text is no tool of the catalogue.
         return json(200, sessions_of(handler).road.tool(sid, name.is_string() ? name.get<std::string>() : platform::json_text(name),
                                                    body.contains("arguments") ? body["arguments"] : Json::object(), token));
       },
       "Invalid agent identity."},
      {"/api/agent-metrics",
       [](const Handler& handler, const Json& body, const std::string& token) {
         const auto& sid = session_id(body);
         const auto& sample = platform::required(body, "sample");
         // The stack is tested here for its own message, after the body's members have been read,
         // so a malformed body is reported first.
         if (!handler.sessions) throw Unavailable("The agent session manager is not running.");
         auto& sessions = *handler.sessions;
         return json(200, hub::provider_metrics::accept(sessions.hub, sessions.observability, sid, sample, token));
       },
       "Invalid metric identity."},
  };
  return routes;
}

}  // namespace quorvel::app
