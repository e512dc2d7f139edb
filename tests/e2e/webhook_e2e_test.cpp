// Signed webhooks through the running service, as a new user meets them: the owner
// creates an endpoint, a sender's script signs with openssl and posts with curl, the
// event reaches the agent under its derived delivery id and the sender follows it by
// token; every refusal answers one sentence and writes nothing; publication, retirement
// and a poisoned event that holds up neither other events nor schedules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "e2e/automation_road.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Shared by refusals with quite different causes, so a sender cannot tell from the answer which
// check failed.
constexpr const char* REFUSED = "The webhook could not be authenticated or accepted.";

// The sender of the issue's walkthrough: a shell script with openssl and curl only.
constexpr const char* SENDER = R"(#!/bin/sh
set -eu
body="{\"eventId\": \"$EVENT\", \"title\": \"Checkout fails\"}"
timestamp=$(date +%s)
signature=$(printf '%s' "$timestamp.$body" | openssl dgst -sha256 -hmac "$KEY" | sed 's/^.*= //')
curl -sS -o answer.json -w '%{http_code}' -X POST \
  -H 'Content-Type: application/json' \
  -H "X-Quorvel-Timestamp: $timestamp" \
  -H "X-Quorvel-Signature: $signature" \
  --data-binary "$body" "$URL"
)";

// Adds a trigger, an endpoint and a signed sender to the automation fixture. Owner commands go
// through ok, which is for those that must succeed, and effects are read from the service's
// tables.
class WebhookRoad : public AutomationRoad {
 protected:
  // An enabled trigger of `kind` that listens to the signal "ticket".
  std::string listener(const std::string& kind = "signal") {
    Json made = create(kind, "Triage");
    made["instruction"] = "Triage the ticket.";
    made["signal"] = "ticket";
    const auto id = ok(made)["id"].get<std::string>();
    // Enabling names the version it applies to, and a trigger that has just been saved is at
    // version 1.
    ok({{"action", "enable"}, {"id", id}, {"version", 1}});
    return id;
  }
  // The answer carries the id, the path and the secret that a sender needs. The mode decides
  // whether an event is approved on arrival (automatic) or stays pending for the owner (review).
  Json endpoint(const std::string& mode) {
    return ok({{"action", "create-webhook"}, {"name", "Tickets"}, {"signal", "ticket"}, {"mode", mode}});
  }
  // The table name is joined into the statement because SQL parameters can stand for values but
  // not for names; callers pass fixed names.
  long long rows(const std::string& table) {
    return db_row("SELECT COUNT(*) AS n FROM " + table)["n"].get<long long>();
  }
  // Adds up the tables that a delivery, its inputs or its receipts could touch, so one number is
  // enough to show that a request stored nothing.
  long long written() {
    return rows("webhook_events") + rows("webhook_event_routes") + rows("webhook_inputs") + rows("webhook_receipts") +
           rows("webhook_result_receipts");
  }

  // A raw signed post; `timestamp` empty: now.
  HttpAnswer post(const std::string& wid, const std::string& secret, const std::string& raw,
                  std::string timestamp = "", const std::string& signature = "") {
    if (timestamp.empty()) timestamp = std::to_string(std::time(nullptr));
    // The signature covers the timestamp, a dot and the exact bytes of the body, so changing any
    // of them needs a new one. A signature passed by the caller is sent unchanged, which lets a
    // test send a wrong one.
    return service_->request("POST", "/api/automation-webhook/" + wid, raw,
                             {{"Origin", ""},
                              {"X-Quorvel-Timestamp", timestamp},
                              {"X-Quorvel-Signature", signature.empty()
                                                          ? platform::crypto::hmac_sha256_hex(secret, timestamp + "." + raw)
                                                          : signature}});
  }
  HttpAnswer read(const std::string& path, const std::string& token) {
    return service_->request("GET", path, "", {{"Authorization", "Bearer " + token}});
  }
  // Joins the text by hand so that the test controls the exact bytes that are signed. Any extra
  // part must begin with its own comma.
  static std::string event(const std::string& eid, const std::string& extra = "") {
    return "{\"eventId\": \"" + eid + "\"" + extra + "}";
  }
};

// Runs the sender's script as a separate process, then works out the delivery id on its own and
// uses the returned paths and tokens to read status and result.
TEST_F(WebhookRoad, NewUserSignsWithOpensslPostsWithCurlAndFollowsTheEvent) {
  const auto trigger = listener();
  const auto made = endpoint("automatic");
  const std::string wid = made["id"], eid = platform::uuid::v4();
  const auto script = folder_.path() / "send.sh";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the shell reads it.
  std::ofstream(script) << SENDER;
  platform::process::Options options;
  // The script writes answer.json by a relative name, so the working folder decides where the test
  // finds it.
  options.cwd = folder_.path();
  // Starts from the test's own environment so that the shell still finds openssl and curl, then
  // adds the three variables the script reads.
  options.env = platform::process::environment();
  (*options.env)["KEY"] = made["secret"];
  (*options.env)["EVENT"] = eid;
  (*options.env)["URL"] = "http://127.0.0.1:" + std::to_string(service_->port()) + made["path"].get<std::string>();
  const auto sent = platform::process::run({"sh", script.string()}, "", 30s, options);
  // Curl puts the answer's body into the file and prints just the status code, so the whole output
  // must be 202.
  ASSERT_EQ(sent.out, "202") << sent.err << service_->errors();
  const auto answer = platform::read_json_file(folder_.path() / "answer.json");
  EXPECT_EQ(answer["accepted"], true);
  EXPECT_EQ(answer["status"], "approved");
  EXPECT_EQ(answer["receiptToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(answer["resultToken"].get<std::string>().size(), 43u);

  // Name-based ids are the same for the same input: first the event within its endpoint, then the
  // trigger within that. The test can therefore know the id before it looks for the delivery.
  const auto did = platform::uuid::v5(platform::uuid::v5(wid, eid), trigger);
  // Checked without waiting, because an automatic event is already routed when the sender has its
  // answer. The message to the agent may come later and is polled for.
  EXPECT_EQ(db_row("SELECT status FROM webhook_events WHERE id=?", {eid})["status"], "routed");
  ASSERT_TRUE(eventually([&] { return !db_row("SELECT * FROM messages WHERE id=?", {did}).is_null(); }))
      << service_->errors();
  // The message carries the trigger's name and instruction; the title sent with the event is not
  // in it.
  EXPECT_EQ(db_row("SELECT body FROM messages WHERE id=?", {did})["body"], "AUTOMATION Triage:\nTriage the ticket.");
  const auto status = read(answer["statusPath"], answer["receiptToken"]);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["status"], "routed");
  EXPECT_EQ(status.json()["phase"], "running");
  EXPECT_EQ(status.json()["deliveries"][0]["deliveryId"], did);
  // Checkout comes from the event's title and Triage from the owner's trigger. Neither may show in
  // what the sender can read.
  EXPECT_EQ(status.body.find("Checkout"), std::string::npos);
  EXPECT_EQ(status.body.find("Triage"), std::string::npos);
  const auto result = read(answer["resultPath"], answer["resultToken"]);
  EXPECT_EQ(result.json(), (Json{{"eventId", eid}, {"published", false}, {"result", nullptr}}));
  // The tokens are not interchangeable: the one for the status does not open the result. A
  // trailing slash on the status path is refused as well, even with the right token.
  EXPECT_EQ(read(answer["resultPath"], answer["receiptToken"]).status, 403);
  EXPECT_EQ(read(answer["statusPath"].get<std::string>() + "/", answer["receiptToken"]).status, 403);
}

// Each case spoils one thing about a delivery and must get the same answer without a row being
// written. The same raw event is accepted at the end, which shows that its content was not the
// cause.
TEST_F(WebhookRoad, EveryRefusalIsOneSentenceAndWritesNothing) {
  const auto made = endpoint("review");
  const std::string wid = made["id"], secret = made["secret"];
  // One endpoint for each state that must be refused, so the main endpoint stays valid for the
  // other cases.
  const auto rotated = endpoint("review"), retired = endpoint("review"), github = endpoint("review");
  const std::string old_key = rotated["secret"];
  // From here the key the endpoint was created with, still held in old_key, no longer signs for
  // it.
  ok({{"action", "rotate-webhook"}, {"id", rotated["id"]}, {"version", 1}});
  ok({{"action", "retire-webhook"}, {"id", retired["id"]}, {"version", 1}});
  sql("INSERT INTO github_webhook_bindings VALUES(?,'example-org/widget')", {github["id"].get<std::string>()});
  const auto raw = event(platform::uuid::v4());
  const auto now = std::time(nullptr);
  // With now at 1000 the text would be 699.5, which is 300.5 seconds earlier. The half second
  // shows that the fraction is accounted for at the edge of the allowed age.
  const auto late = std::to_string(now - 301) + ".5";
  // The digest is correct and differs only in the case of its letters, so the refusal shows that
  // the comparison is exact.
  std::string upper = platform::crypto::hmac_sha256_hex(secret, std::to_string(now) + "." + raw);
  // The cast to unsigned char is needed because toupper is undefined for negative character
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<HttpAnswer()> post;
  };
  // The helper signs whatever body it is given, so the malformed ones arrive with a valid
  // signature and are refused for their content. The nested one has 10,000 characters, well below
  // the size limit, so size is not what stops it.
  const std::vector<Case> cases = {
      {"300.5 s old", [&] { return post(wid, secret, raw, late); }},
      {"upper-case hex", [&] { return post(wid, secret, raw, std::to_string(now), upper); }},
      {"rotated key", [&] { return post(rotated["id"], old_key, raw); }},
      {"retired endpoint", [&] { return post(retired["id"], retired["secret"], raw); }},
      {"GitHub-bound endpoint", [&] { return post(github["id"], github["secret"], raw); }},
      {"unknown endpoint", [&] { return post(platform::uuid::v4(), secret, raw); }},
      {"bad eventId", [&] { return post(wid, secret, event("ticket-7")); }},
      {"eventId a number", [&] { return post(wid, secret, "{\"eventId\": 7}"); }},
      {"not JSON", [&] { return post(wid, secret, "{\"eventId\""); }},
      {"deep nesting", [&] { return post(wid, secret, std::string(5000, '[') + std::string(5000, ']')); }},
  };
  for (const auto& each : cases) {
    const auto answer = each.post();
    EXPECT_EQ(answer.status, 403) << each.name << " " << answer.body;
    EXPECT_EQ(answer.body, "{\"error\": \"" + std::string(REFUSED) + "\"}") << each.name;
    // Counted after each case, so a stray row is reported under the name of the case that wrote
    // it.
    EXPECT_EQ(written(), 0) << each.name;
  }
  // One byte more than 64 × 1024. It carries no signature and still gets 413 instead of 403, so
  // the size is checked before the sender is.
  const auto big = service_->request("POST", "/api/automation-webhook/" + wid, std::string(65'537, ' '), {{"Origin", ""}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["error"], "Webhook payload must be at most 64 KB.");
  // Also unsigned, so the content type is checked ahead of the signature. It must match in letter
  // case too.
  const auto typed = service_->request("POST", "/api/automation-webhook/" + wid, raw,
                                       {{"Origin", ""}, {"Content-Type", "application/JSON"}});
  EXPECT_EQ(typed.status, 415);
  EXPECT_EQ(typed.json()["error"], "JSON required.");
  EXPECT_EQ(written(), 0);

  // The first delivery is stored; a resend is a duplicate without tokens; other bytes are refused.
  const auto first = post(wid, secret, raw);
  ASSERT_EQ(first.status, 202) << first.body;
  const auto stored = written();
  // Same bytes with a new signature. The full comparison shows that a resend gets no tokens, so
  // the sender has to keep those of the first answer.
  const auto again = post(wid, secret, raw);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json(), (Json{{"accepted", true}, {"duplicate", true}, {"status", "pending"}}));
  // The added space leaves the JSON's meaning as it was, and the signature is valid for the new
  // bytes. The refusal shows that a known event id is tied to its exact bytes.
  const auto other = post(wid, secret, raw + " ");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], REFUSED);
  EXPECT_EQ(written(), stored);
}

// Follows a rejected event to its published outcome, then retires the endpoint and tries the
// tokens that worked a moment before.
TEST_F(WebhookRoad, RejectedEventPublishesCancelledOnceAndRetirementRevokesTokens) {
  const auto made = endpoint("review");
  const std::string wid = made["id"], eid = platform::uuid::v4();
  // The receipt is kept because its paths and tokens are used both before and after the endpoint
  // is retired.
  const auto receipt = post(wid, made["secret"], event(eid, ", \"title\": \"Spam\"")).json();
  ok({{"action", "review-webhook"}, {"id", wid}, {"eventId", eid}, {"decision", "reject"}});
  Json publish = {{"action", "publish-webhook-result"}, {"id", wid}, {"eventId", eid}, {"summary", "Not ours."},
                  {"outcome", "succeeded"}};
  // Uses act, which returns the answer as it is, because this command has to fail: a rejected
  // event cannot be published as succeeded.
  const auto refused = act(publish);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "The saved event is not ready for that outcome. Resolve outstanding or uncertain work first.");
  publish["outcome"] = "cancelled";
  EXPECT_EQ(ok(publish), (Json{{"published", true}, {"duplicate", false}}));
  // Publishing the same result again is no error; the duplicate flag says that it was already
  // there.
  EXPECT_EQ(ok(publish), (Json{{"published", true}, {"duplicate", true}}));
  EXPECT_EQ(read(receipt["statusPath"], receipt["receiptToken"]).json()["phase"], "cancelled");
  EXPECT_EQ(read(receipt["resultPath"], receipt["resultToken"]).json()["result"]["summary"], "Not ours.");

  const auto view = service_->get("/api/automations");
  // Looks for the field name and, on the next line, for the secret's value, so the key may not
  // appear under another name either.
  EXPECT_EQ(view.body.find("\"secret\""), std::string::npos);
  EXPECT_EQ(view.body.find(made["secret"].get<std::string>()), std::string::npos);
  EXPECT_EQ(view.json()["webhooks"]["events"][0]["publishedResult"]["outcome"], "cancelled");

  // Still version 1: reviewing the event and publishing its result have not changed the endpoint's
  // version.
  ok({{"action", "retire-webhook"}, {"id", wid}, {"version", 1}});
  // Both tokens must fail with one and the same sentence, although each was accepted above.
  for (const auto& [path, token] : {std::pair{receipt["statusPath"], receipt["receiptToken"]},
                                    std::pair{receipt["resultPath"], receipt["resultToken"]}}) {
    const auto answer = read(path, token);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "{\"error\": \"Receipt unavailable.\"}");
  }
}

// Mixes fifty events that cannot be routed with a healthy one on each path, arrival and recovery,
// and a schedule that is due. The healthy ones must get through while the damaged ones stay where
// they are.
TEST_F(WebhookRoad, PoisonedEventLeavesOthersRoutedAndSchedulesFiring) {
  const auto trigger = listener();
  const auto schedule = listener("schedule");
  // Fifty approved events of an endpoint whose id names no delivery, as a damaged copy would leave.
  sql("INSERT INTO webhook_endpoints VALUES('poison',?,'Bad','ticket','k','automatic',1,'t')", {path_});
  sql("INSERT INTO webhook_endpoint_policy VALUES('poison',1,0)");
  for (int n = 0; n < 50; ++n) {
    const auto eid = platform::uuid::v4();
    sql("INSERT INTO webhook_events VALUES('poison',?,'d','{}','approved','t')", {eid});
    // The row has the same state as the one inserted later for the healthy endpoint, so only the
    // endpoint's id separates an event that fails from one that is routed.
    sql("INSERT INTO webhook_event_routes VALUES('poison',?,'ticket','received')", {eid});
  }
  const auto made = endpoint("automatic");
  const std::string wid = made["id"], eid = platform::uuid::v4();
  // Routed on arrival whatever recovery meets.
  ASSERT_EQ(post(wid, made["secret"], event(eid)).status, 202);
  const auto did = platform::uuid::v5(platform::uuid::v5(wid, eid), trigger);
  EXPECT_TRUE(eventually([&] { return db_row("SELECT status FROM trigger_deliveries WHERE id=?", {did})["status"] == "queued"; }))
      << service_->errors();
  // An approved event that recovery must route, beside the poisoned ones.
  const auto late = platform::uuid::v4();
  // Written straight into the tables, so the code that routes on arrival never sees this event and
  // only recovery can pick it up.
  sql("INSERT INTO webhook_events VALUES(?,?,'d','{}','approved','t')", {wid, late});
  sql("INSERT INTO webhook_event_routes VALUES(?,?,'ticket','received')", {wid, late});
  // Puts the next run far into the past, so the schedule is due as soon as the service looks.
  sql("UPDATE triggers SET next_at=1000 WHERE id=?", {schedule});
  // Both conditions are polled together, as the routing and the schedule may finish in either
  // order.
  EXPECT_TRUE(eventually([&] {
    return db_row("SELECT status FROM webhook_events WHERE id=?", {late})["status"] == "routed" &&
           db_row("SELECT COUNT(*) AS n FROM trigger_deliveries WHERE trigger_id=?", {schedule})["n"] == 1;
  })) << service_->errors();
  // The damaged events are neither dropped nor marked as routed; all fifty keep their status.
  EXPECT_EQ(db_row("SELECT COUNT(*) AS n FROM webhook_events WHERE endpoint='poison' AND status='approved'")["n"], 50);
  // The failure has to be reported with the endpoint's id, so that the damaged events can be
  // found.
  EXPECT_THAT(service_->errors(), ::testing::HasSubstr("webhook event poison/"));
}

}  // namespace
}  // namespace quorvel::testing
