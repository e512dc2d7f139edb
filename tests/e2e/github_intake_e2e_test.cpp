// The GitHub intake through the running service, as a new user meets it with the fake
// `gh` first on PATH: selecting the repository, refreshing pages, every way GitHub fails
// to answer, a bound endpoint's deliveries through the webhook route and their review,
// and a draft goal from a reviewed item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "e2e/automation_road.h"
#include "platform/crypto.h"
#include "support/fake_gh.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Exercises the intake routes with a scripted `gh` and checks each answer against the service's
// own tables and views. Most steps go through intake(), which adds the project path, while
// deliver() plays GitHub and signs the raw body with the endpoint's secret. A repository has to be
// selected before pages are refreshed or a webhook is made, and a draft goal needs an item from a
// refreshed page. Refused calls are followed by checks that the saved data did not change.
constexpr const char* REPO = "example-org/widget";
constexpr const char* REFUSED = "The webhook could not be authenticated or accepted.";

// The fake `gh` is on PATH before the service starts, so the service finds it.
struct GhFirst {
  // gh is built from gh_folder's path, so the folder has to be declared first.
  TempFolder gh_folder;
  FakeGh gh{gh_folder.path()};
};

// Bases are constructed from left to right, so GhFirst must stay ahead of AutomationRoad; swapped,
// the service would start before the fake is on PATH.
class GitHubRoad : protected GhFirst, public AutomationRoad {
 protected:
  // GitHub may keep an intake request waiting for 25 s.
  HttpAnswer intake(Json body) {
    // The body is taken by value, so the caller's object stays as it was and can be sent again, as
    // the duplicate draft is.
    body["projectPath"] = path_;
    return service_->request("POST", "/api/github-intake", platform::json_text(body), {}, 40);
  }
  Json intake_ok(const Json& body) {
    auto answer = intake(body);
    // Any status but 200 throws with the answer's body, so a failed preparation step ends the test
    // there and says why.
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  // Version 0 stands for no earlier selection; the first one makes it 1, so a second select() in
  // the same test would be refused as stale.
  Json select() { return intake_ok({{"action", "configure"}, {"repository", REPO}, {"version", 0}}); }
  // The page is handed to the fake before the service asks for it, and always as page 1 of the
  // issues.
  Json refresh(const Json& page) {
    gh.page(FakeGh::route(REPO, "issues", 1), page);
    return intake_ok({{"action", "refresh"}, {"kind", "issues"}, {"page", 1}});
  }
  HttpAnswer deliver(const Json& made, const std::string& event, const std::string& raw, const std::string& delivery,
                     std::string signature = "") {
    // The HMAC covers the exact bytes of raw, so the text that is signed must be the text that is
    // sent. A test passes its own signature only to have it refused.
    if (signature.empty()) signature = "sha256=" + platform::crypto::hmac_sha256_hex(made["secret"].get<std::string>(), raw);
    return service_->request("POST", made["path"], raw,
                             {{"Origin", ""},
                              {"X-Hub-Signature-256", signature},
                              {"X-GitHub-Event", event},
                              {"X-GitHub-Delivery", delivery}});
  }
  static std::string issue_delivery(long long number, const std::string& repo = REPO) {
    return platform::json_text(
        Json{{"action", "opened"}, {"issue", FakeGh::issue(number)}, {"repository", {{"full_name", repo}}}});
  }
  long long events() { return db_row("SELECT COUNT(*) AS n FROM webhook_events")["n"]; }
};

TEST_F(GitHubRoad, NewUserSelectsTheRepositoryAndRefreshesAPage) {
  // The full address is stored as owner/name, which the view and the table row below both show.
  const auto view = intake_ok(
      {{"action", "configure"}, {"repository", "https://github.com/example-org/widget"}, {"version", 0}});
  EXPECT_EQ(view["repository"], REPO);
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(db_row("SELECT * FROM github_repositories"),
            (Json{{"project", path_}, {"repository", REPO}, {"version", 1}}));

  const auto page = refresh(FakeGh::issues(1, 20));
  ASSERT_EQ(page["items"].size(), 20u);
  // Twenty items fill the per_page=20 of the call checked below, so a further page may exist.
  EXPECT_EQ(page["mayHaveMore"], true);
  EXPECT_EQ(page["items"][0]["revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(page["items"][0]["url"], "https://github.com/example-org/widget/issues/1");
  // A single call also shows that selecting the repository did not run `gh`; only the refresh did.
  ASSERT_EQ(gh.calls().size(), 1u);
  EXPECT_EQ(gh.calls()[0], (Json{"api", "--hostname", "github.com", "--method", "GET", "-H",
                                 "Accept: application/vnd.github+json",
                                 "repos/example-org/widget/issues?state=all&per_page=20&page=1"}));

  const auto shown = get("/api/github-intake");
  EXPECT_EQ(shown["cliInstalled"], true);
  ASSERT_EQ(shown["pages"].size(), 1u);
  EXPECT_EQ(shown["pages"][0]["items"], page["items"]);
  EXPECT_EQ(shown["pages"][0]["updated"], page["updated"]);
  EXPECT_EQ(get("/api/agent-sessions")["githubIntake"], true);

  // The same selection sent again is stale; another project's path is refused.
  EXPECT_EQ(intake({{"action", "configure"}, {"repository", REPO}, {"version", 0}}).json()["error"],
            "The selected repository changed. Refresh first.");
  auto other = service_->post("/api/github-intake", {{"action", "configure"}, {"projectPath", "/elsewhere"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json()["error"], "The selected project changed.");
}

TEST_F(GitHubRoad, SilentFailingAndFloodingGitHubLeaveSavedPagesAndNoChild) {
  select();
  refresh(FakeGh::issues(1, 2));
  const auto saved = get("/api/github-intake")["pages"];

  gh.mode("sleep");
  const auto started = std::chrono::steady_clock::now();
  const auto silent = intake({{"action", "refresh"}, {"kind", "issues"}});
  // The bound lies just above the service's 25 s limit and well below the 40 s given to the
  // request, so the service's own time-out must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 26s);
  EXPECT_EQ(silent.status, 409);
  EXPECT_EQ(silent.json()["error"], "GitHub did not respond within 25 seconds. Saved data remains available.");
  const auto sleepers = gh.sleepers();
  EXPECT_EQ(sleepers.size(), 2u);
  // Signal 0 delivers nothing and only asks whether the process exists; a non-zero result means
  // that the child is gone.
  for (const int pid : sleepers) EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << pid;

  struct Case {
    std::string mode, refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"fail", "GitHub could not read this repository. Check GitHub CLI sign-in and repository access on this host."},
           {"large", "Repository response exceeded the 4 MB intake limit."},
           {"endless", "Repository response exceeded the 4 MB intake limit."}}) {
    gh.mode(c.mode);
    const auto answer = intake({{"action", "refresh"}, {"kind", "issues"}});
    EXPECT_EQ(answer.status, 409) << c.mode;
    EXPECT_EQ(answer.json()["error"], c.refusal);
  }
  // All four failures lie between the two reads, so equal pages mean that none of them touched
  // what was saved.
  EXPECT_EQ(get("/api/github-intake")["pages"], saved);
  EXPECT_EQ(db_row("SELECT COUNT(*) AS n FROM github_items")["n"], 2);
}

TEST_F(GitHubRoad, BoundEndpointHoldsDeliveriesForReviewThatRoutesThePinnedSignal) {
  Json listener = create("signal", "Triage");
  // The trigger listens for the signal "issue", while the deliveries below carry GitHub's event
  // name "issues".
  listener["signal"] = "issue";
  const std::string trigger = ok(listener)["id"];
  ok({{"action", "enable"}, {"id", trigger}, {"version", 1}});
  select();
  const auto made = intake_ok({{"action", "create-github-webhook"}, {"version", 1}, {"signal", "issue"}});
  const std::string wid = made["id"];
  EXPECT_EQ(made["path"], "/api/github-webhook/" + wid);
  EXPECT_EQ(made["secret"].get<std::string>().size(), 43u);

  const auto raw = issue_delivery(7);
  const auto delivery = platform::uuid::v4();
  const auto accepted = deliver(made, "issues", raw, delivery);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.json(), (Json{{"accepted", true}, {"duplicate", false}, {"status", "pending"}}));
  // The delivery id from the header is the key of the stored event, and the review below names the
  // event by it.
  EXPECT_EQ(db_row("SELECT status FROM webhook_events WHERE id=?", {delivery})["status"], "pending");

  // A ping is signed and accepted like any delivery but stores no event, which is why the count
  // further down is still 1.
  const auto ping = deliver(made, "ping", platform::json_text(Json{{"repository", {{"full_name", REPO}}}}),
                            platform::uuid::v4());
  EXPECT_EQ(ping.status, 202);
  EXPECT_EQ(ping.json()["ping"], true);
  std::string upper = "sha256=" + platform::crypto::hmac_sha256_hex(made["secret"].get<std::string>(), raw);
  // The offset 7 skips "sha256=", so only the hex digits change case. The digest has the same
  // value but is refused.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, ::toupper);
  for (const auto& refused :
       {deliver(made, "issues", raw, platform::uuid::v4(), upper),
        deliver(made, "issues", issue_delivery(7, "example-org/other"), platform::uuid::v4())}) {
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["error"], REFUSED);
  }
  // The captured body under a fresh delivery id is the stored event.
  const auto replay = deliver(made, "issues", raw, platform::uuid::v4());
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(replay.json()["duplicate"], true);
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(deliver(made, "issues", "", platform::uuid::v4()).status, 413);

  const auto view = get("/api/github-intake")["webhooks"];
  EXPECT_EQ(view["endpoints"][0]["repository"], REPO);
  EXPECT_EQ(view["events"][0]["status"], "pending");
  EXPECT_THAT(view["events"][0]["payload"].get<std::string>(), HasSubstr("External source data only"));

  // Approval is what routes the event: it was pending until here, and the delivery row then names
  // the trigger enabled at the start.
  ok({{"action", "review-webhook"}, {"id", wid}, {"eventId", delivery}, {"decision", "approve"}});
  EXPECT_EQ(db_row("SELECT status FROM webhook_events WHERE id=?", {delivery})["status"], "routed");
  EXPECT_EQ(db_row("SELECT trigger_id FROM trigger_deliveries")["trigger_id"], trigger);
}

TEST_F(GitHubRoad, ReviewedItemBecomesADraftGoalOnce) {
  select();
  // The issues are numbered from 1, so index 1 is issue 2, the itemId sent in the draft.
  const auto item = refresh(FakeGh::issues(1, 3))["items"][1];
  const Json draft = {{"action", "draft-goal"},          {"commandId", platform::uuid::v4()},
                      {"kind", "issues"},                {"itemId", 2},
                      {"revision", item["revision"]},    {"objective", "Fix the crash."},
                      {"criteria", "The crash test passes."}};
  const auto made = intake_ok(draft);
  EXPECT_EQ(made["started"], false);
  const auto goals = get("/api/goals")["goals"];
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0]["id"], made["goalId"]);
  EXPECT_EQ(goals[0]["status"], "draft");
  EXPECT_THAT(goals[0]["objective"].get<std::string>(), HasSubstr(made["sourceEntry"].get<std::string>()));
  // The same body with the same commandId is answered as a duplicate instead of making a second
  // goal.
  EXPECT_EQ(intake_ok(draft)["duplicate"], true);

  Json stale = draft;
  // A fresh commandId keeps this from being answered as a repeat of the first draft, so the
  // revision check is what refuses it.
  stale["commandId"] = platform::uuid::v4();
  // Sixty-four characters, the length of a real revision, so the value is well formed and simply
  // does not match.
  stale["revision"] = std::string(64, '0');
  const auto refused = intake(stale);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The repository item changed. Review its current saved revision first.");
  EXPECT_EQ(get("/api/goals")["goals"].size(), 1u);
}

// Uses a bare ServiceProcess because the fixture's helpers work with a project path. The missing
// project is reported in the body of a 200 answer, not by an error status.
TEST(GitHubIntakeView, AskForAProjectFirst) {
  ServiceProcess service;
  service.sign_in();
  const auto answer = service.get("/api/github-intake");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json(), (Json{{"error", "Connect a project first."}}));
}

}  // namespace
}  // namespace quorvel::testing
