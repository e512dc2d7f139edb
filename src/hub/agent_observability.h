#pragma once
// Token use and output evaluations of agent sessions: the provider-reported usage that
// Claude Code writes into each session's transcript, tied to the queued message whose
// turn produced it.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {

class AgentSessions;

// The evaluation helper as one caller runs it: its command line and time-out.
struct Evaluator {
  std::vector<std::string> command;
  std::chrono::milliseconds limit;
};

// The installation's evaluation helper ("evaluate-output.mjs" for the Node.js runtime
// `node`) with the time-out `limit`.
Evaluator installed_evaluator(const std::string& node, std::chrono::milliseconds limit);

// Runs `evaluator` with `request` on its standard input and answers the JSON value it
// prints. Call it with no lock held. A non-zero exit status refuses with `refusal`
// followed by the last 1,000 characters of its standard error; output that is not one
// JSON value is refused; the time-out is platform::process::Timeout (503).
Json run_evaluator(const Evaluator& evaluator, const std::string& request, const std::string& refusal);

// The tail of a helper's standard error that a refusal quotes: its last 1,000
// characters, invalid UTF-8 replaced.
std::string error_tail(const std::string& err);

// The folder below which session `row`'s Claude Code keeps its transcripts: `projects`
// of the configuration folder its launch gave it (`agent-homes/<id>` in the data folder
// `data`), else of the service's CLAUDE_CONFIG_DIR, else `.claude/projects` of the home
// folder. Unavailable when the home folder is unknown.
std::filesystem::path transcript_root(const std::filesystem::path& data, const Json& row);

class Observability {
 public:
  // Creates the usage, evaluation, link, cursor and turn-window tables and the provider
  // cost tables in one use of the database.
  explicit Observability(AgentSessions& sessions);

  // The usage summary of `project` (of session `sid` only when given and not empty):
  // `usage` with the token totals and the per-session metric views, and the project's
  // newest evaluations. Reads only.
  Json state(const std::string& project, const std::optional<std::string>& sid = std::nullopt);
  // The same, read on `c` inside a use that is already open.
  static Json state(platform::sqlite::Connection& c, const std::string& project,
                    const std::optional<std::string>& sid, double now);

  // Reads the new tail of the transcript named by `event`'s `transcript_path` for the
  // session `row` and records the token usage it reports; with `record` (the turn's
  // end) keeps the turn's window first and journals the session's usage after. Does
  // nothing for a path that is not the session's own transcript below its transcript
  // root, apart from one `usage-unavailable` session event per session. Never call it
  // inside a use of the database.
  void capture(const Json& row, const Json& event, bool record = false);

  // Accounts one parsed transcript entry of session `row`: a proposal the provider
  // rejected in the current turn, or the provider's usage of one message. Throws
  // MalformedEntry, writing nothing, for an entry of the wrong shape.
  void capture_message(const Json& row, const Json& entry);

  // The owner's evaluation of the newest non-empty "Stop" answer of session
  // `sessionId` of `project` against `required` and `forbidden` phrases, idempotent by
  // `commandId`: a repeat with the same input answers the stored result without running
  // the helper, one with other input is refused. Stores the evaluation, then journals it
  // in the vault; a journal failure is written to standard error and the stored result
  // is answered (a later repeat journals it).
  Json evaluate(const std::string& project, const Json& body);

  AgentSessions& sessions;
  // The helper `evaluate` runs; none: the installation's, with a 45 s time-out.
  std::optional<Evaluator> evaluator;

 private:
  // The capture lock of one session; taken before the manager's `lock`.
  std::recursive_mutex& capture_lock(const std::string& sid);
  // Records once per session why its transcript cannot be read.
  void unavailable(const std::string& sid, const std::string& reason);
  // Records the provider's refusals of a structured proposal's JSON in the user entry `entry`.
  void rejected_proposals(const Json& row, const Json& entry);

  std::mutex locks_guard_;
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> capture_locks_;
};

// A transcript entry of the wrong shape, which the capture passes over.
struct MalformedEntry : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel::hub
