// The local editor on a working copy.
#include "sessions/agent_editor.h"

#include "hub/agent_sessions.h"
#include "platform/detached.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/self_host_access.h"
#include "sessions/agent_maintenance.h"
#include "vault/project_vault.h"

namespace quorvel::sessions::agent_editor {

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;
using hub::field;

constexpr const char* EDITOR = "Visual Studio Code";

bool hosted(service::Runner& runner) {
  return runner.access && runner.access->origin() && !runner.access->origin()->empty();
}

}  // namespace

std::optional<fs::path> executable() { return platform::process::which("code"); }

Json state(service::Runner& runner) {
  const bool remote = hosted(runner);
  return {{"available", !remote && executable().has_value()},
          {"editor", EDITOR},
          {"detail", remote ? "A hosted workspace must be opened through your remote editor connection."
                            : "Opens the agent\u2019s isolated working copy on this PC."}};
}

Json launch(service::Runner& runner, const Json& row) {
  if (state(runner)["available"] != true)
    throw UserError(
        "Visual Studio Code is unavailable for a local launch. Use the built-in file workspace or your remote editor "
        "connection.");
  const auto sid = field(row, "id");
  const auto work = service::safe_target(files::resolved_text(field(row, "project")), ".quorvel/workspaces/" + sid);
  if (files::resolved_text(work) != files::resolved_text(field(row, "workspace")) || !fs::is_directory(work))
    throw UserError("This saved working copy is unavailable.");
  vault::before(field(row, "project"), "user", sid, "open-working-copy-editor");
  const auto program = executable();
  try {
    platform::process::launch({program ? program->string() : "code", "--new-window", work.string()}, work);
  } catch (const Unavailable& failure) {
    throw FolderUnavailable(failure.sentence);
  }
  journal(row, "Opened working copy in editor", Json{{"sessionId", sid}, {"editor", EDITOR}});
  return {{"opened", true},
          {"editor", EDITOR},
          {"detail", "Opened the agent working copy. Original project changes still go through review and apply."}};
}

}  // namespace quorvel::sessions::agent_editor
