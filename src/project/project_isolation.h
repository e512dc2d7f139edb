#pragma once
// Project protection: each project's worker policy (its agents on the host or in
// protected, network-free worker containers, and the HTTPS origins a protected
// worker's browser may reach), the record of every protected session, the start-up
// clean-up of containers left behind, the recovery evidence of interrupted sessions
// with the owner's reviews, and the protected launch of one session.
//
// Tables `worker_policies`, `protected_sessions` and `recovery_decisions` of
// agent-sessions.sqlite3; no row of them is ever deleted. Host mode is never called
// isolated.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
class Observability;
}

namespace quorvel::project::project_isolation {

// Once, in the manager's construction after the command sandbox's set-up: an empty
// `protected_workers`, the browser operations' set-up, the three tables, every protected
// session not closed marked interrupted, the saved working copies pinned again to their
// images, then (outside any transaction) this installation's containers of saved
// sessions removed. Database and registration errors pass; docker's never do.
void setup(hub::AgentSessions& manager);

// The lower-case hex SHA-256 of the data folder's resolved path: the installation label
// of its worker containers.
std::string installation_hash(hub::AgentSessions& manager);

// The project's worker policy: `version`, `mode` ("host" or "protected"), `browserOrigins`;
// version 0 and "host" for a project that never saved one. A fresh record each call.
Json policy(hub::AgentSessions& manager, const std::string& project);

// The session's protected_sessions row, or none for a session that never ran in a container.
std::optional<Json> protected_session(hub::AgentSessions& manager, const std::string& sid);

// The recovery record of the session `row` (its `id`, `status` and `turns`): the work it
// left in flight, its fingerprint, whether the owner reviewed exactly this evidence and
// `automaticReplay` false. Writes nothing.
Json recovery(hub::AgentSessions& manager, const Json& row);

// Returns when the session `row` may be reopened; refuses (UserError) a protected
// session whose outstanding work the owner has not reviewed.
void resume_guard(hub::AgentSessions& manager, const Json& row);

// The owner's view of the project's protection: its policy, the image check, every
// session newest first with its mode, recovery record and newest browser operations.
Json state(hub::AgentSessions& manager, const std::string& project);

// The owner's "review-recovery" or "save" of the project's protection; the view after
// it. Every refusal (UserError) comes before the first write. A save holds
// `creation_lock` and stops the project's protected workers once it is released.
Json action(hub::AgentSessions& manager, const std::string& project, const Json& body);

// Turns the launch of session `sid` in working copy `work`, whose agent tool was to run
// with `args`, into a protected launch: its worker folder and container configuration,
// its protected_sessions row, its pinned working copy and its running broker. Returns the
// terminal bridge's spawn options for the container. Runs under `creation_lock`.
// Refuses (UserError) what a protected launch cannot honour, before writing anything.
Json prepare(hub::AgentSessions& manager, hub::Observability& observability, const std::string& sid,
             const std::string& project, const std::string& work, const std::vector<std::string>& args);

}  // namespace quorvel::project::project_isolation
