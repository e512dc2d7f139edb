// The two read models built on the session database: the activity of a running agent
// operation, and the saved delivery status block that goes before owner messages.
#include "hub_fixture.h"
#include "platform/text.h"
#include "project/project_jobs.h"
#include "sessions/agent_submission.h"
#include "support/project_seed.h"
#include "support/refusal.h"
#include "vault/project_vault.h"
#include "workers/founder_delivery.h"

namespace quorvel::testing {
namespace {

using workers::live_project_context;
using workers::operation_activity;

// The leading newline is part of the block. The snapshot time follows this text directly.
constexpr const char* HEADER = "\nCURRENT SAVED DELIVERY STATUS as of ";

// The runner reads two places: files under data_ for queue, run and review facts, and the hub's
// database for events, requests and usage. The helpers seed both, so a test can change one source
// and leave the other alone.
class DeliveryStatus : public Hub {
 protected:
  void SetUp() override {
    start();
    // The runner holds a plain pointer to the hub. Two tests set it to null to stand for a runner
    // without a session manager.
    runner_->agent_sessions = &hub();
    add_session("s1");
  }
  // The caller chooses the time, because operation_activity weighs events by their timestamps. The
  // file path in tool_input is there so that a test can prove it never reaches the activity.
  void hook(const std::string& name, const std::string& tool, const std::string& time) {
    sql("INSERT INTO events(session_id,kind,body,time) VALUES('s1','hook',?,?)",
        {platform::json_text({{"hook_event_name", name}, {"tool_name", tool}, {"tool_input", {{"file_path", "/x"}}}}),
         time});
  }
  Json activity(const Json& command) { return operation_activity(*runner_, command); }
  // A missing activity becomes the text "null", so both outcomes compare as plain strings.
  std::string summary(const Json& command) {
    const Json record = activity(command);
    return record.is_null() ? "null" : record["summary"].get<std::string>();
  }
  // The facts object of a status block, after checking its fixed parts.
  Json facts(const std::string& block) {
    // These checks are EXPECT and not ASSERT because a fatal assertion needs a function that
    // returns void. The JSON is taken from the last newline onwards, which works because it is
    // written on a single line and newlines inside its strings are escaped.
    EXPECT_TRUE(block.starts_with(HEADER));
    EXPECT_NE(block.find(". Include this snapshot timestamp when answering a status question"), std::string::npos);
    EXPECT_TRUE(block.ends_with("}"));
    return platform::parse_json(block.substr(block.rfind('\n') + 1));
  }
  void queue(const Json& missions) { write_text(data_ / "missions.json", platform::json_text(missions)); }
  void review_file(const std::string& rid, const std::string& text) {
    write_text(data_ / "runs" / rid / "testing-review.json", text);
  }
  // A queue attempt entry as the queue stores it, for a new project task run left in
  // `status`; that run's id goes to `rid`.
  Json attempt(const std::string& status, std::string& rid) {
    // The returned entry holds just the command id. The status block has to get from that id to
    // the run, and from the run to its folder with the review, so the run must exist in the store
    // under the same command.
    const std::string command = platform::uuid::v4();
    rid = runner_->store.create(command, "Stage", "Change things.", "project").first;
    runner_->store.update(rid, status, "Needs human", "Completed", "project." + status, "coding", "Seeded.");
    return {{"commandId", command}};
  }
};

// The session says whose events to read, the request narrows the activity to one operation, and
// the running flag decides whether saved proposal files are announced.
const Json RUNNING = {{"sessionId", "s1"}, {"requestId", "r1"}, {"running", true}};

TEST_F(DeliveryStatus, ARunningTasksActivityReadsTheLatestToolUse) {
  const std::string rid = runner_->store.create(platform::uuid::v4(), "Task", "Change things.", "project").first;
  // This file in the run's folder links a task to its session. No structured request "r1" is
  // stored here, so the hook event alone supplies the activity.
  write_text(data_ / "runs" / rid / "command-progress.json", platform::json_text(RUNNING));
  hook("PreToolUse", "Read", "2030-01-01T00:00:01+00:00");
  const Json task = project::state(*runner_)["tasks"][0];
  EXPECT_EQ(task["liveActivity"]["summary"], "Reading project files");
  // The activity carries the time of the event itself, not the time at which the state was read.
  EXPECT_EQ(task["liveActivity"]["updated"], "2030-01-01T00:00:01+00:00");
  EXPECT_EQ(task["liveActivity"]["usageScope"],
            "This operation only; provider-reported tokens include cached input, not billed cost or current context "
            "size.");
  EXPECT_EQ(task["liveActivity"]["sessionMetrics"], Json::array());
  EXPECT_EQ(task["liveActivity"].dump().find("/x"), std::string::npos) << "tool arguments never show";
}

TEST_F(DeliveryStatus, ToolLabelsAndTurnEvents) {
  // Tool names match by exact case: "Read" has its own label, while "read" falls back to the
  // general one. The event matters too, since task_context reads differently before and after the
  // tool has run, and a Stop ignores the tool name.
  const struct {
    const char* event;
    const char* tool;
    const char* expected;
  } cases[] = {
      {"PreToolUse", "Read", "Reading project files"},
      {"PreToolUse", "read", "Working on the current assignment"},
      {"PostToolUse", "Write", "Preparing files"},
      {"PreToolUse", "Edit", "Updating files"},
      {"PreToolUse", "Bash", "Running a project check"},
      {"PreToolUse", "mcp__quorvel__vault_read", "Reading project decisions"},
      {"PreToolUse", "mcp__quorvel__vault_write", "Saving a project note"},
      {"PreToolUse", "mcp__quorvel__structured_result", "Submitting deliverables for checks"},
      {"PreToolUse", "mcp__quorvel__task_context", "Reading the current project brief"},
      {"PostToolUse", "mcp__quorvel__task_context", "Project brief read; agent is preparing its response"},
      {"Stop", "Read", "Agent turn finished; checking its saved result"},
  };
  // The eleven cases take the seconds 10 to 20, so the digits always form a valid time and each
  // event is newer than the one before it. The event that follows the loop uses 59 for the same
  // reason.
  int second = 10;
  for (const auto& each : cases) {
    hook(each.event, each.tool, "2030-01-01T00:00:" + std::to_string(second++) + "+00:00");
    EXPECT_EQ(summary({{"sessionId", "s1"}}), each.expected) << each.event << " " << each.tool;
  }
  hook("StopFailure", "Bash", "2030-01-01T00:00:59+00:00");
  EXPECT_EQ(summary({{"sessionId", "s1"}}), "Agent turn finished; checking its saved result");
}

TEST_F(DeliveryStatus, NothingToShow) {
  EXPECT_EQ(summary({{"sessionId", "s1"}}), "null") << "no hook event yet";
  // With an event stored, the null results that follow come from the missing session id, the empty
  // one and the missing hub, not from an empty history.
  hook("PreToolUse", "Read", "2030-01-01T00:00:01+00:00");
  EXPECT_EQ(summary(Json::object()), "null");
  EXPECT_EQ(summary({{"sessionId", ""}}), "null");
  runner_->agent_sessions = nullptr;
  EXPECT_EQ(summary(RUNNING), "null");
  // The hub has to be back for the last check: an unknown session is refused by the hub, whereas a
  // command without a session is merely null.
  runner_->agent_sessions = &hub();
  EXPECT_EQ(refusal([&] { activity({{"sessionId", "ghost"}}); }),
            "This agent session belongs to a different project or is unavailable.");
}

TEST_F(DeliveryStatus, TheRequestDecidesBeforeTheHookEvents) {
  // The request is created at second 30 and updated at one minute. The events below fall on either
  // side of its creation: second 10 is too early to count, seconds 40 and 50 belong to it.
  sql("INSERT INTO structured_requests(id,status,error,updated,created) "
      "VALUES('r1','running','','2030-01-01T00:01:00+00:00','2030-01-01T00:00:30+00:00')");
  hook("PreToolUse", "Read", "2030-01-01T00:00:10+00:00");
  EXPECT_EQ(summary(RUNNING), "null") << "a hook event from before the request belongs to earlier work";

  // At second 40 this is the newest event of the request. The Edit hook at second 50 then replaces
  // it, so the later of the two kinds decides.
  sql("INSERT INTO events(session_id,kind,body,time) VALUES('s1','provider-progress','{}','2030-01-01T00:00:40+00:00')");
  EXPECT_EQ(summary(RUNNING), "Receiving the model response; partial output is not yet a confirmed result");
  hook("PreToolUse", "Edit", "2030-01-01T00:00:50+00:00");
  EXPECT_EQ(summary(RUNNING), "Updating files") << "the progress event is older than the hook event";

  // Saved parts take precedence over the hook event while the operation runs. With running set to
  // false, the same rows give the hook's label again.
  for (int i = 0; i < 3; ++i) sql("INSERT INTO structured_parts(request_id,path) VALUES('r1',?)", {std::to_string(i)});
  EXPECT_EQ(summary(RUNNING), "3 proposal files saved; preparing the remaining changes and final submission");
  Json stopped = RUNNING;
  stopped["running"] = false;
  EXPECT_EQ(summary(stopped), "Updating files");

  // An error outranks both the parts and the events, even for a stopped operation. One that opens
  // with this correction sentence is replaced by a calmer text, and the detail after it is
  // dropped.
  sql("UPDATE structured_requests SET error='The agent is correcting the format of its response. Missing files.'");
  EXPECT_EQ(summary(stopped), "The agent is tidying its response before saving it. No action is needed from you.");
  // Other errors are shown word for word, with the update time of the request in place of an event
  // time.
  sql("UPDATE structured_requests SET error='The proposal was refused.'");
  const Json record = activity(RUNNING);
  EXPECT_EQ(record["summary"], "The proposal was refused.");
  EXPECT_EQ(record["updated"], "2030-01-01T00:01:00+00:00");
}

TEST_F(DeliveryStatus, CountsAndUsageAreThisOperationsOnly) {
  sql("INSERT INTO structured_requests(id,status,error,updated,created) VALUES('r1','running','','t','2030-01-01T00:00:00+00:00')");
  // The third failure belongs to another request and must not be counted, which leaves two.
  sql("INSERT INTO structured_failures(request_id,event_id) VALUES('r1','e1'),('r1','e2'),('r2','e3')");
  // Four token columns are added up per model for the messages linked to r1. For model-a that is
  // 10+20+30+40 from m1 and 4 from m2, so 104; model-b has 5. The 1000 tokens of m4 are linked to
  // an earlier message and stay out.
  sql("INSERT INTO usage VALUES('s1','m1','model-a',10,20,30,40),('s1','m2','model-a',1,1,1,1),"
      "('s1','m3','model-b',5,0,0,0),('s1','m4','model-a',1000,0,0,0)");
  sql("INSERT INTO usage_links(session_id,provider_message_id,queue_message_id) VALUES('s1','m1','r1'),('s1','m2','r1'),('s1','m3','r1'),('s1','m4','earlier')");
  hook("PreToolUse", "Read", "2030-01-01T00:00:01+00:00");
  const Json record = activity(RUNNING);
  EXPECT_EQ(record["submissionFailures"], 2);
  EXPECT_EQ(record["savedProposalFiles"], 0);
  Json usage = record["usage"];
  // The order of the models is not part of the contract, so the list is sorted before comparing.
  std::sort(usage.begin(), usage.end(), [](const Json& a, const Json& b) { return a["model"] < b["model"]; });
  EXPECT_EQ(usage, Json::parse(R"([{"model":"model-a","tokens":104},{"model":"model-b","tokens":5}])"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The list is not alphabetical, so this also fixes the order in which the keys are added.
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionMetrics", "submissionFailures", "savedProposalFiles", "usage",
                                            "usageScope", "summary", "updated"}));
  // Without a request id nothing can be attributed to the operation: the failures and usage stored
  // above are left out and not summed for the session.
  const Json anonymous = activity({{"sessionId", "s1"}});
  EXPECT_EQ(anonymous["submissionFailures"], 0);
  EXPECT_EQ(anonymous["usage"], Json::array());
}

TEST_F(DeliveryStatus, ADeliveredOwnerMessageCarriesTheBlock) {
  std::string delivered;
  // The payload is built while the message is being sent, so the captured text is what the agent
  // would receive at that moment.
  link_->on_send = [&](const Json& message) { delivered = sessions::agent_submission::payload(hub(), message); };
  hub().enqueue("s1", "Ship it", uuid(1));
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), "delivered");
  const Json event = row("SELECT body FROM events WHERE kind='delivery-context'");
  // The block is also stored as an event under the message's id, and what was sent must be that
  // same text followed by the owner's words.
  const Json body = platform::parse_json(event["body"].get<std::string>());
  EXPECT_EQ(body["messageId"], uuid(1));
  const std::string context = body["context"];
  EXPECT_TRUE(context.starts_with(HEADER)) << context.substr(0, 60);
  EXPECT_EQ(delivered, context + "\nUSER MESSAGE:\nShip it");
  EXPECT_EQ(facts(context)["project"], project_.string());

  // The first delivery left the session working, which would keep the next message waiting.
  sql("UPDATE sessions SET status='idle'");
  hub().enqueue("s1", "From a teammate", uuid(2), "writer");
  road().dispatch_pass();
  // A message from another agent is passed on as it is, and no second context event is stored.
  EXPECT_EQ(delivered, "From a teammate");
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events WHERE kind='delivery-context'")["n"], 1);
}

TEST_F(DeliveryStatus, FactsOfTheQueueTheVaultAndTheSessions) {
  const std::string mine = project_.string();
  Json missions = Json::object();
  // Six missions are queued but the block keeps the last four, so the first one listed is Mission
  // 2 and the last review is that of Mission 5. The mode "paused" decides the state even though
  // the latest attempt awaits review.
  for (int m = 0; m < 6; ++m) {
    std::string rid;
    const Json entry = attempt("awaiting_review", rid);
    review_file(rid, platform::json_text({{"summary", "Mission " + std::to_string(m)}, {"findings", Json::array()}}));
    missions["m" + std::to_string(m)] = {{"project", {{"path", mine}}},
                                         {"title", "Mission " + std::to_string(m)},
                                         {"mode", "paused"},
                                         {"items",
                                          {{{"title", "Stage"}, {"attempts", {entry}}},
                                           {{"title", "No attempts"}, {"attempts", Json::array()}}}}};
  }
  // The project is matched by its exact path text, so a trailing slash makes this a different one.
  // Had it counted, the four kept would have started at Mission 3.
  missions["other"] = {{"project", {{"path", mine + "/"}}}, {"title", "Elsewhere"}, {"items", Json::array()}};
  queue(missions);
  // The two bodies sit on either side of the limit: 2401 characters are cut to 2400 and marked as
  // truncated, while exactly 2400 are kept whole.
  vault::append(project_, "result", "coder", "Caf\xC3\xA9 checks", std::string(2401, 'r'));
  vault::append(project_, "result", "coder", "Exact", std::string(2400, 'e'));
  // The first goal belongs to this project and the second elsewhere, so one is reported. The
  // workflow run below takes its title from the JSON in its definition.
  sql("INSERT INTO project_goals(id,project,title,status,created) VALUES('g',?,'Launch','planning','2030')", {mine});
  sql("INSERT INTO project_goals(id,project,title,status,created) VALUES('g2','elsewhere','Other','planning','2031')");
  sql("INSERT INTO durable_missions(id,project,definition,status,created) VALUES('d',?,'{\"title\":\"Nightly\"}','running','2030')", {mine});
  sql("INSERT INTO approvals(id,session_id,tool_id,tool,body,status,created) VALUES('a','s1','t','Bash','{}','pending','x')");

  const std::string block = live_project_context(*runner_, mine);
  EXPECT_NE(block.find("Caf\xC3\xA9 checks"), std::string::npos) << "non-ASCII text stays unescaped";
  const Json found = facts(block);
  std::vector<std::string> keys;
  for (const auto& [key, value] : found.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "missions", "latestStageReviews", "recentProjectResults", "goals",
                                            "workflowRuns", "pendingToolApprovals", "pendingQuestions"}));
  ASSERT_EQ(found["missions"].size(), 4u);
  EXPECT_EQ(found["missions"][0]["title"], "Mission 2");
  EXPECT_EQ(found["missions"][0]["state"], "paused");
  // A stage without attempts is still listed as a stage, but it contributes no review.
  EXPECT_EQ(found["missions"][0]["stages"].size(), 2u);
  ASSERT_EQ(found["latestStageReviews"].size(), 4u);
  EXPECT_EQ(found["latestStageReviews"][3]["summary"], "Mission 5");
  const Json results = found["recentProjectResults"];
  ASSERT_EQ(results.size(), 2u);
  // Results come newest first, so the one appended last leads.
  EXPECT_EQ(results[0]["title"], "Exact");
  EXPECT_EQ(results[0]["truncated"], 0);
  EXPECT_EQ(results[1]["truncated"], 1);
  EXPECT_EQ(results[1]["excerpt"].get<std::string>().size(), 2400u);
  EXPECT_EQ(found["goals"], Json::parse(R"([{"title":"Launch","status":"planning"}])"));
  EXPECT_EQ(found["workflowRuns"], Json::parse(R"([{"title":"Nightly","status":"running"}])"));
  EXPECT_EQ(found["pendingToolApprovals"], 1);
  EXPECT_EQ(found["pendingQuestions"], 0);
}

TEST_F(DeliveryStatus, ReviewsAreCutAndUnreadableOnesSkipped) {
  std::string broken, good, superseded;
  // The three runs cover a review that cannot be parsed, one that is readable but overtaken, and
  // the one that should appear. Stage C lists the older attempt before the latest because the last
  // entry decides.
  const Json unreadable = attempt("applied", broken);
  const Json older = attempt("failed", superseded);
  const Json latest = attempt("awaiting_review", good);
  Json findings = Json::array();
  // Ten findings of 800 characters, each in its own letter from a to j, show which ones survive.
  // Eight are kept and each is cut to 700, so index 7 holds 700 times the letter h.
  for (int i = 0; i < 10; ++i) findings.push_back(std::string(800, static_cast<char>('a' + i)));
  review_file(good, platform::json_text({{"summary", std::string(1500, 's')}, {"findings", findings}}));
  review_file(broken, "{not json");
  review_file(superseded, platform::json_text({{"summary", "Superseded"}, {"findings", Json::array()}}));
  // B's attempt names no run: the queue gives it no run id, so no folder is read for it.
  queue({{"m", {{"project", {{"path", project_.string()}}},
                {"title", "M"},
                {"mode", "running"},
                {"items",
                 {{{"title", "A"}, {"attempts", {unreadable}}},
                  {{"title", "B"}, {"skipped", true}, {"attempts", {{{"commandId", "../../escape"}}}}},
                  {{"title", "C"}, {"attempts", {older, latest}}}}}}}});
  const Json found = facts(live_project_context(*runner_, project_.string()));
  // The mission is running, so here the waiting attempt does set the state, unlike the paused
  // missions in the previous test.
  EXPECT_EQ(found["missions"][0]["state"], "waiting for review");
  ASSERT_EQ(found["latestStageReviews"].size(), 1u);
  const Json review = found["latestStageReviews"][0];
  EXPECT_EQ(review["stage"], "C");
  EXPECT_EQ(review["runId"], good);
  EXPECT_EQ(review["stageStatus"], "awaiting_review");
  EXPECT_EQ(review["summary"].get<std::string>().size(), 1200u);
  ASSERT_EQ(review["findings"].size(), 8u);
  EXPECT_EQ(review["findings"][7], std::string(700, 'h'));
  EXPECT_EQ(review["scope"], "Latest attempt review; historical evidence for that candidate, not a fresh retest.");
}

TEST_F(DeliveryStatus, TheVaultStepReportsWhatItCouldNotRead) {
  // A project without a vault is a normal case: the results are left out and nothing is flagged.
  const Json without_vault = facts(live_project_context(*runner_, project_.string()));
  EXPECT_FALSE(without_vault.contains("recentProjectResults"));
  EXPECT_FALSE(without_vault.contains("verificationEvidenceUnavailable"));
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3")) << "the block never creates a vault";

  // A project folder that is gone is reported as unavailable evidence, so that it cannot be taken
  // for a project without results.
  const Json removed = facts(live_project_context(*runner_, (root_ / "gone").string()));
  EXPECT_EQ(removed["verificationEvidenceUnavailable"], true);
  EXPECT_FALSE(removed.contains("recentProjectResults"));

  runner_->agent_sessions = nullptr;
  const Json alone = facts(live_project_context(*runner_, project_.string()));
  // The goals, workflow runs, approvals and questions need the session database, and this project
  // has no vault. That leaves the project, its missions and the stage reviews.
  EXPECT_EQ(alone.size(), 3u) << "without a session manager only the queue and vault facts";
}

}  // namespace
}  // namespace quorvel::testing
