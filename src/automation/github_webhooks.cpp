// GitHub endpoints: their creation and view, and the delivery intake.
#include "automation/github_webhooks.h"

#include <mutex>
#include <optional>

#include "automation/automation_webhooks.h"
#include "automation/github_intake.h"
#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"

namespace quorvel::automation::github_webhooks {

namespace sqlite = platform::sqlite;
using hub::field;
using platform::member;

namespace {

constexpr const char* VIEW_DETAIL =
    "GitHub deliveries require this endpoint\u2019s signing key and matching repository. Each event waits for review "
    "before sending its named signal. Trigger instructions are configured separately. Delivery text never becomes an "
    "agent instruction.";
constexpr const char* CREATED =
    "Save this secret in the GitHub repository webhook settings. Use application/json and select Issues, Pull "
    "requests and Workflow runs. The payload URL must use your installation\u2019s public HTTPS origin; a loopback URL "
    "is only for local tests. Quorvel never registers a remote webhook automatically. Deliveries require owner review "
    "before routing.";
// Stored within every event, so the notice stays with the data wherever the event is read.
constexpr const char* CONTENT_POLICY =
    "External source data only; review before routing the separately configured signal.";
// One sentence for an unknown, disabled or unbound endpoint, a wrong signature and a key replaced
// meanwhile, so the answer does not tell the sender which it was.
constexpr const char* AUTHENTICATION_FAILED = "Webhook authentication failed.";
constexpr const char* OTHER_REPOSITORY = "This webhook belongs to a different repository.";
// In bytes of the raw body: 65,536 is the 64 KB that the refusal names.
constexpr std::size_t MAX_PAYLOAD = 65'536;

// The enabled endpoint `wid` with its bound `repository`; none for any other.
std::optional<sqlite::Row> bound_endpoint(sqlite::Connection& c, const std::string& wid) {
  // The inner join leaves out endpoints that have no repository binding. `w.*` brings the signing
  // secret along, so this row must not be passed on to a view or an answer.
  return c.query_one(
      "SELECT w.*,b.repository FROM webhook_endpoints w JOIN github_webhook_bindings b ON b.endpoint=w.id "
      "WHERE w.id=? AND w.enabled=1",
      {wid});
}

// Refuses a delivery whose `repository.full_name` is not the bound repository, letter
// case aside.
void same_repository(const Json& payload, const std::string& bound) {
  const Json& repository = member(payload, "repository");
  if (!repository.is_object()) throw UserError(OTHER_REPOSITORY);
  // Goes through the same reading as the owner's entry, so a missing or malformed name is refused
  // there, before the comparison.
  const auto named = github_intake::repository(member(repository, "full_name"));
  // The binding keeps the letters as the owner typed them while the payload has GitHub's own
  // spelling, so "Owner/Repo" must match "owner/repo".
  if (platform::unicode::fold_case(named) != platform::unicode::fold_case(bound)) throw UserError(OTHER_REPOSITORY);
}

// The item record of an issues, pull_request or workflow_run delivery.
Json source(const Json& payload, const std::string& event, const std::string& bound) {
  // Checked before the event name serves as a member name of the payload below.
  if (event != "issues" && event != "pull_request" && event != "workflow_run")
    throw UserError("Select Issues, Pull requests or Workflow runs.");
  // The "issues" event carries its object as `issue`; the other two are named like their member.
  // This is a copy, since the next step may add to it.
  Json changed = member(payload, event == "issues" ? "issue" : event);
  if (!changed.is_object()) throw UserError("Missing repository event data.");
  // The object of this event does not mark itself the way an entry of the issues list does.
  // Without the mark, `item` would record type "issue" and an "/issues/" address.
  if (event == "pull_request") changed["pull_request"] = true;
  // A pull request goes in as "issues" so that it is identified by `number`. The record takes the
  // bound name, not the payload's spelling.
  return github_intake::item(bound, event == "workflow_run" ? "runs" : "issues", changed);
}

}  // namespace

Json state(ProjectAutomation& automation, const std::string& project) {
  return automation.sessions.db([&](sqlite::Connection& c) {
    // The columns are named one by one because `webhook_endpoints` also holds the secret.
    // Endpoints marked `deleted` are listed with that mark, not filtered out.
    const auto endpoints = c.query(
        "SELECT w.id,w.name,w.signal,w.enabled,b.repository,p.version,p.deleted FROM webhook_endpoints w "
        "JOIN github_webhook_bindings b ON b.endpoint=w.id JOIN webhook_endpoint_policy p ON p.id=w.id "
        "WHERE w.project=? ORDER BY w.created,w.id",
        {project});
    // The limit covers all of the project's GitHub endpoints together: a busy one can push the
    // events of the others out of the 50.
    const auto events = c.query(
        "SELECT e.endpoint,e.id,e.payload,e.status,e.received FROM webhook_events e "
        "JOIN webhook_endpoints w ON w.id=e.endpoint JOIN github_webhook_bindings b ON b.endpoint=w.id "
        "WHERE w.project=? ORDER BY e.received DESC LIMIT 50",
        {project});
    return Json{{"endpoints", sqlite::rows_json(endpoints)}, {"events", sqlite::rows_json(events)}, {"detail", VIEW_DETAIL}};
  });
}

Json create(ProjectAutomation& automation, const std::string& project, const Json& body) {
  auto& sessions = automation.sessions;
  // Held until the endpoint is made, so the selection cannot change between the version check and
  // the binding to its repository.
  std::lock_guard hold(sessions.creation_lock);
  const Json selection = sessions.db([&](sqlite::Connection& c) { return github_intake::config(c, project); });
  // The version must be the current one even if the repository is the same, because selecting it
  // again raises the version.
  if (!platform::truthy(selection["repository"]) || platform::differ(member(body, "version"), selection["version"]))
    throw UserError("Review the selected repository before creating a webhook.");
  vault::before(project, "user", std::nullopt, "create-github-webhook");
  const auto repository = selection["repository"].get<std::string>();
  // The request is built anew from the body, of which only `signal` is taken: the name and the
  // mode "review" cannot be chosen by the caller. The name has at most 8 + 85 = 93 code points.
  const Json request = {{"action", "create-webhook"},
                        {"name", "GitHub: " + std::string(platform::text::code_point_prefix(repository, 85))},
                        {"signal", member(body, "signal")},
                        {"mode", "review"}};
  Json made = automation_webhooks::create(automation, project, request, repository);
  made["path"] = "/api/github-webhook/" + made["id"].get<std::string>();
  made["detail"] = CREATED;
  made["repository"] = repository;
  return made;
}

bool verify(const std::string& secret, const std::string& signature, std::string_view raw) {
  // Computed over the exact bytes received. JSON parsed and written again could differ in spacing
  // or member order and would no longer match.
  const auto expected = "sha256=" + platform::crypto::hmac_sha256_hex(secret, raw);
  // A comparison that stops at the first difference would let its duration show how much of a
  // guess was right.
  return platform::crypto::constant_time_equal(signature, expected);
}

Json receive(ProjectAutomation& automation, const std::string& wid, const platform::http::Headers& headers,
             std::string_view raw) {
  auto& sessions = automation.sessions;
  // The cheapest check comes first, before any database use or hashing.
  if (raw.empty() || raw.size() > MAX_PAYLOAD) throw UserError("Webhook payload must be at most 64 KB.");
  // Every check of the delivery comes before the creation lock, so that a flood of
  // refused posts never waits for the work under it nor holds it up; the key is read
  // again with the write.
  const Json signer = sessions.db([&](sqlite::Connection& c) {
    const auto row = bound_endpoint(c, wid);
    return row ? row->json() : Json();
  });
  // A missing endpoint is tested first, as there is no secret to read then. Nothing of the body is
  // parsed until the signature has matched.
  if (signer.is_null() || !verify(field(signer, "secret"), headers.value("X-Hub-Signature-256"), raw))
    throw UserError(AUTHENTICATION_FAILED);
  const Json payload = platform::parse_json(raw);
  const auto event = headers.value("X-GitHub-Event");
  const auto delivery = platform::uuid::canonical(headers.value("X-GitHub-Delivery"));
  const auto bound = field(signer, "repository");
  same_repository(payload, bound);
  // A ping is answered only after the signature and repository checks, so it confirms the setup;
  // it stores no event.
  if (event == "ping") return {{"accepted", true}, {"ping", true}, {"routed", false}};
  const auto action = payload.contains("action") ? github_intake::text(payload["action"]) : "";
  // This reduced form is what gets stored. Of the raw body only the digest is kept.
  const Json data = {{"eventId", delivery},
                     {"event", event},
                     {"action", std::string(platform::text::code_point_prefix(action, 80))},
                     {"source", source(payload, event, bound)},
                     {"contentPolicy", CONTENT_POLICY}};
  // The event name comes from a header, outside the signed body, so it is added to the digest. The
  // zero byte marks where it ends; without it "ab" + "c" and "a" + "bc" would give the same bytes.
  std::string signed_text = event;
  signed_text.push_back('\0');
  signed_text.append(raw);
  const auto digest = platform::crypto::sha256_hex(signed_text);

  std::lock_guard hold(sessions.creation_lock);
  return sessions.db([&](sqlite::Connection& c) -> Json {
    // The endpoint may have been disabled or given another key since the first read, which held no
    // lock.
    const auto current = bound_endpoint(c, wid);
    if (!current || !platform::crypto::constant_time_equal(current->text("secret"), field(signer, "secret")))
      throw UserError(AUTHENTICATION_FAILED);
    // The same id with the same digest is a repeated delivery: it gets the stored status, and
    // nothing is written. With another digest it is refused, so a stored event is never
    // overwritten.
    if (auto saved = c.query_one("SELECT digest,status FROM webhook_events WHERE endpoint=? AND id=?", {wid, delivery})) {
      if (!platform::crypto::constant_time_equal(saved->text("digest"), digest))
        throw UserError("This delivery ID already contains different data.");
      return {{"accepted", true}, {"duplicate", true}, {"status", saved->text("status")}};
    }
    // The signature covers the body but not the delivery id: a captured delivery posted
    // again under a fresh id is the event already stored.
    if (auto same = c.query_one("SELECT status FROM webhook_events WHERE endpoint=? AND digest=?", {wid, digest}))
      return {{"accepted", true}, {"duplicate", true}, {"status", same->text("status")}};
    c.run("INSERT INTO webhook_events VALUES(?,?,?,?,?,?)",
          {wid, delivery, digest, platform::json_text(data), "pending", sessions.now()});
    // Runs in the same database use as the insert, after it, so the event's row is already there
    // when its route is pinned.
    automation_webhooks::pin_route(c, current->json(), delivery);
    return {{"accepted", true}, {"duplicate", false}, {"status", "pending"}};
  });
}

}  // namespace quorvel::automation::github_webhooks
