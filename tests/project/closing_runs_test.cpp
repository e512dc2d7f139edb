// Closing runs: the tables and their restart rule, the dispatch hold and notices, and the
// owner's start, cancel, reopen and view.
#include <sys/stat.h>

#include <limits>

#include "platform/uuid.h"
#include "project/closing_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace closing_time = project::project_closing;

// Cancel, reopen, finish and even unknown actions share this refusal when the caller's version is
// not the stored one. Retiring workers uses a different sentence, so the two checks are tested
// apart.
constexpr const char* STALE = "Closing progress changed. Refresh before continuing.";

// The database is opened directly and setup() is not called on it, so the queries meet a file with
// no closing tables. Each of them has to read that as no hold: no active run, every message
// admitted and no notice added to the turn.
TEST_F(ClosingTime, ADatabaseWithoutClosingTablesHoldsNothing) {
  Connection c(root_ / "bare.sqlite3");
  Json row = {{"id", "s1"}, {"project", project_.string()}, {"active_message", "m1"}};
  EXPECT_FALSE(closing_time::active(c, project_.string()));
  EXPECT_TRUE(closing_time::admitted(c, row, "m1"));
  EXPECT_EQ(closing_time::notice(c, row), "");
}

// The table below is built by hand without files_json, and setup() must add that column to the
// existing table. The second call finds it already there and must neither fail nor add it again.
// Comparing the whole column list also fixes its place at the end.
TEST_F(ClosingTime, SetupAddsTheSnapshotColumnToAnOlderMemberTableOnce) {
  Connection c(root_ / "older.sqlite3");
  c.script(
      "CREATE TABLE closing_members(closing_id TEXT, session_id TEXT, agent TEXT, kind TEXT, request_id TEXT, "
      "phase TEXT, report TEXT, PRIMARY KEY(closing_id, session_id))");
  closing_time::setup(c);
  closing_time::setup(c);
  EXPECT_EQ(c.columns("closing_members"),
            (std::vector<std::string>{"closing_id", "session_id", "agent", "kind", "request_id", "phase", "report",
                                      "files_json"}));
}

// One run status with the dispatch behaviour expected under it. The notice is compared as a
// prefix, so a case may give only the opening words of a longer text.
struct HoldCase {
  std::string status;
  bool own_request;  // the member's queued request passes
  std::string notice;  // for the session whose active message is that request
};

class ClosingHold : public ClosingTime, public ::testing::WithParamInterface<HoldCase> {};

// Two members each have a queued request, q1 for s1 and q2 for s2. Admission depends on the pair
// of session and request: q2 belongs to the same run but is refused for s1, and so are an ordinary
// owner message and an empty message id. The rows are written by SQL so that each status can be
// tested without driving a run there.
TEST_P(ClosingHold, OnlyTheSessionsOwnQueuedRequestPassesWhileCollectingOrReviewing) {
  const auto& c = GetParam();
  sql("INSERT INTO closing_runs(id,project,status,version) VALUES('r1',?,?,1)", {project_.string(), c.status});
  sql("INSERT INTO closing_members(closing_id,session_id,agent,kind,request_id,phase) VALUES "
      "('r1','s1','a','worker','q1','queued'),('r1','s2','b','worker','q2','queued')");
  hub().db([&](Connection& db) {
    Json s1 = {{"id", "s1"}, {"project", project_.string()}, {"active_message", "q1"}};
    // The session id is the same as in s1 and only the project differs, so passing here shows that
    // the hold is looked up by project and does not follow a session id into another one.
    Json elsewhere = {{"id", "s1"}, {"project", (root_ / "other").string()}};
    EXPECT_EQ(closing_time::admitted(db, s1, "q1"), c.own_request);
    EXPECT_FALSE(closing_time::admitted(db, s1, "q2")) << "another session's request";
    EXPECT_FALSE(closing_time::admitted(db, s1, "owner-message"));
    EXPECT_FALSE(closing_time::admitted(db, s1, ""));
    EXPECT_TRUE(closing_time::admitted(db, elsewhere, "owner-message")) << "projects are independent";
    EXPECT_THAT(closing_time::notice(db, s1), StartsWith(c.notice));
    EXPECT_EQ(closing_time::notice(db, elsewhere), "");
  });
}

const std::string REQUEST_NOTICE =
    "\nOWNER CLOSING REQUEST: save a truthful state/next-steps report using this turn\u2019s structured schema; no new "
    "project work or external effects.\n";
const std::string CLOSING_NOTICE = "\nOWNER REQUESTED CLOSING TIME. Finish the current bounded step";

// The status doubles as the test name, which GoogleTest accepts because these values hold only
// letters and underscores and none repeats. A ready or needs_attention run still holds dispatch,
// but it no longer lets the member's queued request through and gives the general closing notice
// instead.
INSTANTIATE_TEST_SUITE_P(Statuses, ClosingHold,
                         ::testing::Values(HoldCase{"collecting", true, REQUEST_NOTICE},
                                           HoldCase{"reviewing", true, REQUEST_NOTICE},
                                           HoldCase{"ready", false, CLOSING_NOTICE},
                                           HoldCase{"needs_attention", false, CLOSING_NOTICE},
                                           HoldCase{"closed", false, ""}),
                         [](const auto& info) { return info.param.status; });

// Cancelled and reopened are the two statuses that end a hold. Both rows sit in the same project,
// which also shows that ended runs may pile up there without conflict.
TEST_F(ClosingTime, EndedRunsHoldNothing) {
  sql("INSERT INTO closing_runs(id,project,status,version) VALUES('r1',?,'cancelled',1),('r2',?,'reopened',1)",
      {project_.string(), project_.string()});
  hub().db([&](Connection& db) {
    Json s1 = {{"id", "s1"}, {"project", project_.string()}};
    EXPECT_FALSE(closing_time::active(db, project_.string()));
    EXPECT_TRUE(closing_time::admitted(db, s1, "m1"));
    EXPECT_EQ(closing_time::notice(db, s1), "");
  });
}

// The rows go in by SQL, past the checks of the start action, so the database itself has to
// enforce the limit. A closed run still counts as active: r2 is rejected while r1 is closed. The
// cancelled r3 fits beside r1, and r4 fits because it belongs to another project.
TEST_F(ClosingTime, AProjectHasAtMostOneActiveRun) {
  sql("INSERT INTO closing_runs(id,project,status,version) VALUES('r1',?,'closed',1)", {project_.string()});
  EXPECT_THROW(sql("INSERT INTO closing_runs(id,project,status,version) VALUES('r2',?,'collecting',1)",
                   {project_.string()}),
               platform::sqlite::Error);
  sql("INSERT INTO closing_runs(id,project,status,version) VALUES('r3',?,'cancelled',1)", {project_.string()});
  sql("INSERT INTO closing_runs(id,project,status,version) VALUES('r4','elsewhere','collecting',1)");
}

// Each status gets its own project because several of them count as active and could not share
// one. The status also serves as the run id, so run(status) finds the row again.
TEST_F(ClosingTime, ARestartSetsInterruptedRunsAsideAndKeepsTheOthers) {
  const std::vector<std::string> statuses = {"collecting", "reviewing", "ready", "needs_attention",
                                             "closed",     "cancelled", "reopened"};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    sql("INSERT INTO closing_runs(id,project,status,version,detail) VALUES(?,?,?,3,'before')",
        {statuses[i], "project-" + std::to_string(i), statuses[i]});
  start();
  for (const auto& status : statuses) {
    auto stored = run(status);
    // A ready run is set aside too, although its collection is over. These three move from version
    // 3 to 4, which makes any command based on the earlier view stale. The other four keep
    // version, status and detail, so a restart does not overwrite a run that already needs
    // attention or has ended.
    bool interrupted = status == "collecting" || status == "reviewing" || status == "ready";
    EXPECT_EQ(stored["status"], interrupted ? "needs_attention" : status);
    EXPECT_EQ(stored["version"], interrupted ? 4 : 3) << status;
    EXPECT_EQ(stored["detail"], interrupted ? "Service restarted during closing. Inspect the saved reports and cancel "
                                              "before starting a new collection."
                                            : "before");
  }
}

// The seven sessions cover the roster rule: closed, interrupted and failed ones are left out,
// while a working one is included. Only one chief session takes the chief role. The second, c2, is
// listed as a worker.
TEST_F(ClosingTime, StartRecordsTheRunAndItsRosterAndJournalsTheRequest) {
  open("a", ADA);
  open("c", CHIEF);
  open("c2", CHIEF);
  open("gone", BYTE, "closed");
  open("lost", SCOUT, "interrupted");
  open("broken", "quorvel-testing-vera", "failed");
  open("busy", "quorvel-coding-head", "working");
  // The command id ends in a capital A and comes back in lower case as the run id. Normalising it
  // matters because the same id is used to recognise a repeated start.
  auto answer = act({{"action", "start"}, {"commandId", "00000000-0000-4000-8000-00000000000A"}});
  const std::string rid = "00000000-0000-4000-8000-00000000000a";
  EXPECT_EQ(answer, (Json{{"id", rid}, {"status", "collecting"}}));

  auto stored = run(rid);
  EXPECT_EQ(stored["project"], project_.string());
  EXPECT_EQ(stored["status"], "collecting");
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["chief_session"], "c") << "the first open chief session";
  EXPECT_EQ(stored["auto_close"], 0);
  EXPECT_EQ(stored["created"], hub().now());
  // The deadline is wall() plus 360 at the moment of the start. This and the exact match on
  // created hold only while the test clock stands still between the action and these checks.
  EXPECT_DOUBLE_EQ(stored["deadline"].get<double>(), wall() + 360);
  EXPECT_EQ(stored["detail"], "Waiting for current turns, then collecting worker reports.");
  std::vector<std::string> roster;
  // Start only records who is to be asked. No member has a request id yet, because requests are
  // queued later by tick(), so every phase is still pending.
  for (const auto& m : closing().members(rid)) {
    roster.push_back(m["session_id"].get<std::string>() + ":" + m["kind"].get<std::string>());
    EXPECT_EQ(m["phase"], "pending");
    EXPECT_TRUE(m["request_id"].is_null());
    EXPECT_TRUE(m["report"].is_null());
    EXPECT_TRUE(m["files_json"].is_null());
  }
  // The chief first, then the workers by agent id; a failed session can report nothing.
  EXPECT_EQ(roster, (std::vector<std::string>{"c:chief", "a:worker", "busy:worker", "c2:worker"}));

  // The journal id is built from the run id, which ties the record to its run. Its sessions appear
  // in the order they were opened, a, c, c2, busy, and not in the chief-first order of the roster.
  // An omitted autoClose is written out as false.
  auto journal = vault_rows("SELECT * FROM records WHERE title='Requested closing reports'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["id"], "closing:" + rid);
  EXPECT_EQ(journal[0]["kind"], "control");
  EXPECT_EQ(journal[0]["agent"], "user");
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>()),
            (Json{{"id", rid}, {"sessions", {"a", "c", "c2", "busy"}}, {"autoClose", false}}));
  EXPECT_EQ(vault_rows("SELECT * FROM reads WHERE operation='start-closing-time'").size(), 1u);
}

// Every case runs against a newly opened team and must leave both closing tables empty. That
// includes refusals found late, while reading the sessions' configurations, so a start must finish
// all its checks before any row stays behind.
TEST_F(ClosingTime, StartRefusesBeforeWritingAnything) {
  // The arrange step runs after the team is opened, so it can spoil one session or configuration
  // file. The body lacks only the action, which the loop adds.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Json body;
    std::string refusal;
  };
  // The autoClose value must be a JSON boolean when present: text, 1 and null are all refused. The
  // NUL case passes the length 37 explicitly, 36 characters plus the NUL, because a string built
  // from the bare literal would stop before it and be a valid id.
  const std::vector<Case> cases = {
      {"autoClose as text", [] {}, {{"commandId", uuid(1)}, {"autoClose", "true"}},
       "Choose whether to close sessions after collecting reports."},
      {"autoClose as number", [] {}, {{"commandId", uuid(1)}, {"autoClose", 1}},
       "Choose whether to close sessions after collecting reports."},
      {"autoClose null", [] {}, {{"commandId", uuid(1)}, {"autoClose", nullptr}},
       "Choose whether to close sessions after collecting reports."},
      {"not a UUID", [] {}, {{"commandId", "closing-1"}}, platform::uuid::malformed},
      {"a number", [] {}, {{"commandId", 7}}, platform::uuid::malformed},
      {"a NUL byte", [] {}, {{"commandId", std::string("00000000-0000-4000-8000-000000000001\0", 37)}},
       platform::uuid::malformed},
      {"no command id", [] {}, Json::object(), "commandId"},
      {"chief closed", [&] { sql("UPDATE sessions SET status='closed' WHERE id='c'"); }, {{"commandId", uuid(1)}},
       "Open the Tolvane Chief session before collecting closing reports."},
      {"chief failed", [&] { sql("UPDATE sessions SET status='failed' WHERE id='c'"); }, {{"commandId", uuid(1)}},
       "Open the Tolvane Chief session before collecting closing reports."},
      {"maintenance", [&] { sql("UPDATE sessions SET status='maintenance' WHERE id='a'"); }, {{"commandId", uuid(1)}},
       "Wait for the current working-copy maintenance or session close."},
      {"closing", [&] { sql("UPDATE sessions SET status='closing' WHERE id='b'"); }, {{"commandId", uuid(1)}},
       "Wait for the current working-copy maintenance or session close."},
      {"older tools", [&] { std::ofstream(data_ / "agent-configs" / "b.json") << R"({"structuredRequests": 0})"; }, {{"commandId", uuid(1)}},
       "Reopen older sessions to enable structured closing reports."},
      {"configuration not JSON",
       [&] { std::ofstream(data_ / "agent-configs" / "b.json") << "{"; }, {{"commandId", uuid(1)}}, ""},
      {"configuration missing", [&] { fs::remove(data_ / "agent-configs" / "b.json"); }, {{"commandId", uuid(1)}},
       "agent-configs"},
      // Last: writing the next case's configuration would wait for a reader of the pipe.
      {"configuration a pipe",
       [&] {
         // The regular file must go first, since mkfifo fails on a path that exists. Opening a
         // pipe for reading normally blocks until a writer appears, so the start has to refuse by
         // file type instead of simply opening the path.
         fs::remove(data_ / "agent-configs" / "b.json");
         ::mkfifo((data_ / "agent-configs" / "b.json").c_str(), 0600);
       },
       {{"commandId", uuid(1)}}, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // Clearing the sessions and opening the team again undoes the status changes of the previous
    // case, which would otherwise cause the next refusal.
    sql("DELETE FROM sessions");
    open_team();
    c.arrange();
    auto body = c.body;
    body["action"] = "start";
    auto refused = refusal([&] { act(body); });
    // The match below is by substring, so a case can name a mere fragment such as agent-configs.
    // This check separately makes sure that something was refused at all.
    EXPECT_FALSE(refused.empty());
    EXPECT_THAT(refused, HasSubstr(c.refusal));
    // A leftover open run would do more than clutter the table: it would count as the project's
    // active run and block every later start.
    EXPECT_TRUE(row("SELECT * FROM closing_runs").is_null());
    EXPECT_TRUE(row("SELECT * FROM closing_members").is_null());
  }
}

// A client that lost the answer can send the same start again without creating a second run or
// journal record. The reply carries duplicate in place of a status, and it stays the same after
// the run is cancelled.
TEST_F(ClosingTime, ARepeatedStartAnswersTheSavedRunWhateverItsStatus) {
  open_team();
  auto rid = begin(1);
  // The UUID with and without hyphens must lead to one run, so ids are compared after normalising
  // and not as the text received.
  for (const auto& spelling : {uuid(1), std::string("00000000000040008000000000000001"),
                               std::string("00000000-0000-4000-8000-000000000001")}) {
    EXPECT_EQ(act({{"action", "start"}, {"commandId", spelling}, {"autoClose", false}}),
              (Json{{"id", rid}, {"duplicate", true}}));
  }
  command("cancel", rid);
  EXPECT_EQ(act({{"action", "start"}, {"commandId", uuid(1)}}), (Json{{"id", rid}, {"duplicate", true}}));
  // The id alone is not enough for a repeat. The project and autoClose must match the saved run
  // too; leaving autoClose out equals false, so only true conflicts here.
  EXPECT_EQ(refusal([&] { act({{"action", "start"}, {"commandId", uuid(1)}, {"autoClose", true}}); }),
            "This closing ID contains different settings.");
  EXPECT_EQ(refusal([&] { act({{"action", "start"}, {"commandId", uuid(1)}}, (root_ / "other").string()); }),
            "This closing ID contains different settings.");
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Requested closing reports'").size(), 1u);
}

// Closed is not the end of a run as far as dispatch is concerned: begin(4) is refused until the
// closed run is reopened. Cancelling frees the project at once, as begin(3) shows.
TEST_F(ClosingTime, ANewStartWaitsUntilTheLastRunIsCancelledOrReopened) {
  open_team();
  auto first = begin(1);
  EXPECT_EQ(refusal([&] { begin(2); }), "Finish or cancel the existing closing request first.");
  command("cancel", first);
  auto second = begin(3);
  sql("UPDATE closing_runs SET status='closed' WHERE id=?", {second});
  EXPECT_EQ(refusal([&] { begin(4); }), "Finish or cancel the existing closing request first.");
  command("reopen", second);
  EXPECT_EQ(run(second)["status"], "reopened");
  EXPECT_EQ(run(second)["detail"],
            "Dispatch is available. Reopen saved sessions or resume plans after inspecting their histories.");
  begin(5);
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Reopened city dispatch'").size(), 1u);
}

// The run starts at version 1 and the cancel raises it to 2, so 2 is the only version that fits.
// Every other value gives the stale refusal for all four actions, even the unknown one, which
// shows that the version is checked before action and status.
TEST_F(ClosingTime, CommandsOnARunCheckItsVersionBeforeItsStatus) {
  open_team();
  auto rid = begin();
  command("cancel", rid);
  for (const Json& version : {Json(), Json(1), Json(true), Json("2"), Json(3), Json(2.5),
                              Json(std::numeric_limits<double>::infinity()),
                              Json(std::numeric_limits<double>::quiet_NaN()), Json::array({2})})
    for (const char* action : {"cancel", "reopen", "finish", "shout"}) {
      Json body = {{"action", action}, {"id", rid}};
      // A null in the list stands for a body with no version key at all.
      if (!version.is_null()) body["version"] = version;
      EXPECT_EQ(refusal([&] { act(body); }), STALE) << action << " " << version;
    }
  EXPECT_EQ(refusal([&] { act({{"action", "shout"}, {"id", rid}, {"version", 2}}); }), "Unknown closing-time action.");
  // The number 2.0 counts as version 2 and gets past the version check, whereas 2.5 above did not.
  // A missing action then gives the same refusal as an unknown one.
  EXPECT_EQ(refusal([&] { act({{"id", rid}, {"version", 2.0}}); }), "Unknown closing-time action.");
  EXPECT_THROW(act({{"action", "shout"}, {"version", 2}}), NotFound);
  EXPECT_EQ(refusal([&] { act({{"action", "cancel"}, {"id", uuid(9)}, {"version", 1}}); }),
            "This closing request belongs to another project or is unavailable.");
  EXPECT_EQ(refusal([&] { act({{"action", "cancel"}, {"id", rid}, {"version", 2}}, (root_ / "other").string()); }),
            "This closing request belongs to another project or is unavailable.");
}

// Cancelling has to undo what tick() queued and leave everything else alone. The structured
// request and the message that shares its id are both cancelled, while the owner's own message
// survives.
TEST_F(ClosingTime, CancelEndsAnOpenRunStopsItsRequestsAndReleasesTheHold) {
  open_team();
  sql("UPDATE sessions SET status='working' WHERE id='b'");
  auto rid = begin();
  // This message is queued after the run began, so the hold applies to it. Its delivery at the end
  // of the test is what proves that cancelling released the hold.
  hub().enqueue("a", "More owner work.", uuid(50));
  closing().tick();
  auto request = field(member(rid, "a"), "request_id");
  ASSERT_FALSE(request.empty());
  EXPECT_TRUE(member(rid, "b")["request_id"].is_null()) << "a working session is asked later";

  EXPECT_EQ(command("cancel", rid), (Json{{"cancelled", true}}));
  EXPECT_EQ(run(rid)["status"], "cancelled");
  EXPECT_EQ(run(rid)["detail"], "Closing cancelled. Saved reports remain; queued project work is preserved.");
  EXPECT_EQ(stack().structured.get(request)["status"], "cancelled");
  EXPECT_EQ(stack().structured.get(request)["error"], "The owner cancelled closing time.");
  EXPECT_EQ(message_status(request), "cancelled");
  // The member rows keep the phase they had reached. Cancelling changes the run and its requests,
  // so the status of the run, not the phase, tells whether a member is still being asked.
  EXPECT_EQ(member(rid, "a")["phase"], "queued");
  EXPECT_EQ(member(rid, "b")["phase"], "pending");
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Cancelled closing time'").size(), 1u);
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(50)), "delivered") << "the owner's queued work goes on";
  EXPECT_EQ(refusal([&] { command("cancel", rid); }), "This collection has already ended.");
}

// Collecting and needs_attention runs can be cancelled but a closed one cannot, and only a closed
// one can be reopened. After the reopen neither command works, so reopened is final.
TEST_F(ClosingTime, OnlyOpenRunsCancelAndOnlyClosedOnesReopen) {
  open_team();
  auto rid = begin();
  EXPECT_EQ(refusal([&] { command("reopen", rid); }), "Only a closed city can reopen dispatch.");
  sql("UPDATE closing_runs SET status='needs_attention'");
  EXPECT_EQ(command("cancel", rid), (Json{{"cancelled", true}}));
  auto closed = begin(2);
  sql("UPDATE closing_runs SET status='closed' WHERE id=?", {closed});
  EXPECT_EQ(refusal([&] { command("cancel", closed); }), "This collection has already ended.");
  EXPECT_EQ(command("reopen", closed), (Json{{"reopened", true}}));
  EXPECT_EQ(refusal([&] { command("cancel", closed); }), "This collection has already ended.");
  EXPECT_EQ(refusal([&] { command("reopen", closed); }), "Only a closed city can reopen dispatch.");
}

// One sentence covers every refusal, so each step spoils a single condition. Version 1 first fits
// but the run is not closed; then it is closed at version 2 and 1 is stale. Reopening raises the
// version to 3, which retire(3) matches, yet the run is no longer closed.
TEST_F(ClosingTime, RetiringWorkersNeedsTheClosedRunsCurrentVersion) {
  open_team();
  auto rid = begin();
  auto retire = [&](const Json& version) {
    return refusal([&] { act({{"action", "retire-temporary"}, {"id", rid}, {"version", version}, {"agentIds", {ADA}}}); });
  };
  const std::string refresh = "Refresh the completed closing report before cleanup.";
  EXPECT_EQ(retire(1), refresh) << "not closed";
  sql("UPDATE closing_runs SET status='closed',version=2");
  EXPECT_EQ(retire(1), refresh) << "stale";
  EXPECT_EQ(retire(std::numeric_limits<double>::quiet_NaN()), refresh) << "not a number";
  command("reopen", rid);
  EXPECT_EQ(retire(3), refresh) << "reopened";
}

TEST_F(ClosingTime, TheViewShowsTheTwentyNewestRunsWithTheirMembers) {
  open_team();
  // Each run is cancelled before the next because a project may have one active run, and the last
  // stays open. Advancing the clock gives every run its own creation time to sort by. The newest
  // is 25, so index 19 of the view is 25 - 19 = 6.
  for (int n = 1; n <= 25; ++n) {
    advance(1);
    begin(n);
    if (n < 25) command("cancel", uuid(n));
  }
  // The report is stored as JSON text, but the view must return it parsed, as the comparison with
  // an object below shows. A member without a report gets null.
  sql("UPDATE closing_members SET report=? WHERE closing_id=? AND session_id='a'",
      {R"({"status":"Saved."})", uuid(25)});
  auto view = closing().state(project_.string());
  EXPECT_EQ(view["detail"],
            "The current turn can finish. New project dispatch waits while workers save reports and Tolvane checks "
            "every acknowledgement. Source files are never committed, applied or deleted by closing. Closed sessions "
            "retain their queued work.");
  ASSERT_EQ(view["runs"].size(), 20u);
  EXPECT_EQ(view["runs"][0]["id"], uuid(25));
  EXPECT_EQ(view["runs"][19]["id"], uuid(6));
  const auto& newest = view["runs"][0];
  // The expected list is not alphabetical, so the check relies on Json keeping keys in insertion
  // order. It also fails if a new column slips into the view unnoticed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : newest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project", "status", "version", "chief_session", "auto_close", "created",
                                            "deadline", "detail", "members", "cleanupCandidates"}));
  EXPECT_EQ(newest["cleanupCandidates"], Json::array());
  ASSERT_EQ(newest["members"].size(), 3u);
  EXPECT_EQ(newest["members"][0]["kind"], "chief");
  EXPECT_EQ(newest["members"][0]["report"], nullptr);
  EXPECT_EQ(newest["members"][1]["report"], (Json{{"status", "Saved."}}));
  EXPECT_TRUE(newest["deadline"].is_number_float());
  EXPECT_TRUE(closing().state((root_ / "other").string())["runs"].empty());
}

// Session z is opened first yet listed last, so workers are sorted by agent id and not by the
// order in which they opened.
TEST_F(ClosingTime, MembersComeChiefFirstAndUpdatesRaiseTheVersionEachTime) {
  open("z", "quorvel-testing-vera");
  open_team();
  auto rid = begin();
  std::vector<std::string> agents;
  for (const auto& m : closing().members(rid)) agents.push_back(m["agent"]);
  EXPECT_EQ(agents, (std::vector<std::string>{CHIEF, ADA, BYTE, "quorvel-testing-vera"}));
  // Two identical updates still raise the version from 1 to 3. A caller holding version 1 is
  // therefore stale even when the status and text it sees are unchanged.
  closing().update(rid, "collecting", "Waiting.");
  closing().update(rid, "collecting", "Waiting.");
  EXPECT_EQ(run(rid)["version"], 3);
  EXPECT_EQ(closing().get(project_.string(), rid)["detail"], "Waiting.");
  EXPECT_EQ(refusal([&] { closing().get((root_ / "other").string(), rid); }),
            "This closing request belongs to another project or is unavailable.");
}

}  // namespace
}  // namespace quorvel::testing
