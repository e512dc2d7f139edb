#include "sessions/agent_maintenance.h"

#include <mutex>
#include <set>

#include "platform/errors.h"
#include "vault/project_vault.h"

namespace quorvel::sessions {

namespace {

const std::set<std::string> READY = {"idle", "closed", "interrupted"};

}  // namespace

Json in_maintenance(hub::AgentSessions& manager, const std::string& sid, const std::string& refusal,
                    const std::function<Json(const Json& row)>& change) {
  std::lock_guard creating(manager.creation_lock);
  const auto row = manager.db([&](hub::sqlite::Connection& c) {
    auto fresh = hub::AgentSessions::session(c, sid);
    if (!READY.count(hub::field(fresh, "status"))) throw UserError(refusal);
    c.run("UPDATE sessions SET status='maintenance' WHERE id=?", {sid});
    return fresh;
  });
  auto restore = [&] {
    manager.db([&](hub::sqlite::Connection& c) {
      c.run("UPDATE sessions SET status=? WHERE id=? AND status='maintenance'", {hub::field(row, "status"), sid});
    });
  };
  Json result;
  try {
    result = change(row);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return result;
}

void journal(const Json& row, const std::string& title, const Json& body, const std::string& kind) {
  vault::AppendOptions options;
  options.run_id = hub::field(row, "id");
  vault::append(hub::field(row, "project"), kind, "user", title, body, options);
}

}  // namespace quorvel::sessions
