#pragma once
// The delivery outbox: every firing of a trigger is first saved as an intent, then an
// attempt turns it into at most one queued message in the agent's session, whose
// message id is the delivery id. Every step that could queue looks for that message
// first, so no crash, repeat or retry ever queues a second one.
//
// Tables `trigger_policy`, `delivery_attempts` and `delivery_events` of
// agent-sessions.sqlite3. Functions that take `db` work inside the caller's use and
// commit nothing; the others open their own uses.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::automation_delivery {

// Creates the outbox and contract tables, then settles the intents a stopped service
// left `dispatching`: `queued` when their message is saved as queued, delivered or
// sending, else `needs_attention`. Nothing is queued or sent again.
void setup(automation::ProjectAutomation& automation);

// The trigger's policy: `missed` ("coalesce" or "skip") and `max_attempts`, with `id`
// when a row is saved; "coalesce" and 3 without one.
Json policy(automation::ProjectAutomation& automation, const std::string& tid);

// Records the `pending` intent `did` of the trigger `row` with its contract and its
// attempts row (`due`, or now without one; due for an attempt at once). Fails on an
// existing intent; the caller's transaction then rolls everything back.
void record(automation::ProjectAutomation& automation, platform::sqlite::Connection& db, const Json& row,
            const std::string& did, std::optional<double> due = std::nullopt);

// Sets the intent's status and detail and logs a `delivery_events` row, in its own
// committed use; writes nothing when both are unchanged.
void status(automation::ProjectAutomation& automation, const std::string& did, const std::string& state,
            const std::string& detail);

// The owner's retry of an undelivered intent of `project`, under `creation_lock`:
// resets it to `pending` with its attempts counted afresh and attempts it at once.
// Answers `id` and `retryRequested`; refusals are UserError sentences.
Json retry(automation::ProjectAutomation& automation, const std::string& project, const Json& did);

// Attempts up to 50 due intents (`pending`, `retry_wait` and `held` whose next retry
// has come), those not held first, each oldest first. An attempt that fails sets its
// intent aside as `needs_attention` with the reason, written once to standard error,
// and the pass goes on.
void pending(automation::ProjectAutomation& automation);

// Turns the intent `did` into one queued message in the session of its contract's
// agent, under `creation_lock`, and records the outcome on the intent and in the
// journal. Leaves an intent that is not due alone. Failures of queueing become the
// intent's status; failures of reading the intent or journaling propagate.
void attempt(automation::ProjectAutomation& automation, const Json& row, const std::string& did);

}  // namespace quorvel::automation::automation_delivery
