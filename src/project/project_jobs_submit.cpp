// The one entry of a new reviewed task: checks against the connected project and the
// run store, revisions of a finished proposal, retries that reuse a saved proposal along
// their recovery lineage, and the run with its job folder queued on the pool.
#include <mutex>
#include <set>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_jobs_run.h"
#include "project/project_profiles.h"
#include "project/project_resources.h"
#include "providers/provider_settings.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "team/organization.h"
#include "work/local_alpha.h"
#include "work/work_lifecycle.h"

namespace quorvel::project {

namespace {

// Bounds the retryOf links that walk_lineage follows, so a long history cannot keep a submission
// busy while it holds the mutation lock.
constexpr int lineage_limit = 32;

// What a revision keeps of its parent's configuration, null values included.
constexpr const char* inherited_keys[] = {"missionId",          "missionItemId",        "orchestratorConversationId",
                                          "authorAgentId",      "reviewerAgentId",      "authorDepartmentId",
                                          "reviewerDepartmentId", "delegationMode",     "agentContexts",
                                          "agentProfiles",      "departmentProfiles"};

// True only for a present, truthy member. A body that is not an object, a missing key and a null
// value all count as not set.
bool set(const Json& object, const char* key) { return object.is_object() && platform::truthy(object.value(key, Json())); }

// Judges the entry itself, so a link is refused even when it points to a regular file.
bool regular_file(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// The body with its owner-approved revised criteria trimmed and appended to the description.
Json revised(const Json& body) {
  // Without the criteria key the body passes unchanged. Once the key is there, even as null, every
  // condition below must hold.
  if (!body.is_object() || !body.contains("criteria")) return body;
  const Json& criteria = body["criteria"];
  const Json description = body.value("description", Json());
  std::string trimmed;
  if (criteria.is_string()) trimmed = platform::text::trim(criteria.get_ref<const std::string&>());
  // Counts code points after trimming, not bytes: "  é  " has length 1. Criteria that are not a
  // string leave the text empty and fail with length 0.
  const auto length = platform::text::code_points(trimmed);
  if (!set(body, "parentId") || !description.is_string() || !criteria.is_string() || length < 1 || length > 1000)
    throw UserError("Revised completion criteria must contain 1–1,000 characters.");
  Json copy = body;
  copy["criteria"] = trimmed;
  // Extending the description carries the criteria into the text that validate_task returns and
  // the run store keeps.
  copy["description"] = description.get<std::string>() +
                        "\n\nREVISED COMPLETION CRITERIA (owner approved for this revision):\n" + trimmed;
  return copy;
}

// The parent run of a revision (its canonical id), with its workflow and inherited keys
// merged into `config`; else the unset value the resolution gave.
Json parent_of(service::Runner& runner, const Json& body, Json& config) {
  // A direct revision names its parent in the body. A retry takes it from the configuration
  // instead, so retrying a failed revision again builds on the same parent. Any other task has
  // none.
  Json named = set(body, "parentId") ? body["parentId"]
               : set(body, "retryOf") ? config.value("parentId", Json())
                                      : Json();
  if (!platform::truthy(named)) return named;
  // The canonical form gives one spelling of the id for the store lookup, the folder name and the
  // saved parentId.
  const std::string parent = platform::uuid::canonical(named.get<std::string>());
  const Json row = shared::record(runner, parent);
  work::guard_retired(runner, parent);
  const Json status = row.value("status", Json());
  // Other states are refused, so a parent that is still being prepared or tested cannot serve as
  // the starting point.
  if (row.value("kind", Json()) != "project" || (status != "awaiting_review" && status != "failed"))
    throw UserError("Only a finished, unapplied project proposal can be revised.");
  const fs::path folder = service::folder_for(runner, parent);
  const Json saved = platform::read_json_file(folder / "project.json");
  // The candidate folder must exist because revision_copies will copy it as the start of the new
  // one.
  if (saved.value("path", Json()) != config.value("path", Json()) || !fs::is_directory(folder / "candidate"))
    throw UserError("This proposal cannot be revised in the selected folder.");
  const Json workflow = roles(saved);
  // The parent's workflow replaces the connected project's current one, and the digest is computed
  // anew with it. Changing only one of the two would make load refuse the task.
  config["workflow"] = workflow;
  config["workflowHash"] = fingerprint(workflow);
  for (const char* key : inherited_keys)
    if (saved.contains(key)) config[key] = saved[key];
  return parent;
}

// Requires retryOf in the body; submit checks that before calling the functions that use this.
fs::path earlier_attempt(service::Runner& runner, const Json& body) {
  return service::folder_for(runner, platform::uuid::canonical(body.at("retryOf").get<std::string>()));
}

// The saved session proposal of the attempt a retry repeats.
Json session_proposal(service::Runner& runner, const Json& body, const Json& config) {
  const fs::path previous = earlier_attempt(runner, body);
  if (!regular_file(previous / "session-proposal.json") || !fs::is_directory(previous / "snapshot"))
    throw UserError("This saved review copy is unavailable. Open the agent files and prepare a new review.");
  const auto current = service::inventory(config.at("path").get<std::string>());
  // The proposal was made against the earlier snapshot, so it is reused only while the project
  // still has exactly those files and digests.
  if (current != service::inventory(previous / "snapshot"))
    throw UserError(
        "The project changed after this review. Open the agent files and prepare a new review from the latest project.");
  Json saved = platform::read_json_file(previous / "session-proposal.json");
  // Called for its exception alone: a proposal that breaks the file rules is refused here, before
  // a run is created.
  validate_files(saved, current);
  return saved;
}

// Puts into `gathered` the text of each candidate file of `folder` that its manifest
// marks as changed, unless a newer attempt gave that path already.
void gather(const fs::path& folder, const Json& manifest, std::map<std::string, std::string>& gathered) {
  const Files baseline = as_files(manifest.at("baseline"));
  // With baseline a=1, b=2 and candidate a=1, b=3, c=4, this gathers b and c. The loop walks the
  // candidate only, so a file that is missing there leaves no trace.
  for (const auto& [name, hash] : as_files(manifest.at("candidate"))) {
    const auto found = baseline.find(name);
    // The first text stored for a path wins, so callers must go from the newest attempt to the
    // oldest.
    if ((found == baseline.end() || found->second != hash) && !gathered.contains(name))
      gathered[name] = platform::files::read_file(folder / "candidate" / name);
  }
}

std::string manifest_path(const Json& manifest) {
  return platform::text_member(manifest.value("project", Json::object()), "path");
}

// Follows the retryOf links from the earlier attempt `previous` and gathers what each older
// attempt changed, after proving that none of its evidence changed.
void walk_lineage(service::Runner& runner, const fs::path& previous, const Json& manifest, const Json& config,
                  std::map<std::string, std::string>& gathered) {
  const std::string path = config.value("path", "");
  // Folder names are run ids, so the starting attempt counts as visited and a chain that leads
  // back to it is caught.
  std::set<std::string> seen = {previous.filename().string()};
  fs::path current = previous;
  // Each turn reads one attempt's link, and the end of the chain needs a turn of its own. 31 older
  // attempts still pass; with 32 the loop runs out and the error below is thrown.
  for (int pass = 0; pass < lineage_limit; ++pass) {
    const Json retry = platform::read_json_file(current / "project.json").value("retryOf", Json());
    if (!platform::truthy(retry)) return;
    const std::string prior = platform::uuid::canonical(retry.get<std::string>());
    // Insertion fails for an id met before: if A retries B and B retries A, the second sight of A
    // ends the walk.
    if (!seen.insert(prior).second) throw UserError("Saved recovery history contains a cycle.");
    current = service::folder_for(runner, prior);
    if (platform::read_json_file(current / "project.json").value("path", Json()) != path)
      throw UserError("Saved recovery history belongs to another project.");
    // An attempt that ended before its manifest was written has no files to give, but the walk
    // goes on through its own retryOf link.
    if (!regular_file(current / "manifest.json")) continue;
    const Json older = platform::read_json_file(current / "manifest.json");
    // Every older attempt must share the newest one's project, baseline and resources, since files
    // from several attempts are merged into one proposal against one starting point. Its candidate
    // must also still match its own manifest.
    if (manifest_path(older) != path || as_files(older.at("baseline")) != as_files(manifest.at("baseline")) ||
        as_files(older.value("resources", Json::object())) != as_files(manifest.value("resources", Json::object())) ||
        service::inventory(current / "candidate") != as_files(older.at("candidate")))
      throw UserError("Saved recovery history changed. Prepare a fresh review instead.");
    gather(current, older, gathered);
  }
  throw UserError("Saved recovery history is too long. Prepare a fresh review instead.");
}

// The author proposal an earlier attempt last put to review, with its files gathered
// along the recovery lineage; none when that attempt got no manifest or proposal.
std::optional<Json> preserved_proposal(service::Runner& runner, const Json& body, const Json& config) {
  const fs::path previous = earlier_attempt(runner, body);
  // Without both files there is nothing to reuse. submit then saves no retry-proposal.json and
  // propose asks the author afresh.
  if (!regular_file(previous / "manifest.json") || !regular_file(previous / "coding-review.json")) return std::nullopt;
  const Json manifest = platform::read_json_file(previous / "manifest.json");
  const std::string path = config.value("path", "");
  // The empty path is tested separately, because two missing paths would otherwise compare as
  // equal.
  if (manifest_path(manifest).empty() || manifest_path(manifest) != path)
    throw UserError("Saved proposal belongs to another project.");
  // The manifest is taken as a true record only while the project, the earlier candidate and the
  // resources all still match it.
  if (service::inventory(path) != as_files(manifest.at("baseline")) ||
      service::inventory(previous / "candidate") != as_files(manifest.at("candidate")) ||
      as_files(service::resources(path)) != as_files(manifest.value("resources", Json::object())))
    throw UserError("Files changed since the saved proposal. Prepare a fresh review instead of reusing it.");
  Json proposal = platform::read_json_file(previous / "coding-review.json");
  std::map<std::string, std::string> gathered;  // byte order of UTF-8 is code-point order
  // The latest attempt goes first so that its version of a file wins over those in older attempts.
  gather(previous, manifest, gathered);
  walk_lineage(runner, previous, manifest, config, gathered);
  Json files = Json::array();
  for (const auto& [name, text] : gathered) files.push_back({{"path", name}, {"content", text}});
  // Replaces only the file list; the other members stay as saved in coding-review.json.
  proposal["files"] = files;
  // The merged list can break a limit that each attempt kept: 20 files from one and 10 different
  // ones from another make 30, above the 24 that validate_files accepts.
  validate_files(proposal, as_files(manifest.at("baseline")));
  return proposal;
}

// The job folder of a new run: it must not exist yet.
void make_job_folder(const fs::path& folder) {
  platform::files::create_private_folders(folder.parent_path());
  // A folder already present under this id is an error, so a run never starts among another run's
  // files.
  if (!fs::create_directory(folder))
    throw fs::filesystem_error("create", folder, std::make_error_code(std::errc::file_exists));
  // Replaces the mode outright, leaving access to the owner alone.
  fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace

// Expects a run that is already in the store. Any standard exception up to and including queuing
// marks that run as failed and then reaches the caller.
void launch(service::Runner& runner, const std::string& rid, const RunServices& services,
            const std::function<void(const fs::path&)>& prepare) {
  try {
    const fs::path folder = service::folder_for(runner, rid);
    make_job_folder(folder);
    // The files must be complete before the job is queued, since a worker may start reading them
    // at once.
    prepare(folder);
    // The job outlives this call, so the id and services are copied into it; the runner is held by
    // reference and must outlive the pool's jobs.
    runner.pool.submit([&runner, rid, services] { run(runner, rid, services); });
  } catch (const std::exception& failure) {
    // A queued run without its job would block every later submission until a restart.
    runner.store.update(rid, "failed", "Needs human", "Idle", "task.failed", "coding",
                        "The task could not be prepared: " +
                            platform::failure_text(failure, "The task configuration could not be saved."),
                        "error");
    // Rethrown so that the caller sees the failure too and does not receive the id as if the task
    // were queued.
    throw;
  }
}

// Does every check that can refuse the task before the store gets a row, so a refusal leaves
// neither a run nor a folder behind.
Json submit(service::Runner& runner, const Json& original, const std::optional<Json>& pinned,
            const RunServices& services) {
  // Comes before validate_task, so the description is judged with the criteria already added.
  const Json body = revised(original);
  const auto [title, description] = shared::validate_task(body);
  const std::string command = platform::uuid::canonical(platform::required(body, "commandId").get<std::string>());

  // Held to the end, so two submissions cannot both find no active run and both create one. A job
  // that starts early waits for this lock in TaskRun::copies.
  std::scoped_lock hold(runner.mutation_lock);
  // A repeated command gets the id of its first run. This comes before the project checks, so the
  // repeat is answered even if the project was changed or disconnected since.
  if (const auto existing = runner.store.run_for_command(command)) return {{"id", *existing}, {"duplicate", true}};
  const auto connected = configuration(runner);
  if (!connected) throw UserError("Connect a project folder first.");
  Json config = *connected;
  if (pinned && platform::truthy(*pinned)) {
    // A pinned configuration may differ from the connected one in other members, but must name the
    // same folder.
    if (pinned->value("path", Json()) != config["path"])
      throw UserError("Select the original project before retrying or dispatching.");
    config = *pinned;
  }
  preflight(config);
  // The sender may state which project and workflow it last saw. A stated value that is out of
  // date is refused; an omitted one is not compared.
  if (set(body, "projectPath") && body["projectPath"] != config.value("path", Json()))
    throw UserError("The selected project changed. Refresh the workspace before sending this task.");
  if (set(body, "workflowHash") && body["workflowHash"] != config.value("workflowHash", Json()))
    throw UserError("The project workflow changed. Refresh before sending this task.");
  // Changes config as well as returning the parent, so it must run before team::bind receives the
  // merged configuration.
  const Json parent = parent_of(runner, body, config);
  const Json newest = runner.store.snapshot()["runs"];
  for (const auto& run : newest)
    if (service::active_status(run.value("status", ""))) throw UserError("Wait for the active task before submitting another.");
  config = team::bind(runner, config, body);
  // A retry of a revision also has a parent, but is not attached as a new revision.
  if (platform::truthy(parent) && !set(body, "retryOf")) work::attach_revision(runner, body, config);
  // Applied after the merge and the binding, so values in the body win over inherited ones.
  for (const char* key : {"missionId", "missionItemId", "retryOf", "retryCommandId"})
    if (set(body, key)) config[key] = body[key];
  // At most one of the two gets filled: agentSessionId in the final config decides which kind of
  // saved proposal a retry looks for.
  std::optional<Json> saved_session, saved_proposal;
  if (set(config, "agentSessionId") && set(body, "retryOf")) saved_session = session_proposal(runner, body, config);
  if (set(body, "retryOf") && !set(config, "agentSessionId")) saved_proposal = preserved_proposal(runner, body, config);

  const std::string rid = runner.store.create(command, title, description, "project").first;
  launch(runner, rid, services, [&](const fs::path& folder) {
    // Written even when null, because load treats a project.json without this key as damaged.
    config["parentId"] = parent;
    shared::write_json(folder / "project.json", config);
    if (saved_session) shared::write_json(folder / "session-proposal.json", *saved_session);
    if (saved_proposal) shared::write_json(folder / "retry-proposal.json", *saved_proposal);
  });
  return {{"id", rid}, {"duplicate", false}};
}

// The entries are matched by position, so their order must follow the members of work::Pipeline.
work::Pipeline pipeline(const RunServices& services) {
  return {
      configuration,
      connect,
      [services](service::Runner& runner, const Json& body, const Json& pinned) {
        // The pinned value arrives here as a filled optional even when it is null, which is why
        // submit also tests whether it is truthy.
        return submit(runner, body, pinned, services);
      },
      cancel,
      [](const Json& workflow) { return normalize(workflow); },
      [](const Json& workflow) { return fingerprint(workflow); },
      [](service::Runner& runner) {
        // The same default serves a missing provider and one that is not a string.
        const Json provider = providers::read(runner).value("provider", Json("claude"));
        return provider.is_string() ? provider.get<std::string>() : std::string("claude");
      },
  };
}

}  // namespace quorvel::project
