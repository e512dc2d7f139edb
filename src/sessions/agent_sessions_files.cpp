// The owner's view of a session's working copy against its baseline, and the proposal
// that turns the copy's changes into a reviewed project task.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "platform/crypto.h"
#include "platform/diff.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_editor.h"
#include "sessions/agent_road.h"
#include "shared/coding_tasks.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::sessions {

namespace {

using Inventory = std::map<std::string, std::string>;

constexpr const char* BASELINE = ".quorvel-baseline.json";

// The connected folder's inventory as the working copy was made from it. The agent
// can write this file, so it is read like any file of the copy: never a pipe.
Inventory baseline_of(const fs::path& workspace) {
  auto bytes = platform::files::read_regular_file(workspace / BASELINE);
  if (!bytes) throw FolderUnavailable((workspace / BASELINE).string() + ": not a regular file");
  Json parsed = platform::parse_json_text(*bytes);
  if (!parsed.is_object()) throw UserError("The working copy's baseline is not a JSON object.");
  Inventory baseline;
  for (const auto& [path, digest] : parsed.items()) baseline[path] = digest.is_string() ? digest.get<std::string>() : "";
  return baseline;
}

bool changed(const Inventory& baseline, const std::string& path, const std::string& digest) {
  auto found = baseline.find(path);
  return found == baseline.end() || found->second != digest;
}

// The bytes of the working copy's file `name`, read as the file tools read it: never a
// pipe, device or file with another hard link, which may be a file outside the copy.
std::string working_copy_bytes(const fs::path& workspace, const std::string& name) {
  auto path = service::safe_target(workspace, name);
  auto status = service::working_copy_entry(path);
  std::optional<std::string> bytes;
  if (status && S_ISREG(status->st_mode)) bytes = platform::files::read_seen_file(path, *status);
  if (!bytes) throw UserError("This file is unavailable.");
  return *bytes;
}

// The connected project's text at `name`, line ends read as LF; empty when no file is there.
std::string project_text(const fs::path& project, const std::string& name) {
  auto path = service::safe_target(project, name);
  if (!fs::exists(fs::symlink_status(path))) return "";
  auto bytes = platform::files::read_regular_file(path);
  if (!bytes) throw FolderUnavailable(path.string() + ": not a regular file");
  if (platform::files::first_invalid_utf8(*bytes)) throw UserError("The project file " + name + " is not UTF-8 text.");
  return platform::text::universal_newlines(*bytes);
}

}  // namespace

Json AgentRoad::files(const std::string& project, const std::string& sid, const std::optional<std::string>& name) {
  auto row = manager.session(sid, project);
  fs::path workspace = field(row, "workspace");
  auto inventory = service::inventory(workspace);
  auto baseline = baseline_of(workspace);
  Json entries = Json::array();
  for (const auto& [path, digest] : inventory)
    entries.push_back({{"path", path}, {"changed", changed(baseline, path, digest)}, {"new", !baseline.contains(path)}});
  Json missing = Json::array();
  for (const auto& [path, digest] : baseline)
    if (!inventory.contains(path)) missing.push_back(path);
  Json view = {{"files", entries},
               {"workspace", field(row, "workspace")},
               {"missingFiles", missing},
               {"editor", agent_editor::state(manager.runner)}};
  if (!name || name->empty()) return view;
  // Only listed files are read: the name is compared before it is used as a path.
  if (!inventory.contains(*name)) throw UserError("This file is unavailable.");
  auto bytes = working_copy_bytes(workspace, *name);
  auto content = platform::text::universal_newlines(bytes);
  view["content"] = content;
  view["sha256"] = platform::crypto::sha256_hex(bytes);
  view["diff"] = platform::diff::unified(project_text(project, *name), content, "project/" + *name, "agent/" + *name, 3,
                                         platform::diff::Breaks::unicode);
  return view;
}

Json AgentRoad::submit_proposal(const Json& row, const Json& body) {
  auto status = field(row, "status");
  if (status != "idle" && status != "closed" && status != "interrupted")
    throw UserError("Wait for the agent to finish before reviewing its files.");
  auto [title, prompt] = shared::validate_task(Json{{"title", body.value("title", Json())},
                                                    {"description", body.value("description", Json())}});
  const Json& given = platform::required(body, "commandId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  auto command = platform::uuid::canonical(given.get_ref<const std::string&>());
  fs::path workspace = field(row, "workspace");
  auto& runner = manager.runner;

  std::scoped_lock hold(runner.mutation_lock);
  if (auto existing = runner.store.run_for_command(command)) return {{"id", *existing}, {"duplicate", true}};
  auto config = project::configuration(runner);
  auto connected = field(row, "project");
  if (!config || (*config).value("path", Json()) != connected) throw UserError("The project changed.");
  auto baseline = baseline_of(workspace);
  auto inventory = service::inventory(workspace);
  if (service::inventory(connected) != baseline)
    throw UserError("The original project changed. Start a fresh session before proposing changes.");
  for (const auto& [path, digest] : baseline)
    if (!inventory.contains(path))
      throw UserError("File deletions require a separate review workflow and are not supported by this proposal path.");

  Json files = Json::array();
  for (const auto& [path, digest] : inventory)
    if (changed(baseline, path, digest)) files.push_back({{"path", path}, {"content", working_copy_bytes(workspace, path)}});
  Json proposal = {{"summary", prompt}, {"reviewSteps", {"Review the agent workspace diff."}}, {"files", files}};
  project::validate_files(proposal, baseline);
  Json task = team::bind(runner, *config,
                         Json{{"authorAgentId", field(row, "agent")}, {"reviewerAgentId", field(body, "reviewerAgentId")}});
  task["parentId"] = nullptr;
  task["agentSessionId"] = field(row, "id");

  auto rid = runner.store.create(command, title, prompt, "project").first;
  project::launch(runner, rid, project::RunServices(&structured), [&](const fs::path& folder) {
    shared::write_json(folder / "project.json", task);
    shared::write_json(folder / "session-proposal.json", proposal);
    // The reader is the session's agent, whose work the review takes as its proposal.
    vault::before(connected, field(row, "agent"), rid, "submit-independent-review");
  });
  return {{"id", rid}, {"duplicate", false}};
}

}  // namespace quorvel::sessions
