#pragma once
// One-event status capability. No payload, instruction, project path or output access.
//
// A newly accepted signed event gives its sender two bearer tokens: a receipt token
// that reads the event's status envelope and a result token that reads only a result
// the owner explicitly published. Only their SHA-256 digests are kept; retiring the
// endpoint revokes both. Every failed check answers the same "Receipt unavailable.".
//
// Tables `webhook_receipts`, `webhook_result_receipts` and `webhook_public_results` of
// agent-sessions.sqlite3, each row written once and never changed.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::webhook_receipts {

// The one refusal of every sender read.
inline constexpr const char* UNAVAILABLE = "Receipt unavailable.";

// Creates the three tables when absent.
void setup(platform::sqlite::Connection& db);

// Draws the two tokens of event `eid` of endpoint `wid` and stores their digests in
// the caller's use; answers `receiptToken`, `statusPath`, `resultToken`, `resultPath`
// and `receiptPolicy`. Fails on the primary key for an event that has them.
Json issue(platform::sqlite::Connection& db, const std::string& wid, const std::string& eid);

// The status envelope of event `eid` for the holder of its receipt token: `eventId`,
// `status`, `phase`, `deliveries` and `policy`; the phase of a published outcome once
// the owner published one. UserError UNAVAILABLE otherwise.
Json read(automation::ProjectAutomation& automation, const std::string& wid, const std::string& eid,
          const std::string& token);

// The published result of event `eid` for the holder of its result token: `eventId`,
// `published` and `result` (null until published). UserError UNAVAILABLE otherwise.
Json public_result(automation::ProjectAutomation& automation, const std::string& wid, const std::string& eid,
                   const std::string& token);

// The status envelope of an event with `status` whose delivery history rows (with
// `progress`) are `deliveries`. Reads nothing.
Json envelope(const std::string& eid, const std::string& status, const Json& deliveries);

// Publishes the owner's immutable result of one event of `project` (`id`, `eventId`,
// `summary`, `outcome`) once its phase fits the outcome, and journals it. Answers
// `published` and `duplicate` (true for a repeat of the same summary and outcome).
Json publish(automation::ProjectAutomation& automation, const std::string& project, const Json& body);

}  // namespace quorvel::automation::webhook_receipts
