// Session controls, budget trips and the watch, reopening failed endpoint sessions, shutdown.
#include <algorithm>

#include "hub_fixture.h"

namespace quorvel::testing {
namespace {

class Controls : public Hub {
 protected:
  // Rows come back in seq order, so an index into the result is the order of writing. Tests check
  // the size with ASSERT_EQ before they index, because reading past the end of the vector would be
  // undefined.
  std::vector<Json> control_records() {
    return vault_rows("SELECT * FROM records WHERE kind='control' ORDER BY seq");
  }
  // Returns the session's whole event history in seq order, so comparing it with a full list also
  // catches an extra or repeated event, not just a missing one.
  std::vector<std::string> event_kinds(const std::string& sid) {
    return hub().db([&](Connection& c) {
      std::vector<std::string> kinds;
      for (const auto& found : c.query("SELECT kind FROM events WHERE session_id=? ORDER BY seq", {sid}))
        kinds.push_back(found.text("kind"));
      return kinds;
    });
  }
};

// Counts the calls instead of setting a flag, so a test can tell one stop from two.
struct StoppedWorker : hub::ProtectedWorker {
  void stop() override { ++stops; }
  int stops = 0;
};

struct TurnWorker : hub::ApiWorker {
  void close() override { closed = true; }
  // Ignores the timeout and answers at once: a test plays a turn that is still stopping by setting
  // turn_running, with no thread and no waiting.
  bool join_turn(std::chrono::milliseconds) override { return !turn_running; }
  void cancel() override { cancelled = true; }
  void send(const std::string& payload) override { sent.push_back(payload); }
  bool closed = false;
  bool cancelled = false;
  std::vector<std::string> sent;
  bool turn_running = false;
};

TEST_F(Controls, CancelInterruptsAndHaltsWithoutTouchingUpdated) {
  add_session("s1", "working");
  // The provider decides how a cancel ends. With codex the hub sends Ctrl-C and the halt but
  // leaves the turn open, which is why the status below is still "working".
  sql("UPDATE sessions SET provider_profile=?", {platform::json_text(Json{{"provider", "codex"}})});
  auto result = hub().control("s1", "cancel");
  EXPECT_EQ(result, (Json{{"accepted", true}}));
  // The interrupt goes to the terminal before the halt goes to the bridge. A budget trip sends the
  // same two the other way round.
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"write", "control"}));
  EXPECT_EQ(link_->calls[0]["values"]["data"], "\x03");
  EXPECT_EQ(link_->calls[1]["values"], (Json{{"sessionId", "s1"}, {"control", "halt"}, {"value", true}}));
  auto session = session_row("s1");
  EXPECT_EQ(platform::parse_json(session["controls"].get<std::string>())["halted"], true);
  // A cancel leaves the timestamp that the session was added with, whereas close and resume set it
  // to the hub's current time.
  EXPECT_EQ(session["updated"], "t0");
  EXPECT_EQ(session["status"], "working");
  // The body is compared as text, so the space after the colon is part of what is expected. Bodies
  // that go through parse_json don't depend on spacing.
  EXPECT_EQ(row("SELECT body FROM events WHERE kind='control'")["body"], "{\"action\": \"cancel\"}");
  auto records = control_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["title"], "Agent control: cancel");
  EXPECT_EQ(records[0]["agent"], "user");
  EXPECT_EQ(records[0]["scope_key"], "coder");
  EXPECT_EQ(platform::parse_json(records[0]["body"].get<std::string>()),
            (Json{{"sessionId", "s1"}, {"value", true}, {"text", ""}}));
}

TEST_F(Controls, CancelOfAProtectedSessionStopsItsWorker) {
  add_session("s1", "working");
  sql("UPDATE sessions SET turn_started=1");
  sql("INSERT INTO protected_sessions(session_id,status) VALUES('s1','running')");
  auto worker = std::make_shared<StoppedWorker>();
  // The test keeps its own shared_ptr, so the stop count can still be read after the hub has
  // dropped its entry from the map.
  hub().protected_workers["s1"] = worker;
  hub().control("s1", "cancel");
  EXPECT_EQ(worker->stops, 1);
  EXPECT_TRUE(hub().protected_workers.empty());
  EXPECT_EQ(session_row("s1")["status"], "interrupted");
  EXPECT_TRUE(session_row("s1")["turn_started"].is_null());
  // A cancel marks both rows as interrupted, the session's and the protected one. A budget trip
  // changes only the session's row.
  EXPECT_EQ(row("SELECT status FROM protected_sessions")["status"], "interrupted");
}

TEST_F(Controls, CloseEndsTheSessionOnceEvenWhenItsTerminalIsGone) {
  add_session("s1", "idle");
  // One approval is still open to use and one is already spent. Closing expires the first and must
  // leave the second as it is, so that the record of its use survives.
  sql("INSERT INTO approvals VALUES('a1','s1','t1','Bash','{}','approved','t'),('a2','s1','t2','Bash','{}','used','t')");
  // This error means that the terminal no longer exists, which is what a close wants anyway, so
  // the close goes on to the end. Any other kill error, as in the next test, stops it.
  link_->kill_error = "no pty: s1";
  advance(3);
  EXPECT_EQ(hub().control("s1", "close"), (Json{{"accepted", true}}));
  auto session = session_row("s1");
  EXPECT_EQ(session["status"], "closed");
  EXPECT_EQ(session["updated"], hub().now());
  EXPECT_EQ(row("SELECT status FROM approvals WHERE id='a1'")["status"], "expired");
  EXPECT_EQ(row("SELECT status FROM approvals WHERE id='a2'")["status"], "used");
  EXPECT_EQ(event_kinds("s1"), std::vector<std::string>{"closed"});
  // These events are in the service's own store, keyed by run_id, apart from the hub's session
  // events read above. The close has to leave one entry in each.
  auto notices = store_->db([](Connection& c) { return c.query("SELECT type FROM events WHERE run_id='s1'").size(); });
  EXPECT_EQ(notices, 1u);
  // The second close finds the session closed and answers at once: the link still shows a single
  // kill and the vault a single control record.
  EXPECT_EQ(hub().control("s1", "close"), (Json{{"accepted", true}, {"duplicate", true}}));
  EXPECT_EQ(link_->actions(), std::vector<std::string>{"kill"});
  EXPECT_EQ(control_records().size(), 1u);
}

TEST_F(Controls, CloseWhoseKillFailsStaysClosingAndRecordsNothing) {
  add_session("s1", "idle");
  link_->kill_error = "The agent process did not acknowledge the action.";
  EXPECT_THROW(hub().control("s1", "close"), Unavailable);
  // The status moves to "closing" before the kill and stays there when it fails. Events and vault
  // records are written only after the kill has succeeded.
  EXPECT_EQ(session_row("s1")["status"], "closing");
  EXPECT_TRUE(event_kinds("s1").empty());
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));
  link_->kill_error.clear();
  // A session in "closing" doesn't count as a duplicate, so the same call can be repeated and
  // finishes the job once the kill works.
  hub().control("s1", "close");
  EXPECT_EQ(session_row("s1")["status"], "closed");
}

TEST_F(Controls, ResumeReleasesTheHaltAndClearsTheFailureCount) {
  add_session("s1", "idle", "coder", R"({"halted": true})");
  sql("UPDATE sessions SET failure_key='abc', failure_count=2");
  // The bridge's state holds more than the session row, which knows only "halted". The paused flag
  // and the gated tools expected below can therefore only come from the bridge.
  link_->states["s1"] = {{"halted", true}, {"paused", true}, {"gatedTools", {"Bash"}}};
  advance(1);
  hub().control("s1", "resume");
  auto session = session_row("s1");
  // Resume clears both halted and paused but keeps the tool gate: a gate on Bash outlives the
  // release.
  EXPECT_EQ(platform::parse_json(session["controls"].get<std::string>()),
            (Json{{"halted", false}, {"paused", false}, {"gatedTools", {"Bash"}}}));
  EXPECT_EQ(session["failure_key"], "");
  EXPECT_EQ(session["failure_count"], 0);
  EXPECT_EQ(session["updated"], hub().now());
}

TEST_F(Controls, RefusedBridgeControlWritesNothing) {
  add_session("s1", "idle");
  sql("UPDATE sessions SET failure_count=2");
  link_->refuse = true;
  link_->refuse_text = "Unknown control.";
  try {
    hub().control("s1", "resume");
    FAIL();
  } catch (const Unavailable& error) {
    EXPECT_STREQ(error.what(), "Unknown control.");
  }
  // The bridge is asked before the row is changed, so a refusal leaves the count at 2 and the
  // controls empty. Writing first would show a release that the bridge had not made.
  EXPECT_EQ(session_row("s1")["failure_count"], 2);
  EXPECT_EQ(session_row("s1")["controls"], "{}");
}

// A control name nobody knows is the caller's mistake: refused as such (409), not reported
// as a failure of the service after a round trip to the bridge.
TEST_F(Controls, AnUnknownControlIsRefusedBeforeTheBridge) {
  add_session("s1", "idle");
  // The match is exact: an empty name, a capital letter or a trailing space is refused just like
  // an unknown word.
  for (const char* name : {"explode", "", "Halt", "resume "}) {
    try {
      hub().control("s1", name);
      // ADD_FAILURE lets the loop go on to the remaining names, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << name;
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), "Unknown agent control.") << name;
    }
  }
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3")) << "nothing journaled";
}

TEST_F(Controls, TurnPastItsLimitIsTrippedOnce) {
  add_session("s1", "working");
  add_session("s2", "working", "writer");
  add_session("s3", "idle", "tester");
  sql("UPDATE sessions SET provider_profile=?", {platform::json_text(Json{{"provider", "codex"}})});
  // The idle s3 gets a turn start too, to show that the status counts: it passes the same limit as
  // s1 and is never tripped.
  sql("UPDATE sessions SET turn_started=?", {wall()});
  sql("UPDATE sessions SET max_seconds=7200 WHERE id='s2'");
  // Exactly 1800 seconds is still within the default limit. The trip comes at 1800.5, so the
  // comparison is strict.
  advance(1800);
  road().check_budgets();
  EXPECT_TRUE(link_->calls.empty());
  advance(0.5);
  road().check_budgets();
  // A trip halts at the bridge first and only then sends Ctrl-C, so the agent is already held when
  // its turn breaks off.
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"control", "write"}));
  EXPECT_EQ(link_->calls[1]["values"], (Json{{"sessionId", "s1"}, {"data", "\x03"}}));
  auto session = session_row("s1");
  // The cleared turn start is what keeps the next pass from tripping s1 again, since its status is
  // still "working".
  EXPECT_TRUE(session["turn_started"].is_null());
  EXPECT_EQ(session["status"], "working");
  EXPECT_EQ(platform::parse_json(session["controls"].get<std::string>())["halted"], true);
  EXPECT_EQ(row("SELECT body FROM events WHERE kind='budget'")["body"],
            "{\"reason\": \"The wall-clock turn limit was reached. Review the history before resuming.\"}");
  auto records = control_records();
  ASSERT_EQ(records.size(), 1u);
  // The record names "harness" as its agent, while a cancel asked for through control() is
  // recorded under "user".
  EXPECT_EQ(records[0]["agent"], "harness");
  EXPECT_EQ(records[0]["title"], "Agent budget stopped work");
  EXPECT_EQ(records[0]["body"], "The wall-clock turn limit was reached. Review the history before resuming.");
  EXPECT_EQ(records[0]["scope"], "project");
  road().check_budgets();
  EXPECT_EQ(link_->calls.size(), 2u);
  // The clock now stands at 1800.5 + 5400 = 7200.5 seconds, just past the limit of s2. Its halt
  // and Ctrl-C bring the calls from 2 to 4.
  advance(7200 - 1800);
  road().check_budgets();
  EXPECT_EQ(link_->calls.size(), 4u);
}

TEST_F(Controls, ASessionThatNeverBecomesReadyIsClosedWithItsReason) {
  add_session("s1", "starting");
  add_session("s3", "idle", "tester");
  // Raw terminal output, with a clear-screen and a cursor sequence and CRLF line ends. The reason
  // expected below has the sequences removed, plain line feeds and no trailing one.
  hub().add_startup("s1", "\x1b[2J\x1b[1;1HSigning in\r\nCould not reach the sign-in service.\r\n");
  road().check_budgets();
  advance(100);
  add_session("s2", "starting", "writer");
  road().check_budgets();
  // s1 has now been starting for 179.5 seconds, half a second short of the 3 minutes. The next
  // step makes it 180.5, when s2, added 100 seconds later, is only at 80.5.
  advance(79.5);
  road().check_budgets();
  EXPECT_TRUE(link_->calls.empty());
  advance(1);
  road().check_budgets();
  EXPECT_EQ(link_->actions(), std::vector<std::string>{"kill"});
  EXPECT_EQ(session_row("s1")["status"], "closed");
  EXPECT_EQ(session_row("s2")["status"], "starting");
  EXPECT_EQ(session_row("s3")["status"], "idle");
  auto reason = platform::parse_json(row("SELECT body FROM events WHERE kind='startup-timeout'")["body"].get<std::string>());
  EXPECT_EQ(reason["reason"],
            "The agent did not become ready within 3 minutes of its start, so the session was closed. Check its "
            "sign-in and start-up messages, then start it again. Its terminal last showed:\nSigning in\nCould not "
            "reach the sign-in service.");

  // A session that became ready in time and starts again (a resume) gets a new deadline.
  sql("UPDATE sessions SET status='idle' WHERE id='s2'");
  // This pass sees s2 as ready, between its two starts. Without it the watch would see "starting"
  // both before and after and could not tell that a new start had begun.
  road().check_budgets();
  sql("UPDATE sessions SET status='starting' WHERE id='s2'");
  road().check_budgets();
  // s2 was first seen starting 259.5 seconds ago, so the old deadline would have closed it here.
  // One more second makes 180 since its second start, and that already closes it: unlike the turn
  // limit, this one includes its end.
  advance(179);
  road().check_budgets();
  EXPECT_EQ(session_row("s2")["status"], "starting");
  advance(1);
  road().check_budgets();
  EXPECT_EQ(session_row("s2")["status"], "closed");
}

// Claude Code fires no Stop after Ctrl-C and puts the interrupted prompt back into its
// input: the service ends the turn itself and clears one line more than the prompt had.
TEST_F(Controls, InterruptedClaudeTurnEndsHereWithItsPromptCleared) {
  add_session("s1", "working");
  sql("INSERT INTO messages(id,session_id,body,status,source) VALUES('m1','s1',?,'delivered','user')",
      {std::string("first line\nsecond line\nthird")});
  sql("UPDATE sessions SET active_message='m1',turn_started=5");
  EXPECT_EQ(hub().control("s1", "cancel"), (Json{{"accepted", true}}));
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"write", "write", "control"}));
  EXPECT_EQ(link_->calls[0]["values"]["data"], "\x03");
  // Each pair is Ctrl-U, which clears a line, and DEL, which removes the line break before it. The
  // prompt has three lines, so 3 + 1 = 4 pairs are sent.
  EXPECT_EQ(link_->calls[1]["values"]["data"], "\x15\x7f\x15\x7f\x15\x7f\x15\x7f");
  auto session = session_row("s1");
  EXPECT_EQ(session["status"], "idle");
  EXPECT_TRUE(session["active_message"].is_null());
  EXPECT_TRUE(session["turn_started"].is_null());
  EXPECT_EQ(session["updated"], hub().now());
  EXPECT_EQ(platform::parse_json(session["controls"].get<std::string>())["halted"], true);
  EXPECT_EQ(row("SELECT body FROM events WHERE kind='turn-interrupted'")["body"], "{\"messageId\": \"m1\"}");

  // The wall-clock limit interrupts the same way; an idle session only gets its Ctrl-C.
  add_session("s2", "working", "writer");
  add_session("s3", "idle", "tester");
  sql("UPDATE sessions SET turn_started=? WHERE id='s2'", {wall()});
  advance(7200);
  link_->calls.clear();
  road().check_budgets();
  // The halt comes first here too, followed by Ctrl-C and the clearing keys. s1 adds nothing, as
  // its turn start was cleared by the cancel.
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"control", "write", "write"}));
  EXPECT_EQ(session_row("s2")["status"], "idle");
  link_->calls.clear();
  hub().control("s3", "cancel");
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"write", "control"}));
  EXPECT_EQ(session_row("s3")["status"], "idle");

  // Other agents end their interrupted turns themselves: Ctrl-C alone.
  add_session("s4", "working", "reviewer");
  sql("UPDATE sessions SET provider_profile='{\"provider\":\"codex\"}' WHERE id='s4'");
  link_->calls.clear();
  hub().control("s4", "cancel");
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"write", "control"}));
  EXPECT_EQ(session_row("s4")["status"], "working");
}

TEST_F(Controls, FailingTripOfOneSessionDoesNotSpareTheOthers) {
  add_session("s1", "working");
  add_session("s2", "working", "writer");
  sql("UPDATE sessions SET turn_started=?", {wall()});
  // s1 is pointed at a folder that this test doesn't create, so that its trip fails. The cleared
  // turn start of s2 shows that the pass went on.
  sql("UPDATE sessions SET project=? WHERE id='s1'", {(root_ / "gone").string()});
  advance(4000);
  road().check_budgets();
  EXPECT_TRUE(session_row("s2")["turn_started"].is_null());
}

struct WatchCase {
  std::string name;
  bool guard_fails;
  bool check_fails;
};

class Watch : public Controls, public ::testing::WithParamInterface<WatchCase> {};

// The loop guard, the submission check and the turn limits run on their own: one that
// fails is written to standard error once and spares none of the others.
TEST_P(Watch, AFailingJobSparesTheOthers) {
  const auto& c = GetParam();
  int beats = 0;
  int checks = 0;
  // Both hooks hold references to the counters and the case, which live until the test ends. They
  // are set before start(), so the first pass already runs them.
  guard_beat = [&](AgentRoad&) {
    ++beats;
    if (c.guard_fails) throw Unavailable("The loop guard could not read its policies.");
  };
  submission_check = [&](AgentRoad&) {
    ++checks;
    if (c.check_fails) throw Unavailable("The submission receipts could not be read.");
  };
  start();
  add_session("s1", "working");
  sql("UPDATE sessions SET turn_started=?", {wall()});
  advance(4000);
  ::testing::internal::CaptureStderr();
  road().check_budgets();
  advance(1);
  road().check_budgets();
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(beats, c.guard_fails ? 2 : 1) << "a failed beat is tried again at the next pass, a good one waits 15 s";
  // The submission check has no waiting time of its own: it runs at each pass, whether or not the
  // one before failed.
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(session_row("s1")["turn_started"].is_null());
  // One trip for the two passes: the halt, Ctrl-C and the clearing keys. A failing job neither
  // prevents it nor causes a second one.
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"control", "write", "write"}));
  EXPECT_EQ(written.find("loop guard failed: The loop guard could not read its policies.") != std::string::npos,
            c.guard_fails);
  EXPECT_EQ(written.find("submission receipts failed: The submission receipts could not be read.") !=
                std::string::npos,
            c.check_fails);
  std::size_t lines = std::count(written.begin(), written.end(), '\n');
  // The flags add up as numbers, so bothFail expects 1 + 1 = 2 lines, although each job failed in
  // both passes. A repeated message would make it more.
  EXPECT_EQ(lines, static_cast<std::size_t>(c.guard_fails + c.check_fails)) << written;
}

// GoogleTest puts the returned name into the test's name, so each case needs a unique one made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BudgetWatch, Watch,
                         ::testing::Values(WatchCase{"loopGuardFails", true, false},
                                           WatchCase{"submissionCheckFails", false, true},
                                           WatchCase{"bothFail", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Controls, ProtectedSessionTripStopsItsWorker) {
  add_session("s1", "working");
  sql("UPDATE sessions SET turn_started=?", {wall()});
  sql("INSERT INTO protected_sessions(session_id,status) VALUES('s1','running')");
  auto worker = std::make_shared<StoppedWorker>();
  hub().protected_workers["s1"] = worker;
  // Calls the trip directly with a reason of its own, so no clock has to pass and no limit is
  // checked.
  road().trip_budget(hub().session("s1"), "The per-turn tool budget was reached.");
  EXPECT_EQ(worker->stops, 1);
  EXPECT_EQ(session_row("s1")["status"], "interrupted");
  EXPECT_EQ(row("SELECT status FROM protected_sessions")["status"], "running");
}

TEST_F(Controls, OnlyFailedEndpointSessionsAreReopened) {
  add_session("terminal", "failed");
  add_session("endpoint", "idle", "writer");
  sql("UPDATE sessions SET provider_profile='{\"transport\": \"api\"}' WHERE id='endpoint'");
  // Each session misses one of the two conditions: the first has failed but isn't an endpoint
  // session, the second is one but hasn't failed. Both get false, not an exception.
  EXPECT_FALSE(hub().recover_failed_api("terminal"));
  EXPECT_FALSE(hub().recover_failed_api("endpoint"));
  sql("UPDATE sessions SET status='failed' WHERE id='endpoint'");
  auto worker = std::make_shared<TurnWorker>();
  worker->turn_running = true;
  hub().api_workers["endpoint"] = worker;
  try {
    hub().recover_failed_api("endpoint");
    FAIL();
  } catch (const UserError& error) {
    EXPECT_STREQ(error.what(), "The previous turn is still stopping. Wait a moment before retrying.");
  }
  // The running turn is checked before anything is changed, so the refusal leaves the session
  // failed and its worker open, and the caller can simply try again.
  EXPECT_EQ(session_row("endpoint")["status"], "failed");
  EXPECT_FALSE(worker->closed);
  worker->turn_running = false;
  // The reopening goes through the launch, whose refusal (no such agent in the team)
  // comes after the session was interrupted.
  EXPECT_THROW(hub().recover_failed_api("endpoint"), UserError);
  EXPECT_TRUE(worker->closed);
  EXPECT_EQ(session_row("endpoint")["status"], "interrupted");
  EXPECT_EQ(session_row("terminal")["status"], "failed");
}

TEST(HubShutdown, CloseStopsTheThreadsWorkersAndBridge) {
  TempFolder folder;
  auto root = folder.path();
  service::Store store(root / "data" / "quorvel.sqlite3");
  service::Runner runner(store, root / "data", "node", root / "project");
  // The stack only gets a pointer to the link, so the link is declared first and is therefore
  // destroyed after it.
  FakeLink link;
  app::SessionStack::Options options;
  options.road.link = &link;
  app::SessionStack stack(runner, 8769, std::move(options));
  auto& manager = stack.hub;
  auto endpoint = std::make_shared<TurnWorker>();
  auto protected_worker = std::make_shared<StoppedWorker>();
  manager.api_workers["a"] = endpoint;
  manager.protected_workers["p"] = protected_worker;
  stack.road.close();
  EXPECT_TRUE(manager.stop.is_set());
  EXPECT_TRUE(endpoint->closed);
  EXPECT_EQ(protected_worker->stops, 1);
  EXPECT_TRUE(link.ended);
  // Closing the road closes the endpoint worker but leaves its entry in the map, unlike a cancel,
  // which removes the protected worker it stops.
  EXPECT_EQ(manager.api_workers.size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
