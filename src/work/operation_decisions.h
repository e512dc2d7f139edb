#pragma once
// The owner's decisions on exact tool operations that an agent asked approval for, and
// the continuation that resumes the interrupted work through the ordinary message queue.
// The table `operation_decisions` of agent-sessions.sqlite3 holds one row per approval
// created while its session was working on a message: the work context that the
// approval interrupted, the owner's decision and its delivery status.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work::operation_decisions {

// Creates `operation_decisions` when absent (and adds the retry order to an older one).
void setup(platform::sqlite::Connection& db);

// The agent tool `operation_context`: approval `aid` of the calling session `row` with
// `approvalId` (canonical), `tool`, `arguments`, `decision` (the approval's status) and
// `detail`. Changes nothing. UserError "This operation belongs to another session or is
// unavailable." for an approval of another session or none; the UUID parser's
// UserError for an id that is no UUID.
Json context(hub::AgentSessions& manager, const Json& row, const Json& aid);

// The owner's decision (`approvalId`, `decision` "approved" or "denied") on a pending
// approval of session `row`: stores it, journals "Tool decision" and answers what
// `deliver` answers. A repeated identical decision changes nothing. Refuses, changing
// nothing, with "Choose approve or deny.", "This approval is unavailable.", "This
// operation already has a different decision." or "This approval is no longer
// pending.". Once the decision is stored, a failing delivery fails the request but
// leaves the decision waiting for `deliver_pending`.
Json answer(hub::AgentSessions& manager, const Json& row, const Json& body);

// Queues the continuation of the decided approval `aid` when its work can take it:
// {`saved`} without a decision; {`saved`, `inactive`} when the approval expired;
// {`saved`, `pending`} while the work cannot take it or once it has ended;
// {`saved`, `delivery`} with the queue's answer (`id`, `duplicate`). Safe to repeat:
// the continuation's id, text and journal entry derive from stored data.
Json deliver(hub::AgentSessions& manager, const std::string& aid);

// One dispatch pass: `deliver` for up to 20 decisions that wait for delivery, those
// tried longest ago (or never) first, so that decisions that keep waiting or failing
// cannot hold back later ones. A failing delivery is left for a later pass; a database
// fault ends the pass.
void deliver_pending(hub::AgentSessions& manager);

}  // namespace quorvel::work::operation_decisions

namespace quorvel::work {

// Links approval `aid` of session `row` to the work of the session's active message,
// inside the caller's transaction on agent-sessions.sqlite3, so that the owner's
// decision resumes that work. Does nothing when the row has no `active_message`.
// Refuses with UserError "This operation already has an unanswered question. Finish
// this turn and wait for its answer." when that work already waits for the owner; the
// caller then creates no approval.
void record(platform::sqlite::Connection& db, const Json& row, const std::string& aid);

}  // namespace quorvel::work
