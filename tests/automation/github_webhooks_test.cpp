// GitHub endpoints and deliveries: creation bound to the selected repository in one
// write, the signature and repository checks, deliveries stored once as reviewed data
// (also when replayed under a fresh delivery id), and the owner's review that routes.
#include <gmock/gmock.h>

#include "automation/github_fixture.h"

namespace quorvel::testing {
namespace {

namespace github_webhooks = automation::github_webhooks;
using ::testing::HasSubstr;

// Every test here starts with a repository selected, because creating a GitHub endpoint needs one.
// The base SetUp must run first, as select() works on what it prepares. The selection is then at
// version 1, which is the version the creation requests below send.
class Deliveries : public GitHub {
 protected:
  void SetUp() override {
    GitHub::SetUp();
    select();
  }
  // Each stored delivery adds an event row and a route row, so the sum grows by two. A sum of 0
  // proves that neither table was written.
  int events() { return count("SELECT * FROM webhook_events") + count("SELECT * FROM webhook_event_routes"); }
};

TEST_F(Deliveries, CreationBindsAReviewEndpointToTheSelectedRepository) {
  // The version must be the integer 1; the text "1" and an absent version are refused, and both
  // get the same message as when no repository is selected.
  EXPECT_EQ(intake_refused({{"action", "create-github-webhook"}, {"version", "1"}, {"signal", "ticket"}}),
            "Review the selected repository before creating a webhook.");
  EXPECT_EQ(intake_refused({{"action", "create-github-webhook"}, {"signal", "ticket"}}),
            "Review the selected repository before creating a webhook.");
  const auto made = bound_endpoint();
  std::vector<std::string> keys;
  for (const auto& [key, value] : made.items()) keys.push_back(key);
  // The creation result carries the secret, while the view compared further down lists the
  // endpoint without it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "secret", "path", "detail", "repository"}));
  const std::string wid = made["id"];
  EXPECT_EQ(made["path"], "/api/github-webhook/" + wid);
  EXPECT_THAT(made["detail"].get<std::string>(), HasSubstr("Save this secret in the GitHub repository"));
  EXPECT_EQ(made["repository"], REPO);
  EXPECT_EQ(row("SELECT name,mode,enabled FROM webhook_endpoints WHERE id=?", {wid}),
            (Json{{"name", "GitHub: example-org/widget"}, {"mode", "review"}, {"enabled", 1}}));
  EXPECT_EQ(row("SELECT repository FROM github_webhook_bindings WHERE endpoint=?", {wid})["repository"], REPO);
  const auto view = github_webhooks::state(automation(), project());
  EXPECT_EQ(view["endpoints"][0],
            (Json{{"id", wid}, {"name", "GitHub: example-org/widget"}, {"signal", "ticket"}, {"enabled", 1},
                  {"repository", REPO}, {"version", 1}, {"deleted", 0}}));
  // The signed protocol refuses the bound endpoint.
  EXPECT_EQ(refusal([&] { post(made, event(uuid(1))); }), "Use the GitHub webhook protocol for this endpoint.");
}

TEST_F(Deliveries, LongRepositoryNamesAreCutOnlyInTheEndpointName) {
  // The repository name has 12 + 88 = 100 characters. The endpoint name keeps the first 85 of them
  // behind its prefix, 93 in all, while the binding must hold all 100 since it names the
  // repository itself.
  const std::string name = "example-org/" + std::string(88, 'n');
  select(name);
  const auto made = bound_endpoint();
  EXPECT_EQ(made["repository"], name);
  EXPECT_EQ(row("SELECT name FROM webhook_endpoints WHERE id=?", {made["id"].get<std::string>()})["name"],
            "GitHub: " + name.substr(0, 85));
  EXPECT_EQ(row("SELECT repository FROM github_webhook_bindings")["repository"], name);
}

TEST_F(Deliveries, EndpointRefusedAtTheLimitLeavesNoUnboundEndpoint) {
  EXPECT_EQ(intake_refused({{"action", "create-github-webhook"}, {"version", 1}, {"signal", "  "}}),
            "Enter a name, signal and review or automatic routing.");
  // The refused request with the blank signal left no endpoint behind, so exactly 20 more fit. The
  // next one fails, and equal counts in both tables show that no endpoint was left without a
  // binding.
  for (int i = 0; i < 20; ++i) bound_endpoint();
  EXPECT_EQ(intake_refused({{"action", "create-github-webhook"}, {"version", 1}, {"signal", "ticket"}}),
            "Use at most 20 active or disabled endpoints per project; retire unused endpoints.");
  EXPECT_EQ(count("SELECT * FROM webhook_endpoints"), 20);
  EXPECT_EQ(count("SELECT * FROM github_webhook_bindings"), 20);
}

TEST_F(Deliveries, EndpointAndBindingAreOneWrite) {
  // A binding that cannot be written takes the endpoint with it.
  script("CREATE TRIGGER no_binding BEFORE INSERT ON github_webhook_bindings BEGIN SELECT RAISE(ABORT,'full'); END");
  EXPECT_THAT(intake_refused({{"action", "create-github-webhook"}, {"version", 1}, {"signal", "ticket"}}),
              HasSubstr("full"));
  // The endpoint and its policy must both be gone once the binding insert aborts. Splitting the
  // work into separate transactions would leave rows here.
  EXPECT_EQ(count("SELECT * FROM webhook_endpoints"), 0);
  EXPECT_EQ(count("SELECT * FROM webhook_endpoint_policy"), 0);
}

TEST_F(Deliveries, SignedDeliveryIsStoredPendingAsDataWithItsRoute) {
  const auto made = bound_endpoint();
  const std::string wid = made["id"];
  // The action is 200 characters long, and the stored payload below keeps the first 80.
  const auto raw = issue_delivery(7, std::string(200, 'a'));
  // The delivery id comes in braces and upper case. It is stored in lower case without braces, so
  // different spellings of one id meet in the same row.
  EXPECT_EQ(deliver(made, "issues", raw, "{72D4F0E1-0000-4000-8000-00000000ABCD}"),
            (Json{{"accepted", true}, {"duplicate", false}, {"status", "pending"}}));
  const std::string eid = "72d4f0e1-0000-4000-8000-00000000abcd";
  const auto stored = event_row(wid, eid);
  EXPECT_EQ(stored["status"], "pending");
  // The digest covers the event name, a NUL and the raw body bytes. The NUL is appended as a char
  // because a string literal holding only a NUL would append nothing.
  EXPECT_EQ(stored["digest"], platform::crypto::sha256_hex(std::string("issues") + '\0' + raw));
  const auto payload = platform::parse_json(stored["payload"].get<std::string>());
  EXPECT_EQ(payload["eventId"], eid);
  EXPECT_EQ(payload["event"], "issues");
  EXPECT_EQ(payload["action"], std::string(80, 'a'));
  // Deliveries go through the same normalisation as a refresh, so one issue gives the same record,
  // and the same revision, by either path.
  EXPECT_EQ(payload["source"], automation::github_intake::item(REPO, "issues", FakeGh::issue(7)));
  EXPECT_EQ(payload["contentPolicy"],
            "External source data only; review before routing the separately configured signal.");
  EXPECT_EQ(row("SELECT signal,origin FROM webhook_event_routes"), (Json{{"signal", "ticket"}, {"origin", "received"}}));
  // The same id in canonical form is the same delivery; then the view lists it.
  EXPECT_EQ(deliver(made, "issues", raw, eid), (Json{{"accepted", true}, {"duplicate", true}, {"status", "pending"}}));
  const auto view = github_webhooks::state(automation(), project());
  ASSERT_EQ(view["events"].size(), 1u);
  EXPECT_EQ(view["events"][0]["payload"], stored["payload"]);
}

TEST_F(Deliveries, PullRequestsAndRunsAreNormalisedByTheirEvent) {
  const auto made = bound_endpoint();
  // The object is a plain issue record, so the type pull_request below comes from the event that
  // delivered it. The repository name is matched without regard to letter case, and the record
  // takes the spelling of the binding.
  Json pull = FakeGh::issue(8);
  const auto raw = platform::json_text(Json{{"action", "opened"}, {"pull_request", pull},
                                            {"repository", {{"full_name", "Example-Org/WIDGET"}}}});
  deliver(made, "pull_request", raw, uuid(1));
  const auto source = platform::parse_json(event_row(made["id"], uuid(1))["payload"].get<std::string>())["source"];
  EXPECT_EQ(source["type"], "pull_request");
  EXPECT_EQ(source["repository"], REPO);
  const Json run = {{"id", 55}, {"name", "CI"}, {"status", "completed"}, {"conclusion", "failure"}};
  // The action is a boolean on purpose: a value that is not text is turned into text, here "True",
  // and does not cause a refusal.
  deliver(made, "workflow_run",
          platform::json_text(Json{{"action", true}, {"workflow_run", run}, {"repository", {{"full_name", REPO}}}}),
          uuid(2));
  const auto ran = platform::parse_json(event_row(made["id"], uuid(2))["payload"].get<std::string>());
  EXPECT_EQ(ran["action"], "True");
  EXPECT_EQ(ran["source"]["url"], "https://github.com/example-org/widget/actions/runs/55");
}

TEST_F(Deliveries, PingStoresNothing) {
  const auto made = bound_endpoint();
  const auto ping = platform::json_text(Json{{"zen", "Keep it simple."}, {"repository", {{"full_name", REPO}}}});
  EXPECT_EQ(deliver(made, "ping", ping, uuid(1)), (Json{{"accepted", true}, {"ping", true}, {"routed", false}}));
  EXPECT_EQ(events(), 0);
  // A ping must still name the bound repository; this one names none and is refused, although
  // nothing would have been stored for it.
  EXPECT_EQ(refusal([&] { deliver(made, "ping", R"({"zen": "x"})", uuid(2)); }),
            "This webhook belongs to a different repository.");
}

TEST_F(Deliveries, EveryRefusalWritesNothing) {
  const auto made = bound_endpoint();
  const auto retired = bound_endpoint(), rotated = bound_endpoint();
  act({{"action", "retire-webhook"}, {"id", retired["id"]}, {"version", 1}});
  // Rotation replaces the stored key, but the local copy still holds the old secret. Deliveries
  // made with that copy are therefore signed with a key that no longer counts.
  act({{"action", "rotate-webhook"}, {"id", rotated["id"]}, {"version", 1}});
  const auto signed_only = endpoint();
  const auto raw = issue_delivery(1);
  std::string upper = signature(made["secret"], raw);
  // The first seven characters are the sha256= prefix and stay as they are, so only the hex digits
  // change case.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  Json no_issue = platform::parse_json(raw);
  no_issue.erase("issue");
  Json bad_item = platform::parse_json(raw);
  bad_item["issue"]["number"] = 0;
  const std::string auth = "Webhook authentication failed.", other = "This webhook belongs to a different repository.";
  // The deliveries are wrapped in functions so that each one runs inside the loop, where its
  // refusal can be caught and the tables checked right after it. They capture by reference, so the
  // values above must outlive the table.
  struct Case {
    std::string name;
    std::function<Json()> post;
    std::string refusal;
  };
  // Authentication failures share one message, whether the signature, the key or the endpoint is
  // wrong. The later rows are correctly signed and fail on their content. An empty repository
  // object gets the name message, while a body that is a list counts as a different repository.
  const std::vector<Case> cases = {
      {"upper-case hex", [&] { return deliver(made, "issues", raw, uuid(1), upper); }, auth},
      {"sha1 prefix", [&] { return deliver(made, "issues", raw, uuid(1), "sha1=" + signature(made["secret"], raw).substr(7)); }, auth},
      {"bare hex", [&] { return deliver(made, "issues", raw, uuid(1), signature(made["secret"], raw).substr(7)); }, auth},
      {"trailing character", [&] { return deliver(made, "issues", raw, uuid(1), signature(made["secret"], raw) + " "); }, auth},
      {"retired", [&] { return deliver(retired, "issues", raw, uuid(1)); }, auth},
      {"old key", [&] { return deliver(rotated, "issues", raw, uuid(1)); }, auth},
      {"signed endpoint", [&] { return deliver(signed_only, "issues", raw, uuid(1)); }, auth},
      {"unknown endpoint", [&] { return deliver(Json{{"id", uuid(9)}, {"secret", "x"}}, "issues", raw, uuid(1)); }, auth},
      {"empty body", [&] { return deliver(made, "issues", "", uuid(1)); }, "Webhook payload must be at most 64 KB."},
      {"another repository", [&] { return deliver(made, "issues", issue_delivery(1, "opened", "example-org/other"), uuid(1)); }, other},
      {"no repository name", [&] { return deliver(made, "issues", R"({"repository": {}})", uuid(1)); },
       "Enter owner/repository or its GitHub URL."},
      {"list body", [&] { return deliver(made, "issues", "[1]", uuid(1)); }, other},
      {"no delivery id", [&] { return deliver(made, "issues", raw, ""); }, platform::uuid::malformed},
      {"push event", [&] { return deliver(made, "push", raw, uuid(1)); }, "Select Issues, Pull requests or Workflow runs."},
      {"event letter case", [&] { return deliver(made, "Issues", raw, uuid(1)); },
       "Select Issues, Pull requests or Workflow runs."},
      {"no issue", [&] { return deliver(made, "issues", platform::json_text(no_issue), uuid(1)); },
       "Missing repository event data."},
      {"bad item", [&] { return deliver(made, "issues", platform::json_text(bad_item), uuid(1)); },
       "Repository item has an invalid identity."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { c.post(); }), c.refusal) << c.name;
    EXPECT_EQ(events(), 0) << c.name;
  }
  EXPECT_THAT(refusal([&] { deliver(made, "issues", "{", uuid(1)); }), HasSubstr("parse error"));
}

TEST_F(Deliveries, ReplaysAreDuplicatesAndChangedBodiesAreRefused) {
  const auto made = bound_endpoint();
  const std::string wid = made["id"];
  const auto raw = issue_delivery(3);
  deliver(made, "issues", raw, uuid(1));
  const auto stored = event_row(wid, uuid(1));
  // The extra space leaves the JSON value the same but changes the raw bytes, and the digest is
  // taken over those bytes.
  EXPECT_EQ(refusal([&] { deliver(made, "issues", raw + " ", uuid(1)); }),
            "This delivery ID already contains different data.");
  // The event name is signed into the digest too.
  Json both = platform::parse_json(raw);
  // The body now holds both an issue and a pull request, so it is valid under either event and
  // only the event name differs between the two deliveries.
  both["pull_request"] = FakeGh::issue(3);
  deliver(made, "issues", platform::json_text(both), uuid(5));
  EXPECT_EQ(refusal([&] { deliver(made, "pull_request", platform::json_text(both), uuid(5)); }),
            "This delivery ID already contains different data.");
  // The signature does not cover the delivery id: a captured body under a fresh id is the
  // stored event, and nothing new is written.
  EXPECT_EQ(deliver(made, "issues", raw, uuid(2)), (Json{{"accepted", true}, {"duplicate", true}, {"status", "pending"}}));
  // Two deliveries were stored, under ids 1 and 5, with two rows each; the refusals and the replay
  // under id 2 added none.
  EXPECT_EQ(events(), 4);
  EXPECT_EQ(event_row(wid, uuid(1)), stored);
  act({{"action", "review-webhook"}, {"id", wid}, {"eventId", uuid(1)}, {"decision", "reject"}});
  // A replay reports the current status of the stored event, so after the rejection both the old
  // id and a fresh one answer with rejected and do not reopen it.
  EXPECT_EQ(deliver(made, "issues", raw, uuid(1))["status"], "rejected");
  EXPECT_EQ(deliver(made, "issues", raw, uuid(3))["status"], "rejected");
  // The same delivery at another endpoint is that endpoint's own.
  const auto second = bound_endpoint();
  EXPECT_EQ(deliver(second, "issues", raw, uuid(1))["duplicate"], false);
}

TEST_F(Deliveries, ApprovalRoutesTheSignalPinnedOnArrival) {
  const auto trigger = listener("ticket");
  const auto made = bound_endpoint("ticket");
  const std::string wid = made["id"];
  deliver(made, "issues", issue_delivery(4), uuid(1));
  // The endpoint's signal changes after the delivery arrived. The approval must still reach the
  // listener on ticket, because the route row keeps the signal from the time of arrival.
  act({{"action", "update-webhook"}, {"id", wid}, {"version", 1}, {"name", "Renamed"}, {"signal", "other"}});
  // A pass alone must not route the event; it stays pending until the owner decides.
  pass_after(1);
  EXPECT_EQ(status(wid, uuid(1)), "pending");
  act({{"action", "review-webhook"}, {"id", wid}, {"eventId", uuid(1)}, {"decision", "approve"}});
  EXPECT_EQ(status(wid, uuid(1)), "routed");
  EXPECT_EQ(intents(trigger).size(), 1u);
}

TEST_F(Deliveries, ViewListsBoundEndpointsAndTheFiftyNewestOfTheirEvents) {
  const auto made = bound_endpoint(), retired = bound_endpoint();
  act({{"action", "retire-webhook"}, {"id", retired["id"]}, {"version", 1}});
  const auto signed_only = endpoint();
  for (int i = 1; i <= 60; ++i) {
    // The clock moves before each delivery so that the arrival times differ and the newest-first
    // order is clear.
    advance(1);
    deliver(made, "issues", issue_delivery(i), uuid(i));
  }
  post(signed_only, event(uuid(99)));
  // This row belongs to a listed endpoint, but its time "0" makes it the oldest of 61 events. The
  // fifty newest therefore run from id 60 at index 0 to id 11 at index 49.
  sql("INSERT INTO webhook_events VALUES(?,?,'d','{}','pending',?)", {made["id"].get<std::string>(), uuid(98), "0"});
  const auto view = github_webhooks::state(automation(), project());
  ASSERT_EQ(view["endpoints"].size(), 2u);
  // The test does not rely on the order of the two endpoints and finds the retired one by its id.
  // The signed endpoint has no binding and is not listed, so the count is two and not three.
  const auto& listed = view["endpoints"][view["endpoints"][0]["id"] == retired["id"] ? 0 : 1];
  EXPECT_EQ(listed["id"], retired["id"]);
  EXPECT_EQ(listed["enabled"], 0);
  EXPECT_EQ(listed["deleted"], 1);
  ASSERT_EQ(view["events"].size(), 50u);
  EXPECT_EQ(view["events"][0]["id"], uuid(60));
  EXPECT_EQ(view["events"][49]["id"], uuid(11));
}

TEST_F(Deliveries, BodyOfExactly64KiBIsAccepted) {
  const auto made = bound_endpoint();
  Json body = platform::parse_json(issue_delivery(5));
  body["pad"] = "";
  // The body is measured with an empty pad first. Each p then adds one byte, so 65,536 minus that
  // size fills the body exactly to the limit, and the trailing space in the last check makes it
  // 65,537.
  const auto bare = platform::json_text(body).size();
  body["pad"] = std::string(65'536 - bare, 'p');
  const auto raw = platform::json_text(body);
  ASSERT_EQ(raw.size(), 65'536u);
  EXPECT_EQ(deliver(made, "issues", raw, uuid(1))["duplicate"], false);
  EXPECT_EQ(refusal([&] { deliver(made, "issues", raw + " ", uuid(2)); }), "Webhook payload must be at most 64 KB.");
}

}  // namespace
}  // namespace quorvel::testing
