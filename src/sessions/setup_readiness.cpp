/*
 * Gathers the setup checklist for an installation: project folder, provider, protected workers,
 * provider credential, editor and Git. The project's isolation mode is settled first, since it
 * decides whether missing workers block setup and whether the credential is checked at all. Each
 * probe adds one entry with a status, and the overall flag is then derived from the finished list.
 * An entry marked "check" means something is present but not yet proven to work.
 */
#include "sessions/setup_readiness.h"

#include <filesystem>
#include <optional>
#include <string>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "project/project_jobs.h"
#include "providers/provider_settings.h"
#include "service/runner.h"
#include "sessions/agent_editor.h"
#include "project/project_isolation.h"
#include "workers/protected_worker.h"

namespace quorvel::sessions::setup_readiness {

namespace {

constexpr const char* DETAIL =
    "These are prerequisite checks, not a completed model or deliverable test. No agents were launched and no "
    "settings were changed.";

// Keeps entries in the order they were added, which is the order they are returned in.
class Checks {
 public:
  void add(const std::string& key, const std::string& title, const std::string& status, const std::string& detail,
           const std::string& page, const std::optional<std::string>& view = std::nullopt) {
    // Without a view the member is still written, as null, so entries all have the same shape.
    list_.push_back(Json{{"id", key},
                         {"title", title},
                         {"status", status},
                         {"detail", detail},
                         {"page", page},
                         {"view", view ? Json(*view) : Json()}});
  }
  const Json& list() const { return list_; }

 private:
  Json list_ = Json::array();
};

bool folder_available(const std::string& path) {
  // An empty path stands for no connected project and is reported like a missing folder.
  if (path.empty()) return false;
  std::error_code missing;
  // The overload with an error code returns false for an unreadable or missing path, where the
  // other would throw and lose the whole checklist.
  return std::filesystem::is_directory(path, missing);
}

// Only this read may fail: any failure of the lookup means no usable credential.
bool credential_usable(service::Runner& runner) {
  try {
    // The credential itself is discarded; what counts is that the lookup did not throw.
    workers::protected_worker::credential(runner);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Json state(service::Runner& runner) {
  const auto config = project::configuration(runner);
  const std::string path = config ? config->at("path").get<std::string>() : "";
  const Json provider = providers::state(runner);
  // Stays "host" when no project is connected or the session manager is not running, since there
  // is then no policy to read.
  std::string mode = "host";
  if (!path.empty() && runner.agent_sessions)
    mode = project::project_isolation::policy(*runner.agent_sessions, path).value("mode", "host");
  const bool isolated = mode == "protected";

  Checks checks;
  if (folder_available(path))
    checks.add("project", "Project folder", "ready", "Connected folder is available.", "city-project-home.html");
  else
    checks.add("project", "Project folder", "needs-action",
               "Choose an existing folder on this installation, or create a new project folder.",
               "city-project-home.html");

  // Being installed earns "check" and not "ready", because sign-in and model access are not tried
  // here.
  if (provider.value("installed", false) == true)
    checks.add("provider", "Shared Claude provider", "check",
               "Installed. Use Check sign-in below; account and model access are not yet verified.",
               "city-operations.html", "provider");
  else
    checks.add("provider", "Shared Claude provider", "needs-action",
               "Install Claude Code on the machine running this backend, then sign in there.", "city-operations.html",
               "provider");

  // The same gap weighs differently by mode. Without Docker, a "host" project gets "optional" and
  // can still be ready overall, while a "protected" one gets "needs-action" and cannot.
  if (workers::protected_worker::diagnostics().value("available", false) == true)
    checks.add("worker", "Protected workers", "ready",
               "Docker and the pinned worker image are available. Project mode: " + mode + ".", "city-operations.html",
               "connections");
  else
    checks.add("worker", "Protected workers", isolated ? "needs-action" : "optional",
               "Start Docker and load the packaged worker image to use protected mode. Current project mode: " + mode +
                   ". Host mode is not an isolation boundary.",
               "city-operations.html", "connections");

  // In host mode the credential is not looked up and the list has no such entry, so readers of the
  // list must not expect a fixed length.
  if (isolated) {
    if (credential_usable(runner))
      checks.add("credential", "Protected provider access", "check",
                 "A local credential is available. A real task must still verify endpoint and model access.",
                 "city-operations.html", "provider");
    else
      checks.add("credential", "Protected provider access", "needs-action",
                 "The protected provider credential is missing, expired or unsupported. Refresh Claude sign-in on the "
                 "backend machine or configure a supported API key. No token was refreshed by this check.",
                 "city-operations.html", "provider");
  }

  // A missing editor is never more than "optional", as agents can be used without one.
  const Json editor = agent_editor::state(runner);
  if (editor.value("available", false) == true)
    checks.add("editor", "Working-copy editor", "ready", editor.value("detail", ""), "city-inspector.html");
  else
    checks.add("editor", "Working-copy editor", "optional",
               "For a local installation, install Visual Studio Code and open it from an agent\u2019s Files & review "
               "tab. For a server, use your remote editor connection.",
               "city-inspector.html");

  // Looks for the program on this backend's machine, not on the machine of the person viewing the
  // page.
  if (platform::process::which("git"))
    checks.add("git", "Committed project history", "ready",
               "Git is available. Import history from an idle agent\u2019s Files & review tab; the original "
               "repository remains unchanged.",
               "project-workspace.html");
  else
    checks.add("git", "Committed project history", "optional",
               "Install Git on the backend machine if you want to import committed source history. Plain-folder "
               "projects still work.",
               "project-workspace.html");

  // One "needs-action" entry is enough to clear the flag; "check" and "optional" leave it set. An
  // unverified provider with no Git can therefore still give true.
  bool ready = true;
  for (const auto& item : checks.list())
    if (item["status"] == "needs-action") ready = false;
  // Null without a configuration. With one, the project is named even if its folder is missing, so
  // the page can show which path failed.
  Json project = nullptr;
  if (config) project = Json{{"id", config->value("id", Json())}, {"path", path}};
  // `providerVerified` is a fixed false, because no step above contacts a model.
  return Json{{"project", project},   {"mode", mode},          {"checks", checks.list()},
              {"prerequisitesReady", ready}, {"providerVerified", false}, {"detail", DETAIL}};
}

}  // namespace quorvel::sessions::setup_readiness
