#pragma once
// The session hub core: sessions, messages, events and approvals in
// agent-sessions.sqlite3, the message queue, session lookup, the terminal bridge
// link and the clocks. Every subsystem writes through it; it knows none of them.
//
// Exactly one manager exists per service. Its `db` use is the only way any part
// of the service reaches agent-sessions.sqlite3; `lock` is held for each use.
// Where both are needed, `creation_lock` is taken before `lock`. Opening, steering
// and the hook and tool boundaries belong to the agent road above, which attaches
// itself as the manager's `Road` once it is built.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::hub {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;

// An event that threads wait on; set once and never cleared.
class StopEvent {
 public:
  void set();
  bool is_set();
  // Waits up to `timeout`; true when the event is set.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// One of the hub's own threads, which shutdown can wait for with a bound.
class HubThread {
 public:
  void start(std::function<void()> body);
  // Waits up to `limit` for the body to return, then joins; true when the thread has
  // ended (or never started).
  bool join_within(std::chrono::milliseconds limit);
  void join();

 private:
  std::thread thread_;
  StopEvent ended_;
};

// The endpoint agent worker of one session, as the hub sees it.
class ApiWorker {
 public:
  virtual ~ApiWorker() = default;
  // Cancels a running turn at its next check and marks the worker closed; does not wait.
  virtual void close() = 0;
  // Waits up to `limit` for the current turn's thread; true when no turn runs any more.
  virtual bool join_turn(std::chrono::milliseconds limit) = 0;
  // Stops the running turn at its next check; returns at once.
  virtual void cancel() = 0;
  // Starts one turn with `payload`; throws when a turn runs or the prompt is held.
  virtual void send(const std::string& payload) = 0;
};

// The protected container worker of one session, as the hub sees it.
class ProtectedWorker {
 public:
  virtual ~ProtectedWorker() = default;
  // Signals the worker to end and removes its container; returns without waiting for
  // the requests it is still answering.
  virtual void stop() = 0;
  // Waits, after `stop`, until no thread of the worker runs any more (at shutdown,
  // before the manager goes).
  virtual void join() {}
};

// The live remote MCP operations of the service, as the hub sees them: kept by their
// component from its first use, closed by the road at shutdown.
class RemoteRuns {
 public:
  virtual ~RemoteRuns() = default;
  // Refuses new operations, asks the live ones to cancel and waits up to `limit` for
  // their threads; true when none runs any more.
  virtual bool close(std::chrono::milliseconds limit) = 0;
};

// How the hub reaches the agents: the terminal bridge and the delivery of a
// claimed message. The launch side provides the real link; tests stand a fake here.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  // One bridge request: `action` followed by the named `values` (an object).
  // Returns the answer's `result`; throws Unavailable with the bridge's error text.
  virtual Json call(const std::string& action, const Json& values) = 0;
  // Delivers one claimed message (`id`, `session_id`, `body`, `source`); throws when
  // the delivery is not confirmed. Never resends.
  virtual void send(const Json& message) = 0;
  // At shutdown: ends the bridge process when it was started (input closed, 8 s, then terminate).
  virtual void end() = 0;
  // Whether every agent process of session `sid` has ended and its exit was handled,
  // waiting up to `wait` for it.
  virtual bool ended(const std::string& sid, std::chrono::milliseconds wait) {
    (void)sid;
    (void)wait;
    return true;
  }
};

// The agent road above the hub, as the hub and the subsystems reach it: opening and
// resuming sessions, steering them, and the hook and tool boundaries. The calls of
// the same names on AgentSessions state each contract.
class Road {
 public:
  virtual ~Road() = default;
  virtual Json create(const std::string& project, const std::string& agent_id,
                      const std::optional<std::string>& resume, const std::optional<std::string>& chat_model) = 0;
  virtual Json _create(const std::string& project, const std::string& agent_id,
                       const std::optional<std::string>& resume, const std::optional<std::string>& chat_model) = 0;
  virtual Json control(const std::string& sid, const std::string& control, const Json& value,
                       const std::string& text) = 0;
  virtual bool recover_failed_api(const std::string& sid) = 0;
  virtual Json hook(const std::string& sid, const Json& event, const std::string& token) = 0;
  virtual Json tool(const std::string& sid, const std::string& name, const Json& args, const std::string& token) = 0;
};

// The text of one column of a row map: empty when null or absent.
std::string field(const Json& row, const std::string& column);
// The number of one member of a row or policy map: `fallback` when absent or not a number.
double number(const Json& row, const std::string& column, double fallback);

// A whole number from a JSON number (cut toward zero), a boolean, or decimal digits
// in text with an optional sign and white space around them; UserError "Use a whole
// number for <name>." otherwise.
long long whole_number(const Json& value, const std::string& name);

class AgentSessions {
 public:
  struct Options {
    platform::clock::Source clock = platform::clock::system_now;
  };

  // Opens the session database, creates the hub's tables (and those of the
  // integration requests and the traces beside them) and recovers in-flight work:
  // open sessions become `interrupted`, messages being sent `uncertain`. Any failing
  // step propagates.
  AgentSessions(service::Runner& runner, int port);
  AgentSessions(service::Runner& runner, int port, Options options);
  AgentSessions(const AgentSessions&) = delete;
  AgentSessions& operator=(const AgentSessions&) = delete;

  // The agent road and its link to the agents, until `detach`; both must stay alive
  // while attached.
  void attach(Road& road, AgentLink& link);
  void detach();
  // The attached link; Unavailable "Agent sessions are not available yet." before `attach`.
  AgentLink& link();

  // True while any session is `working` or `starting`.
  bool busy();

  // One use of agent-sessions.sqlite3 under `lock`: the kept connection (15 s busy
  // time-out, write-ahead log, synchronous=FULL) and one transaction, committed when
  // `block` returns and rolled back when it throws. A use opened inside another on the
  // same thread reuses the outer transaction, and rolls back only its own changes when
  // it throws.
  template <class Block>
  auto db(Block&& block) {
    std::lock_guard guard(lock);
    if (connection_) {
      sqlite::Savepoint nested(*connection_);
      return block(*connection_);
    }
    auto connection = connections_.take();
    Use use(connection_, *connection);
    sqlite::Transaction transaction(*connection);
    return block(*connection);
  }

  // One read of agent-sessions.sqlite3 for a view, without `lock`: a query-only
  // connection of its own and one transaction, so that `block` sees one committed
  // snapshot of the database while writers go on. Never nest it in `db`: it does not
  // see the outer use's uncommitted changes.
  template <class Block>
  auto read(Block&& block) {
    auto connection = readers_.take();
    sqlite::Transaction transaction(*connection);
    return block(*connection);
  }

  // Closes the kept connection (at shutdown, once no thread uses the database any
  // more), so that the write-ahead log is folded into the file; a later use opens one.
  void close_connections();

  // The session row with every column. UserError "This agent session belongs to a
  // different project or is unavailable." when it is missing or, with `project`
  // given, belongs to another project.
  Json session(const std::string& sid, const std::string& project = "");
  // The same row read on `c`, inside a use that is already open.
  static Json session(sqlite::Connection& c, const std::string& sid, const std::string& project = "");
  // Whether `token` is the bearer token of some session (never the empty text): the
  // check an agent callback passes before its body is read.
  bool holds_token(const std::string& token);

  // Appends one session event (a string body as it is, any other as raw-UTF-8 JSON)
  // with its trace; `terminal` output is also appended to the session's terminal log.
  void event(const std::string& sid, const std::string& kind, const Json& body);
  // Stores each of `pieces` as one `terminal` event, all in one transaction, and appends
  // them to the session's terminal log: a tool that redraws its screen in many small
  // writes costs one commit per batch rather than one per write.
  void terminal(const std::string& sid, const std::vector<std::string>& pieces);
  // The same row and trace written on `c`, inside a use that is already open; never
  // for `terminal` output, whose log is a file of its own.
  void record_event(sqlite::Connection& c, const std::string& sid, const std::string& kind, const Json& body);

  // Posts one lifecycle notice of the session `row` to the run store's event feed.
  void city_event(const Json& row, const std::string& kind, const Json& receipt = nullptr);

  // Queues one message, idempotent by `command_id`; returns `id` and `duplicate`.
  // Refuses with an owner-facing UserError (see the .cpp for the order of checks).
  Json enqueue(const std::string& sid, const Json& text, const std::string& command_id,
               const std::string& source = "user");

  // Wakes the dispatch loop: a message was queued, or shutdown began.
  void wake_dispatch();
  // Waits up to `limit` for `wake_dispatch`; a wake-up since the last wait counts.
  void await_dispatch(std::chrono::milliseconds limit);

  // One terminal bridge request through the link, or for a session of an endpoint
  // agent `write`, `kill`, `resize` and `redraw` mapped onto that agent (null result).
  Json call(const std::string& action, const Json& values);

  // The road's calls (Unavailable "The agent road is not running." before `attach`):
  // Opens a session for `agent_id` of `project`, or resumes the saved session
  // `resume`, under `creation_lock`: `sessionId` and `duplicate` (true when the
  // agent's open session is answered instead). Refusals are owner sentences.
  Json create(const std::string& project, const std::string& agent_id,
              const std::optional<std::string>& resume = std::nullopt,
              const std::optional<std::string>& chat_model = std::nullopt);
  // The body of `create`, for callers that already hold `creation_lock`.
  Json _create(const std::string& project, const std::string& agent_id,
               const std::optional<std::string>& resume = std::nullopt,
               const std::optional<std::string>& chat_model = std::nullopt);
  // Steers a session: `cancel`, `close`, `resume` or a bridge control. Returns
  // `accepted` (and `duplicate` for closing a closed session).
  Json control(const std::string& sid, const std::string& control, const Json& value = true,
               const std::string& text = "");
  // Reopens a `failed` endpoint session under the same id; false when not eligible.
  bool recover_failed_api(const std::string& sid);
  // One hook event of session `sid`, presented with the bearer `token`; the hook reply.
  // UserError "Invalid agent hook identity." when the token is not the session's.
  Json hook(const std::string& sid, const Json& event, const std::string& token);
  // One call of the service's own agent tool `name` (bare) by session `sid`, presented
  // with the bearer `token`; the tool's result. Every refusal is a UserError with the
  // sentence the agent is shown.
  Json tool(const std::string& sid, const std::string& name, const Json& args, const std::string& token);

  // Start-up output kept while a session is `starting`: the last 18,000 characters.
  std::string startup_text(const std::string& sid);
  // Appends `data`; returns the whole joined text, before the cut.
  std::string add_startup(const std::string& sid, const std::string& data);
  // Whether the session's trust screen went to a confirmation in this opening.
  bool trust_answered(const std::string& sid);
  // Marks it so; false when it already was.
  bool answer_trust(const std::string& sid);
  // Forgets both for a session that opens again.
  void forget_startup(const std::string& sid);

  // Takes the session's protected worker out of `protected_workers`; none when it has none.
  std::shared_ptr<ProtectedWorker> take_protected(const std::string& sid);

  // Runs `step`; false when it failed. A failure is written to standard error once per
  // key and error text, until the step succeeds again.
  bool guarded(const std::string& key, const std::function<void()>& step);

  // The manager's clock: ISO-8601 UTC text, and wall-clock seconds since the epoch.
  std::string now();
  double wall();

  service::Runner& runner;
  const int port;
  std::recursive_mutex lock;
  std::recursive_mutex creation_lock;
  // Guards `api_workers` and `protected_workers`.
  std::mutex workers_lock;
  std::map<std::string, std::shared_ptr<ApiWorker>> api_workers;
  std::map<std::string, std::shared_ptr<ProtectedWorker>> protected_workers;
  const fs::path file;
  StopEvent stop;
  // The work message that a message continues, for the traces' mission steps; the
  // composition root sets it once the continuations exist, before any session event.
  std::function<std::string(sqlite::Connection&, const std::string&)> original;
  // The worker policy of a project (`version`, `mode`, `browserOrigins`), for the
  // protected workers below the project protection that keeps it; its set-up fills it
  // during the manager's construction.
  std::function<Json(const std::string& project)> worker_policy;
  // The command sandbox's running commands: run id to the session id and the command's
  // cancellation event. Guarded by `sandbox_lock`, which is taken before `lock` and
  // never while holding it.
  std::recursive_mutex sandbox_lock;
  std::map<std::string, std::pair<std::string, std::shared_ptr<StopEvent>>> sandbox_cancellations;

 private:
  // Marks the outer use's connection for nested uses on the same thread.
  struct Use {
    Use(sqlite::Connection*& slot, sqlite::Connection& connection) : slot(slot) { slot = &connection; }
    ~Use() { slot = nullptr; }
    sqlite::Connection*& slot;
  };

  void create_tables();
  Road& road();

  std::mutex dispatch_mutex_;
  std::condition_variable dispatch_woken_;
  bool dispatch_wanted_ = false;
  std::mutex startup_lock_;
  std::map<std::string, std::string> startup_output_;
  std::set<std::string> trust_answered_;
  std::atomic<Road*> road_ = nullptr;
  std::atomic<AgentLink*> link_ = nullptr;
  platform::clock::Source clock_;
  // Every use holds `lock`, so one connection serves every thread.
  sqlite::Pool connections_;
  sqlite::Connection* connection_ = nullptr;
  sqlite::Pool readers_;
  std::mutex reported_lock_;
  std::map<std::string, std::string> reported_;                 // failure key -> last text written

 public:
  // The remote operations' live clients and runner threads, made by their component on
  // first use; guarded by `workers_lock`. Declared last, so that its threads end before
  // anything else of the manager goes.
  std::shared_ptr<RemoteRuns> remote_clients;
};

}  // namespace quorvel::hub
