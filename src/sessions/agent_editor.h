#pragma once
// The local editor on an agent's working copy: whether it can be started here, its
// launch on one session's working copy, and the owner's hash-checked save of one file.
// Only working copies are ever opened, never the connected project itself.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "hub/agent_sessions.h"
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::sessions::agent_editor {

// The editor's command-line launcher `code`: the first executable non-folder entry of
// that name on the search path, searched afresh at every call; none when there is none.
std::optional<std::filesystem::path> executable();

// `available` (a launcher is found and the service has no public origin), `editor`
// and `detail`. Reads only `runner.access`, which may be absent.
Json state(service::Runner& runner);

// Starts the editor with "--new-window" and the working copy of session `row` (`id`,
// `project`, `workspace`) and does not wait for it; journals the launch. UserError when
// the editor is unavailable or the saved working copy is not the session's own folder;
// FolderUnavailable when the launcher cannot be started.
Json launch(service::Runner& runner, const Json& row);

// The owner's "edit-file": replaces the working-copy file `path` of session `row` (`id`,
// `project`, `workspace`) with the body's `content`, when the body's `sha256` is the hash
// the file view `view(path)` gives and the file still holds those bytes at the replace.
// Runs in the session's maintenance mark; keeps the file's permission bits; journals the
// planned and the saved edit. Returns the file view after the save. UserError for a
// session at work, a stale hash, content that is no text or over 150,000 bytes, a path
// outside the copy or a change made meanwhile; NotFound without `path`; the view's own
// refusals pass through; FolderUnavailable when the file cannot be written.
Json save(hub::AgentSessions& manager, const Json& row, const Json& body,
          const std::function<Json(const std::string& path)>& view);

}  // namespace quorvel::sessions::agent_editor
