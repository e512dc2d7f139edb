// The owner's webhook actions and view.
#include <mutex>

#include "automation/automation_webhooks.h"
#include "automation/event_inputs.h"
#include "automation/project_automation.h"
#include "automation/webhook_receipts.h"
#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "service/capabilities.h"
#include "vault/project_vault.h"

namespace quorvel::automation::automation_webhooks {

namespace sqlite = platform::sqlite;

namespace {

// Sent as `detail` with a new key. With timestamp 1700000000 and body {"a":1} the signed text is
// 1700000000.{"a":1}; since the raw bytes count, the same JSON with other spacing has another
// signature.
constexpr const char* CREATED =
    "Save this signing key; it is only returned on creation. Sign the raw JSON bytes as HMAC-SHA256(timestamp + dot + "
    "body). Send X-Quorvel-Timestamp (Unix seconds) and X-Quorvel-Signature (hex). Payload requires a UUID eventId. "
    "Delivery triggers the configured instruction; external payload is retained for owner review and never becomes an "
    "agent command.";
// True because rotation overwrites the endpoint's one `secret` value and leaves the event and
// route rows alone.
constexpr const char* ROTATED =
    "Save the new signing key now. The previous key no longer accepts deliveries; saved events and their routes are "
    "unchanged.";
// The same sentence answers an unknown id, an endpoint of another project and a retired one, so
// the caller cannot tell them apart.
constexpr const char* UNAVAILABLE = "This endpoint is unavailable or retired.";
// Retired endpoints do not count towards this. The refusal in `create` spells the number out, so
// change both together.
constexpr int MAX_ENDPOINTS = 20;

// 32 random bytes as URL-safe Base64 without padding: 43 characters.
std::string signing_key() { return platform::crypto::base64url(platform::crypto::random_bytes(32)); }

// Shared by the creation answer and the view, so a signed endpoint is shown later under the path
// it was handed out with.
std::string intake_path(const std::string& wid) { return "/api/automation-webhook/" + wid; }

void journal(const std::string& project, const std::string& title, const Json& body) {
  vault::append(project, "trigger", "user", title, body);
}

// The journal entry after an action whose answer carries a signing key that exists
// nowhere else: a failed entry must not lose the key, so it goes to standard error.
void journal_reported(hub::AgentSessions& sessions, const std::string& project, const std::string& title,
                      const Json& body) {
  sessions.guarded("webhook journal", [&] { journal(project, title, body); });
}



// Replaces name, signal and mode together: a body that leaves `mode` out sets it to "review",
// because `fields` supplies that default. Events already stored keep the signal frozen in their
// route.
void update(sqlite::Connection& c, const std::string& wid, const Json& body) {
  const auto [name, signal, mode] = fields(body);
  const bool github = binding(c, wid);
  if (github && mode != "review") throw UserError("GitHub endpoints require event review.");
  c.run("UPDATE webhook_endpoints SET name=?,signal=?,mode=? WHERE id=?", {name, signal, mode, wid});
  // This refusal comes after the UPDATE above, so it relies on the throw abandoning the caller's
  // whole database use.
  if (github && platform::truthy(platform::member(body, "inputMapping")))
    throw UserError("Input mappings currently use the Quorvel signed-event protocol.");
  // A body without `inputMapping` leaves the stored mapping as it is.
  event_inputs::save(c, wid, body);
}

// "update-webhook", "rotate-webhook", "disable-webhook", "enable-webhook", "retire-webhook".
Json change(automation::ProjectAutomation& automation, const std::string& project, const Json& body,
            const std::string& action) {
  // The checks, the write and the version step share one database use, so the version compared is
  // the version raised. `secret` is filled inside that use and read after it, for rotation alone.
  auto& sessions = automation.sessions;
  platform::required(body, "id");
  const auto wid = platform::text_member(body, "id");
  std::string secret;
  const auto version = sessions.db([&](sqlite::Connection& c) {
    const auto row = c.query_one(
        "SELECT w.*,p.version,p.deleted FROM webhook_endpoints w JOIN webhook_endpoint_policy p ON p.id=w.id "
        "WHERE w.id=? AND w.project=?",
        {wid, project});
    if (!row || row->integer("deleted") != 0) throw UserError(UNAVAILABLE);
    // Only a disable may leave the version out; any version given is checked.
    if (action != "disable-webhook" || body.contains("version")) {
      // A missing version becomes null and is refused like a stale one. With version 3 stored, a
      // body saying 3 passes and the answer carries 4; a second command still saying 3 is then
      // refused.
      const Json& seen = body.value("version", Json());
      if (!seen.is_number_integer() || seen != row->integer("version"))
        throw UserError("The endpoint changed. Refresh before changing it.");
    }
    if (action == "update-webhook") {
      update(c, wid, body);
    } else if (action == "rotate-webhook") {
      secret = signing_key();
      c.run("UPDATE webhook_endpoints SET secret=? WHERE id=?", {secret, wid});
    } else {
      // Enable writes 1; disable and retire both write 0, so a retired endpoint is also a disabled
      // one.
      c.run("UPDATE webhook_endpoints SET enabled=? WHERE id=?", {action == "enable-webhook" ? 1 : 0, wid});
    }
    // Retired rows were refused above, so writing 0 here for the other actions changes nothing,
    // and none of these commands can bring a retired endpoint back. The version rises even for a
    // rotation or a repeated disable, which makes views loaded earlier stale.
    c.run("UPDATE webhook_endpoint_policy SET version=version+1,deleted=? WHERE id=?",
          {action == "retire-webhook" ? 1 : 0, wid});
    return row->integer("version") + 1;
  });
  const Json entry = {{"id", wid}, {"version", version}};
  Json answer = {{"saved", true}, {"version", version}};
  // No key is at stake for these actions, so an error from the journal entry passes to the caller,
  // with the change already committed.
  if (action != "rotate-webhook") {
    journal(project, "Webhook " + action, entry);
    return answer;
  }
  journal_reported(sessions, project, "Webhook " + action, entry);
  answer["secret"] = secret;
  answer["detail"] = ROTATED;
  return answer;
}

// Decides one stored event. The new status is committed first and routing follows in its own step,
// so an approval survives a routing failure as "approved", the status that `recover` picks up.
Json review(automation::ProjectAutomation& automation, const std::string& project, const Json& body) {
  platform::required(body, "id");
  platform::required(body, "eventId");
  const auto wid = platform::text_member(body, "id");
  const auto eid = platform::text_member(body, "eventId");
  const Json decision = body.value("decision", Json());
  const Json approved = automation.sessions.db([&](sqlite::Connection& c) {
    const auto endpoint = c.query_one(
        "SELECT w.*,p.deleted FROM webhook_endpoints w JOIN webhook_endpoint_policy p ON p.id=w.id "
        "WHERE w.id=? AND w.project=?",
        {wid, project});
    // The event is looked up by endpoint id alone; the project is checked through `endpoint`,
    // which is why both are tested together below.
    const auto event = c.query_one("SELECT status FROM webhook_events WHERE endpoint=? AND id=?", {wid, eid});
    // A missing event gives an empty status, which fails the test below like a decided one.
    const auto status = event ? event->text("status") : "";
    // "approved" is accepted so that an event whose routing failed can be approved again or
    // rejected, and "unmatched" so that it can be routed once a trigger listens. A rejected or
    // routed event can no longer be changed here.
    if (!endpoint || (status != "pending" && status != "approved" && status != "unmatched"))
      throw UserError("Choose a pending or unmatched event.");
    if (decision != "approve" && decision != "reject") throw UserError("Approve or reject this event.");
    const bool approve = decision == "approve";
    // Rejecting stays possible on a disabled or retired endpoint, so its waiting events can still
    // be cleared.
    if (approve && (endpoint->integer("enabled") == 0 || endpoint->integer("deleted") != 0))
      throw UserError("Enable this endpoint before routing. Retired endpoints can only reject events.");
    c.run("UPDATE webhook_events SET status=? WHERE endpoint=? AND id=?", {approve ? "approved" : "rejected", wid, eid});
    // Approval hands out the endpoint row, which holds the `id`, `project` and `enabled` that
    // routing needs; null stands for a rejection and skips routing.
    return approve ? endpoint->json() : Json();
  });
  // The decision is committed: a routing failure is left to recovery, not answered.
  if (!approved.is_null()) route(automation, approved, eid);
  return {{"saved", true}};
}

// Adds to an endpoint row what its own table does not hold: path, protocol and mapping. An
// endpoint without a mapping row shows an empty object, the same as one whose mapping was saved
// empty.
Json endpoint_view(sqlite::Connection& c, Json endpoint) {
  const auto wid = endpoint["id"].get<std::string>();
  const bool github = binding(c, wid);
  endpoint["path"] = github ? "/api/github-webhook/" + wid : intake_path(wid);
  endpoint["protocol"] = github ? "github" : "quorvel";
  const auto mapping = c.query_one("SELECT mapping FROM webhook_input_policies WHERE endpoint=?", {wid});
  endpoint["inputMapping"] = mapping ? platform::parse_json(mapping->text("mapping")) : Json::object();
  return endpoint;
}

// The added members are present only when their row exists, so a reader must expect events without
// `inputs` or `publishedResult`.
Json event_view(sqlite::Connection& c, Json event) {
  const sqlite::Param wid = event["endpoint"].get<std::string>(), eid = event["id"].get<std::string>();
  if (const auto pinned = c.query_one("SELECT version,inputs FROM webhook_inputs WHERE endpoint=? AND id=?", {wid, eid})) {
    event["inputPolicyVersion"] = pinned->integer("version");
    event["inputs"] = platform::parse_json(pinned->text("inputs"));
  }
  if (const auto result = c.query_one("SELECT result FROM webhook_public_results WHERE endpoint=? AND id=?", {wid, eid}))
    event["publishedResult"] = platform::parse_json(result->text("result"));
  return event;
}

}  // namespace

Json create(automation::ProjectAutomation& automation, const std::string& project, const Json& body,
            const std::optional<std::string>& repository) {
  auto& sessions = automation.sessions;
  // `action` already holds this lock when it calls here, so the lock must be one that the same
  // thread can take again. Holding it also keeps the count below true until the insert.
  std::lock_guard hold(sessions.creation_lock);
  const auto [name, signal, mode] = fields(body);
  const auto id = platform::uuid::v4();
  const auto secret = signing_key();
  sessions.db([&](sqlite::Connection& c) {
    const auto kept = c.query_one(
        "SELECT COUNT(*) AS n FROM webhook_endpoints w JOIN webhook_endpoint_policy p ON p.id=w.id "
        "WHERE w.project=? AND p.deleted=0",
        {project});
    // With 19 kept endpoints the twentieth is still made; with 20 the request is refused before
    // anything is inserted.
    if (kept->integer("n") >= MAX_ENDPOINTS)
      throw UserError("Use at most 20 active or disabled endpoints per project; retire unused endpoints.");
    // Values go in by column position, so their order must follow the table's; the literal 1 makes
    // the endpoint enabled from the start.
    c.run("INSERT INTO webhook_endpoints VALUES(?,?,?,?,?,?,1,?)", {id, project, name, signal, secret, mode, sessions.now()});
    // Version 1, not retired. The count above, the view and the owner commands join this table, so
    // an endpoint without this row would be missing from them.
    c.run("INSERT INTO webhook_endpoint_policy VALUES(?,1,0)", {id});
    if (repository) c.run("INSERT INTO github_webhook_bindings VALUES(?,?)", {id, *repository});
    // An invalid mapping throws here, inside the same use as the inserts above, so the endpoint is
    // not kept without it.
    event_inputs::save(c, id, body);
  });
  // The entry names the endpoint but leaves the signing key out.
  journal_reported(sessions, project, "Signed webhook created",
                   {{"id", id}, {"name", name}, {"signal", signal}, {"mode", mode}});
  return {{"id", id}, {"secret", secret}, {"path", intake_path(id)}, {"detail", CREATED}};
}

Json action(automation::ProjectAutomation& automation, const std::string& project, const Json& body) {
  std::lock_guard hold(automation.sessions.creation_lock);
  const Json& action = platform::required(body, "action");
  if (action == "create-webhook") return create(automation, project, body);
  if (action == "review-webhook") return review(automation, project, body);
  // The name passed on comes from this list and not from the body, so `change` sees one of these
  // five and can treat what is left after update and rotate as a change of `enabled`.
  for (const char* name : {"update-webhook", "rotate-webhook", "disable-webhook", "enable-webhook", "retire-webhook"})
    if (action == name) return change(automation, project, body, name);
  throw UserError("Unknown webhook action.");
}

Json state(automation::ProjectAutomation& automation, const std::string& project) {
  return automation.sessions.db([&](sqlite::Connection& c) {
    Json endpoints = Json::array();
    // The columns are listed one by one to keep `secret` out of the view; a `w.*` here would
    // publish it. Retired endpoints are included, marked by `deleted`.
    for (const auto& row : c.query("SELECT w.id,w.name,w.signal,w.mode,w.enabled,w.created,p.version,p.deleted "
                                   "FROM webhook_endpoints w JOIN webhook_endpoint_policy p ON p.id=w.id WHERE w.project=?",
                                   {project}))
      endpoints.push_back(endpoint_view(c, row.json()));
    webhook_receipts::setup(c);
    Json events = Json::array();
    // The limit covers the whole project, so a busy endpoint can push another's events out of the
    // view. The inner join on routes drops an event that has no route row.
    for (const auto& row : c.query(
             "SELECT e.endpoint,e.id,e.payload,e.status,e.received,r.signal,r.origin FROM webhook_events e "
             "JOIN webhook_endpoints w ON w.id=e.endpoint JOIN webhook_event_routes r ON r.endpoint=e.endpoint "
             "AND r.id=e.id WHERE w.project=? ORDER BY e.received DESC LIMIT 100",
             {project}))
      events.push_back(event_view(c, row.json()));
    namespace capabilities = service::capabilities;
    return Json{{"lifecycle", capabilities::webhook_lifecycle},
                {"inputMappings", capabilities::webhook_input_mappings},
                {"endpoints", endpoints},
                {"events", events}};
  });
}

}  // namespace quorvel::automation::automation_webhooks
