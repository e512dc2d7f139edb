/*
 * Writes a JSON value as indented text by atomic replacement, then mirrors the finished file into
 * the vault.
 */
#include "platform/files.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"

namespace quorvel::shared {

void write_json(const fs::path& path, const Json& value) {
  platform::files::atomic_write(path, platform::json_text(value, platform::Style::indented()));
  vault::mirror_artifact(path);
}

}  // namespace quorvel::shared
