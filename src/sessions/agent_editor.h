#pragma once
// The local editor on an agent's working copy: whether it can be started here, its
// launch on one session's working copy.
// Only working copies are ever opened, never the connected project itself.
#include <filesystem>
#include <optional>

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

}  // namespace quorvel::sessions::agent_editor
