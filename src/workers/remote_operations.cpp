/*
 * Carries out requests to remote servers, each only after the owner has approved its exact
 * arguments. A first request stores an approval and a "pending" row; the same request repeated
 * after approval claims the row as "starting" and hands a Run to a thread of its own. The Run
 * builds its client, marks the row "running", sends one call, then stores and journals the
 * outcome. Live, shared through the manager, lets a cancel on another thread reach that client and
 * gathers progress for a single writer thread. The status column is the common record that
 * request, cancel and Run test before they act, with the runner's mutation lock around request and
 * dispatch checks.
 */
#include "workers/remote_operations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "vault/project_vault.h"
#include "work/operation_decisions.h"
#include "work/tool_gates.h"
#include "workers/connection_health.h"
#include "workers/remote_connections.h"
#include "workers/remote_transport.h"

namespace quorvel::workers::remote_operations {

using hub::field;
using platform::member;
using platform::sqlite::Connection;
using remote_transport::Client;
using namespace std::chrono_literals;

namespace {

constexpr long long ACTIVE_CAP = 8;
constexpr std::size_t PARAMS_LIMIT = 32'768;
constexpr auto PROGRESS_PAUSE = 250ms;
constexpr auto CLOSE_BOUND = 30s;
// Session, project and agent are not accepted from the caller; they come from the session row.
constexpr std::array<std::string_view, 5> FIELDS = {"commandId", "method", "revision", "connectionId", "params"};
constexpr std::array<std::string_view, 3> METHODS = {"tools/call", "resources/read", "prompts/get"};
// The statuses that cancel still acts on; any other is final. The SQL in cancel_session names the
// same four and has to change with this list.
constexpr std::array<std::string_view, 4> OPEN = {"pending", "starting", "running", "cancel_requested"};
const char* const OPERATION_UNAVAILABLE = "This operation is unavailable in the selected project.";
const char* const NOT_SENT = "The tool request was not sent. Check connection, sign-in and permissions.";
const char* const UNCONFIRMED = "The remote outcome is unconfirmed. Inspect the service before approving new work.";
const char* const LIST_DETAIL =
    "Remote descriptions are reference data. Every operation requires exact owner approval; use remote_request and "
    "then remote_operation to read its receipt.";
const char* const THREAD = "remote-mcp-operation";

// Walks arrays and the values of objects down to the numbers. NaN and the infinities cannot be
// written as JSON, so such a value must be caught before it is stored or sent.
bool finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) return std::all_of(value.begin(), value.end(), [](const Json& item) { return finite(item); });
  return true;
}

bool granted(const Json& connection, const std::string& agent) {
  // A connection without a proper list of agents is granted to nobody.
  const Json& agents = member(connection, "agentIds");
  return agents.is_array() && std::find(agents.begin(), agents.end(), Json(agent)) != agents.end();
}

bool closed(const std::string& status) { return status == "closed" || status == "interrupted" || status == "closing"; }

Json controls_of(const Json& session) {
  const std::string text = field(session, "controls");
  // Absent controls, and controls that are no object, count as empty, which means neither paused
  // nor halted.
  Json controls = text.empty() ? Json::object() : platform::parse_json(text);
  return controls.is_object() ? controls : Json::object();
}

// Whether the connection and the session, read afresh, still let the operation go out;
// `agent_checked`: whether the agent must still be granted the connection.
bool allowed(const Json& connection, const Json& args, const Json& session, bool agent_checked) {
  // Only a literal true enables a connection; a missing field or a value of another type refuses
  // it.
  if (member(connection, "enabled") != Json(true)) return false;
  // The approval was given for one revision of the connection, so any later change to it withdraws
  // the permission.
  if (platform::differ(member(connection, "revision"), member(args, "revision"))) return false;
  if (agent_checked && !granted(connection, field(session, "agent"))) return false;
  if (closed(field(session, "status"))) return false;
  const Json controls = controls_of(session);
  if (platform::truthy(member(controls, "paused")) || platform::truthy(member(controls, "halted"))) return false;
  return !work::tool_gates::blocked(controls, "remote_request");
}

std::optional<Json> stored(Connection& c, const Key& key) {
  // The command id is unique only within its session, so both parts of the key are needed.
  auto found = c.query_one("SELECT * FROM remote_operations WHERE session_id=? AND command_id=?", {key.first, key.second});
  if (!found) return std::nullopt;
  return found->json();
}

Json detail(const char* sentence) { return {{"detail", sentence}}; }

}  // namespace

// The live remote clients of a manager's operations, their runner threads, and the
// writer that stores each operation's latest progress report at most every 250 ms.
class Live : public hub::RemoteRuns {
 public:
  explicit Live(hub::AgentSessions& manager) : manager_(manager) {}
  ~Live() override {
    // The run threads and the writer use this object and the manager, so neither may go away
    // before they have ended. When the bounded wait is not enough, the joins below wait without a
    // limit.
    if (close(CLOSE_BOUND)) return;
    std::cerr << THREAD << ": waiting for remote operations that did not end in time" << std::endl;
    for (auto& thread : threads_) thread->join();
    writer_.join();
  }

  void add(const Key& key, std::shared_ptr<Client> client) {
    std::lock_guard hold(mutex_);
    clients_[key] = std::move(client);
  }
  void remove(const Key& key) {
    std::lock_guard hold(mutex_);
    clients_.erase(key);
  }
  // Hands out shared ownership, so the caller can cancel the client after the lock is released and
  // even after the run has removed it.
  std::shared_ptr<Client> find(const Key& key) {
    std::lock_guard hold(mutex_);
    auto found = clients_.find(key);
    return found == clients_.end() ? nullptr : found->second;
  }
  bool closing() {
    std::lock_guard hold(mutex_);
    return closed_;
  }

  // Runs `body` on a thread of its own; throws when shutdown began or no thread starts.
  void start(std::function<void()> body) {
    // Held until the thread is in the list. close sets closed_ under the same lock, so a thread is
    // either listed before shutdown begins or never started.
    std::lock_guard hold(mutex_);
    if (closed_) throw Unavailable("The service is shutting down.");
    // Drops the threads that have already ended, without waiting for the others, so the list does
    // not grow with each operation.
    threads_.remove_if([](const auto& thread) { return thread->join_within(0ms); });
    auto thread = std::make_unique<hub::HubThread>();
    thread->start(std::move(body));
    threads_.push_back(std::move(thread));
  }

  // Keeps `report` as the operation's latest for the writer; one without a JSON form
  // is dropped.
  void report(const Key& key, const Json& report) {
    if (!finite(report)) {
      std::cerr << THREAD << " " << key.second << ": a progress report without a JSON form was dropped" << std::endl;
      return;
    }
    std::lock_guard hold(mutex_);
    // Replaces an earlier report that was not stored yet; only the newest one counts.
    progress_[key] = report;  // the final write takes it when the writer has stopped
    if (closed_) return;
    woken_.notify_all();
    // The writer starts with the first report and is started only once; a manager whose operations
    // never report has no such thread.
    if (!writing_) {
      writing_ = true;
      writer_.start([this] { write_progress(); });
    }
  }

  // The operation's report that the writer has not stored yet, taken out.
  std::optional<Json> unwritten(const Key& key) {
    // Taking the report out under the lock keeps the writer from picking it up again after the
    // final write.
    std::lock_guard hold(mutex_);
    auto found = progress_.find(key);
    if (found == progress_.end()) return std::nullopt;
    Json report = std::move(found->second);
    progress_.erase(found);
    return report;
  }

  bool close(std::chrono::milliseconds limit) override {
    std::vector<std::shared_ptr<Client>> live;
    {
      std::lock_guard hold(mutex_);
      // From here on start refuses new threads and report no longer wakes or starts the writer. A
      // second call is harmless, and the destructor makes one.
      closed_ = true;
      // Copies the clients so that cancel runs without the lock, which the run threads need to
      // deliver reports and remove themselves.
      for (const auto& [key, client] : clients_) live.push_back(client);
    }
    woken_.notify_all();
    for (const auto& client : live) client->cancel();
    const auto until = std::chrono::steady_clock::now() + limit;
    // All joins share one deadline: if the first takes 12 of 30 seconds, the rest have 18 between
    // them. Once it has passed, each join only checks without waiting.
    const auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    bool ended = true;
    // The join stands before the "&&" so that each thread gets its turn even after an earlier one
    // ran out of time. No lock is needed for the list, because start adds nothing once closed_ is
    // set.
    for (auto& thread : threads_) ended = thread->join_within(left()) && ended;
    return writer_.join_within(left()) && ended;
  }

 private:
  // Stores the reports that came in, in one transaction, then rests 250 ms.
  void write_progress() {
    std::unique_lock hold(mutex_);
    while (true) {
      woken_.wait(hold, [&] { return closed_ || !progress_.empty(); });
      // Reports still in the map are left there on purpose of order: each run fetches its own
      // through unwritten and stores it with the final status.
      if (closed_) return;
      auto reports = std::move(progress_);
      // A moved-from map is valid but its content is not specified, so it is emptied explicitly.
      progress_.clear();
      // The database work runs unlocked, so runs can go on reporting and cancels can find their
      // clients meanwhile.
      hold.unlock();
      try {
        manager_.db([&](Connection& c) {
          for (const auto& [key, report] : reports)
            c.run("UPDATE remote_operations SET progress=? WHERE session_id=? AND command_id=?",
                  {platform::json_text(report), key.first, key.second});
        });
      } catch (const std::exception& failure) {
        // A failed batch is not tried again; the next report of the same operation takes its
        // place.
        std::cerr << THREAD << ": progress reports were not stored: " << failure.what() << std::endl;
      }
      hold.lock();
      // Reports arriving during the pause collapse to one per operation, so ten within 250 ms cost
      // one update. Shutdown ends the pause early.
      woken_.wait_for(hold, PROGRESS_PAUSE, [&] { return closed_; });
    }
  }

  hub::AgentSessions& manager_;
  // Guards the flags and both maps, as well as additions to the thread list.
  std::mutex mutex_;
  std::condition_variable woken_;
  bool closed_ = false;
  bool writing_ = false;
  std::map<Key, std::shared_ptr<Client>> clients_;
  std::map<Key, Json> progress_;
  std::list<std::unique_ptr<hub::HubThread>> threads_;
  hub::HubThread writer_;
};

namespace {

// A run's client with the configuration it holds by reference: an owner's cancel that
// found the client keeps both alive, also after the run has ended.
struct Session {
  Session(Json transport, Client::Progress progress) : config(std::move(transport)), client(config, std::move(progress)) {}
  // Must stay declared before client: members are built in this order, and the client is given a
  // reference to it.
  Json config;
  Client client;
};

// One run of an approved operation, from "starting" to its final status.
class Run {
 public:
  Run(hub::AgentSessions& manager, const Json& row, const Json& args)
      : manager_(manager),
        live_(clients(manager)),
        args_(args),
        sid_(field(row, "id")),
        project_(field(row, "project")),
        agent_(field(row, "agent")),
        key_{sid_, platform::uuid::canonical(member(args, "commandId").get<std::string>())} {}

  // The outcome follows from where an exception comes from. A RemoteFailure is an answer by the
  // server, so the result is known; for anything else sent_ decides between "not_sent" and
  // "uncertain".
  void operator()() {
    try {
      prepare();
      vault::before(project_, agent_, sid_, "remote-mcp:" + args_["method"].get<std::string>());
      session_->client.initialize();
      dispatch();
    } catch (const remote_transport::RemoteFailure& failure) {
      // This one code is taken as the server's confirmation that it cancelled; any other code ends
      // the run as "failed".
      const bool confirmed = failure.code == Json(-32800);
      end(confirmed ? "cancelled" : "failed",
          detail(confirmed ? "Server confirmed cancellation." : "The remote server rejected the request."), failure);
    } catch (const std::exception& failure) {
      // A connection lost during initialize gives "not_sent", and one lost during the call gives
      // "uncertain", because the server may have done the work.
      end(sent_ ? "uncertain" : "not_sent", detail(sent_ ? UNCONFIRMED : NOT_SENT), failure);
    }
    settle();
  }

  // The outcome of a run whose thread could not start.
  void unstarted(const std::exception& failure) {
    end("not_sent", detail(NOT_SENT), failure);
    settle();
  }

 private:
  // Under `mutation_lock`: the connection and session still grant it; its transport.
  void prepare() {
    std::lock_guard hold(manager_.runner.mutation_lock);
    // Time has passed since request made its checks, so the connection and the session are read
    // again instead of trusting the row.
    auto selection = remote_connections::selected(manager_.runner, project_, member(args_, "connectionId"));
    if (!allowed(selection.record(), args_, manager_.session(sid_), true))
      throw UserError("Operation authority changed before dispatch.");
    // The callback holds the Live and a copy of the key, not this Run, because a cancel may keep
    // the session alive after the run is gone.
    session_ = std::make_shared<Session>(remote_connections::auth_config(manager_.runner, project_, selection.record()),
                                         [&live = live_, key = key_](const Json& report) { live.report(key, report); });
    // Points to the client but shares ownership of the whole Session, so whoever holds it keeps
    // the configuration alive too. From here on a cancel can reach the client.
    live_.add(key_, std::shared_ptr<Client>(session_, &session_->client));
  }

  // Under both locks, one step with every cancel: marks it "running" unless it may no
  // longer go out; then sends the one request.
  void dispatch() {
    {
      std::lock_guard hold(manager_.runner.mutation_lock);
      manager_.db([&](Connection& c) {
        // initialize has talked to the server since prepare, so everything is checked once more. A
        // cancel that came before is seen as "cancel_requested"; one that comes later finds the
        // registered client.
        auto selection = remote_connections::selected(manager_.runner, project_, member(args_, "connectionId"));
        const auto operation = stored(c, key_);
        if (!operation || field(*operation, "status") == "cancel_requested" || live_.closing() ||
            !allowed(selection.record(), args_, hub::AgentSessions::session(c, sid_), false))
          throw UserError("Cancelled before the tool request.");
        c.run("UPDATE remote_operations SET status='running' WHERE session_id=? AND command_id=?", {key_.first, key_.second});
      });
    }
    // Set before the call, since a failure inside it cannot tell whether the server received the
    // request. The locks are released by now, so a slow server does not hold up other work.
    sent_ = true;
    // The reply goes through scrub together with the transport configuration before it is stored,
    // hashed or shown.
    Json result = connection_health::scrub(
        session_->client.call(args_["method"].get<std::string>(), member(args_, "params"), key_.second),
        session_->config);
    // Thrown after sending, so the run ends as "uncertain" and not as "not_sent".
    if (!finite(result)) throw Unavailable("The remote result holds a number without a JSON form.");
    // A tool that reports its own error still gave an answer: the status is "failed", but the
    // result is kept in full.
    status_ = member(result, "isError") == Json(true) ? "failed" : "completed";
    result_ = std::move(result);
  }

  void end(const char* status, Json result, const std::exception& failure) {
    status_ = status;
    result_ = std::move(result);
    // The reason stays in the host's log; the receipt carries only the fixed detail.
    std::cerr << THREAD << " " << key_.second << " of session " << sid_ << " ended " << status_ << ": "
              << failure.what() << std::endl;
  }

  // Every closing step runs, whatever an earlier one did; each failure goes to standard error.
  void settle() {
    step("final write", [&] {
      // The mark goes into a copy, so the hash journaled below covers the result without it.
      Json stored_result = result_;
      stored_result["untrustedServiceData"] = true;
      const auto progress = live_.unwritten(key_);
      manager_.db([&](Connection& c) {
        // Status and last progress are written in one database call, so a reader of the final
        // status also finds the final progress.
        c.run("UPDATE remote_operations SET status=?, result=? WHERE session_id=? AND command_id=?",
              {status_, platform::json_text(stored_result), key_.first, key_.second});
        if (progress)
          c.run("UPDATE remote_operations SET progress=? WHERE session_id=? AND command_id=?",
                {platform::json_text(*progress), key_.first, key_.second});
      });
    });
    step("journal", [&] {
      vault::AppendOptions options;
      options.run_id = sid_;
      options.scope = "agent";
      options.scope_key = agent_;
      // The journal gets a hash instead of the result. Sorted keys make it independent of member
      // order; to compare it with a stored result, the added mark must be taken out first.
      const std::string hash =
          platform::crypto::sha256_hex(platform::json_text(result_, platform::Style::sorted_compact()));
      vault::append(project_, "result", agent_, "Remote tool receipt",
                    Json{{"connectionId", member(args_, "connectionId")},
                         {"commandId", key_.second},
                         {"status", status_},
                         {"resultHash", hash}},
                    options);
    });
    // There is no session when prepare failed before it built one, or when the thread never
    // started.
    if (session_) step("close", [&] { session_->client.close(); });
    // Comes last, so shutdown and cancels can still find the client while the steps above run.
    live_.remove(key_);
  }

  void step(const char* name, const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& failure) {
      std::cerr << THREAD << " " << key_.second << " of session " << sid_ << ": the " << name
                << " failed: " << failure.what() << std::endl;
    }
  }

  hub::AgentSessions& manager_;
  Live& live_;
  const Json args_;
  const std::string sid_, project_, agent_;
  const Key key_;
  std::shared_ptr<Session> session_;
  // The starting values describe a run that never got as far as sending; dispatch and end replace
  // them.
  bool sent_ = false;
  std::string status_ = "not_sent";
  Json result_ = detail(NOT_SENT);
};

Json connections(hub::AgentSessions& manager, const Json& row) {
  const Json registry = remote_connections::read(manager.runner, field(row, "project"));
  Json listed = Json::array();
  // Connections that are disabled or not granted to the agent are left out silently, so an agent
  // without any gets an empty list and no error.
  for (const Json& connection : member(registry, "connections"))
    if (member(connection, "enabled") == Json(true) && granted(connection, field(row, "agent")))
      listed.push_back(remote_connections::public_view(connection));
  return {{"connections", listed}, {"detail", LIST_DETAIL}};
}

Json operation(hub::AgentSessions& manager, const Json& row, const Json& args) {
  const Json& command = member(args, "commandId");
  // The session comes from the row and not from the arguments, so an agent cannot read another
  // session's receipt by naming its command id.
  const Key key{field(row, "id"), command.is_string() ? command.get<std::string>() : ""};
  auto found = manager.db([&](Connection& c) { return stored(c, key); });
  if (!found || key.second.empty()) throw UserError("This operation does not belong to this session.");
  return receipt(*found);
}

// Starts the runner of an operation just marked "starting"; one that cannot start is
// settled "not_sent" at once.
void launch(hub::AgentSessions& manager, const Json& row, const Json& args) {
  // Shared because the thread's function must be copyable and the failure branch still needs the
  // run.
  auto run = std::make_shared<Run>(manager, row, args);
  try {
    clients(manager).start([run] { (*run)(); });
  } catch (const std::exception& failure) {
    run->unstarted(failure);
    throw Unavailable("The remote operation could not be started, so it was not sent.");
  }
}

Json request(hub::AgentSessions& manager, const Json& row, const Json& args) {
  const auto [command, body] = validate(args);
  const std::string sid = field(row, "id");
  // Held through the launch, so the connection cannot be changed under this lock between the check
  // and the claim. The new run waits for it in prepare.
  std::lock_guard hold(manager.runner.mutation_lock);
  auto selection = remote_connections::selected(manager.runner, field(row, "project"), member(args, "connectionId"));
  const Json& connection = selection.record();
  if (member(connection, "enabled") != Json(true) || !granted(connection, field(row, "agent")) ||
      platform::differ(member(connection, "revision"), args["revision"]))
    throw UserError("Connection permission or revision changed. Read connections again.");
  // Ties the approval to this command, so a repeated request finds the decision made for it.
  const std::string tool_id = "remote:" + command;
  auto answer = manager.db([&](Connection& c) -> std::optional<Json> {
    const auto prior = stored(c, {sid, command});
    // The body is the text the owner was shown for approval. Reusing the id with other arguments
    // would carry that approval over to them, so it is refused.
    if (prior && field(*prior, "body") != body) throw UserError("This command ID already has different parameters.");
    // Once the operation has been claimed, a repeat only reads the receipt and never sends a
    // second time.
    if (prior && field(*prior, "status") != "pending") return receipt(*prior);
    const auto approval = c.query_one("SELECT id, status FROM approvals WHERE session_id=? AND tool_id=?", {sid, tool_id});
    if (!approval) {
      const auto aid = platform::uuid::v4();
      const auto now = vault::now();
      c.run("INSERT INTO approvals(id, session_id, tool_id, tool, body, status, created) VALUES(?,?,?,?,?,?,?)",
            {aid, sid, tool_id, "remote_request", body, "pending", now});
      work::record(c, row, aid);
      // Values go in by position, so their order must follow the columns in setup; the two NULLs
      // are result and progress.
      c.run("INSERT INTO remote_operations VALUES(?,?,?,?,?,'pending',NULL,NULL,?)",
            {sid, command, field(row, "project"), member(connection, "id").get<std::string>(), body, now});
      return Json{{"status", "needs_approval"},
                  {"approvalId", aid},
                  {"commandId", command},
                  {"detail", "Stop and wait for the owner. Retry only these exact arguments after approval."}};
    }
    // An undecided, refused or already used approval ends here with its own status, and the
    // operation row is left as it is.
    if (approval->text("status") != "approved")
      return Json{{"status", approval->text("status")}, {"commandId", command}, {"detail", "No remote operation was sent."}};
    const auto active = c.query_one(
        "SELECT COUNT(*) AS n FROM remote_operations WHERE status IN ('starting','running','cancel_requested')");
    // Counts the operations of all sessions and projects together: with seven active an eighth may
    // start, with eight it is refused. The throw comes before the updates, so the approval stays
    // unused and the same request can be repeated.
    if (active->integer("n") >= ACTIVE_CAP)
      throw UserError("Eight remote operations are already active. Wait before starting another.");
    // Spending the approval and claiming the row belong together: a later repeat sees "starting"
    // and gets the receipt.
    c.run("UPDATE approvals SET status='used' WHERE id=?", {approval->text("id")});
    c.run("UPDATE remote_operations SET status='starting' WHERE session_id=? AND command_id=?", {sid, command});
    return std::nullopt;
  });
  // No answer means that this call claimed the row and must launch it.
  if (answer) return *answer;
  launch(manager, row, args);
  return {{"status", "starting"},
          {"commandId", command},
          {"detail", "Use remote_operation to inspect progress; do not launch another copy."}};
}

}  // namespace

void setup(Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS remote_operations(session_id TEXT, command_id TEXT, project TEXT, "
      "connection_id TEXT, body TEXT, status TEXT, result TEXT, progress TEXT, created TEXT, "
      "PRIMARY KEY(session_id, command_id))");
  // No run survives a restart, and for these rows nobody can say whether the server acted, so they
  // become "uncertain". This also frees their active places. It must not run while operations are
  // live; "pending" rows stay and can still be approved.
  db.run("UPDATE remote_operations SET status='uncertain' WHERE status IN ('starting','running','cancel_requested')");
}

Live& clients(hub::AgentSessions& manager) {
  std::lock_guard hold(manager.workers_lock);
  // Created on first use under the lock, so two threads cannot make two. The cast relies on
  // remote_clients holding nothing but a Live.
  if (!manager.remote_clients) manager.remote_clients = std::make_shared<Live>(manager);
  return static_cast<Live&>(*manager.remote_clients);
}

Json receipt(const Json& row) {
  // A column that is still empty becomes null instead of a parse error, so result is null until
  // the run has ended.
  const auto decoded = [&](const char* column) {
    const std::string text = field(row, column);
    return text.empty() ? Json() : platform::parse_json(text);
  };
  return {{"commandId", field(row, "command_id")},
          {"sessionId", field(row, "session_id")},
          {"connectionId", field(row, "connection_id")},
          {"status", field(row, "status")},
          {"result", decoded("result")},
          {"progress", decoded("progress")},
          {"created", field(row, "created")}};
}

// Runs the operation on the calling thread and returns after it has settled; failures of the
// remote call end up in the row and are not thrown.
void execute(hub::AgentSessions& manager, const Json& row, const Json& args) { Run(manager, row, args)(); }

Json cancel(hub::AgentSessions& manager, const Json& row) {
  const Key key{field(row, "session_id"), field(row, "command_id")};
  const bool ask = manager.db([&](Connection& c) {
    const auto operation = stored(c, key);
    if (!operation) throw UserError(OPERATION_UNAVAILABLE);
    const std::string status = field(*operation, "status");
    // An operation that has ended keeps its outcome; the caller simply gets the receipt as it
    // stands.
    if (!platform::text::among(OPEN, status)) return false;
    // A "pending" operation has no run, so it is cancelled at once. The others are only asked to
    // stop, and their run writes the final status.
    c.run("UPDATE remote_operations SET status=? WHERE session_id=? AND command_id=?",
          {status == "pending" ? "cancelled" : "cancel_requested", key.first, key.second});
    return status != "pending";
  });
  if (ask)
    if (auto client = clients(manager).find(key)) client->cancel();
  // Reads the row again, since the run may have settled in the meantime.
  return receipt(*manager.db([&](Connection& c) { return stored(c, key); }));
}

void cancel_session(hub::AgentSessions& manager, const std::string& sid) {
  const auto rows = manager.db([&](Connection& c) {
    return c.query("SELECT session_id, command_id FROM remote_operations WHERE session_id=? AND status IN "
                   "('pending','starting','running','cancel_requested')",
                   {sid});
  });
  // An operation that ended since the query is no problem, because cancel checks the status again
  // itself.
  for (const auto& row : rows) cancel(manager, row.json());
}

Json owner_action(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  if (member(body, "action") == "operations")
    return manager.db([&](Connection& c) {
      Json listed = Json::array();
      for (const auto& row :
           c.query("SELECT * FROM remote_operations WHERE project=? ORDER BY created DESC, rowid DESC LIMIT 100", {project}))
        listed.push_back(receipt(row.json()));
      return Json{{"operations", listed}};
    });
  const Json& sid = member(body, "sessionId");
  const Json& command = member(body, "commandId");
  if (!sid.is_string() || !command.is_string()) throw UserError(OPERATION_UNAVAILABLE);
  // The project is part of the condition, so an id from another project gets the same refusal as
  // one that does not exist.
  const auto row = manager.db([&](Connection& c) {
    return c.query_one("SELECT session_id, command_id FROM remote_operations WHERE project=? AND session_id=? AND "
                       "command_id=?",
                       {project, sid.get<std::string>(), command.get<std::string>()});
  });
  if (!row) throw UserError(OPERATION_UNAVAILABLE);
  Json answer = cancel(manager, row->json());
  vault::AppendOptions options;
  options.run_id = sid.get<std::string>();
  vault::append(project, "connection", "user", "Remote tool cancellation requested",
                Json{{"commandId", command}, {"status", answer["status"]}}, options);
  return answer;
}

void invalidate(hub::AgentSessions& manager, const std::string& project, const std::string& cid) {
  manager.db([&](Connection& c) {
    // Nothing has started for these, so one statement settles them all without any client to ask.
    c.run("UPDATE remote_operations SET status='cancelled' WHERE project=? AND connection_id=? AND status='pending'",
          {project, cid});
  });
  const auto rows = manager.db([&](Connection& c) {
    // Rows already at "cancel_requested" are left out, since their runs have been asked to stop.
    return c.query("SELECT session_id, command_id FROM remote_operations WHERE project=? AND connection_id=? AND "
                   "status IN ('starting','running')",
                   {project, cid});
  });
  for (const auto& row : rows) cancel(manager, row.json());
}

std::pair<std::string, std::string> validate(const Json& args) {
  if (!args.is_object() || std::any_of(args.items().begin(), args.items().end(),
                                       [](const auto& item) { return !platform::text::among(FIELDS, item.key()); }))
    throw UserError("Use the exact supported remote request fields.");
  const Json& given = member(args, "commandId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  // Different spellings of one id become the same key, which the rows, approvals and live clients
  // all use.
  const std::string command = platform::uuid::canonical(given.get<std::string>());
  const Json& method = member(args, "method");
  // The revision must be an integer in the JSON itself; 3.0 or "3" is refused.
  if (!member(args, "revision").is_number_integer() || !method.is_string() ||
      !platform::text::among(METHODS, method.get<std::string>()))
    throw UserError("Choose a supported MCP operation and current connection revision.");
  if (!finite(args)) throw UserError("Use finite numbers in remote request parameters.");
  const Json& params = member(args, "params");
  // The size is measured on the compact text, so white space in the caller's JSON does not count.
  // Text over the limit comes back as no value.
  if (!params.is_object() || !platform::json_text(params, platform::Style::compact(), PARAMS_LIMIT))
    throw UserError("Use JSON parameters up to 32 KiB.");
  const bool read = method == "resources/read";
  const std::string required = read ? "uri" : "name";
  // Reading a resource takes "uri" and nothing else; the other two methods take "name" and may add
  // "arguments". A "name" next to "uri" is therefore refused.
  const bool known = std::all_of(params.items().begin(), params.items().end(), [&](const auto& item) {
    return read ? item.key() == "uri" : item.key() == "name" || item.key() == "arguments";
  });
  if (!known || !member(params, required).is_string()) throw UserError("Invalid operation parameters.");
  // Sorted keys give the same text for the same arguments in any order, so a retry with reordered
  // members still matches the approved body.
  return {command, platform::json_text(args, platform::Style::sorted_tight())};
}

Json tool(hub::AgentSessions& manager, const Json& row, const std::string& name, const Json& args) {
  if (name == "remote_connections") return connections(manager, row);
  if (name == "remote_operation") return operation(manager, row, args);
  // Any other name is handled as a new request, so a caller must pass only the names of these
  // tools.
  return request(manager, row, args);
}

}  // namespace quorvel::workers::remote_operations
