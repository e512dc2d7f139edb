#include "sessions/agent_editor.h"

namespace quorvel::sessions::agent_editor {

// Opening a working copy in the editor comes with the editor component.
Json state(service::Runner&) {
  return {{"available", false}, {"editor", "vscode"}, {"detail", "The local editor is not available in this version."}};
}

}  // namespace quorvel::sessions::agent_editor
