// Session opening: admission, the working copy of a new session, the configuration
// files, the agent tool's command line, the `sessions` row and the start of the tool.
#include <iostream>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "project/project_closing.h"
#include "project/project_isolation.h"
#include "project/project_jobs.h"
#include "providers/codex_provider.h"
#include "providers/endpoint_agent.h"
#include "providers/provider_settings.h"
#include "providers/tamsoric_agent_settings.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "sessions/agent_configs.h"
#include "sessions/agent_road.h"
#include "sessions/tamsoric_efficiency.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"

namespace quorvel::sessions {

namespace {

// A null status counts as open through COALESCE, and so do 'maintenance' and 'closing': an agent
// in either state still occupies its open session.
constexpr const char* OPEN = "COALESCE(status,'') NOT IN ('closed','interrupted')";
// Past the bridge's bound for a closed agent's group (hang-up, then SIGKILL after 2 s).
constexpr auto RESUME_WAIT = std::chrono::seconds(5);

// These providers run as a worker started by start_endpoint_agent instead of a spawned command,
// and a resume must also match their saved baseUrl.
bool endpoint(const std::string& provider) { return provider == "gemini" || provider == "api" || provider == "local"; }

Json profile_of(const Json& row) {
  auto saved = field(row, "provider_profile");
  auto profile = saved.empty() ? Json::object() : platform::parse_json(saved);
  return profile.is_object() ? profile : Json::object();
}

// A profile that names no provider counts as claude. The resume check in _create relies on this
// for rows with an empty provider_profile.
std::string provider_name(const Json& profile) {
  return profile.contains("provider") && profile["provider"].is_string() ? profile["provider"].get<std::string>()
                                                                          : "claude";
}

// The project's source files copied into a new session's working copy, verified
// against a second look at the project, with the copied inventory as its baseline.
void make_working_copy(const fs::path& project, const std::string& sid, const fs::path& workspace) {
  service::safe_target(project, ".quorvel/workspaces/" + sid);
  platform::files::create_private_folders(workspace.parent_path());  // the project's own .quorvel is private
  if (!fs::create_directory(workspace)) throw UserError("The working copy of this session already exists.");
  auto inventory = service::inventory(project);
  for (const auto& [relative, digest] : inventory) {
    auto target = workspace / relative;
    fs::create_directories(target.parent_path());
    // Unsynced: a working copy lost in a crash is made again from the project; the
    // baseline below keeps its synced write.
    platform::files::atomic_copy(target, project / relative, ".", false);
  }
  // Two comparisons are needed. If a file with digest D1 is edited to D2 before its copy, the
  // workspace shows D2 and differs from the first look. If a new file appears after the first
  // look, the workspace still matches, but the second look at the project has one entry more.
  if (service::inventory(workspace) != inventory || service::inventory(project) != inventory)
    throw UserError("The project changed while creating the working copy. Start a new session from the latest files.");
  Json baseline = Json::object();
  for (const auto& [relative, digest] : inventory) baseline[relative] = digest;
  // Written after the comparison, so the baseline file is not in the tree while the workspace is
  // compared with the project.
  platform::files::atomic_write(workspace / ".quorvel-baseline.json", platform::json_text(baseline));
}

// A resumed session whose tool never began a conversation starts it again under the saved id.
bool untouched(AgentSessions& manager, const Json& row) {
  if (row.value("turns", Json(0)) != 0 || !field(row, "active_message").empty()) return false;
  return manager.db([&](sqlite::Connection& c) {
    // Queued and cancelled messages do not count as a beginning; one row in some other status is
    // enough to make the answer false.
    return !c.query_one("SELECT 1 FROM messages WHERE session_id=? AND status NOT IN ('queued','cancelled') LIMIT 1",
                        {field(row, "id")});
  });
}

// The admission of an opening: the agent's team record, or the open session it
// already has. Refuses an unknown or retired agent, a project held for closing and
// a full capacity, in that order.
struct Admission {
  // Stays null until a team member with the requested id is found, which is how admit recognises
  // an unknown agent.
  Json agent;
  std::optional<std::string> open;
};

Admission admit(AgentSessions& manager, const std::string& project, const std::string& agent_id) {
  auto team = team::registry(manager.runner, Json{{"path", project}});
  auto agents = team.is_object() ? team.value("agents", Json::array()) : Json::array();
  vault::sync_principals(project, agents);
  Admission admitted;
  for (const auto& candidate : agents)
    if (candidate.value("id", "") == agent_id) {
      admitted.agent = candidate;
      break;
    }
  if (admitted.agent.is_null() || admitted.agent.value("retired", false) == true)
    throw UserError("Choose an existing active agent.");
  // The open session is looked for before the two gates. With a limit of 3 and 3 sessions open,
  // asking again for an agent that holds one of them returns its id instead of the capacity
  // refusal. The same goes for a project held for closing.
  admitted.open = manager.db([&](sqlite::Connection& c) -> std::optional<std::string> {
    if (auto row = c.query_one(std::string("SELECT id FROM sessions WHERE project=? AND agent=? AND ") + OPEN,
                               {project, agent_id}))
      return row->text("id");
    if (project::project_closing::active(c, project))
      throw UserError(
          "City dispatch is held for closing. Cancel closing or reopen the city before opening another session.");
    if (!work::autonomy_policy::capacity(c, project))
      throw UserError("The saved open-agent limit was reached. Close an idle session or adjust the project policy.");
    return std::nullopt;
  });
  return admitted;
}

Json duplicate(const std::string& sid) { return {{"sessionId", sid}, {"duplicate", true}}; }

}  // namespace

Json AgentRoad::create(const std::string& project, const std::string& agent_id,
                           const std::optional<std::string>& resume, const std::optional<std::string>& chat_model) {
  // Held until _create returns, so two openings of one agent cannot both pass admission before the
  // first has stored its row.
  std::unique_lock guard(manager.creation_lock);
  // A closed agent may still be ending: its exit must not reach the resumed session.
  // Only an opening that admission lets through waits for it, and not under the lock.
  if (resume && !resume->empty() && !link_.ended(*resume, std::chrono::milliseconds(0))) {
    if (auto open = admit(manager, project, agent_id).open) return duplicate(*open);
    guard.unlock();
    bool ended = link_.ended(*resume, RESUME_WAIT);
    // Other openings may have run while the lock was free, so what admit found above can be stale
    // by now; _create admits again under the lock.
    guard.lock();
    if (!ended) throw UserError("The session's previous agent is still stopping. Wait a moment before resuming it.");
  }
  return _create(project, agent_id, resume, chat_model);
}

// Expects creation_lock to be held by create. The checks on provider, protection and saved row
// come before the configuration files and the session row are written, and the tool starts last,
// once its row exists.
Json AgentRoad::_create(const std::string& project, const std::string& agent_id,
                            const std::optional<std::string>& given_resume,
                            const std::optional<std::string>& chat_model) {
  auto resume = given_resume && !given_resume->empty() ? given_resume : std::nullopt;
  auto [agent, open] = admit(manager, project, agent_id);
  if (open) return duplicate(*open);

  auto selection = providers::tamsoric_agent_settings::selection(manager.runner, project, agent_id);
  if (chat_model) selection = tamsoric_efficiency::chat_profile(selection, *chat_model, resume);
  if (resume) {
    auto saved = provider_name(profile_of(manager.session(*resume, project)));
    auto selected = selection.is_object() && selection.contains("provider") ? selection["provider"].get<std::string>()
                                                                            : "claude";
    // Both sides fall back to claude, so a saved row without a profile resumes under a selection
    // that names no provider. A saved codex row under a claude selection is refused here.
    if (saved != selected)
      throw UserError("This saved conversation belongs to " + saved +
                      ". Select that provider to resume it, or start a new conversation with the latest vault "
                      "context. Your saved work is unchanged.");
  }
  // The "public" part of the plan is what gets stored in the row, the event and the vault entry;
  // connection and env are used for the start alone.
  auto plan = providers::launch(manager.runner, selection);
  auto provider = provider_name(plan["public"]);
  bool protected_mode = project::project_isolation::policy(manager, project).value("mode", "") == "protected";
  if (provider != "claude" && protected_mode)
    throw UserError(
        "This provider is not yet supported by the protected worker image. Keep Claude for protected workers.");

  std::string sid, provider_id;
  fs::path workspace;
  Json saved_row;
  if (resume) {
    saved_row = manager.session(*resume, project);
    auto saved = profile_of(saved_row);
    if (endpoint(provider) && saved.value("baseUrl", Json()) != plan["public"].value("baseUrl", Json()))
      throw UserError(
          "This API conversation belongs to a different endpoint. Restore its endpoint or start a new conversation "
          "with the vault.");
    project::project_isolation::resume_guard(manager, saved_row);
    // Refuses a switch in either direction: a host session under the protected policy, or a
    // container session when the policy no longer asks for protection.
    if (protected_mode != project::project_isolation::protected_session(manager, *resume).has_value())
      throw UserError(
          "Start a new session when changing worker protection; saved provider histories cannot cross host and "
          "container boundaries.");
    if (field(saved_row, "agent") != agent_id) throw UserError("Resume the same agent identity.");
    sid = field(saved_row, "id");
    workspace = field(saved_row, "workspace");
    provider_id = field(saved_row, "provider_id");
    if (!fs::is_directory(workspace)) throw UserError("The saved agent workspace is missing.");
  } else {
    sid = platform::uuid::v4();
    // Codex gets no id up front. If provider_id is still empty at a later resume, no resume_id is
    // set below and the arguments are built without one.
    provider_id = provider == "codex" ? "" : platform::uuid::v4();
    workspace = fs::path(project) / ".quorvel" / "workspaces" / sid;
    make_working_copy(project, sid, workspace);
  }

  manager.forget_startup(sid);
  // Until the session row exists nothing else can find this launch: a refusal here
  // takes back the files it wrote and the working copy it made.
  agent_configs::Files files;
  std::vector<std::string> args;
  try {
    files = agent_configs::write(manager, sid, agent, project, workspace.string(), resume.has_value(), provider, plan);
    // This is the command line for claude. Codex replaces it as a whole further down, and the
    // endpoint providers start without using it.
    args = {"--setting-sources",
            "",
            "--settings",
            files.settings.string(),
            "--strict-mcp-config",
            "--mcp-config",
            files.mcp_file.string(),
            "--permission-mode",
            files.skip_approvals ? "bypassPermissions" : "acceptEdits",
            "--tools",
            "Read,Edit,Write,Glob,Grep,Bash",
            "--append-system-prompt-file",
            files.system_file.string()};
    // --resume needs a conversation that the tool has already begun. A session closed before its
    // first message was delivered has none, so its saved id is passed as --session-id again.
    bool fresh = !resume || untouched(manager, saved_row);
    args.push_back(fresh ? "--session-id" : "--resume");
    args.push_back(provider_id);
    if (provider == "codex") {
      std::optional<std::string> resume_id;
      if (resume && !provider_id.empty()) resume_id = provider_id;
      args = providers::codex_provider::arguments(manager.runner, sid, workspace.string(), files.command, files.system,
                                                  files.mcp, resume_id,
                                                  entry::component_command("hook", files.hook_config));
    }
    for (const auto& arg : plan.value("args", Json::array())) args.push_back(arg.get<std::string>());
  } catch (...) {
    remove_credentials(sid);
    // Deletes just a copy made by this call; the workspace of a resumed session holds earlier
    // work.
    if (!resume) {
      std::error_code ignored;
      // The error code form keeps a failed delete from throwing and hiding the exception that is
      // rethrown below.
      fs::remove_all(workspace, ignored);
    }
    throw;
  }

  manager.db([&](sqlite::Connection& c) {
    if (resume) {
      c.run("UPDATE sessions SET status='starting',updated=?,token=? WHERE id=?", {vault::now(), files.token, sid});
    } else {
      auto created = vault::now();
      c.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
            "VALUES(?,?,?,?,?,'starting',?,?,?,?)",
            {sid, project, agent_id, workspace.string(), provider_id,
             platform::json_text(Json{{"paused", false}, {"halted", false}, {"autoDeliveryPaused", false}}), created,
             created, files.token});
    }
  });

  // From here the row exists, so a failure marks it interrupted instead of erasing it, and the
  // working copy stays for a later resume.
  try {
    if (resume) {
      auto controls = platform::parse_json(field(saved_row, "controls").empty() ? "{}" : field(saved_row, "controls"));
      // Sent before the spawn, so a session saved as paused or halted has its controls back before
      // the tool runs.
      manager.call("restore-controls", {{"sessionId", sid}, {"controls", controls}});
    }
    manager.db([&](sqlite::Connection& c) {
      // Saved before the start, because a later resume compares its provider and baseUrl with this
      // profile even when this start fails.
      c.run("UPDATE sessions SET provider_profile=? WHERE id=?", {platform::json_text(plan["public"]), sid});
    });
    Json options = {{"id", sid},       {"cwd", workspace.string()}, {"command", plan.value("command", "")},
                    {"args", args},    {"cols", 100},               {"rows", 30},
                    {"env", plan.value("env", Json::object())}};
    // Replaces the host options with those for the container. Protected mode gets this far only
    // with claude, so the endpoint branch never meets it.
    if (protected_mode) options = project::project_isolation::prepare(manager, observability, sid, project, workspace.string(), args);
    if (endpoint(provider)) {
      // One configured server is accepted; a second one beside it is refused.
      if (files.mcp["mcpServers"].size() > 1)
        throw UserError(
            "API workers currently use Quorvel tools and managed remote connections. Disable direct MCP command "
            "connections or use a CLI provider.");
      auto worker = providers::start_endpoint_agent(manager, structured, sid, plan.value("connection", Json::object()), files.system);
      // Registered under workers_lock so that the handler below can find and close the worker if
      // the event or the vault entry fails.
      std::lock_guard guard(manager.workers_lock);
      manager.api_workers[sid] = worker;
    } else {
      manager.call("spawn", {{"options", options}});
    }
    manager.event(sid, "started",
          Json{{"agentId", agent_id},
               {"resumed", resume.has_value()},
               {"vaultRevision", files.context.value("revision", Json(0))},
               {"providerProfile", plan["public"]}});
    vault::AppendOptions record;
    record.run_id = sid;
    vault::append(project, "operation", agent_id, "Agent session opened",
                  Json{{"sessionId", sid},
                       {"workspace", workspace.string()},
                       {"resumed", resume.has_value()},
                       {"providerProfile", plan["public"]}},
                  record);
  } catch (...) {
    // Declared outside the locked block: the shared pointer is copied under workers_lock and
    // closed after its release, so close does not run with that lock held.
    std::shared_ptr<ApiWorker> worker;
    std::shared_ptr<ProtectedWorker> container;
    {
      std::lock_guard guard(manager.workers_lock);
      if (auto found = manager.api_workers.find(sid); found != manager.api_workers.end()) worker = found->second;
    }
    if (worker) worker->close();
    if ((container = manager.take_protected(sid))) container->stop();
    // An interrupted row no longer matches OPEN, so the agent can be opened again.
    manager.db([&](sqlite::Connection& c) { c.run("UPDATE sessions SET status='interrupted' WHERE id=?", {sid}); });
    remove_credentials(sid);
    throw;
  }
  return {{"sessionId", sid}, {"duplicate", false}};
}

void AgentRoad::remove_credentials(const std::string& sid) {
  for (const auto& file : agent_configs::credential_files(manager.runner.data, sid)) {
    std::error_code error;
    // A file that was never written is no error for fs::remove and passes silently. A real failure
    // is reported and the loop goes on, so one stuck file does not keep the rest in place.
    fs::remove(file, error);
    if (error) std::cerr << "quorvel: " << file.string() << " not removed: " << error.message() << std::endl;
  }
  providers::codex_provider::remove_profile(manager.runner, sid);
}

}  // namespace quorvel::sessions
