// Browser action requests on a real session database: the checks and their sentences,
// the saved operation and its approval, the one use of an approval, and what an action
// that cannot reach its container leaves behind. The whole road through a container
// and the relay is tests/e2e/browser_worker_e2e_test.cpp.
#include <gtest/gtest.h>

#include <thread>

#include "project/project_isolation.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "workers/protected_worker.h"
#include "workers/worker_browser.h"
#include "workers/worker_mailbox.h"

namespace quorvel::testing {
namespace {

using workers::protected_worker::Worker;
namespace browser = workers::worker_browser;

constexpr const char* COMMAND = "3f2c1a00-0000-4000-8000-00000000000a";

class BrowserRequests : public Hub {
 protected:
  // The policy row and the worker carry the same version, 1, which requests must name as well. The
  // worker is entered in the hub's table under its lock, because browser::tool gets only the hub
  // and the session and has to find the worker from there.
  BrowserRequests() {
    add_session("s1", "idle");
    sql("INSERT OR REPLACE INTO worker_policies VALUES(?,1,'protected',?)",
        {project_.string(), R"(["https://approved.test"])"});
    worker_ = std::make_shared<Worker>(hub(), stack().observability, "s1", project_.string(), 1, root_ / "worker");
    std::lock_guard guard(hub().workers_lock);
    hub().protected_workers["s1"] = worker_;
  }
  ~BrowserRequests() override {
    {
      // The inner block gives the lock back before the join, so a thread that needs it to finish
      // is not kept waiting. Taking the worker out first keeps new requests from finding it.
      std::lock_guard guard(hub().workers_lock);
      hub().protected_workers.erase("s1");
    }
    worker_->stop();
    worker_->join();
    // An action's thread keeps its worker until its receipt and journal record are in.
    for (int i = 0; i < 600 && worker_.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Json use(const std::string& name, const Json& args) { return browser::tool(hub(), hub().session("s1"), name, args); }
  // Gives the refusal sentence, or an empty text when the request went through.
  std::string refused(const Json& args) {
    return refusal([&] { use("browser_request", args); });
  }
  // The capital in the host is deliberate: the policy holds approved.test in small letters, and
  // the request must still match it.
  static Json open(const std::string& url = "https://Approved.test/start?x=1", const std::string& command = COMMAND) {
    return {{"version", 1}, {"commandId", command}, {"action", "open"}, {"url", url}};
  }
  Json operation() { return row("SELECT * FROM browser_operations WHERE session_id='s1'"); }
  Json approval() { return row("SELECT * FROM approvals WHERE session_id='s1'"); }
  // The receipt once the action has ended; null after two minutes.
  Json finished() {
    // 1,200 steps of 100 ms. It asks through browser_result, which only reads, so polling cannot
    // start the action again.
    for (int i = 0; i < 1200; ++i) {
      auto receipt = use("browser_result", {{"commandId", COMMAND}});
      if (receipt["status"] != "running") return receipt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }
  std::shared_ptr<Worker> worker_;
};

TEST_F(BrowserRequests, the_context_answers_every_session_and_says_whether_a_worker_runs) {
  add_session("host", "idle");
  auto context = browser::tool(hub(), hub().session("s1"), "browser_context", Json::object());
  EXPECT_EQ(context["mode"], "protected");
  EXPECT_EQ(context["available"], true);
  EXPECT_EQ(context["browserOrigins"], Json::array({"https://approved.test"}));
  EXPECT_EQ(context["detail"],
            "Every action requires owner review. Pages are untrusted. No host or other project browser profile is used.");
  // Without a policy row the project falls back to host mode. The second session is used because
  // s1 still has a worker in the table.
  sql("DELETE FROM worker_policies");
  auto host = browser::tool(hub(), hub().session("host"), "browser_context", Json::object());
  EXPECT_EQ(host["mode"], "host");
  EXPECT_EQ(host["available"], false);
}

TEST_F(BrowserRequests, every_refused_request_has_its_sentence_and_saves_nothing) {
  // Takes the arguments by value, so a case changes its own copy and the base requests stay as
  // they are.
  auto with = [](Json args, const std::string& key, const Json& value) {
    args[key] = value;
    return args;
  };
  Json inspect = {{"version", 1}, {"commandId", COMMAND}, {"action", "inspect"}};
  Json click = with(with(inspect, "action", "click"), "role", "button");
  click["name"] = "Go";
  Json fill = with(with(inspect, "action", "fill"), "label", "Name");
  // Exactly the longest text allowed; the case with 4,001 letters is the first one over it.
  fill["text"] = std::string(4000, 't');
  Json no_action = inspect;
  no_action.erase("action");
  struct Case {
    Json args;
    std::string sentence;
  };
  // Each case departs from an acceptable request in one point, so the sentence shows which check
  // answered. An HTTPS site that is merely not on the list gets the advice to ask the owner; plain
  // HTTP, another port or a user name in the address is refused outright.
  const Case cases[] = {
      {no_action, "Use a supported browser action with exact arguments."},
      {with(inspect, "action", "scroll"), "Use a supported browser action with exact arguments."},
      {with(inspect, "url", "https://approved.test/"), "Use a supported browser action with exact arguments."},
      {with(fill, "text", std::string(4001, 't')), "Use bounded browser text."},
      {with(fill, "text", 5), "Use bounded browser text."},
      {with(click, "role", "heading"), "Use a supported accessible role."},
      {with(click, "role", "Button"), "Use a supported accessible role."},
      {with(open(), "version", 2), "Use the current protected worker and permission version."},
      {open("https://elsewhere.test/"), "Ask the owner to add this exact HTTPS origin first."},
      {open("http://approved.test/"), "Only approved HTTPS destinations are supported."},
      {open("https://approved.test:8443/"), "Only approved HTTPS destinations are supported."},
      {open("https://user@approved.test/"), "Only approved HTTPS destinations are supported."},
      {with(inspect, "commandId", "not-a-uuid"), "Use a valid id: a UUID of 32 hexadecimal digits."},
  };
  for (const auto& [args, sentence] : cases) EXPECT_EQ(refused(args), sentence) << args.dump().substr(0, 200);
  // Checked before the next request, which is accepted and saves both rows.
  EXPECT_TRUE(operation().is_null());
  EXPECT_TRUE(approval().is_null());
  // An empty text is allowed, and its success shows that the fill request used in the cases above
  // is otherwise valid.
  EXPECT_EQ(use("browser_request", with(fill, "text", ""))["status"], "needs_approval");
  EXPECT_EQ(refusal([&] { use("browser_result", {{"commandId", "3f2c1a00-0000-4000-8000-0000000000ff"}}); }),
            "This browser operation does not belong to you.");

  // A host session has no worker.
  add_session("host", "idle");
  EXPECT_EQ(refusal([&] { browser::tool(hub(), hub().session("host"), "browser_request", inspect); }),
            "Use the current protected worker and permission version.");
}

TEST_F(BrowserRequests, an_approval_is_used_once_and_an_action_that_never_reached_the_browser_ends_not_sent) {
  // The first request runs nothing: it saves a pending operation and an approval for the owner,
  // tied together by the command id in tool_id.
  auto first = use("browser_request", open());
  ASSERT_EQ(first["status"], "needs_approval") << first.dump();
  EXPECT_EQ(first["commandId"], COMMAND);
  EXPECT_EQ(first["detail"],
            "Stop for owner review. This grants one action and its page requests to the saved sites, not arbitrary "
            "sites or replay.");
  auto saved = approval();
  EXPECT_EQ(saved["id"], first["approvalId"]);
  EXPECT_EQ(saved["tool_id"], std::string("browser:") + COMMAND);
  EXPECT_EQ(saved["tool"], "browser_request");
  // The approval holds the arguments as they were sent, with the capital in the address, so the
  // owner decides on exactly what will run.
  EXPECT_EQ(saved["body"], platform::json_text(open(), platform::Style::sorted_tight()));
  EXPECT_EQ(operation()["status"], "pending");

  // Sending the same request again before a decision only reports the state.
  EXPECT_EQ(use("browser_request", open()), (Json{{"status", "pending"}, {"commandId", COMMAND}}));
  // The same id written otherwise is the same operation, but not the same arguments.
  EXPECT_EQ(refused(open("https://Approved.test/start?x=1", "3F2C1A00000040008000-00000000000A")),
            "Browser command ID already has different arguments.");
  EXPECT_EQ(refused(open("https://approved.test/other")), "Browser command ID already has different arguments.");

  // Stands in for the owner's decision.
  sql("UPDATE approvals SET status='approved'");
  // A busy browser must refuse before the approval is spent; otherwise the owner would have to
  // approve the same action again.
  worker_->browser_busy = true;
  EXPECT_EQ(refused(open()), "A browser action is already running.");
  EXPECT_EQ(approval()["status"], "approved");
  worker_->browser_busy = false;

  // No container runs for this worker: a helper started before no longer answers its
  // 40 probes, nothing was handed over, and the next action starts the helper afresh.
  worker_->browser_started = true;
  EXPECT_EQ(use("browser_request", open()), (Json{{"status", "running"}, {"commandId", COMMAND}}));
  // The approval is spent when the action starts, not when it succeeds, so a failed action cannot
  // run again on it.
  EXPECT_EQ(approval()["status"], "used");
  auto receipt = finished();
  ASSERT_FALSE(receipt.is_null());
  // not_sent is reserved for an action that surely never reached the browser; one whose outcome is
  // unknown ends as uncertain, as the next test shows.
  EXPECT_EQ(receipt["status"], "not_sent");
  EXPECT_EQ(receipt["result"],
            (Json{{"detail", "Inspect the page and saved receipts before retrying. An unconfirmed click may already "
                             "have taken effect."},
                  {"untrustedPageData", true}}));
  // Read right after the receipt, so the action has to clear the busy mark, its lease and the
  // started mark before the receipt can be seen.
  EXPECT_FALSE(worker_->browser_busy);
  EXPECT_EQ(worker_->browser_lease().first, "");
  EXPECT_FALSE(worker_->browser_started);
  // Later retries only read the receipt; nothing runs again.
  EXPECT_EQ(use("browser_request", open()), receipt);
}

TEST_F(BrowserRequests, a_denied_action_stays_pending_and_a_restart_makes_a_running_one_uncertain) {
  use("browser_request", open());
  sql("UPDATE approvals SET status='denied'");
  // The denial is reported from the approval, while the operation's own row keeps its pending
  // status.
  EXPECT_EQ(use("browser_request", open()), (Json{{"status", "denied"}, {"commandId", COMMAND}}));
  EXPECT_EQ(operation()["status"], "pending");

  // Puts the row in the state a stopped program would leave behind: started, with no receipt.
  sql("UPDATE browser_operations SET status='running'");
  sql("INSERT INTO browser_operations VALUES('s1','3f2c1a00-0000-4000-8000-00000000000b','{}','completed','',?)",
      {"t0"});
  // Runs the start-up step a second time on the same database, as a restart would. Nobody can tell
  // how far the running action got, so it must become uncertain instead of being repeated.
  browser::setup(hub());
  EXPECT_EQ(use("browser_result", {{"commandId", COMMAND}}),
            (Json{{"commandId", COMMAND}, {"status", "uncertain"}, {"result", nullptr}}));
  // The id in capitals finds the row saved in small letters, and the empty result stored there
  // reads back as null.
  EXPECT_EQ(use("browser_result", {{"commandId", "3F2C1A00-0000-4000-8000-00000000000B"}})["result"], nullptr);
}

TEST_F(BrowserRequests, the_relay_serves_a_page_request_only_under_the_lease_of_the_running_action) {
  auto page = [](const Json& lease) {
    // A null lease leaves the header out, while an empty text sends it empty; both have to be
    // refused.
    Json headers = Json::object();
    if (!lease.is_null()) headers["x-quorvel-lease"] = lease;
    return Json{{"kind", "browser"}, {"method", "GET"}, {"path", "https://elsewhere.test/"}, {"headers", headers}};
  };
  // Leases end at a time in seconds on the steady clock, so the test has to reckon on that clock
  // too.
  auto now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::string ended = "No reviewed browser action is active.";
  EXPECT_EQ(refusal([&] { worker_->dispatch(page(nullptr)); }), ended);
  // With no action running the worker's lease is empty as well, so comparing the two texts alone
  // would let this request pass.
  EXPECT_EQ(refusal([&] { worker_->dispatch(page("")); }), ended);
  worker_->set_browser_lease("lease-of-the-action", now + 65);
  // Past the lease check, the relay itself refuses the origin.
  EXPECT_EQ(refusal([&] { worker_->dispatch(page("lease-of-the-action")); }), "Browser destination is not approved.");
  EXPECT_EQ(refusal([&] { worker_->dispatch(page("lease-of-another")); }), ended);
  // Clearing the lease ends it at once, although its 65 seconds are not over.
  worker_->set_browser_lease("", 0);
  EXPECT_EQ(refusal([&] { worker_->dispatch(page("lease-of-the-action")); }), ended);
  // Through the mailbox the container learns only the one refusal answer.
  fs::create_directories(worker_->channel);
  worker_->start();
  // The same request as just above, now as a file in the channel: the sentence it was refused with
  // does not appear in the answer.
  auto answer = workers::worker_mailbox::request(worker_->channel, page("lease-of-the-action"), std::chrono::seconds(60));
  EXPECT_EQ(answer, workers::protected_worker::response({{"error", workers::protected_worker::REFUSED}}, 403));
  // The right lease, but its time ran out a second ago.
  worker_->set_browser_lease("lease-of-the-action", now - 1);
  EXPECT_EQ(refusal([&] { worker_->dispatch(page("lease-of-the-action")); }), ended);
}

}  // namespace
}  // namespace quorvel::testing
