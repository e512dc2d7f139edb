// The owner's webhook commands and view: creation and its key, versioned lifecycle
// changes, review of held events, the journal, and a view that never shows a key.
#include <gmock/gmock.h>

#include "automation/webhook_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

// Runs the webhook commands through act() and checks their answers, the saved rows and the journal
// in the vault. An endpoint is spread over two tables: webhook_endpoints holds its name, signal,
// mode, key and enabled flag, while webhook_endpoint_policy holds its version and deleted flag.
// Lifecycle commands compare and raise that version, so the numbers in a test depend on the order
// of its calls. Events arrive through post(), wait in review mode, and are decided by review(),
// where approval routes them to triggers that listen for the signal.
class Owner : public Webhooks {
 protected:
  Json change(const std::string& action, const std::string& wid, Json version, Json extra = Json::object()) {
    Json body = {{"action", action}, {"id", wid}};
    // A null version is left out of the request and not sent as null, so passing nullptr tests a
    // missing version.
    if (!version.is_null()) body["version"] = version;
    body.update(extra);
    return act(body);
  }
  std::string change_refused(const std::string& action, const std::string& wid, Json version, Json extra = Json::object()) {
    return refusal([&] { change(action, wid, version, extra); });
  }
  // No version is sent here: whether a decision is allowed depends on the state of the event and
  // its endpoint.
  Json review(const std::string& wid, const std::string& eid, const std::string& decision) {
    return act({{"action", "review-webhook"}, {"id", wid}, {"eventId", eid}, {"decision", decision}});
  }
  // The journal entries of the webhook commands, oldest first.
  std::vector<Json> journal() {
    // Creation has a title of its own and does not match the LIKE pattern, so it is named
    // separately. Without the order by rowid the database promises no sequence.
    return vault_rows("SELECT title,body FROM records WHERE kind='trigger' AND agent='user' "
                      "AND (title LIKE 'Webhook %' OR title='Signed webhook created') ORDER BY rowid");
  }
};

TEST_F(Owner, CreationReturnsTheKeyOnceAndJournalsWithoutIt) {
  const auto made = act({{"action", "create-webhook"}, {"name", "  Tickets  "}, {"signal", "ticket"}});
  // The answer keeps the order in which its keys were added, so this comparison also catches an
  // extra field.
  std::vector<std::string> keys;
  for (const auto& [key, value] : made.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "secret", "path", "detail"}));
  const std::string wid = made["id"], secret = made["secret"];
  EXPECT_TRUE(platform::uuid::valid(wid));
  EXPECT_EQ(secret.size(), 43u);
  // The characters are those of URL-safe base64 without padding, so the key holds no '+', '/' or
  // '='.
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(made["path"], "/api/automation-webhook/" + wid);
  EXPECT_THAT(made["detail"].get<std::string>(), HasSubstr("Save this signing key"));
  // The name was trimmed. No mode was sent, so the endpoint starts in review, and it is enabled
  // from the start.
  EXPECT_EQ(row("SELECT name,signal,mode,enabled FROM webhook_endpoints"),
            (Json{{"name", "Tickets"}, {"signal", "ticket"}, {"mode", "review"}, {"enabled", 1}}));
  EXPECT_EQ(policy_version(wid), 1);
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["title"], "Signed webhook created");
  EXPECT_EQ(platform::parse_json(entries[0]["body"].get<std::string>()),
            (Json{{"id", wid}, {"name", "Tickets"}, {"signal", "ticket"}, {"mode", "review"}}));
  // The journal must not become a second place where the key can be read.
  EXPECT_EQ(entries[0]["body"].get<std::string>().find(secret), std::string::npos);
}

TEST_F(Owner, TwentyEndpointsThatAreNotRetiredPerProject) {
  std::string first;
  for (int n = 0; n < 20; ++n) {
    const std::string wid = endpoint()["id"];
    if (n == 0) first = wid;
  }
  // An endpoint of another project must not use up a place here. A hand-made endpoint needs a row
  // in both tables; the policy values are id, version and deleted flag.
  sql("INSERT INTO webhook_endpoints VALUES(?,'/other','x','s','k','review',1,'t')", {uuid(1)});
  sql("INSERT INTO webhook_endpoint_policy VALUES(?,1,0)", {uuid(1)});
  // The disabled endpoint still holds its place, so the next creation would be number 21 and is
  // refused.
  change("disable-webhook", first, nullptr);
  EXPECT_EQ(refusal([&] { endpoint(); }), "Use at most 20 active or disabled endpoints per project; retire unused endpoints.");
  // Disabling raised the version from 1 to 2. Retiring frees the place, and the next creation
  // succeeds.
  change("retire-webhook", first, 2);
  EXPECT_EQ(refusal([&] { endpoint(); }), "");
}

TEST_F(Owner, LifecycleChangesCheckTheVersionAndRaiseIt) {
  const std::string wid = endpoint()["id"];
  const std::string changed = "The endpoint changed. Refresh before changing it.";
  // The saved version is 1. Text, true and 1.0 are not accepted for it, and the null case shows
  // that enabling requires a version.
  for (const Json& stale : {Json(2), Json(true), Json("1"), Json(1.0), Json(nullptr)})
    EXPECT_EQ(change_refused("enable-webhook", wid, stale), changed) << stale;
  EXPECT_EQ(change("enable-webhook", wid, 1), (Json{{"saved", true}, {"version", 2}}));
  // Disabling works without a version, but one that is given must match, as the refusal of 3 below
  // shows.
  EXPECT_EQ(change("disable-webhook", wid, nullptr)["version"], 3);
  // Disabling an endpoint that is already disabled still counts as a change and raises the
  // version.
  EXPECT_EQ(change("disable-webhook", wid, 3)["version"], 4);
  EXPECT_EQ(change_refused("disable-webhook", wid, 3), changed);
  // No mode is sent and the endpoint is disabled; the row read next shows that the update leaves
  // both as they were.
  EXPECT_EQ(change("update-webhook", wid, 4, {{"name", "Renamed"}, {"signal", "deploy"}})["version"], 5);
  EXPECT_EQ(row("SELECT name,signal,mode,enabled FROM webhook_endpoints"),
            (Json{{"name", "Renamed"}, {"signal", "deploy"}, {"mode", "review"}, {"enabled", 0}}));
  // The key is read from the table, since answers give it only on creation and rotation.
  const auto old = row("SELECT secret FROM webhook_endpoints")["secret"];
  const auto rotated = change("rotate-webhook", wid, 5);
  EXPECT_EQ(rotated["version"], 6);
  EXPECT_NE(rotated["secret"], old);
  EXPECT_THAT(rotated["detail"].get<std::string>(), HasSubstr("The previous key no longer accepts deliveries"));
  EXPECT_EQ(change("retire-webhook", wid, 6)["version"], 7);
  // Retiring keeps the row but switches it off and sets the deleted flag in the policy table.
  EXPECT_EQ(row("SELECT enabled FROM webhook_endpoints")["enabled"], 0);
  EXPECT_EQ(row("SELECT deleted FROM webhook_endpoint_policy")["deleted"], 1);
  // 7 is the current version, so these refusals come from the retirement and not from a stale
  // version.
  for (const char* action : {"update-webhook", "rotate-webhook", "disable-webhook", "enable-webhook", "retire-webhook"})
    EXPECT_EQ(change_refused(action, wid, 7), "This endpoint is unavailable or retired.") << action;
  std::vector<std::string> titles;
  for (const auto& entry : journal()) titles.push_back(entry["title"]);
  // One creation and six accepted changes make seven entries; the refused calls in between left
  // none.
  EXPECT_EQ(titles, (std::vector<std::string>{"Signed webhook created", "Webhook enable-webhook", "Webhook disable-webhook",
                                              "Webhook disable-webhook", "Webhook update-webhook", "Webhook rotate-webhook",
                                              "Webhook retire-webhook"}));
  for (const auto& entry : journal()) EXPECT_EQ(entry["body"].get<std::string>().find(rotated["secret"].get<std::string>()), std::string::npos);
}

TEST_F(Owner, RefusalsOfTheCommands) {
  const std::string wid = endpoint()["id"];
  // This endpoint belongs to another project and has a pending event. Its version and event state
  // are in order, so only the project can be the reason for the refusals below.
  sql("INSERT INTO webhook_endpoints VALUES(?,'/other','x','s','k','review',1,'t')", {uuid(1)});
  sql("INSERT INTO webhook_endpoint_policy VALUES(?,1,0)", {uuid(1)});
  stored(uuid(1), uuid(2), "pending");
  // Calls the webhook handler directly, so the refusal of an unknown action is its own.
  EXPECT_EQ(refusal([&] { automation::automation_webhooks::action(automation(), project(), {{"action", "delete-webhook"}}); }),
            "Unknown webhook action.");
  // A refused mapping leaves no endpoint behind.
  EXPECT_EQ(refusal([&] { endpoint("review", {{"inputMapping", {{"bad name", {{"path", "a"}}}}}}); }),
            "Use named fields with path, type, required and maxLength.");
  // The two rows are this project's endpoint and the one inserted above. Both tables are counted
  // because half an endpoint would be just as wrong.
  EXPECT_EQ(count("SELECT * FROM webhook_endpoints"), 2);
  EXPECT_EQ(count("SELECT * FROM webhook_endpoint_policy"), 2);
  // A request without an id or event id is NotFound, whereas an empty id, further down, gets the
  // ordinary refusal.
  EXPECT_THROW(act({{"action", "enable-webhook"}, {"version", 1}}), NotFound);
  EXPECT_THROW(act({{"action", "review-webhook"}, {"id", wid}}), NotFound);
  EXPECT_EQ(change_refused("enable-webhook", uuid(1), 1), "This endpoint is unavailable or retired.");
  EXPECT_EQ(change_refused("enable-webhook", "", 1), "This endpoint is unavailable or retired.");
  EXPECT_EQ(refusal([&] { review(uuid(1), uuid(2), "approve"); }), "Choose a pending or unmatched event.");
  EXPECT_EQ(change_refused("update-webhook", wid, 1, {{"name", ""}}), "Enter a name, signal and review or automatic routing.");
  // A null mapping is not the same as an absent one: it is checked as a mapping and refused.
  EXPECT_EQ(change_refused("update-webhook", wid, 1, {{"name", "n"}, {"signal", "s"}, {"inputMapping", nullptr}}),
            "Map at most 12 named input fields.");
  // The refused update changed nothing.
  EXPECT_EQ(row("SELECT name FROM webhook_endpoints WHERE id=?", {wid})["name"], "Tickets");
  EXPECT_EQ(policy_version(wid), 1);
}

TEST_F(Owner, GitHubEndpointsStayInReviewWithoutMappings) {
  const std::string wid = endpoint()["id"];
  // This binding alone makes the existing endpoint a GitHub one; its own row is not changed.
  sql("INSERT INTO github_webhook_bindings VALUES(?,'example-org/widget')", {wid});
  const Json fields = {{"name", "Hub"}, {"signal", "gh"}};
  Json automatic = fields;
  automatic["mode"] = "automatic";
  EXPECT_EQ(change_refused("update-webhook", wid, 1, automatic), "GitHub endpoints require event review.");
  Json mapped = fields;
  mapped["inputMapping"] = {{"a", {{"path", "a"}}}};
  EXPECT_EQ(change_refused("update-webhook", wid, 1, mapped), "Input mappings currently use the Quorvel signed-event protocol.");
  EXPECT_EQ(row("SELECT name FROM webhook_endpoints")["name"], "Tickets");
  // An empty mapping maps nothing and is therefore accepted. Version 1 still fits because the two
  // refusals did not raise it.
  mapped["inputMapping"] = Json::object();
  EXPECT_EQ(change("update-webhook", wid, 1, mapped)["version"], 2);
  EXPECT_EQ(row("SELECT mapping FROM webhook_input_policies")["mapping"], "{}");
  const auto view = automation().state(project())["webhooks"]["endpoints"][0];
  // The address shown depends on the binding: a bound endpoint is reached under the GitHub path.
  EXPECT_EQ(view["path"], "/api/github-webhook/" + wid);
  EXPECT_EQ(view["protocol"], "github");
}

TEST_F(Owner, ReviewDecidesHeldEventsAndApprovalRoutes) {
  const auto trigger = listener();
  const auto made = endpoint();
  const std::string wid = made["id"];
  // Four held events, one for each course: 1 is approved, 2 is rejected, 3 is rejected while the
  // endpoint is disabled, and 4 first finds no listener.
  for (int n = 1; n <= 4; ++n) post(made, event(uuid(n)));
  EXPECT_EQ(refusal([&] { review(wid, uuid(1), "maybe"); }), "Approve or reject this event.");
  EXPECT_EQ(review(wid, uuid(1), "approve"), (Json{{"saved", true}}));
  // Approval routes within the same call, so the status is already "routed" and the trigger has
  // its intent.
  EXPECT_EQ(status(wid, uuid(1)), "routed");
  EXPECT_EQ(intents(trigger).size(), 1u);
  // Routed and rejected events are settled. Approving twice could otherwise create a second
  // intent.
  EXPECT_EQ(refusal([&] { review(wid, uuid(1), "reject"); }), "Choose a pending or unmatched event.");
  EXPECT_EQ(review(wid, uuid(2), "reject"), (Json{{"saved", true}}));
  EXPECT_EQ(refusal([&] { review(wid, uuid(2), "approve"); }), "Choose a pending or unmatched event.");
  EXPECT_EQ(refusal([&] { review(wid, uuid(9), "approve"); }), "Choose a pending or unmatched event.");
  // A disabled endpoint's events can only be rejected until it is enabled again.
  change("disable-webhook", wid, nullptr);
  EXPECT_EQ(refusal([&] { review(wid, uuid(3), "approve"); }),
            "Enable this endpoint before routing. Retired endpoints can only reject events.");
  EXPECT_EQ(review(wid, uuid(3), "reject")["saved"], true);
  // The disable call above raised the version from 1 to 2.
  change("enable-webhook", wid, 2);
  // An unmatched event approved again after a listener came is routed.
  sql("UPDATE triggers SET enabled=0 WHERE id=?", {trigger});
  review(wid, uuid(4), "approve");
  EXPECT_EQ(status(wid, uuid(4)), "unmatched");
  listener();
  review(wid, uuid(4), "approve");
  EXPECT_EQ(status(wid, uuid(4)), "routed");
  // The review itself journals nothing.
  EXPECT_EQ(journal().size(), 3u);
}

TEST_F(Owner, ApprovalWhoseRoutingFailsIsSavedAndReported) {
  listener();
  const auto made = endpoint();
  const std::string wid = made["id"];
  post(made, event(uuid(1)));
  // Without this table no intent can be inserted, so routing fails after the decision has been
  // made.
  script("ALTER TABLE trigger_deliveries RENAME TO kept_deliveries");
  ::testing::internal::CaptureStderr();
  // The owner gets the same answer as for a routed event; the failure goes only to the error
  // output, with the endpoint and event ids.
  EXPECT_EQ(review(wid, uuid(1), "approve"), (Json{{"saved", true}}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("webhook event " + wid + "/" + uuid(1) + " failed"));
  // The decision survives the failed routing: the event is neither back in review nor marked as
  // routed.
  EXPECT_EQ(status(wid, uuid(1)), "approved");
}

TEST_F(Owner, KeyIsAnsweredWhenTheJournalFails) {
  // Created while the vault still works, so that the rotation below has an endpoint to act on.
  const auto made = endpoint();
  // The project folder is gone: the vault cannot journal.
  fs::remove_all(project_);
  ::testing::internal::CaptureStderr();
  const auto created = endpoint();
  // An error here would withhold a key that is already saved, so the answer is given and the
  // journal failure is only reported.
  const auto rotated = change("rotate-webhook", made["id"], 1);
  const auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(created["secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(rotated["secret"].get<std::string>().size(), 43u);
  // The key in the answer must be the one in force, not one from a change that was rolled back.
  EXPECT_EQ(row("SELECT secret FROM webhook_endpoints WHERE id=?", {made["id"].get<std::string>()})["secret"], rotated["secret"]);
  EXPECT_THAT(errors, HasSubstr("webhook journal failed"));
  // Other changes report the failed journal entry; the change itself is saved.
  EXPECT_NE(change_refused("disable-webhook", made["id"], 2), "");
  EXPECT_EQ(policy_version(made["id"]), 3);
}

TEST_F(Owner, ViewListsEndpointsAndNewestEventsWithoutKeysOrDigests) {
  const auto view = automation().state(project())["webhooks"];
  // A project without webhooks gets empty lists, not nulls or missing keys.
  EXPECT_EQ(view, (Json{{"lifecycle", true}, {"inputMappings", true}, {"endpoints", Json::array()}, {"events", Json::array()}}));
  const auto made = endpoint("review", {{"inputMapping", {{"title", {{"path", "title"}, {"required", false}}}}}});
  const std::string wid = made["id"];
  const auto retired = endpoint();
  // 60 rounds on two endpoints make 120 events, more than the view lists. The clock moves after
  // each round, so the rounds have different times of receipt.
  for (int n = 1; n <= 60; ++n) {
    post(made, event(uuid(n), ", \"title\": \"T" + std::to_string(n) + "\""));
    post(retired, event(uuid(n)));
    advance(1);
  }
  change("retire-webhook", retired["id"], 1);
  // The signal is renamed after the events arrived, to show below that they keep the one they came
  // with.
  change("update-webhook", wid, 1, {{"name", "Tickets"}, {"signal", "renamed"}});
  act({{"action", "review-webhook"}, {"id", wid}, {"eventId", uuid(60)}, {"decision", "reject"}});
  act({{"action", "publish-webhook-result"}, {"id", wid}, {"eventId", uuid(60)}, {"summary", "No."}, {"outcome", "cancelled"}});
  const auto full = automation().state(project())["webhooks"];
  // Searching the whole view as text also finds a field nested deep inside. The quotes limit the
  // search to complete names.
  const auto text = platform::json_text(full);
  EXPECT_EQ(text.find(made["secret"].get<std::string>()), std::string::npos);
  EXPECT_EQ(text.find("\"secret\""), std::string::npos);
  EXPECT_EQ(text.find("\"digest\""), std::string::npos);
  EXPECT_EQ(text.find("\"project\""), std::string::npos);
  ASSERT_EQ(full["endpoints"].size(), 2u);
  for (const auto& listed : full["endpoints"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed.items()) keys.push_back(key);
    // The exact list, in order, makes a newly added column show up here before it reaches the
    // owner unnoticed.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "signal", "mode", "enabled", "created", "version", "deleted",
                                              "path", "protocol", "inputMapping"}));
    EXPECT_EQ(listed["protocol"], "quorvel");
    // A retired endpoint stays in the list, marked as deleted.
    if (listed["id"] == retired["id"]) EXPECT_EQ(listed["deleted"], 1);
  }
  ASSERT_EQ(full["events"].size(), 100u);
  const auto newest = full["events"][0];
  // Both endpoints received uuid(60) in the last round, so this holds whichever of the two comes
  // first.
  EXPECT_EQ(newest["id"], uuid(60));
  EXPECT_GE(newest["received"].get<std::string>(), full["events"][99]["received"].get<std::string>());
  // Event ids repeat across endpoints, so both the endpoint and the id must match. An event that
  // is not listed gives a null value.
  const auto mine = [&](const std::string& eid) {
    for (const auto& listed : full["events"])
      if (listed["endpoint"] == wid && listed["id"] == eid) return listed;
    return Json();
  };
  const auto last = mine(uuid(60));
  EXPECT_EQ(last["signal"], "ticket");
  EXPECT_EQ(last["origin"], "received");
  EXPECT_EQ(last["inputPolicyVersion"], 1);
  // The input comes from the mapping in the endpoint's policy, while the payload below stays
  // exactly as it was posted.
  EXPECT_EQ(last["inputs"], (Json{{"title", "T60"}}));
  EXPECT_EQ(last["publishedResult"]["outcome"], "cancelled");
  EXPECT_EQ(last["payload"], event(uuid(60), ", \"title\": \"T60\""));
  // Without a published result the key is absent, not null.
  EXPECT_FALSE(mine(uuid(59)).contains("publishedResult"));
  // 100 events are 50 rounds of two, so rounds 11 to 60 are listed and round 10 is the newest one
  // dropped.
  EXPECT_TRUE(mine(uuid(10)).is_null());
}

}  // namespace
}  // namespace quorvel::testing
