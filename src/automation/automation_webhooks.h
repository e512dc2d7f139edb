#pragma once
// Signed inbound events, defaulting to explicit owner release into the scheduler.
//
// Each endpoint of a project has a signing key, a signal and a mode: "review" holds
// every accepted event for the owner, "automatic" routes it at once. An event is data:
// it is stored once per endpoint and event id, receipted, and routed only to the
// project's signal triggers that listen to the signal frozen when it arrived.
//
// Tables `webhook_endpoints`, `webhook_events`, `webhook_endpoint_policy`,
// `webhook_event_routes` and `webhook_event_holds` of agent-sessions.sqlite3. Every
// writer of them holds the manager's `creation_lock` for its whole run, routing
// included; the views take only a database use.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::automation_webhooks {

// Creates the webhook tables, supplies the policy row an endpoint lacks (version 1, not
// retired) and the route an event lacks (the endpoint's current signal, origin "legacy
// migration"), and creates the event-input and receipt tables. Idempotent; run once when the
// project triggers are built.
void setup(automation::ProjectAutomation& automation);

// Pins the route of the new event `eid` of `endpoint` (`id`, `signal`) in the caller's
// use. Fails on the database's uniqueness error when the event has one.
void pin_route(platform::sqlite::Connection& db, const Json& endpoint, const std::string& eid);

// Whether endpoint `wid` is bound to GitHub deliveries; false while no binding table exists.
bool binding(platform::sqlite::Connection& db, const std::string& wid);

struct Fields {
  std::string name, signal, mode;
};

// The owner's `name` and `signal` (text of 1 to 100 characters once trimmed) and `mode`
// ("review" when absent, else exactly "review" or "automatic"). Refuses with "Enter a
// name, signal and review or automatic routing.".
Fields fields(const Json& body);

// One signed event posted to endpoint `wid`: checks the endpoint, the size, the
// timestamp (300 s either way) and the HMAC-SHA256 signature of timestamp + "." + body,
// the JSON object and its UUID `eventId`; stores it with its route, pinned inputs and
// receipt in one transaction under `creation_lock`, then routes it at once when the
// endpoint is automatic. The checks take no lock but a database read; the write refuses
// an endpoint that was rotated, disabled or retired since. Answers `accepted`,
// `duplicate`, `status` and, the first time only, the receipt. A refusal (UserError,
// NotFound) writes nothing. A routing failure after the commit is reported on standard
// error and left to recovery: the answer stays the committed one.
Json receive(automation::ProjectAutomation& automation, const std::string& wid, const platform::http::Headers& headers,
             std::string_view raw);

// Routes event `eid` of `endpoint` (a row with `id`, `project`, `enabled`) to the
// triggers of the signal frozen for it and marks it "routed" or "unmatched". Does
// nothing for a disabled endpoint; refuses "This event has no saved routing receipt."
// Failures leave the event "approved". The caller holds `creation_lock`.
void dispatch(automation::ProjectAutomation& automation, const Json& endpoint, const std::string& eid);

// `dispatch`, for callers whose own work is committed: false when routing failed, which
// it reports on standard error, leaving the event "approved" for recovery.
bool route(automation::ProjectAutomation& automation, const Json& endpoint, const std::string& eid);

// Routes up to 50 approved events of enabled endpoints, each on its own and those that
// never failed first: one that fails stays "approved", is reported once on standard
// error and waits a pause that doubles with each failure (up to an hour) before it is
// tried again, while the others go on.
void recover(automation::ProjectAutomation& automation);

// The project's webhook view: `lifecycle`, `inputMappings`, `endpoints` (never their
// keys) and the 100 newest `events` with their pinned inputs and published results.
Json state(automation::ProjectAutomation& automation, const std::string& project);

// The owner's "create-webhook", under `creation_lock`: an enabled endpoint of `project`
// with a fresh id and signing key, policy version 1 and the body's input mapping, within
// 20 endpoints that are not retired; with `repository`, bound to that GitHub repository
// in the same transaction, so that no endpoint is ever left half made. Answers `id`,
// `secret`, `path` and `detail`, and stands when the journal entry after it fails.
Json create(automation::ProjectAutomation& automation, const std::string& project, const Json& body,
            const std::optional<std::string>& repository = std::nullopt);

// One owner command on the project's endpoints, under `creation_lock`: "create-webhook",
// "update-webhook", "rotate-webhook", "disable-webhook", "enable-webhook",
// "retire-webhook", "review-webhook". Refusals are UserError sentences; a missing
// `action`, `id` or `eventId` NotFound. The signing key is returned only by creation
// and rotation, whose answers stand even when the journal entry after them fails.
Json action(automation::ProjectAutomation& automation, const std::string& project, const Json& body);

}  // namespace quorvel::automation::automation_webhooks
