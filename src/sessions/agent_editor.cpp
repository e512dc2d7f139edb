// The local editor on a working copy.
#include "sessions/agent_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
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

// A display label for the state view, the launch answer and the journal; the program itself is
// found and started as `code`, so changing this text does not change what runs.
constexpr const char* EDITOR = "Visual Studio Code";

// Counted in bytes, not characters: 150,000 ASCII letters just pass, while 80,000 two-byte letters
// are refused.
constexpr std::size_t CONTENT_LIMIT = 150'000;

bool hosted(service::Runner& runner) {
  return runner.access && runner.access->origin() && !runner.access->origin()->empty();
}

// The folder of `target`, opened without following a final link, when it still lies in
// `workspace`: a folder swapped for a link after the path was checked is never written in.
class TargetFolder {
 public:
  TargetFolder(const fs::path& target, const fs::path& workspace)
      : fd_(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    // O_NOFOLLOW covers just the last component of the path. The /proc/self/fd entry names the
    // directory really opened, so a link higher up that leads outside the workspace is caught as
    // well.
    if (fd_ < 0 || !files::within(fs::path("/proc/self/fd") / std::to_string(fd_), workspace)) {
      // The destructor does not run when a constructor throws, so the descriptor is closed here.
      if (fd_ >= 0) ::close(fd_);
      throw UserError("A project directory was replaced by a link.");
    }
  }
  ~TargetFolder() { ::close(fd_); }
  // A copy would close the same descriptor a second time, by then perhaps another file's.
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The save inside the maintenance mark, on the session's re-read row.
Json replace(const Json& row, const Json& body, const std::function<Json(const std::string& path)>& view) {
  const Json& named = platform::required(body, "path");
  const std::string path = named.is_string() ? named.get<std::string>() : platform::json_text(named);
  const auto loaded = field(view(path), "sha256");
  // A body without `sha256` gives null, which equals no hash text, so it is refused like a stale
  // one.
  if (body.value("sha256", Json()) != loaded) throw UserError("This file changed. Reload it before saving.");
  const Json content = body.value("content", Json());
  // Absent content arrives as null and is refused here; an empty string passes and empties the
  // file.
  if (!content.is_string() || content.get_ref<const std::string&>().size() > CONTENT_LIMIT)
    throw UserError("Use a text file up to 150 KB.");
  const auto& bytes = content.get_ref<const std::string&>();
  const fs::path workspace = field(row, "workspace");
  const auto target = service::safe_target(workspace, path);
  // Held open until the return, so the replace works in the folder checked here even when its path
  // is swapped afterwards.
  const TargetFolder folder(target, workspace);
  const auto written = platform::crypto::sha256_hex(bytes);
  vault::before(field(row, "project"), "user", field(row, "id"), "edit-working-copy");
  // Written before the file is touched, with the full new content. When the replace then refuses,
  // this entry stays without a "Saved" one after it, so alone it does not prove an edit.
  journal(row, "Planned working-copy edit: " + path,
          Json{{"path", path}, {"previousSha256", loaded}, {"sha256", written}, {"content", bytes}}, "artifact");
  // The hash is compared again on the bytes found at the replace, because another editor may have
  // written since `view` read the file.
  const bool replaced = files::replace_checked(
      folder.fd(), target.filename().string(), bytes, ".quorvel-edit-",
      [&](std::string_view current) { return platform::crypto::sha256_hex(current) == loaded; }, target);
  if (!replaced) throw UserError("This file changed in another editor. Reload before saving.");
  journal(row, "Saved working-copy edit: " + path, Json{{"path", path}, {"sha256", written}}, "artifact");
  // A fresh view carries the new hash, which the next save has to send.
  return view(path);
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
  // The folder is derived from the project and session id, and the saved `workspace` must resolve
  // to it: project /p and session 7 give /p/.quorvel/workspaces/7.
  const auto work = service::safe_target(files::resolved_text(field(row, "project")), ".quorvel/workspaces/" + sid);
  if (files::resolved_text(work) != files::resolved_text(field(row, "workspace")) || !fs::is_directory(work))
    throw UserError("This saved working copy is unavailable.");
  vault::before(field(row, "project"), "user", sid, "open-working-copy-editor");
  // Searched again after the check in `state`; a launcher that vanished in between leaves the bare
  // name, and the start itself reports the failure.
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

Json save(hub::AgentSessions& manager, const Json& row, const Json& body,
          const std::function<Json(const std::string& path)>& view) {
  // `row` supplies only the id; the workspace and project come from the row read again inside the
  // mark.
  return in_maintenance(manager, field(row, "id"), "Wait for the agent before editing this working copy.",
                        [&](const Json& fresh) { return replace(fresh, body, view); });
}

}  // namespace quorvel::sessions::agent_editor
