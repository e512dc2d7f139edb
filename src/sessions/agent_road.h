#pragma once
// The agent road: everything between an agent and the subsystems that is about one
// session's work. Launch and the terminal bridge, the dispatch loop with its
// admission chain, controls and budgets, the hook chain, the tool gate, the mission
// watcher, and the owner's session actions and view. It calls the subsystems
// explicitly, in the order their Parts give, and attaches itself to the hub core as
// its `Road`; its three threads start last and stop first.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/agent_sessions.h"

namespace quorvel::hub {
class Observability;
}
namespace quorvel::work {
class StructuredRequests;
class MissionEngine;
}  // namespace quorvel::work
namespace quorvel::automation {
class ProjectAutomation;
}
namespace quorvel::project {
class Goals;
class Closing;
}  // namespace quorvel::project

namespace quorvel::sessions {

using hub::AgentLink;
using hub::AgentSessions;
using hub::ApiWorker;
using hub::field;
using hub::number;
using hub::ProtectedWorker;
using hub::whole_number;
namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;

class AgentRoad;

// The terminal bridge and prompt delivery of the session launch side.
std::unique_ptr<AgentLink> terminal_link(AgentRoad& road);

// Message deliveries in flight, each on a thread of its own and at most `most` at
// once, so that no session waits for another's echo and settle pause. `wait` (and the
// end) waits for every delivery started; a thread whose delivery ended is joined by
// the next `run`.
class Deliveries {
 public:
  explicit Deliveries(std::size_t most = 8) : most_(most) {}
  ~Deliveries() { wait(); }
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // Starts `delivery` once fewer than `most` run; runs it here when no thread is to be had.
  void run(std::function<void()> delivery);
  void wait();

 private:
  void join_ended();

  std::size_t most_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::size_t, std::thread> running_;
  std::vector<std::size_t> done_;
};

class AgentRoad final : public hub::Road {
 public:
  struct Options {
    AgentLink* link = nullptr;  // none: terminal_link, owned by the road
    bool threads = true;        // false: the caller runs the passes
    // The budget watcher's loop-guard beat and submission receipt check; none: the
    // loop guard's `tick` and the submission component's `check`. Tests stand failing
    // ones here.
    std::function<void(AgentRoad&)> guard_beat;
    std::function<void(AgentRoad&)> submission_check;
  };

  // Creates the road's own tables, removes the credential files that a killed service
  // left, attaches to `manager` and starts the three threads last. Every reference
  // must outlive the road.
  AgentRoad(AgentSessions& manager, hub::Observability& observability, work::StructuredRequests& structured,
            work::MissionEngine& missions, automation::ProjectAutomation& automation, project::Goals& goals,
            project::Closing& closing, Options options);
  AgentRoad(AgentSessions& manager, hub::Observability& observability, work::StructuredRequests& structured,
            work::MissionEngine& missions, automation::ProjectAutomation& automation, project::Goals& goals,
            project::Closing& closing);
  // Sets `stop`, waits for the three threads, ends the link and detaches.
  ~AgentRoad() override;
  AgentRoad(const AgentRoad&) = delete;
  AgentRoad& operator=(const AgentRoad&) = delete;

  // Shutdown: sets `stop`, closes the endpoint and protected workers, waits up to
  // 50 s for the mission watcher, ends the terminal bridge, then waits up to 10 s each
  // for the dispatch loop and the budget watcher. Changes no row. Throws Unavailable
  // when a thread is still running after its bound (it then still uses the manager).
  void close();

  // See hub::AgentSessions for the contracts of the road's calls.
  Json create(const std::string& project, const std::string& agent_id, const std::optional<std::string>& resume,
              const std::optional<std::string>& chat_model) override;
  Json _create(const std::string& project, const std::string& agent_id,
               const std::optional<std::string>& resume = std::nullopt,
               const std::optional<std::string>& chat_model = std::nullopt) override;
  Json control(const std::string& sid, const std::string& control, const Json& value = true,
               const std::string& text = "") override;
  bool recover_failed_api(const std::string& sid) override;
  // The hook chain: turn start and stop, context, the tool decision, failures.
  Json hook(const std::string& sid, const Json& event, const std::string& token) override;
  // The tool gate's checks in order (session, identity, closed, holds, controls,
  // session and policy blocks, known tool, goal guard, proposal turn), then the read
  // receipt, then the tool's handler, whose value is returned unchanged.
  Json tool(const std::string& sid, const std::string& name, const Json& args, const std::string& token) override;

  // One pass of the dispatch loop: continuations, the triggers tick, then at most one
  // admitted message per idle session, delivered on `deliveries` (none: side by side,
  // and the pass returns once each has ended). A failing step or candidate is written
  // to standard error and affects only itself.
  void dispatch_pass();
  void dispatch_pass(Deliveries& deliveries);

  // Halts the session for `reason`, ends the turn's clock and records the trip.
  void trip_budget(const Json& row, const std::string& reason);

  // One budget pass: the loop guard every 15 s, the submission receipts, the
  // wall-clock turn limits, the start-up deadlines. Each job (and each session's trip) fails on its own.
  void check_budgets();

  // One mission watcher pass: missions, goals, closing runs; a failing one is written
  // to standard error and the next still runs.
  void mission_pass();

  // Receipts one delegation or report handoff (`kind`) from session `row` to agent
  // `target` through the hive bridge, once per command id: an event of kind
  // `handoff`, a notice and a vault record. Does nothing without a hive bridge.
  void handoff_receipt(const Json& row, const std::string& target, const std::string& command,
                       const std::string& kind);

  // The owner's session actions (POST /api/agent-sessions): `body` names the action.
  Json action(const Json& body);

  // The owner's session view of the project at `project`: `sessions`, newest first,
  // and with `sid` that session's events after `after`, messages, approvals, replies.
  Json state(const std::string& project, const std::optional<std::string>& sid = std::nullopt, long long after = 0);

  // The working copy of session `sid` of `project` against its baseline: `files` (each
  // inventory path with `changed` and `new`), `workspace` and `missingFiles`; with a
  // non-empty `name` of the inventory also its `content` (line ends read as LF),
  // `sha256` and the unified `diff` from the connected project's file. Writes nothing.
  // UserError "This file is unavailable." for any other name, the session lookup's and
  // the inventory's refusals; file-system failures pass through.
  Json files(const std::string& project, const std::string& sid, const std::optional<std::string>& name = std::nullopt);

  // The owner's `propose`: the changed files of the working copy of session `row` become
  // the author proposal of a new reviewed run of kind `project` (`title`, `description`,
  // `commandId`, optional `reviewerAgentId`). Answers {`id`, `duplicate`}, the run that
  // the command id made for a repeat. Refusals leave no run behind; a failure once the
  // run exists marks it failed before it passes on.
  Json submit_proposal(const Json& row, const Json& body);

  // The owner's `attach`: one image, PDF or text file (`name`, `base64`, `commandId`)
  // kept in the project vault and in the working copy's `.quorvel-inputs` of session
  // `row`, and journalled. Answers {`id`, `name`, `workspacePath`, `sha256`, `bytes`};
  // a repeat answers the same and keeps one record. Refusals write no file.
  Json attach(const Json& row, const Json& body);

  // Removes the session's configuration files that hold credentials (its token and
  // connection settings); a missing file is fine, a failure goes to standard error.
  void remove_credentials(const std::string& sid);
  // Ends the `working` turn of message `message` of session `row` as a failed turn
  // would (mission step, structured request with `error`, goal turn), leaves the
  // session `idle` and records an event of `kind`; false when the turn had ended already.
  bool end_failed_turn(const Json& row, const std::string& message, const std::string& error, const std::string& kind);

  AgentSessions& manager;
  hub::Observability& observability;
  work::StructuredRequests& structured;
  work::MissionEngine& missions;
  automation::ProjectAutomation& automation;
  project::Goals& goals;
  project::Closing& closing;
  double last_guard_tick = 0;
  // When each session still `starting` was first seen so by the budget watcher (its clock).
  std::map<std::string, double> starting_since_;

 private:
  // Removes the credential files of every saved session: none runs yet.
  void remove_stale_credentials();
  void start_threads();
  void dispatch_loop();
  void watch_budgets();
  // Closes every session that has stayed `starting` for STARTUP_DEADLINE seconds, after
  // a `startup-timeout` event with the reason and the agent's last terminal lines.
  void end_stalled_starts();
  void watch_missions();
  void deliver(const Json& candidate);
  std::optional<std::string> hold(sqlite::Connection& c, const Json& candidate, const Json& row);
  bool claim(const Json& candidate);
  void store_receipt(const Json& row);
  void close_session(const Json& row);
  void cancel_session(const Json& row);
  // Sends Ctrl-C to the session's agent; a Claude Code turn (status `working`) then ends
  // here as a failed turn would (its mission step, structured request and goal turn
  // stopped) unless its own end came first: its restored prompt is cleared, the session
  // becomes `idle` and a `turn-interrupted` event records the message.
  void interrupt_turn(const Json& row);

  std::unique_ptr<AgentLink> own_link_;
  AgentLink& link_;
  std::function<void(AgentRoad&)> guard_beat_;
  std::function<void(AgentRoad&)> submission_check_;
  hub::HubThread worker_;
  hub::HubThread budget_worker_;
  hub::HubThread mission_worker_;
};

}  // namespace quorvel::sessions
