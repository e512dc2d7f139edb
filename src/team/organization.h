#pragma once
// The per-project team registry document: the built-in team, loading with its
// upgrades, saving, author and reviewer assignment, delegation receipts and the
// owner's team view.
//
// A caller that changes a document holds `runner.mutation_lock` from its `registry`
// load to its `save`; readers need no lock, the file is always replaced whole.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::team {

namespace fs = std::filesystem;

// The built-in team, built once on first use and never changed. Whoever puts one
// into a document copies it.
const Json& AGENTS();                 // the seven built-in agent records, chief first
const Json& DEFAULT_CARS();           // built-in agent id -> default vehicle id
const Json& BY_ID();                  // built-in agent id -> its record in AGENTS
const Json& CITY_DEPARTMENTS();       // the 21 [id, name] pairs of the city's departments
const Json& DEPARTMENTS();            // the 24 default department records
const Json& DEPARTMENT_IDS();         // the 24 department ids, in DEPARTMENTS order
const Json& DEFAULT_ASSIGNMENT();     // {authorAgentId, reviewerAgentId} of a new document
const Json& ASSIGNMENT_KEYS();        // the five members of an assignment placed into a task
inline constexpr const char* MODE = "explicit-saved-assignment-policy";
inline constexpr const char* CHIEF = "quorvel-god";
// A team holds at most this many agent records, retired ones included.
inline constexpr std::size_t IDENTITY_LIMIT = 40;
bool is_department(const Json& id);
// Whether `value` is one of the six approved drone designs.
bool is_drone_type(const Json& value);

// A new empty chat record, an object of its own on every call.
Json blank_chat();

// data/organizations/<project key of config.path>.json; the file need not exist.
fs::path location(service::Runner& runner, const Json& config);

// The project's team document (from its file, or built from the built-in team),
// upgraded and with chats of ended runs reconciled; written back only when `persist`
// is true. A null or empty `config` means the connected project; returns null when
// none is connected. Every call reads the file anew; the result is the caller's.
Json registry(service::Runner& runner, const Json& config, bool persist = false);

// The ids of every agent in the team document of `project` (retired ones too).
std::set<std::string> agent_ids(service::Runner& runner, const std::string& project);

// Journals `value` in the project's vault, then replaces the document file with it.
void save(service::Runner& runner, const Json& config, const Json& value);

// Loads or builds the project's document, brings it up to date, saves it and
// registers its agents with the hive manager; returns the document (null: none).
Json ensure(service::Runner& runner, const Json& config);

// Tells the hive manager every agent of `value` (retired ones too); nothing without a hive.
void register_hive(service::Runner& runner, const Json& value);

// At start-up, before the session manager exists: chats left `thinking` in any team
// document become `interrupted`; a damaged document of another project is set aside
// as "<name>.damaged" and reported on standard error; then the connected project's
// document is made sure to exist (its damage stops the start).
void recover(service::Runner& runner);

// Author and reviewer of reviewed tasks. Callers hold `runner.mutation_lock`.
// The validated pair {authorAgentId, reviewerAgentId, authorDepartmentId,
// reviewerDepartmentId, delegationMode}; empty members of `selection` fall back to the
// saved assignment. UserError when an agent is not an active specialist or both are one.
Json select_pair(service::Runner& runner, const Json& config, const Json& selection = Json::object());

// The task meta of a new reviewed task: `config`, the validated pair and the snapshots
// agentContexts, agentProfiles, departmentProfiles. A retry (config holds a pair)
// keeps its pair and snapshots. Refusals come before anything is written.
Json bind(service::Runner& runner, const Json& config, const Json& body);

// The identity preamble of the agent that `meta[key]` names ("authorAgentId" or
// "reviewerAgentId"); empty when the meta names none.
std::string identity_prompt(const Json& meta, const std::string& key);

// Delegation receipts of a reviewed task's handovers, recorded in the vault, the hive
// manager, the run store and the run folder's agent-handoffs.json. Called only from the
// run pool's worker. Each returns the hive manager's reply, or none when nothing was
// recorded (no hive bridge, no specialist, or a handover to oneself).
std::string department_head(const Json& meta, const std::string& phase);
fs::path receipts_path(service::Runner& runner, const std::string& rid);
std::optional<Json> handoff(service::Runner& runner, const std::string& rid, const std::string& sender,
                            const std::string& recipient, const std::string& subject, const fs::path& artifact,
                            const std::string& kind);
std::optional<Json> delegate(service::Runner& runner, const std::string& rid, const Json& meta,
                             const std::string& department, const fs::path& artifact);
std::optional<Json> report(service::Runner& runner, const std::string& rid, const Json& meta,
                           const std::string& department, const fs::path& artifact, bool failed = false);

// The owner's team view of the connected project, from the team document, the run
// store and the run folders (the agent road adds the agent sessions). Writes nothing.
Json state(service::Runner& runner);
// The same for a given configuration (none: no project connected).
Json state(service::Runner& runner, const std::optional<Json>& config);

// True while any run of the run store, of any project, is in progress.
bool busy(service::Runner& runner);

// What the team command needs of the session manager, which stands on a higher floor:
// whoever holds the manager hands these in. Each refuses as the manager does.
struct SessionLink {
  // The project's sessions, newest first, each with at least `id`, `agent` and `status`.
  std::function<Json(const std::string& project)> sessions;
  // Opens a session of `agent`, or reopens the saved session `resume`: {sessionId, duplicate}.
  std::function<Json(const std::string& project, const std::string& agent, const std::optional<std::string>& resume)>
      create;
  // Queues `text` as the owner's message under the canonical `command_id`: {id, duplicate}.
  std::function<Json(const std::string& session, const Json& text, const std::string& command_id)> enqueue;
  // Steers a session ("cancel"): the manager's answer.
  std::function<Json(const std::string& session, const std::string& control)> control;
};

// The owner's team command (POST /api/agents), under `runner.mutation_lock`: checks the
// body's `projectPath` against the connected project, loads its document with
// persistence and runs the act named by `action`. `sessions` is null while the service
// context holds no session manager: then worker and department edits skip their
// session checks and chat is refused. Refusals come before the document changes; once
// a change is saved it is answered, even when the hive manager or the vault journal
// then fails (reported on standard error).
Json action(service::Runner& runner, const Json& body, const SessionLink* sessions);

}  // namespace quorvel::team
