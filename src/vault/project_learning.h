#pragma once
// Project learning as the vault opener and the read-before block use it.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::learning {

// Retires learning suggestions whose cited records changed or vanished, on the open
// vault connection (after the opener's schema commit). Writes only through it and
// never commits; does nothing while learning was never set up.
void reconcile(platform::sqlite::Connection& connection);

// The learning instructions {policy, submit} inside the caller's read transaction, or
// none while the project's learning policy is off. Reads only.
std::optional<Json> guidance(platform::sqlite::Connection& connection);

// Saves an agent's learning suggestion (`payload`: quorvelObservation, commandId,
// summary, sources) from the session `row` for owner review; `args` are the vault
// tool's arguments (`title`, `scope`). Idempotent by the payload's `commandId`.
// Refuses with the suggestion rules' sentences, among them "Project learning
// suggestions are disabled." while the project's learning is off.
Json submit(const std::filesystem::path& project, const Json& row, const std::string& department, const Json& args,
            const Json& payload);

}  // namespace quorvel::vault::learning
