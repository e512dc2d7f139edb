#pragma once
// Links between an owner's answer (to an agent's question or on a tool operation) and
// the goal phase or mission step it continues. The answer never replays the work: it
// continues it as a new queued message, the continuation, whose link row ties it to the
// original work message.
//
// Every operation runs on the caller's connection to agent-sessions.sqlite3, inside
// the caller's transaction and under the session manager's lock; none opens, commits
// or takes a lock of its own.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work::work_questions {

// Creates `work_question_links` when absent.
void setup(platform::sqlite::Connection& db);

// The work message that `message` continues (a continuation maps to the message it
// resumes, a handoff continuation to its original), or `message` itself. One level is
// resolved. The empty text stands for no message and is given back as it is.
std::string original(platform::sqlite::Connection& db, const std::string& message);

// A question or tool decision is being recorded for session `row` (its
// `active_message` is read): puts the goal turn or running, unreported mission step of
// that message into the owner's wait and completes `context` (which holds `messageId`)
// with `goalId`/`goalPhase`/`goalOrdinal` or `missionId`/`stepId`/`workMessageId`.
// Leaves both unchanged when the message belongs to no such work. Refuses, writing
// nothing, with UserError "This operation already has an unanswered question. Finish
// this turn and wait for its answer." when that work already waits for the owner.
// `qid` (the new record's id) is not consulted.
void waiting(platform::sqlite::Connection& db, const Json& row, const std::string& qid, Json& context);

// The owner's answer to `question` (a `questions` row, or an `operation_decisions` row
// joined with its approval, told apart by an `approval_status` key) is to be delivered
// as continuation `mid`: the message source to queue it under ("goal:<id>",
// "mission:<id>" or "user"), or none while the work cannot take it (the session is
// busy, the goal or mission is held) or has ended (then the record is closed through
// `inactive`). With a source, the goal or step is re-opened and the link is written;
// a repeated call for the same `mid` finds the link and writes nothing. `manager` is
// not consulted.
std::optional<std::string> prepare(hub::AgentSessions& manager, platform::sqlite::Connection& db,
                                   const Json& question, const Json& context, const std::string& mid);

// Closes a question ("answered") or tool decision ("inactive") whose work is gone,
// cancelled or complete; its saved answer is never delivered.
void inactive(platform::sqlite::Connection& db, const Json& record);

}  // namespace quorvel::work::work_questions
