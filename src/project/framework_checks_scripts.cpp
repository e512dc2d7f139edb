// The package script checks: a bounded check copy of the candidate with the connected
// folder's installed dependencies as plain files, the selected scripts run offline in it,
// and the integrity walks that prove what the scripts left untouched.
#include <system_error>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "project/framework_checks.h"
#include "project/project_jobs.h"
#include "project/project_resources.h"
#include "service/project_files.h"
#include "service/runner.h"

namespace quorvel::project {

namespace files = platform::files;

namespace {

using Digests = std::map<std::string, std::string>;

// Provider keys and tokens, the sign-in and routing variables of the agent tools, and the
// service's own variables (the credential key file among them).
bool secret_variable(const std::string& name) {
  // A prefix covers every variable whose name starts with it, while the three names below must
  // match whole. Case counts in both.
  for (const char* prefix : {"ANTHROPIC_", "CLAUDE_CODE_", "CODEX_", "OPENAI_", "AWS_", "QUORVEL_", "TAMSORIC_CODEX_"})
    if (name.starts_with(prefix)) return true;
  return name == "GOOGLE_APPLICATION_CREDENTIALS" || name == "GH_TOKEN" || name == "GITHUB_TOKEN";
}

// Two asset maps are the same when they hold the same paths and digests, in any order.
Digests digests_of(const Json& map) {
  // The sorted map makes the comparison independent of the order of the JSON members.
  Digests digests;
  for (const auto& [name, hash] : map.items()) digests[name] = hash.get<std::string>();
  return digests;
}

// A trailing slash has to go before the parent is taken: "/runs/7/candidate/" has no file name, so
// the first parent_path() gives "/runs/7/candidate" and the second "/runs/7". Without that step
// the result would be the candidate itself.
fs::path run_folder_of(const fs::path& candidate) {
  fs::path path = candidate.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  return path.parent_path();
}

// The check copy, its dependency record and the preview frozen from it belong to one
// validation; a second validation of the run (after the repair) starts from nothing.
void clear_earlier_validation(const fs::path& folder) {
  // remove_all treats a name that does not exist as nothing to do, so a first validation passes
  // through here as well.
  for (const char* name : {"framework-workspace", "static-preview", "dependency-manifest.json", "static-preview.json"})
    fs::remove_all(folder / name);
}

// Copies `name` from `source` to `target` (folders made, mode and times kept) and proves
// the copy against `expected`.
void copy_checked(const fs::path& source, const fs::path& target, const std::string& name,
                  const std::string& expected, const char* changed) {
  // `name` is a relative path that may hold subfolders.
  fs::create_directories((target / name).parent_path());
  files::atomic_copy(target / name, source / name, ".", false);
  // The digest is taken from the copy, so this catches a source that changed after its inventory
  // as well as a copy that came out different.
  if (digest(target / name) != expected) throw UserError(changed);
}

// What the steps of one validation share. Most members are references to the arguments and locals
// of `run_scripts`, so a Run must not outlive that call. `connected` is the project's own folder,
// from which the dependencies are copied; `workspace` is the check copy in which the scripts run.
struct Run {
  service::Runner& runner;
  const std::string& rid;
  const fs::path& candidate;
  const Digests& sources;  // the candidate's source inventory
  const Json& checks;
  const CheckRunner& process;
  std::function<void()> cancel;
  fs::path folder, workspace, connected;
  CheckList& result;
};

void write_manifest(const Run& run, const fs::path& source, const Digests& dependencies, std::uint64_t bytes) {
  Json listed = Json::object();
  for (const auto& [name, hash] : dependencies) listed[name] = hash;
  Json manifest = {{"source", source.string()},
                   {"files", listed},
                   {"bytes", bytes},
                   {"copy", "Independent files; no dependency installation or links"}};
  files::atomic_write(run.folder / "dependency-manifest.json", platform::json_text(manifest, platform::Style::indented()));
}

// One script through the runner; its time-out, output limit and start failures fail it.
void run_script(const Run& run, const fs::path& npm, const Json& rule) {
  const auto name = rule.at("name").get<std::string>();
  const int timeout = rule.at("timeout").get<int>();
  // npm is started as a script of the configured Node.js runtime, so no npm on the search path is
  // needed. With --ignore-scripts, `npm run` still runs the named script but not its pre and post
  // scripts.
  const std::vector<std::string> args{run.runner.node, npm.string(), "--ignore-scripts", "--offline",
                                      "--no-audit",     "--no-fund",  "run",              name};
  // Stays null when the runner throws, which tells a script that gave no exit status from one that
  // ended with a status other than 0.
  Json exit_code = nullptr;
  bool passed = false;
  std::string detail;
  // Only the failures caught here become a failed entry. Anything else, the pipeline's
  // cancellation included, leaves this function and ends the validation.
  try {
    auto outcome = run.process(run.runner, run.rid, args, run.workspace, timeout);
    exit_code = outcome.exit_code;
    passed = outcome.exit_code == 0;
    detail = outcome.out + outcome.err;
  } catch (const Unavailable& failure) {
    detail = failure.what();
  } catch (const FolderUnavailable& failure) {
    detail = failure.what();
  } catch (const std::system_error& failure) {
    detail = failure.what();
  }
  run.result.add("Package script " + name, passed, detail,
                 {{"exitCode", exit_code}, {"timeoutSeconds", timeout}, {"command", rule.value("command", Json())}});
}

// Builds the check copy, runs the scripts and compares the result with what was recorded before
// they ran. The source, asset and dependency maps must therefore be taken before the first script
// starts. An exception caught by `run_scripts` ends the remaining steps, but entries already added
// stay.
void check_copy(const Run& run) {
  clear_earlier_validation(run.folder);
  Json info = package_info(run.candidate);
  // The hash is null when `package_info` reports an issue. Testing for text first keeps that null
  // from matching a profile without `npmPackageHash`, whose default here is null too.
  if (!info["packageHash"].is_string() || info["packageHash"] != run.checks.value("npmPackageHash", Json()))
    throw UserError(
        "package.json changed since these scripts were selected. Save the workflow again for intentional package "
        "changes; proposals cannot change the selected check contract.");
  const fs::path npm = npm_cli(run.runner.node);
  // Returns false when the folder exists already, so the copy is not mixed with files from
  // elsewhere.
  if (!fs::create_directory(run.workspace)) throw FolderUnavailable("The check copy already exists: " + run.workspace.string());
  for (const auto& [name, expected] : run.sources) {
    run.cancel();
    copy_checked(run.candidate, run.workspace, name, expected, "The proposal changed while preparing checks.");
  }
  const Json assets = service::resources(run.candidate);
  copy_resources(run.candidate, run.workspace, assets);
  const fs::path source = run.connected / "node_modules";
  // A project without node_modules gives an empty map; nothing is copied then and the scripts
  // still run.
  const auto [dependencies, bytes] = dependency_inventory(source, run.cancel);
  for (const auto& [name, expected] : dependencies) {
    run.cancel();
    // An installation still in progress shows up here as a file whose digest no longer matches the
    // walk just made.
    copy_checked(source, run.workspace / "node_modules", name, expected,
                 "Dependencies changed while preparing checks. Retry after installation finishes.");
  }
  write_manifest(run, source, dependencies, bytes);

  // After a failure the remaining scripts are not run but still get an entry, so each selected
  // script is listed. If the second of three fails, the entries are passed, failed, and failed
  // with `skipped`.
  bool failed = false;
  for (const auto& rule : run.checks.at("npmScripts")) {
    run.cancel();
    if (failed) {
      run.result.add("Package script " + rule.at("name").get<std::string>(), false,
                     "Skipped because an earlier package check failed.", {{"skipped", true}});
      continue;
    }
    run_script(run, npm, rule);
    // Relies on `run_script` adding exactly one entry per call, so the last entry is the script's
    // own.
    failed = !run.result.entries.back()["passed"].get<bool>();
  }

  if (digests_of(service::resources(run.workspace)) != digests_of(assets))
    run.result.add("Resource-copy integrity", false, "A check changed the copied read-only assets.");
  // Comparing the whole maps finds changed, removed and added source files alike.
  if (service::inventory(run.workspace) != run.sources)
    run.result.add("Check-copy integrity", false,
                   "A build/check modified source files or added untracked source outside excluded build-output folders.");
  else
    run.result.add("Check-copy integrity", true,
                   "Source files stayed unchanged; build outputs remain in the separate check workspace.");
  // The copy in the workspace and then the connected folder's own node_modules are compared with
  // the same map, which tells a script that altered its copy from an installation that changed
  // meanwhile.
  if (dependency_inventory(run.workspace / "node_modules", run.cancel).first != dependencies)
    run.result.add("Dependency-copy integrity", false, "A script changed the copied dependencies.");
  if (dependency_inventory(source, run.cancel).first != dependencies)
    run.result.add("Dependency source stability", false,
                   "The installed dependency source changed while checks ran. Retry with a stable installation.");
  else
    run.result.add("Dependency source stability", true, "Installed source dependencies are unchanged.");
}

}  // namespace

std::map<std::string, std::string> check_environment() {
  auto variables = platform::process::environment();
  std::erase_if(variables, [](const auto& variable) { return secret_variable(variable.first); });
  return variables;
}

void CheckList::add(const std::string& name, bool passed, const std::string& detail, const Json& extra) {
  Json entry = {{"name", name}, {"passed", passed}, {"detail", detail}};
  // A member of `extra` that has one of the three names above would replace that value.
  for (const auto& [key, value] : extra.items()) entry[key] = value;
  entries.push_back(std::move(entry));
  logs.push_back(name + ": " + (passed ? "PASS" : "FAIL") + "\n" + detail);
}

fs::path npm_cli(const std::string& node) {
  std::error_code error;
  // Links are resolved because the `node` on a search path is often a link, while npm lies beside
  // the real program. For /opt/node/bin/node the loop tries /opt/node/bin/node_modules first and
  // then /opt/node/lib/node_modules.
  const fs::path folder = fs::weakly_canonical(fs::absolute(node, error), error).parent_path();
  for (const fs::path& script : {folder / "node_modules/npm/bin/npm-cli.js",
                                 folder.parent_path() / "lib/node_modules/npm/bin/npm-cli.js"})
    if (fs::is_regular_file(script, error)) return script;
  throw UserError("npm is not installed alongside the configured Node runtime.");
}

std::pair<std::map<std::string, std::string>, std::uint64_t> dependency_inventory(
    const fs::path& root, const std::function<void()>& cancel) {
  Digests map;
  std::uint64_t total = 0;
  std::error_code error;
  if (!fs::exists(root, error)) return {map, 0};
  if (files::is_link(root)) throw UserError("Linked dependency folders are not supported in this check copy.");
  service::walk(root, [&](service::Folder& folder) {
    if (cancel) cancel();
    // Folders and files are both tested for links before any file of this folder is measured or
    // digested.
    for (const auto* names : {&folder.folders, &folder.files})
      for (const auto& name : *names)
        if (files::is_link(folder.path / name))
          throw UserError("Linked dependency entries are not supported: " + folder.prefix + name);
    for (const auto& name : folder.files) {
      // A pipe or device would stall the digest and means nothing as a dependency.
      if (fs::symlink_status(folder.path / name).type() != fs::file_type::regular)
        throw UserError("Installed dependency entries must be files or folders: " + folder.prefix + name);
      if (cancel) cancel();
      // The size is added before the file is digested, so the file that passes the limit is not
      // read. A total of exactly 268,435,456 bytes is accepted, and so is the 20,000th file; the
      // next one is refused.
      total += fs::file_size(folder.path / name);
      if (total > MAX_DEP_BYTES || map.size() >= MAX_DEP_FILES)
        throw UserError("Installed dependencies exceed the check-copy limit of 256 MiB / 20,000 files.");
      map[folder.prefix + name] = digest(folder.path / name);
    }
    return true;
  });
  return {map, total};
}

std::pair<Json, std::vector<std::string>> run_scripts(service::Runner& runner, const std::string& rid,
                                                      const fs::path& candidate,
                                                      const std::map<std::string, std::string>& files,
                                                      const Json& workflow, const CheckRunner& process,
                                                      const CancelCheck& cancelled) {
  // Everything up to the `try` throws to the caller: without the project path and the selected
  // scripts there is nothing to report a check entry about.
  const fs::path folder = run_folder_of(candidate);
  const Json meta = platform::read_json_file(folder / "project.json");
  const Json& path = platform::required(meta, "path");
  if (!path.is_string()) throw UserError("The task's saved project path is not text.");
  const Json& checks = workflow.at("checks");
  platform::required(checks, "npmScripts");
  CheckList result;
  Run run{runner, rid, candidate, files, checks, process, [&] { cancelled(runner, rid); },
          folder, folder / "framework-workspace", fs::path(path.get<std::string>()), result};
  // The setup entry is added after those already in the list, so results of scripts that ran
  // before the failure are kept.
  try {
    check_copy(run);
  } catch (const UserError& failure) {
    result.add("Package check setup", false, failure.what());
  } catch (const FolderUnavailable& failure) {
    result.add("Package check setup", false, failure.what());
  } catch (const std::system_error& failure) {
    result.add("Package check setup", false, failure.what());
  }
  return {std::move(result.entries), std::move(result.logs)};
}

}  // namespace quorvel::project
