#pragma once
// Inputs of signed webhook events: the owner maps a few scalar members of an event to
// named fields, the intake pins their values with the endpoint's policy version when
// the event arrives, routing copies them to every delivery the event starts, and the
// outbox shows them to the agent as untrusted reference data.
//
// Tables `webhook_input_policies`, `webhook_inputs` and `delivery_inputs` of
// agent-sessions.sqlite3. Functions that take `db` work inside the caller's use and
// commit nothing; their refusals roll the caller's whole transaction back.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::event_inputs {

// Creates the three tables when absent.
void setup(platform::sqlite::Connection& db);

// The owner's `inputMapping` checked and filled in: at most 12 fields, each with
// exactly `path`, `type`, `required` and `maxLength`. Refuses with "Map at most 12
// named input fields.", "Use named fields with path, type, required and maxLength." or
// "Use a dotted object path, scalar type and a length limit up to 2,000.".
Json normalize(const Json& value);

// Replaces the mapping of endpoint `wid` with the normalized `body.inputMapping`;
// changes nothing when the body has no such member.
void save(platform::sqlite::Connection& db, const std::string& wid, const Json& body);

// Pins the mapped inputs of the newly stored event `eid` of endpoint `row` (its `id`)
// from the parsed event `payload`, with the endpoint's current policy version. Refuses
// a missing required input, a value of the wrong type or size, and inputs whose text
// passes 8,000 characters.
void capture(platform::sqlite::Connection& db, const Json& row, const std::string& eid, const Json& payload);

// The id of the delivery of trigger `tid` that event `eid` of endpoint `wid` starts:
// a name-based UUID of the trigger id in the namespace named by the event id under the
// endpoint id. Throws UserError when `wid` is no UUID.
std::string delivery_id(const std::string& wid, const std::string& eid, const std::string& tid);

// Fires the enabled, unretired signal triggers of the endpoint's project (`endpoint`
// with `id` and `project`) that listen to `signal`: records one delivery intent for
// each that has none for this event yet, with a copy of the event's pinned inputs,
// commits them together, then attempts each new one. Answers `matched`, the number of
// matching triggers, already fired or not. The caller holds `creation_lock`.
Json dispatch(automation::ProjectAutomation& automation, const Json& endpoint, const std::string& eid,
              const std::string& signal);

// The reference block of the inputs pinned for delivery `did`, read in the caller's
// use `db`; empty text when none were pinned or they are "{}".
std::string context(platform::sqlite::Connection& db, const std::string& did);

}  // namespace quorvel::automation::event_inputs
