// Worker session recovery: before a stopped task is tried again, the agent sessions that
// served it are closed and reopened, unless one of their agents has other work.
#include <mutex>
#include <set>
#include <vector>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "service/runner.h"
#include "shared/coding_tasks.h"
#include "work/local_alpha.h"

namespace quorvel::work {

namespace {

// The session rows that served task `rid`, newest request first, each once, after
// checking that none of their agents works on anything else.
std::vector<Json> prepared(hub::AgentSessions& manager, const std::string& rid) {
  const auto requests = manager.db([&](platform::sqlite::Connection& c) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& row : c.query("SELECT id, session_id FROM structured_requests WHERE run_id=? ORDER BY created DESC", {rid}))
      list.emplace_back(row.text("id"), row.text("session_id"));
    return list;
  });
  std::set<std::string> seen;
  std::vector<Json> rows;
  for (const auto& [request, sid] : requests) {
    // A session may have served several requests, and only the first row seen for it counts.
    // Requests (r3, s2), (r2, s1), (r1, s2) give the sessions s2, s1.
    if (!seen.insert(sid).second) continue;
    const Json row = manager.session(sid);
    std::set<std::string> owned;
    // The ids of this task's requests that went to this session. The active and queued messages
    // are compared with them, so the task's own work does not block its recovery.
    for (const auto& [other, session] : requests)
      if (session == sid) owned.insert(other);
    const std::string active = platform::text_member(row, "active_message");
    if (!active.empty() && !owned.contains(active))
      throw UserError("This agent has another assignment. Finish it before recovering this task.");
    const auto [queued, open] = manager.db([&](platform::sqlite::Connection& c) {
      std::vector<std::string> ids;
      for (const auto& message : c.query("SELECT id FROM messages WHERE session_id=? AND status='queued'", {sid}))
        ids.push_back(message.text("id"));
      // Another conversation of the same agent and project counts as open unless closed or
      // interrupted. `id<>?` leaves out the session being checked, which could otherwise block
      // itself.
      const bool other = c.query_one("SELECT id FROM sessions WHERE project=? AND agent=? AND id<>? AND status NOT IN "
                                     "('closed','interrupted')",
                                     {row.value("project", ""), row.value("agent", ""), sid})
                             .has_value();
      return std::pair{ids, other};
    });
    for (const auto& id : queued)
      if (!owned.contains(id))
        throw UserError(
            "This agent has other queued work. Open the agent conversation and finish or cancel that work before "
            "recovering this task.");
    if (open)
      throw UserError(
          "This agent already has another open conversation. Open that agent, review the other conversation, then "
          "choose Close session before choosing Recover saved work. Its history stays saved.");
    rows.push_back(row);
  }
  return rows;
}

// An empty profile is parsed as an empty object, so a missing profile and one without a provider
// both give "claude".
std::string saved_provider(const Json& row) {
  const std::string text = platform::text_member(row, "provider_profile");
  const Json profile = platform::parse_json(text.empty() ? "{}" : text);
  const std::string provider = platform::text_member(profile, "provider");
  return provider.empty() ? "claude" : provider;
}

}  // namespace

void recover_worker(service::Runner& runner, const Pipeline& pipeline, const std::string& rid) {
  hub::AgentSessions* manager = runner.agent_sessions;
  if (!manager) return;
  const Json status = shared::record(runner, rid).value("status", Json());
  // A record without a status gives null here, which equals none of the four texts, so it is
  // refused too.
  if (status != "failed" && status != "cancelled" && status != "interrupted" && status != "rolled_back")
    throw UserError("Only stopped work can be recovered.");
  // Held from the checks until the last session is reopened, so no other holder of this lock can
  // act in between.
  std::scoped_lock hold(manager->creation_lock);
  const std::string selected = pipeline.provider(runner);
  // `prepared` has checked every session before the first pass of this loop, so a refusal there
  // leaves all of them unchanged.
  for (const auto& row : prepared(*manager, rid)) {
    const std::string sid = row["id"];
    const Json state = row.value("status", Json());
    if (state != "closed" && state != "interrupted") manager->control(sid, "close");
    // The old id is passed on only when the saved and selected providers are equal; otherwise
    // `create` gets no session to resume.
    const auto resume = selected == saved_provider(row) ? std::optional<std::string>(sid) : std::nullopt;
    const Json opened = manager->create(row.value("project", ""), row.value("agent", ""), resume);
    manager->control(opened.at("sessionId").get<std::string>(), "resume");
  }
}

}  // namespace quorvel::work
