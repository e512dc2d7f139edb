#pragma once
// The acts of the team command and what they share; used only inside team/.
//
// Every act runs under `runner.mutation_lock` on the document the gate loaded, checks
// everything before it changes that document, and writes it only through `commit` or
// `save`.
#include <set>
#include <string>

#include "platform/json.h"
#include "team/organization.h"

namespace quorvel::team {

// One team command: the context, the connected project's configuration, its team
// document as the gate loaded it (the act changes it in place), the body and the
// session manager's link (null without a manager).
struct Command {
  service::Runner& runner;
  const Json& config;
  Json& value;
  const Json& body;
  const SessionLink* sessions;

  const std::string& project() const;
  // UserError `waiting` while a run of the run store is in progress.
  void check_idle(const char* waiting) const;
  // UserError `open` when one of `agents` has a session that is neither closed nor
  // interrupted; asks nothing without a session manager.
  void check_closed(const std::set<std::string>& agents, const char* open) const;
};

// UserError `stale` unless `body` carries `version` equal to `stored` as a JSON value
// (the number sent as text never matches).
void check_version(const Json& body, const Json& stored, const char* stale);

// Whether a session of this status still runs: every status but closed and interrupted.
bool live(const Json& session);

// Whether `text` is text of 1 to `limit` characters once trimmed of surrounding white space.
bool fits(const Json& text, std::size_t limit);

// Whether `id` is the saved default author or reviewer of `value`.
bool assigned(const Json& value, const Json& id);

// The canonical text of the body's `commandId`: NotFound when absent, UserError when
// it is no UUID text.
std::string command_id(const Json& body);

// Raises the document's `version` by one and saves the document.
void save_raised(service::Runner& runner, const Json& config, Json& value);

// `save_raised`, whose failure propagates with nothing else done; then registers the
// team with the hive manager and journals `record` in the project's vault under
// `title`. The saved change stands: a failure of the registration or of the journal is
// written to standard error, and the next registration sends the whole team anyway.
void commit(service::Runner& runner, const Json& config, Json& value, const std::string& title, const Json& record);

// "chat" and "cancel" on the agent's live session.
Json live_chat(Command& command, const std::string& act);
// Every act no other branch takes, "chat" and "cancel" without a session manager included.
Json saved_chat(Command& command, const Json& act);
Json edit_department(Command& command);
// "create-worker", "edit-worker" and "retire-worker".
Json worker(Command& command, const std::string& act);
Json assign(Command& command);

}  // namespace quorvel::team
