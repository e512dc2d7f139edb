#pragma once
// "Ask me": the questions and requests that agents put to the owner, kept in the
// tables `questions` and `question_details` of agent-sessions.sqlite3, and the road of
// the owner's answer back to the very session that asked. An answer travels as a
// queued message whose id derives from the question id, so however often delivery
// runs, at most one answer message is queued per question.
//
// Every statement runs in the session manager's `db` use, under its `lock`; nothing
// here takes `creation_lock`.
#include <string>
#include <utility>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_questions {

// Creates `questions` and `question_details` (and the record of failed deliveries)
// when absent; changes nothing else.
void setup(hub::AgentSessions& manager);

// The id of the message that carries the owner's answer to question `qid`.
std::string answer_message_id(const std::string& qid);

// The detail record of question `qid` read on `db`: `kind`, `request`, `context`
// (objects parsed from their text) and `decision`; kind "question" with empty objects
// and a null decision when the question has no detail row.
Json details(platform::sqlite::Connection& db, const std::string& qid);

// The checked kind and request of an ask's arguments (kind "question" and an empty
// request when absent; present nulls are refused). A spend currency comes back in upper
// case. UserError "Choose a supported owner request type.", "Request absolute per-turn
// limits of 1–500 tools and 30–7200 seconds.", "Specify a positive amount and a
// three-letter currency code." or "Use the question text to describe the scope or
// blocker.". Reads no database.
std::pair<std::string, Json> normalize(const Json& args);

// The agent tool `ask_owner` (and mission supervision): saves the question of session
// `row` under its `commandId`, ties it to the goal phase or mission step of the
// session's active message (which then waits for the owner), journals it and answers
// {`id`, `status` "pending", `detail`}. A repeat with the same input answers the stored
// entry (its current status, no `detail`) and writes nothing. Refuses, writing
// nothing: a missing `commandId` (NotFound), a malformed one, the refusals of
// `normalize`, "Ask a focused question up to 4,000 characters.", "This question ID
// belongs to different input." and the work's "This operation already has an
// unanswered question. Finish this turn and wait for its answer.". A failing journal
// write reaches the caller with the entry saved.
Json ask(hub::AgentSessions& manager, const Json& row, const Json& args);

// The "Ask me" list of `project`: its 100 newest questions with their details, the
// asking session's `agentId` and `sessionStatus`, the answer message's
// `deliveryStatus`, `requiresResume` and `deliveryNeedsReview`. Only reads.
Json state(hub::AgentSessions& manager, const std::string& project);
// The same read on `c`, inside a use already open (the road's tables exist from its start).
Json state(platform::sqlite::Connection& c, const std::string& project);

// The owner's answer (`questionId`, `answer`, `decision`) to a question of the
// connected `project`: checked, saved with its decision in one transaction (an
// approved budget request also sets the asking session's `max_tools` and
// `max_seconds`), then delivered; answers what `deliver` answers. A repeat of the saved
// answer and decision saves nothing and delivers again. Refusals change nothing; a
// failing delivery reaches the owner with the answer saved.
Json answer(hub::AgentSessions& manager, const std::string& project, const Json& body);

// Delivers the saved answer of question `qid`: null without an answer; {`id`,
// `pending` true, `detail`} while the work it resumes cannot take it (or has ended);
// else what `enqueue` answers ({`id`, `duplicate`}), after which the question is
// "answered". Journals the answer once. Safe to repeat.
Json deliver(hub::AgentSessions& manager, const std::string& qid);

// One dispatch pass: `deliver` for at most 20 answered questions not yet delivered,
// oldest first, with those whose delivery failed behind the others. A failing
// question is written to standard error once and left for a later pass; it never
// stops the others.
void deliver_pending(hub::AgentSessions& manager);

}  // namespace quorvel::sessions::agent_questions
