// Start-up initialisation of the connected project's vault: the policy note, then the
// history kept outside the vault, each item once. Nothing is rerun.
#include <array>
#include <system_error>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"

namespace quorvel::vault {

namespace {

// Stored by write_policy_note as the body of the policy record. The entry id there is fixed, so a
// change to this wording keeps the same id.
constexpr std::string_view policy_text =
    "Read the latest adopted decisions and plans before each operation. Record proposals, decisions, plans, outputs "
    "and results here. Proposed content is not approval. Preserve project scope and existing review controls.";

// Uses the error-code form of is_directory, so a missing runs folder ends the step quietly. The
// iterators below take no error code, so a folder that cannot be read throws and stops the
// initialisation.
void mirror_runs(service::Runner& runner, const std::string& project) {
  std::error_code error;
  fs::path runs = runner.data / "runs";
  if (!fs::is_directory(runs, error)) return;
  for (const auto& run : fs::directory_iterator(runs)) {
    if (!run.is_directory() || project_for_run(run.path()) != project) continue;
    for (const auto& file : fs::directory_iterator(run.path())) {
      std::string name = file.path().filename().string();
      // The scan stays at the top level of a run folder: "report.json" is mirrored, while
      // ".report.json", "report.txt" and files in subfolders are passed over.
      if (file.is_regular_file() && name.ends_with(".json") && !name.starts_with(".")) mirror_artifact(file.path());
    }
  }
}

// Missing or oddly shaped chats are skipped rather than refused, unlike the state files below,
// where a wrong shape throws.
void record_chats(const Json& team, const std::string& project) {
  if (!team.contains("chats") || !team["chats"].is_object()) return;
  for (const auto& [agent, chat] : team["chats"].items()) {
    if (!chat.is_object() || !chat.contains("messages")) continue;
    for (const Json& message : chat["messages"]) {
      // Named by its sorted text, like a saved state, so that one message is one record
      // whatever its member order.
      std::string sorted = sorted_text(message);
      AppendOptions options;
      // The agent is part of the id, so the same text saved by two agents gives two records, while
      // a repeat within one agent's chat gives the same id again.
      options.entry_id = "history:" + agent + ":" + platform::crypto::sha256_hex(sorted);
      append_derived(project, "conversation", agent, "Saved conversation history", message, options, sorted);
    }
  }
}

// The project folder a saved mission or conversation belongs to, none when it names none.
std::optional<std::string> owner_of(const std::string& file, const Json& value) {
  if (!value.is_object()) throw UserError(file + " holds an entry that is not a JSON object.");
  // A non-empty projectPath wins over project.path. An empty one counts as absent, so the lookup
  // goes on to the project object.
  if (value.contains("projectPath") && value["projectPath"].is_string() &&
      !value["projectPath"].get<std::string>().empty())
    return value["projectPath"].get<std::string>();
  if (!value.contains("project")) return std::nullopt;
  const Json& project = value["project"];
  // A null project is still present and not an object, so it throws instead of counting as
  // unowned.
  if (!project.is_object()) throw UserError(file + " holds a project that is not a JSON object.");
  if (project.contains("path") && project["path"].is_string()) return project["path"].get<std::string>();
  return std::nullopt;
}

void archive_state_files(service::Runner& runner, const std::string& project) {
  for (auto [file, kind] : std::array<std::pair<std::string, std::string>, 2>{
           {{"missions.json", "plan"}, {"orchestrator.json", "conversation"}}}) {
    auto text = platform::files::read_file_if_exists(runner.data / file);
    if (!text) continue;
    Json saved = platform::parse_json(*text);
    if (!saved.is_object()) throw UserError(file + " does not hold a JSON object.");
    // An entry that names no project yields nullopt, which never equals a path, so it is left out.
    // Entry "m1" of missions.json is archived as "missions.json:m1". A malformed entry throws
    // whichever project it belongs to, since ownership is worked out before the comparison.
    for (const auto& [id, value] : saved.items())
      if (owner_of(file, value) == project) archive_state(project, kind, file + ":" + id, value);
  }
}

}  // namespace

void write_policy_note(const fs::path& project) {
  AppendOptions options;
  options.status = "active";
  options.entry_id = "quorvel-vault-policy-v1";
  append_derived(project, "note", "harness", "Project vault policy", std::string(policy_text), options);
}

// With no saved configuration there is nothing to initialise and the call returns quietly. A
// configuration that has content but lacks a path passes this test and throws in initialize.
void initialize_connected(service::Runner& runner, const Json& team) {
  auto config = service::saved_configuration(runner);
  if (!config || config->is_null() || config->empty()) return;
  initialize(runner, *config, team);
}

void initialize(service::Runner& runner, const Json& config, const Json& team) {
  if (!config.contains("path") || !config["path"].is_string())
    throw UserError("The connected project has no folder path.");
  // The path is checked before the first write. The steps then run in order without a shared
  // transaction here, so a throw in one skips the later steps but does not undo the earlier ones
  // from this function.
  std::string project = config["path"].get<std::string>();
  write_policy_note(project);
  mirror_runs(runner, project);
  record_chats(team, project);
  archive_state_files(runner, project);
}

}  // namespace quorvel::vault
