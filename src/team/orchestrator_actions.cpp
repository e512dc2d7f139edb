// The owner's conversation actions: create and message start a planning turn, cancel
// asks a running turn to stop, approve saves a ready plan as a draft mission.
#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "team/orchestrator.h"
#include "team/organization.h"
#include "team/organization_acts.h"
#include "vault/project_vault.h"

namespace quorvel::team::orchestrator {

namespace {

// One action: the context, the configuration with `organizationAssignment`, the team
// document and the conversations as read at entry.
struct Entry {
  // These three refer to the arguments of `action`, so an Entry must not outlive that call. That
  // is why start_turn gives the pool the runner and a copy of the services, never the entry.
  service::Runner& runner;
  const Services& services;
  const Json& body;
  // A copy, to which `action` adds `organizationAssignment` before any hashing or saving.
  Json config;
  Json registry;
  // The working copy of the whole document; edits reach the disk only through save.
  Json values;

  const std::string& path() const { return config.at("path").get_ref<const std::string&>(); }
};


// The conversation that recorded `command`, of any project.
std::optional<std::string> recorded(const Json& values, const std::string& command) {
  // Searching every project lets `action` recognise a request that was first sent while another
  // folder was connected, and refuse it with a clear message.
  for (const auto& [id, record] : values.items())
    for (const auto& each : platform::member(record, "commands"))
      if (each == command) return id;
  return std::nullopt;
}

Json last_entries(const Json& list, std::size_t count) {
  Json tail = Json::array();
  if (!list.is_array()) return tail;
  // The size is compared first because the subtraction is unsigned and would wrap on a short list.
  // With 15 entries and a count of 12 the copy starts at index 3; with 5 entries it starts at 0.
  for (std::size_t i = list.size() > count ? list.size() - count : 0; i < list.size(); ++i) tail.push_back(list[i]);
  return tail;
}

// Marks a turn that could not start as failed, in the run and (when it was saved) the conversation.
void start_failed(Entry& entry, const std::string& rid, const std::string& cid, const std::exception& failure) {
  entry.runner.store.update(rid, "failed", "Idle", "Idle", "orchestrator.stopped", "god",
                            "Could not initialize planning: " + platform::failure_text(failure, "Planning input is damaged."),
                            "error");
  // A new conversation enters `values` only just before its first save, so a failure earlier than
  // that, such as in making the run folder, leaves no record to mark. An existing conversation is
  // found here and marked failed.
  if (!entry.values.contains(cid)) return;
  Json& record = entry.values[cid];
  record["status"] = "failed";
  record["error"] = "Planning did not start. Send a new message to retry.";
  raise_version(record);
  // A file-system failure of this save is passed over: the run records the failure, and
  // the first failure is the one to report.
  try {
    save(entry.runner, entry.values);
  } catch (const FolderUnavailable&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
}

// `record` is a copy, so nothing changes in `values` until it is assigned back. The refusals up to
// the inventory come before the run is created, so a refused message leaves neither a run nor a
// changed conversation.
Json start_turn(Entry& entry, Json record, const std::string& command) {
  if (record.value("status", Json()) == "approved")
    throw UserError("This conversation already created a mission. Start another conversation for a new plan.");
  if (worker_busy(entry.runner)) throw UserError("Wait for the active worker or cancel it before planning.");
  const std::string text = short_text(entry.body.value("text", Json()), 6000, "Message");
  // Counts stored messages before this one is added: 39 pass and 40 are refused.
  if (record.value("messages", Json::array()).size() >= 40)
    throw UserError("Start a fresh conversation; this one has reached its saved-turn limit.");
  const Json document = entry.services.planning_context(entry.body);
  std::string project_context;
  Json used = Json::array();
  std::map<std::string, std::string> files;
  // A supplied document replaces the project files as context, so `used` stays empty. The
  // inventory is still taken, because approval compares the sources against it.
  if (document.is_null()) {
    std::tie(project_context, used, files) =
        context(entry.config, entry.body.value("selectedFiles", Json::array()), text);
  } else {
    project_context = document.get<std::string>();
    files = service::inventory(entry.path());
  }
  const std::string title = platform::text_member(record, "title");
  // The prefix takes 6 characters and the title at most 94 code points, keeping the run title
  // within 100.
  const auto [rid, created] = entry.runner.store.create(
      command, "Plan: " + std::string(platform::text::code_point_prefix(title, 94)), text, "planning");
  // `action` found no conversation holding this command, yet a run for it exists, so an earlier
  // attempt stopped between creating the run and saving the conversation.
  if (!created)
    throw UserError("This planning request was interrupted before its conversation was saved. Send again as a new "
                    "request; the previous attempt will not be replayed.");
  const std::string cid = record.at("id").get<std::string>();
  try {
    const auto folder = service::folder_for(entry.runner, rid);
    fs::create_directories(folder.parent_path());
    // Only the parent is made beforehand, so a false result means this run's own folder was
    // already there, and its contents are not reused.
    if (!fs::create_directory(folder)) throw Unavailable("The planning run folder already exists.");
    record["chiefContext"] = last_entries(
        platform::member(platform::member(platform::member(entry.registry, "chats"), CHIEF), "messages"), 12);
    // The configuration, its hash and the source hashes record what this turn plans against;
    // `changed` compares them with the current state at approval.
    record["project"] = entry.config;
    record["configHash"] = config_hash(entry.config);
    record["sourceHashes"] = Json(files);
    record["selectedFiles"] = used;
    record["status"] = "thinking";
    record["runId"] = rid;
    raise_version(record);
    // The previous turn's plan, questions and error are cleared, so an old plan cannot be approved
    // while a new one is being made.
    record["plan"] = nullptr;
    record["questions"] = Json::array();
    record["error"] = nullptr;
    record["messages"].push_back({{"role", "user"}, {"content", text}, {"time", service::now()}});
    // Stored in the same save as the message, so a resent command is recognised exactly when its
    // message was kept.
    record["commands"].push_back(command);
    entry.values[cid] = record;
    // The conversation and then the input file are written before the turn is queued, so both are
    // on disk by the time a worker can pick it up.
    save(entry.runner, entry.values);
    shared::write_json(folder / "planning-input.json", {{"conversation", record}, {"context", project_context}});
    service::Runner& runner = entry.runner;
    const Services services = entry.services;
    // The services and both ids are copied because this call may return before the turn runs. The
    // runner is held by reference and must outlive the pool's work.
    runner.pool.submit([&runner, services, cid, rid = rid] { plan_turn(runner, services, cid, rid); });
  } catch (const std::exception& failure) {
    // Everything after the run's creation is inside this try, so a failed start does not leave the
    // run looking active. The first failure is then rethrown to the caller.
    start_failed(entry, rid, cid, failure);
    throw;
  }
  return {{"id", cid}};
}

Json create(Entry& entry, const std::string& command) {
  // The request names the project its sender had in view, which may no longer be the connected
  // one.
  if (entry.body.value("projectPath", Json()) != entry.config.at("path"))
    throw UserError("The selected project changed. Refresh first.");
  // Checked here as well as in start_turn because the title is made from this text first.
  const std::string text = short_text(entry.body.value("text", Json()), 6000, "Message");
  // The record is not in `values` yet, so if start_turn refuses, no empty conversation is left
  // behind. Its version 0 becomes 1 when the turn starts.
  const Json record = {{"id", platform::uuid::v4()},
                       {"title", entry.services.readable_title(text)},
                       {"projectPath", entry.path()},
                       {"project", entry.config},
                       {"status", "idle"},
                       {"version", 0},
                       {"messages", Json::array()},
                       {"questions", Json::array()},
                       {"plan", nullptr},
                       {"commands", Json::array()},
                       {"selectedFiles", Json::array()}};
  return start_turn(entry, record, command);
}

// Only leaves a request in the run's folder. The record and its version stay as they are, so the
// conversation still shows "thinking" until the turn's end is recorded.
Json cancel(Entry& entry, const Json& record) {
  if (record.value("status", Json()) != "thinking") throw UserError("The orchestrator is not currently running.");
  const auto rid = platform::text_member(record, "runId");
  shared::write_json(service::folder_for(entry.runner, rid) / "cancel.json", {{"requested", true}});
  return {{"id", record.at("id")}, {"cancellationRequested", true}};
}

// Whether the connected folder's sources or the planned-against settings changed since the last turn.
bool changed(const Entry& entry, const Json& record) {
  // Comparing whole path-to-digest maps catches added, removed and edited files alike. A record
  // without saved hashes compares with null and counts as changed.
  const Json sources(service::inventory(entry.path()));
  if (sources != record.value("sourceHashes", Json())) return true;
  Json config = entry.config;
  // `action` always adds the assignment to the current configuration. If the saved one had none,
  // its hash was made without that key, so it is removed here; otherwise the hashes could never
  // match.
  if (!platform::member(record, "project").contains("organizationAssignment")) config.erase("organizationAssignment");
  return config_hash(config) != platform::text_member(record, "configHash");
}

Json draft_items(const Entry& entry, const Json& plan) {
  Json items = Json::array();
  for (const auto& task : plan.at("tasks")) {
    // Each task starts from its own copy of the project's workflow and replaces just the two
    // roles, so the other settings carry over and one task's roles do not leak into the next.
    Json workflow = platform::member(entry.config, "workflow");
    if (!workflow.is_object()) workflow = Json::object();
    workflow["author"] = task.at("author");
    workflow["reviewer"] = task.at("reviewer");
    workflow = entry.services.normalize(workflow);
    const Json texts = entry.services.item_data(task);
    Json item = {{"id", task.at("id")},         {"title", texts.at("title")},
                 {"description", texts.at("description")}, {"criteria", texts.at("criteria")},
                 {"attempts", Json::array()}, {"dependsOn", task.at("dependsOn")},
                 {"workflow", workflow}};
    const Json pair = select_pair(entry.runner, entry.config, task);
    // Copied last, so these keys win over any of the same name set above.
    for (const auto& [key, value] : pair.items()) item[key] = value;
    items.push_back(item);
  }
  return items;
}

// The order of writes matters: mission, vault entry, conversation, then the run event. If it is
// cut off after the mission, the conversation is still not approved, and either a repeated
// approval or recover at start-up completes it from the saved mission.
Json approve(Entry& entry, const std::string& cid) {
  // A reference, so the edits below are what save writes. `action` has already checked that the id
  // exists, so the lookup adds nothing.
  Json& record = entry.values[cid];
  if (record.value("status", Json()) != "ready" || !platform::truthy(record.value("plan", Json())))
    throw UserError("Resolve questions and obtain a plan before approval.");
  if (changed(entry, record))
    throw UserError("Project inputs or settings changed. Send a new message to refresh the plan before approving.");
  // The plan comes from the request, not from the saved record, so it may differ from the chief's
  // and goes through every check again.
  Json plan = clean_plan(entry.services, entry.body.value("plan", Json()), platform::member(entry.registry, "agents"));
  Json missions = entry.services.missions(entry.runner);
  if (missions.contains(cid)) {
    // An approval cut short after its mission was saved finishes without a second mission.
    plan = missions[cid].value("orchestratorPlan", Json());
  } else {
    // Keyed by the conversation id, which is what lets a repeated approval and recover find this
    // mission.
    missions[cid] = {{"id", cid},
                     {"title", plan.at("title")},
                     {"brief", plan.at("brief")},
                     {"project", record.at("project")},
                     {"mode", "draft"},
                     {"items", draft_items(entry, plan)},
                     {"version", 0},
                     {"orchestratorConversationId", cid},
                     {"orchestratorPlan", plan}};
    entry.services.persist(entry.runner, missions);
  }
  const std::string rid = platform::text_member(record, "runId");
  vault::AppendOptions options;
  options.run_id = rid;
  options.status = "active";
  // Derived from the conversation id, so a repeated approval uses the same entry id instead of a
  // new one.
  options.entry_id = "approved-plan:" + cid;
  vault::append(entry.path(), "plan", "user", platform::text_member(plan, "title"), plan, options);
  record["status"] = "approved";
  record["missionId"] = cid;
  record["plan"] = plan;
  raise_version(record);
  save(entry.runner, entry.values);
  entry.runner.store.db([&](platform::sqlite::Connection& c) {
    service::Store::event(c, rid, "orchestrator.plan_approved", "god",
                          "Approved plan saved as a draft mission. No workers started.");
  });
  return {{"missionId", cid}};
}

}  // namespace

Json action(service::Runner& runner, const Services& services, const Json& body) {
  // Held until the action returns, so a turn queued by start_turn cannot save its result before
  // this call is done.
  std::lock_guard guard(runner.mutation_lock);
  auto config = services.configuration(runner);
  if (!config) throw UserError("Connect a project before opening Command Tolvane.");
  Entry entry{runner, services, body, *config, registry(runner, *config), Json()};
  // Must be set before any action runs, since both start_turn and `changed` hash this
  // configuration.
  entry.config["organizationAssignment"] = platform::member(entry.registry, "assignment");
  entry.values = all_conversations(runner);
  const std::string act = platform::text_member(body, "action");
  std::string command;
  if (act == "create" || act == "message" || act == "approve") command = command_id(body);
  if (act == "create" || act == "message") {
    // Answered before the version check, because the first attempt already raised the version. A
    // message sent at version 3 moves the record to 4; the same request resent with 3 gets the
    // conversation id back, not a conflict.
    if (const auto cid = recorded(entry.values, command)) {
      if (platform::member(entry.values[*cid], "projectPath") != entry.config.at("path"))
        throw UserError("Select the original project to retrieve this request.");
      return {{"id", *cid}, {"duplicate", true}};
    }
  }
  // Returns before the lookup below, as a new conversation has no id to send.
  if (act == "create") return create(entry, command);
  const std::string cid = platform::uuid::canonical(platform::required(body, "conversationId").is_string()
                                                        ? body["conversationId"].get<std::string>()
                                                        : std::string());
  if (!entry.values.contains(cid)) throw NotFound("'" + cid + "'");
  const Json record = entry.values[cid];
  if (platform::member(record, "projectPath") != entry.config.at("path"))
    throw UserError("Select this conversation\u2019s project first.");
  // This too comes before the version check: approval raised the version, so a repeated request
  // carries an old one and should still receive the mission id.
  if (act == "approve" && platform::truthy(platform::member(record, "missionId")))
    return {{"missionId", record["missionId"]}, {"duplicate", true}};
  check_version(body, platform::member(record, "version"), "This conversation changed. Refresh before continuing.");
  if (act == "cancel") return cancel(entry, record);
  if (act == "approve") return approve(entry, cid);
  // An unknown action is reported only after the conversation, project and version checks have
  // passed.
  if (act != "message") throw UserError("Unknown orchestrator action.");
  return start_turn(entry, record, command);
}

}  // namespace quorvel::team::orchestrator
