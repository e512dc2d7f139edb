// The dispatch loop's admission and delivery.
#include <exception>
#include <set>
#include <system_error>

#include "automation/project_automation.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "project/project_closing.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_questions.h"
#include "sessions/agent_road.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/operation_decisions.h"
#include "work/usage_budgets.h"

namespace quorvel::sessions {

namespace {

bool flag(const Json& controls, const char* key) {
  return controls.is_object() && controls.contains(key) && controls[key] == true;
}

Json parse_controls(const std::string& text) { return text.empty() ? Json::object() : platform::parse_json(text); }

// The status of the goal or mission a message belongs to; none without a row.
std::optional<std::string> work_status(sqlite::Connection& c, const std::string& source) {
  auto table_exists = [&](const char* name) {
    return c.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {name}).has_value();
  };
  std::optional<sqlite::Row> row;
  if (source.starts_with("goal:") && table_exists("project_goals"))
    row = c.query_one("SELECT status FROM project_goals WHERE id=?", {source.substr(5)});
  if (source.starts_with("mission:") && table_exists("durable_missions"))
    row = c.query_one("SELECT status FROM durable_missions WHERE id=?", {source.substr(8)});
  if (!row) return std::nullopt;
  return row->text("status");
}


}  // namespace

void Deliveries::run(std::function<void()> delivery) {
  std::unique_lock guard(mutex_);
  ended_.wait(guard, [&] { return running_.size() - done_.size() < most_; });
  join_ended();
  const auto key = next_++;
  try {
    running_.emplace(key, std::thread([this, key, delivery] {
      delivery();
      std::lock_guard guard(mutex_);
      done_.push_back(key);
      ended_.notify_all();
    }));
  } catch (const std::system_error&) {
    guard.unlock();
    delivery();  // no thread to be had: the caller waits for this one
  }
}

void Deliveries::wait() {
  std::unique_lock guard(mutex_);
  ended_.wait(guard, [&] { return running_.size() == done_.size(); });
  join_ended();
}

void Deliveries::join_ended() {
  for (auto key : done_) {
    running_[key].join();
    running_.erase(key);
  }
  done_.clear();
}

void AgentRoad::dispatch_pass() {
  Deliveries deliveries;
  dispatch_pass(deliveries);
}

void AgentRoad::dispatch_pass(Deliveries& deliveries) {
  // `stop` is checked before every step and every candidate: a pass that shutdown
  // interrupts leaves the messages it has not claimed `queued`.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"question deliveries", [this] { agent_questions::deliver_pending(manager); }},
      {"decision deliveries", [this] { work::operation_decisions::deliver_pending(manager); }},
      {"project triggers", [this] { automation.tick(); }},
  };
  for (const auto& [key, step] : steps) {
    if (manager.stop.is_set()) return;
    manager.guarded(key, step);
  }
  if (manager.stop.is_set()) return;
  std::vector<Json> candidates;
  bool selected = manager.guarded("message selection", [&] {
    manager.db([&](sqlite::Connection& c) {
      auto rows = c.query(
          "SELECT m.*,s.controls,s.status AS session_status FROM messages m JOIN sessions s ON s.id=m.session_id "
          "LEFT JOIN message_order o ON o.id=m.id WHERE m.status='queued' AND s.status='idle' "
          "ORDER BY COALESCE(o.position,m.rowid)");
      for (const auto& row : rows) candidates.push_back(row.json());
    });
  });
  if (!selected) return;
  std::set<std::string> handled;
  for (const auto& candidate : candidates) {
    if (manager.stop.is_set()) return;
    auto id = field(candidate, "id");
    auto sid = field(candidate, "session_id");
    if (handled.count(sid)) continue;
    // Only this candidate's own message is left uncertain; the pass goes on.
    auto uncertain = [this, id] {
      manager.guarded("message " + id + " uncertain", [&] {
        manager.db([&](sqlite::Connection& c) {
          c.run("UPDATE messages SET status='uncertain' WHERE id=? AND status='sending'", {id});
        });
      });
    };
    bool claimed = false;
    if (!manager.guarded("message " + id, [&] {
          claimed = !flag(parse_controls(field(candidate, "controls")), "halted") && claim(candidate);
        })) {
      uncertain();
      continue;
    }
    if (!claimed) continue;
    handled.insert(sid);
    deliveries.run([this, candidate, id, uncertain] {
      if (!manager.guarded("message " + id, [&] { deliver(candidate); })) uncertain();
    });
  }
}

// The first hold of the candidate against the session row `row`, read on `c`; none
// when it may be delivered.
std::optional<std::string> AgentRoad::hold(sqlite::Connection& c, const Json& candidate, const Json& row) {
  auto id = field(candidate, "id");
  auto source = field(candidate, "source");
  bool closing_run = project::project_closing::active(c, field(row, "project")).has_value();
  if (closing_run && !project::project_closing::admitted(c, row, id)) return "closing";
  auto effective = closing_run ? std::string("user") : source;
  if (field(row, "status") != "idle") return "status";
  auto controls = parse_controls(field(row, "controls"));
  if (flag(controls, "halted")) return "halted";
  if (effective != "user" && flag(controls, "autoDeliveryPaused")) return "autoDeliveryPaused";
  if (!work::autonomy_policy::dispatch_allowed(c, row, effective)) return "autonomy";
  if (auto reason = work::usage_budgets::reason(c, row, manager.wall()); reason && !reason->empty())
    return "budget: " + *reason;
  if (auto restriction = agent_guard::restriction(c, row, std::nullopt)) return "guard: " + *restriction;
  if (source.starts_with("goal:")) {
    auto status = work_status(c, source);
    if (!status || (*status != "planning" && *status != "reviewing")) return "goal";
  }
  if (source.starts_with("mission:") && work_status(c, source) != "running") return "mission";
  return std::nullopt;
}

// Admits and claims one candidate. The read receipt is stored when the message is
// claimed, and while it is held once per hold reason: the last reason is kept with
// the message, so neither a turn of its session nor a restart brings another one.
// A vault that refuses the read (its context past its limit) holds the message too.
bool AgentRoad::claim(const Json& candidate) {
  auto id = field(candidate, "id");
  auto sid = field(candidate, "session_id");
  Json row;
  std::optional<std::string> first;
  std::optional<std::string> receipted;
  manager.db([&](sqlite::Connection& c) {
    row = manager.session(c, sid);
    first = hold(c, candidate, row);
    if (auto kept = c.query_one("SELECT reason FROM message_holds WHERE id=?", {id})) receipted = kept->text("reason");
  });
  auto read = [&]() -> std::optional<std::string> {
    try {
      store_receipt(row);
      return std::nullopt;
    } catch (const UserError& refused) {
      return "vault: " + std::string(refused.what());
    }
  };
  if (!first || receipted != first)
    if (auto refused = read()) first = refused;
  if (first) {
    if (receipted != first) {
      manager.db([&](sqlite::Connection& c) {
        c.run("INSERT OR REPLACE INTO message_holds SELECT id,? FROM messages WHERE id=? AND status='queued'",
              {*first, id});
      });
    }
    return false;
  }
  return manager.db([&](sqlite::Connection& c) {
    row = manager.session(c, sid);
    if (hold(c, candidate, row)) return false;
    if (!c.run("UPDATE messages SET status='sending' WHERE id=? AND status='queued'", {id})) return false;
    if (field(candidate, "source").starts_with("structured:") &&
        !c.run("UPDATE structured_requests SET status='running',updated=? WHERE id=? AND status='queued'",
               {manager.now(), id})) {
      c.run("UPDATE messages SET status='cancelled' WHERE id=?", {id});
      return false;
    }
    c.run("UPDATE sessions SET active_message=?,status='working' WHERE id=?", {id, sid});
    return true;
  });
}

void AgentRoad::store_receipt(const Json& row) {
  vault::before(field(row, "project"), field(row, "agent"), field(row, "id"), "message-delivery");
}

void AgentRoad::deliver(const Json& candidate) {
  auto id = field(candidate, "id");
  auto sid = field(candidate, "session_id");
  link_.send(candidate);
  // The delivered mark and its event share one commit, each synced commit being the
  // bulk of a delivery's cost. An event that fails rolls back only itself: the message
  // was sent, so its delivered mark is kept before the failure is passed on.
  std::exception_ptr unrecorded;
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE messages SET status='delivered' WHERE id=?", {id});
    c.run("UPDATE sessions SET updated=? WHERE id=?", {manager.now(), sid});
    try {
      manager.event(sid, "message", {{"id", id}, {"source", field(candidate, "source")}, {"text", field(candidate, "body")}});
    } catch (...) {
      unrecorded = std::current_exception();
    }
  });
  if (unrecorded) std::rethrow_exception(unrecorded);
}

}  // namespace quorvel::sessions
