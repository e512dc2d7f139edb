/*
 * Connects a project folder and saves its workflow settings. A folder's workflow lives in its own
 * profile file, which outlasts a switch to another project, while project.json holds the connected
 * project and the library remembers each configuration. connect reads the profile and configure
 * writes it; both hold mutation_lock and refuse while a run is active. configuration recomputes
 * the workflow hash at each read, and configure compares the owner's hash with it to refuse a save
 * based on old settings.
 */
#include "project/project_jobs.h"

#include <mutex>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "project/framework_checks.h"
#include "project/project_profiles.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/local_alpha.h"

namespace quorvel::project {

namespace {


fs::path resolved_folder(const std::string& path) {
  // The system reads a name only up to a NUL: the folder before it must not be taken instead.
  if (path.find('\0') != std::string::npos) throw UserError("Choose a project folder.");
  std::error_code error;
  // canonical fails for a path that does not exist and resolves links and "..", so different
  // spellings of one folder lead to the same library key and profile.
  auto resolved = fs::canonical(fs::absolute(path), error);
  if (error) throw FolderUnavailable(path + ": " + error.message());
  return resolved;
}

Json profile_workflow(service::Runner& runner, const fs::path& root) {
  return normalize(platform::read_json_file(profile_path(runner, root), Json()));
}

}  // namespace

fs::path profile_path(service::Runner& runner, const fs::path& root) {
  return runner.data / "project-profiles" / (service::key(root) + ".json");
}

std::optional<Json> configuration(service::Runner& runner) {
  auto saved = service::saved_configuration(runner);
  if (!saved) return std::nullopt;
  Json config = std::move(*saved);
  auto selected = providers::read(runner).value("provider", Json(""));
  // A provider that is not a string or not in the catalog becomes "Unknown provider". The label is
  // set at each read, so the one stored in project.json is never returned.
  auto entry = selected.is_string() ? providers::entry(selected.get<std::string>()) : std::nullopt;
  config["provider"] = entry ? (*entry)["label"] : Json("Unknown provider");
  config["workflow"] = normalize(config.contains("workflow") ? config["workflow"] : Json());
  config["workflowHash"] = fingerprint(config["workflow"]);
  return config;
}

Json connect(service::Runner& runner, const std::string& path) {
  std::scoped_lock hold(runner.mutation_lock);
  if (runner.store.busy()) throw UserError("Wait for the active task before changing folders.");
  auto root = resolved_folder(path);
  if (!fs::is_directory(root)) throw UserError("Choose a project folder.");
  // The inventory may refuse the folder, so it runs before anything is written and a refusal
  // leaves the former project connected.
  auto files = service::inventory(root).size();
  Json workflow = profile_workflow(runner, root);
  Json library = work::library(runner);
  auto id = service::key(root);
  // A known folder keeps its saved name and other fields; a new one is named after its last path
  // part, "shop" for "/work/shop".
  Json config = library.contains(id) ? library[id] : Json::object();
  if (!config.contains("name")) config["name"] = root.filename().string();
  config["path"] = root.string();
  config["sourceFiles"] = files;
  config["provider"] = "Claude Code";
  config["workflow"] = workflow;
  config["workflowHash"] = fingerprint(workflow);
  work::pause_all(runner);
  shared::write_json(runner.data / "project.json", config);
  work::remember(runner, config);
  team::ensure(runner, config);
  vault::write_policy_note(root);
  return config;
}

Json configure(service::Runner& runner, const Json& body) {
  std::scoped_lock hold(runner.mutation_lock);
  auto config = configuration(runner);
  // A body without `projectPath` compares as null, which equals no path, and is refused.
  if (!config || body.value("projectPath", Json()) != (*config)["path"])
    throw UserError("The selected project changed. Refresh before saving settings.");
  if (runner.store.busy()) throw UserError("Wait for the active task before changing workflow settings.");
  if (body.value("workflowHash", Json()) != (*config)["workflowHash"])
    throw UserError("Workflow settings changed. Refresh before saving.");
  fs::path root = (*config)["path"].get<std::string>();
  // Checked only when the body sends it; package_info reads the folder's present state for the
  // comparison.
  if (body.contains("packageHash") && body["packageHash"] != package_info(root)["packageHash"])
    throw UserError("Package commands changed. Refresh before selecting scripts again.");
  Json workflow = normalize(body.contains("workflow") ? body["workflow"] : Json());
  // Sealing comes before both writes and the new hash, so the profile, project.json and the
  // returned configuration hold the same workflow.
  seal(root, workflow);
  platform::files::create_private_folders(runner.data / "project-profiles");
  shared::write_json(profile_path(runner, root), workflow);
  (*config)["workflow"] = workflow;
  (*config)["workflowHash"] = fingerprint(workflow);
  shared::write_json(runner.data / "project.json", *config);
  work::remember(runner, *config);
  return *config;
}

}  // namespace quorvel::project
