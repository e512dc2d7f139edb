// Closing report requests, the closing tick and finish.
#include "platform/crypto.h"
#include "platform/text.h"
#include "project/closing_fixture.h"
#include "vault/project_vault.h"
#include "work/result_schema.h"

namespace quorvel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Finish gives this one text for an edited, added or removed source file and for a member without
// a saved snapshot, so the cases that use it don't tell those four apart.
constexpr const char* CHANGED =
    "A working copy changed after its closing snapshot. Cancel and collect fresh reports before closing.";
// Just the opening words, matched as a prefix. The chief's prompt opens with them too, so this
// constant can't tell a worker's request from the chief's.
constexpr const char* WORKER_PROMPT = "The owner requested closing time. Read the current vault and save a truthful";
constexpr const char* UNCONFIRMED = "Tolvane did not confirm every worker report. Inspect its saved summary.";

// The case tables' lambdas are not members of the fixture, so the helpers they call must be public
// here. The using declarations lift the inherited ones to public.
class ClosingReports : public ClosingTime {
 public:
  // For the arrangements of the case tables.
  using Hub::sql;
  using ClosingTime::workspace;

 protected:
  // Goes through the member's request_id, which stays null until a closing tick has asked that
  // session. Call it after such a tick.
  Json request_of(const std::string& rid, const std::string& sid) {
    return stack().structured.get(field(member(rid, sid), "request_id"));
  }
  // Compares the whole title and keeps the order of seq, so the rows come back oldest first.
  std::vector<Json> records(const std::string& title) {
    std::vector<Json> rows;
    for (auto& found : vault_rows("SELECT * FROM records ORDER BY seq"))
      if (found["title"] == title) rows.push_back(found);
    return rows;
  }
};

TEST_F(ClosingReports, WorkersReportTheChiefConfirmsAndFinishClosesTheRoster) {
  open_team();
  // This message is older than b's closing request. It must be passed over while the run is
  // active, and still be queued after the session has closed.
  hub().enqueue("b", "Owner work queued before closing.", uuid(50));
  auto rid = begin();
  closing().tick();
  for (const char* sid : {"a", "b"}) {
    auto m = member(rid, sid);
    EXPECT_EQ(m["phase"], "queued") << sid;
    EXPECT_EQ(request_of(rid, sid)["session_id"], sid);
    EXPECT_EQ(request_of(rid, sid)["run_id"], platform::uuid::v5(rid, sid)) << "the same id on every attempt";
  }
  EXPECT_EQ(member(rid, "c")["phase"], "pending") << "the chief waits for every worker";
  EXPECT_EQ(run(rid)["status"], "collecting");

  // The pass could deliver either of b's two messages. The active one must be the closing request,
  // although the owner's message was queued first.
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(50)), "queued") << "owner work waits while the run is active";
  EXPECT_EQ(field(session_row("b"), "active_message"), field(member(rid, "b"), "request_id"));
  answer("a", report());
  answer("b", report("Saved the tests."));
  // This one pass does two things in order: it confirms both worker reports, then queues the
  // chief's request, whose prompt carries those saved reports. That is why the run is already in
  // review afterwards.
  closing().tick();

  auto confirmed = records("Confirmed closing report");
  ASSERT_EQ(confirmed.size(), 2u);
  for (const auto& record : confirmed) {
    auto body = platform::parse_json(record["body"].get<std::string>());
    auto sid = body["sessionId"].get<std::string>();
    // The record's id is built from the request's id, so confirming the same request again meets
    // the same entry instead of adding a second one.
    EXPECT_EQ(record["id"], "closing-report:" + field(member(rid, sid), "request_id"));
    EXPECT_EQ(record["kind"], "result");
    EXPECT_EQ(record["agent"], field(session_row(sid), "agent"));
    // The record's run_id holds the session's id here. The closing run's id is found in the body,
    // as closingId.
    EXPECT_EQ(record["run_id"], sid);
    EXPECT_EQ(body["closingId"], rid);
    EXPECT_EQ(member(rid, sid)["phase"], "acknowledged");
    EXPECT_EQ(platform::parse_json(field(member(rid, sid), "report")), body["report"]);
  }
  EXPECT_EQ(run(rid)["status"], "reviewing");
  EXPECT_EQ(run(rid)["detail"], "Tolvane is reviewing all saved worker acknowledgements.");
  auto chief = field(request_of(rid, "c"), "prompt");
  EXPECT_THAT(chief, StartsWith(WORKER_PROMPT));
  EXPECT_THAT(chief, HasSubstr("\nYou are Tolvane. All worker reports below have been saved"));
  // The marker "Worker reports:" and its line break are 16 characters, so the rest of the prompt
  // from there must parse as one JSON array. The search runs from the end, which skips any earlier
  // use of the same words.
  auto listed = platform::parse_json(chief.substr(chief.rfind("Worker reports:\n") + 16));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["sessionId"], "a");
  EXPECT_EQ(listed[1]["agent"], BYTE);
  EXPECT_EQ(listed[1]["report"]["status"], "Saved the tests.");

  // The ids are given in the reverse of the prompt's order, a then b. The chief's confirmation
  // does not depend on order.
  answer("c", summary({"b", "a"}));
  closing().tick();
  EXPECT_EQ(run(rid)["status"], "ready");
  EXPECT_EQ(run(rid)["detail"],
            "Every roster report and the Tolvane summary are confirmed. Sessions can close without discarding queued "
            "work.");
  EXPECT_EQ(records("Confirmed closing report").size(), 3u);
  closing().tick();
  EXPECT_EQ(run(rid)["status"], "ready") << "without automatic close the owner finishes";

  EXPECT_EQ(command("finish", rid), (Json{{"closed", true}, {"sessions", 3}}));
  EXPECT_EQ(run(rid)["status"], "closed");
  EXPECT_EQ(run(rid)["detail"],
            "Roster sessions are closed. Saved files, reports and queued work remain. Reopen city dispatch when ready "
            "to continue.");
  for (const char* sid : {"a", "b", "c"}) EXPECT_EQ(session_row(sid)["status"], "closed") << sid;
  auto closed = records("Closed collected city sessions");
  ASSERT_EQ(closed.size(), 1u);
  // The sessions are compared in order: chief first, then the workers, which is the order in which
  // open_team() added them.
  EXPECT_EQ(platform::parse_json(closed[0]["body"].get<std::string>()), (Json{{"id", rid}, {"sessions", {"c", "a", "b"}}}));
  EXPECT_EQ(message_status(uuid(50)), "queued") << "closed sessions keep their queued work";
}

TEST_F(ClosingReports, TheRequestCarriesASnapshotOfTheSavedQueueAndTheWorkingCopy) {
  open_team();
  // The statuses repeat every four messages, so m003, m007 and so on up to m147 are delivered: 37
  // of 150. The other 113 exceed the 100 that the snapshot holds. The zero-padded number makes the
  // created texts sort in the order of n.
  for (int n = 0; n < 150; ++n) {
    static const char* statuses[] = {"queued", "uncertain", "cancelled", "delivered"};
    char id[8];
    std::snprintf(id, sizeof id, "m%03d", n);
    sql("INSERT INTO messages(id,session_id,body,source,status,created) VALUES(?,'a','x','user',?,?)",
        {std::string(id), std::string(statuses[n % 4]), "t" + std::string(id)});
  }
  // Session a is held back in two ways in turn, first by its status and then by an active message
  // while idle. Each must leave it without a request, and the run must go on to ask it once both
  // are cleared.
  sql("UPDATE sessions SET status='working' WHERE id='a'");
  std::ofstream(workspace("b") / "notes.md") << "# Notes\n";
  auto rid = begin();
  closing().tick();
  EXPECT_TRUE(member(rid, "a")["request_id"].is_null()) << "a working session is asked later";
  EXPECT_TRUE(member(rid, "a")["files_json"].is_null());
  sql("UPDATE sessions SET status='idle' WHERE id='a'");
  sql("UPDATE sessions SET active_message='m000' WHERE id='a'");
  closing().tick();
  EXPECT_TRUE(member(rid, "a")["request_id"].is_null()) << "an active message is a turn still under way";
  sql("UPDATE sessions SET active_message=NULL WHERE id='a'");
  closing().tick();

  auto prompt = field(request_of(rid, "a"), "prompt");
  ASSERT_THAT(prompt, StartsWith(std::string(WORKER_PROMPT)));
  // "Snapshot:" and its line break are 10 characters. What follows must be JSON to the end of the
  // prompt, since the parser gets the whole remainder.
  auto snapshot = platform::parse_json(prompt.substr(prompt.find("Snapshot:\n") + 10));
  EXPECT_EQ(snapshot["closingId"], rid);
  EXPECT_EQ(snapshot["sessionId"], "a");
  EXPECT_EQ(snapshot["agent"], ADA);
  EXPECT_EQ(snapshot["workingFiles"],
            (Json{{"src/app.js", platform::crypto::sha256_hex("console.log('a');\n")}}));
  const auto& saved = snapshot["savedQueue"];
  // Queued and uncertain messages come to 38 each, 76 together. Reaching 100 without a delivered
  // one therefore means that cancelled messages are listed too.
  ASSERT_EQ(saved.size(), 100u);
  // The newest message comes first: 149 % 4 is 1, which gives m149 the status uncertain. The entry
  // has three fields, so the message's body is not copied into the prompt.
  EXPECT_EQ(saved[0], (Json{{"id", "m149"}, {"source", "user"}, {"status", "uncertain"}}));
  for (const auto& message : saved) EXPECT_NE(message["status"], "delivered");
  // The member row keeps the same file hashes that the agent was shown. Finish relies on this
  // saved copy to notice later changes.
  EXPECT_EQ(platform::parse_json(field(member(rid, "a"), "files_json")), snapshot["workingFiles"]);
  // Session b has src/app.js and the added notes.md, so a Markdown file at the top of the working
  // copy counts as well.
  EXPECT_EQ(platform::parse_json(field(member(rid, "b"), "files_json")).size(), 2u);
  EXPECT_EQ(field(request_of(rid, "a"), "schema_json"), work::encode(project::project_closing::report_schema()));
  // One line, ", " and ": ", non-ASCII escaped.
  EXPECT_THAT(prompt, HasSubstr("Snapshot:\n{\"closingId\": \"" + rid + "\", \"sessionId\": \"a\""));
}

TEST_F(ClosingReports, AWorkingCopyWithoutSourceFilesIsAnEmptySnapshot) {
  open("c", CHIEF);
  // The working copy's own folder stays, with nothing in it to hash. The snapshot must then be an
  // empty object and not NULL, because finish refuses a member whose files_json is NULL.
  fs::remove_all(workspace("c") / "src");
  auto rid = begin();
  // With no worker to wait for, the first pass already asks the chief and moves the run to review.
  closing().tick();
  EXPECT_EQ(field(member(rid, "c"), "files_json"), "{}");
  auto prompt = field(request_of(rid, "c"), "prompt");
  EXPECT_THAT(prompt, EndsWith("Worker reports:\n[]")) << "a chief-only roster reviews an empty list";
  EXPECT_EQ(run(rid)["status"], "reviewing");
  answer("c", summary(Json::array()));
  closing().tick();
  EXPECT_EQ(run(rid)["status"], "ready");
}

TEST_F(ClosingReports, TheReportSchemasBoundTheResult) {
  using work::validate;
  const auto worker = project::project_closing::report_schema();
  const auto chief = project::project_closing::report_schema(true);
  EXPECT_NO_THROW(validate(report(), worker));
  EXPECT_THROW(validate(summary({"a"}), worker), UserError) << "a worker does not acknowledge";
  // The schema bounds how many ids are listed, six here and not seven. It doesn't know the roster:
  // whether the ids are the right ones is checked when the summary is confirmed, as ChiefReview
  // shows.
  EXPECT_NO_THROW(validate(summary({"a", "b", "c", "d", "e", "f"}), chief));
  EXPECT_THROW(validate(summary({"a", "b", "c", "d", "e", "f", "g"}), chief), UserError);
  auto missing = summary({"a"});
  missing.erase("readyToClose");
  EXPECT_THROW(validate(missing, chief), UserError);
  EXPECT_THROW(validate(report(""), worker), UserError) << "an empty status";
  EXPECT_THROW(validate(report(std::string(3001, 'x')), worker), UserError);
  auto long_list = report();
  long_list["blockers"] = Json::array();
  for (int n = 0; n < 11; ++n) long_list["blockers"].push_back("Blocked.");
  EXPECT_THROW(validate(long_list, worker), UserError);
}

// One summary from the chief for a roster whose workers are a and b. The name becomes part of the
// test's name, so it may hold letters, digits and underscores but no spaces.
struct ChiefCase {
  std::string name;
  Json acknowledged;
  bool ready;
  bool accepted;
};

class ChiefReview : public ClosingReports, public ::testing::WithParamInterface<ChiefCase> {};

TEST_P(ChiefReview, TheChiefMustConfirmExactlyTheWorkerSessions) {
  const auto& c = GetParam();
  open_team();
  auto rid = begin();
  closing().tick();
  answer("a", report());
  answer("b", report());
  closing().tick();
  answer("c", summary(c.acknowledged, c.ready));
  closing().tick();
  EXPECT_EQ(run(rid)["status"], c.accepted ? "ready" : "needs_attention");
  if (!c.accepted) {
    EXPECT_EQ(run(rid)["detail"], UNCONFIRMED);
    // The answer itself was taken, but the member does not move on from queued, so an unconfirmed
    // summary never looks like an acknowledgement.
    EXPECT_EQ(member(rid, "c")["phase"], "queued");
    EXPECT_EQ(records("Confirmed closing report").size(), 2u) << "no record for an unconfirmed summary";
  }
}

// Two cases need more than one simple comparison. "repeated" has the right count of two but lacks
// b, and "extraRepeat" names the right set but has three entries. A check of the count alone or of
// the set alone would let one of them through.
INSTANTIATE_TEST_SUITE_P(Sets, ChiefReview,
                         ::testing::Values(ChiefCase{"inOrder", {"a", "b"}, true, true},
                                           ChiefCase{"reversed", {"b", "a"}, true, true},
                                           ChiefCase{"repeated", {"a", "a"}, true, false},
                                           ChiefCase{"extraRepeat", {"a", "b", "b"}, true, false},
                                           ChiefCase{"missing", {"a"}, true, false},
                                           ChiefCase{"extra", {"a", "b", "c"}, true, false},
                                           ChiefCase{"notReady", {"a", "b"}, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClosingReports, ARunPastItsDeadlineNeedsAttentionBeforeAnyReportIsConfirmed) {
  open_team();
  auto rid = begin();
  closing().tick();
  answer("a", report());
  // The limit is 360 seconds from the start. The clock stands exactly on it here, and a's report
  // is still confirmed; a thousandth of a second later the run is overdue.
  advance(360);
  closing().tick();
  EXPECT_EQ(member(rid, "a")["phase"], "acknowledged") << "exactly at the deadline the run is still handled";
  answer("b", report());
  advance(0.001);
  closing().tick();
  EXPECT_EQ(run(rid)["status"], "needs_attention");
  EXPECT_EQ(run(rid)["detail"],
            "Closing exceeded six minutes. Inspect blocked controls, turn limits and saved reports; cancel to resume "
            "ordinary work.");
  // b had answered before the deadline passed, yet its report stays unconfirmed, because the
  // deadline is looked at before the members are.
  EXPECT_EQ(member(rid, "b")["phase"], "queued");
  // An unchanged version shows that the later pass did not write to the run. An owner's command
  // that carries this version therefore still fits.
  auto version = run(rid)["version"];
  closing().tick();
  EXPECT_EQ(run(rid)["version"], version) << "a run needing attention is left to the owner";
}

TEST_F(ClosingReports, AReadyRunHasNoDeadlineAndClosesByItselfWhenAsked) {
  open_team();
  auto waiting = begin(1);
  collect(waiting);
  // This is ten times the collecting limit, so a deadline that still applied to a ready run would
  // show here.
  advance(3600);
  closing().tick();
  EXPECT_EQ(run(waiting)["status"], "ready");
  command("cancel", waiting);

  auto automatic = begin(2, true);
  // collect() ends with the pass that makes the run ready, and it asserts that status. A run that
  // closed within the same pass would fail there, so the close needs the further tick below.
  collect(automatic);
  EXPECT_EQ(session_row("a")["status"], "idle") << "closed on the pass after it became ready";
  closing().tick();
  EXPECT_EQ(run(automatic)["status"], "closed");
  for (const char* sid : {"a", "b", "c"}) EXPECT_EQ(session_row(sid)["status"], "closed") << sid;
}

TEST_F(ClosingReports, AFailedRequestOrAnEndedSessionNeedsTheOwner) {
  open_team();
  auto rid = begin();
  closing().tick();
  answer("a", report());
  // The error is longer than the detail may be. The limit counts code points, not bytes: the dash
  // in the text takes three bytes in UTF-8, so the 2000 code points are 2002 bytes.
  sql("UPDATE structured_requests SET status='failed',error=? WHERE id=?",
      {std::string(2500, 'x'), field(member(rid, "b"), "request_id")});
  closing().tick();
  EXPECT_EQ(run(rid)["status"], "needs_attention");
  auto detail = field(run(rid), "detail");
  EXPECT_EQ(platform::text::code_points(detail), 2000u);
  EXPECT_THAT(detail, StartsWith(std::string("A closing report needs inspection: ") + BYTE + " \u2014 xxx"));
  EXPECT_EQ(member(rid, "a")["phase"], "acknowledged") << "earlier members of the pass stay acknowledged";

  command("cancel", rid);
  sql("DELETE FROM sessions");
  open_team();
  auto second = begin(2);
  closing().tick();
  // Here a already has its request. A session that ends before it was asked gets a different text,
  // which the next test checks.
  sql("UPDATE sessions SET status='interrupted' WHERE id='a'");
  closing().tick();
  EXPECT_EQ(run(second)["detail"], std::string("A closing session ended before its report was confirmed: ") + ADA);
}

TEST_F(ClosingReports, ARosterSessionThatFailedOrMovedIsRefusedWhenAsked) {
  open_team();
  auto rid = begin();
  sql("UPDATE sessions SET status='failed' WHERE id='b'");
  closing().tick();
  EXPECT_EQ(run(rid)["detail"], std::string("A roster session ended before its closing acknowledgement: ") + BYTE);
  EXPECT_TRUE(member(rid, "b")["request_id"].is_null());
  command("cancel", rid);

  // A second session of an agent: the request lands on the agent's first open session.
  sql("DELETE FROM sessions");
  open("c", CHIEF);
  open("a1", ADA);
  open("a2", ADA);
  // a1 is open but busy, so the pass doesn't ask it yet and reaches the idle a2. A request for a2
  // would go to a1, the agent's first open session, and the run must stop before it saves such a
  // request for a2.
  sql("UPDATE sessions SET status='working' WHERE id='a1'");
  auto second = begin(2);
  closing().tick();
  EXPECT_EQ(run(second)["detail"], "The closing session owner changed; inspect the saved request.");
  EXPECT_TRUE(member(second, "a2")["request_id"].is_null());
}

TEST_F(ClosingReports, OneRunsFailureLeavesTheOtherRunsGoing) {
  const auto other = root_ / "other";
  fs::create_directories(other);
  // A run whose attention mark cannot be written.
  sql("INSERT INTO closing_runs(id,project,status,version,deadline) VALUES('stuck','third','collecting',1,0)");
  // The stuck run's deadline of 0 is long past, so the tick tries to mark it and the trigger
  // aborts that update. The error must stay with this run and not end the pass for the others.
  script(
      "CREATE TRIGGER refuse_stuck BEFORE UPDATE ON closing_runs WHEN OLD.id='stuck' "
      "BEGIN SELECT RAISE(ABORT,'the disk is full'); END");
  open_team();
  auto rid = begin(1);
  // The second project's roster is put together by hand: x borrows a's working copy and gets its
  // configuration file below, while y is opened as usual and then moved. Both must be in place
  // before the run starts there.
  add_session("x", "idle", ADA);
  sql("UPDATE sessions SET project=?,workspace=? WHERE id='x'", {other.string(), workspace("a").string()});
  open("y", CHIEF);
  sql("UPDATE sessions SET project=? WHERE id='y'", {other.string()});
  std::ofstream(data_ / "agent-configs" / "x.json") << R"({"structuredRequests": true})";
  auto failing = act({{"action", "start"}, {"commandId", uuid(2)}}, other.string())["id"].get<std::string>();
  sql("UPDATE sessions SET status='failed' WHERE id='x'");

  closing().tick();
  // Still collecting because the trigger refused the write, not because the run was skipped as
  // healthy.
  EXPECT_EQ(run("stuck")["status"], "collecting");
  EXPECT_EQ(run(failing)["status"], "needs_attention");
  EXPECT_EQ(member(rid, "a")["phase"], "queued");
  EXPECT_EQ(member(rid, "b")["phase"], "queued");
}

TEST_F(ClosingReports, ConfirmingAReportWhoseRecordExistsAcknowledgesIt) {
  open("c", CHIEF);
  open("a", ADA);
  auto rid = begin();
  closing().tick();
  answer("a", report());
  auto request = request_of(rid, "a");
  vault::AppendOptions options;
  options.run_id = "a";
  options.entry_id = "closing-report:" + field(request, "id");
  // Writes the very record that the tick would write, with the same id and content. This is the
  // state left when the vault entry was saved but the member was not yet marked. The tick must
  // then finish the job without failing on the existing entry or adding another.
  vault::append(project_.string(), "result", ADA, "Confirmed closing report",
                Json{{"closingId", rid}, {"sessionId", "a"}, {"report", platform::parse_json(field(request, "result"))}},
                options);
  closing().tick();
  EXPECT_EQ(member(rid, "a")["phase"], "acknowledged");
  EXPECT_EQ(records("Confirmed closing report").size(), 1u);
}

// arrange spoils one thing in a run that is ready to finish, and refusal is the whole text
// expected for it.
struct FinishCase {
  std::string name;
  std::function<void(ClosingReports&)> arrange;
  std::string refusal;
};

class FinishRefusal : public ClosingReports, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(FinishRefusal, FinishChecksEverythingBeforeClosingAnything) {
  open_team();
  auto rid = begin();
  collect(rid);
  GetParam().arrange(*this);
  // The row is read after the arrangement and compared whole, so a refused finish may not touch
  // even the version or the detail.
  auto before = run(rid);
  EXPECT_EQ(refusal([&] { command("finish", rid); }), GetParam().refusal);
  EXPECT_EQ(run(rid), before);
  for (const char* sid : {"a", "b", "c"}) EXPECT_NE(session_row(sid)["status"], "closed") << sid;
}

// Each case changes one thing, so its text shows which check refused. A failed session is refused
// like a busy one, unlike an interrupted one, which finish passes over. A link has its own text
// because it is refused as a link, not reported as a changed file.
INSTANTIATE_TEST_SUITE_P(
    Checks, FinishRefusal,
    ::testing::Values(
        FinishCase{"notReady", [](auto& t) { t.sql("UPDATE closing_runs SET status='needs_attention'"); },
                   "Wait for every worker report and the Tolvane summary before closing sessions."},
        FinishCase{"unacknowledged",
                   [](auto& t) { t.sql("UPDATE closing_members SET phase='queued' WHERE session_id='b'"); },
                   "A closing acknowledgement is missing."},
        FinishCase{"activeMessage", [](auto& t) { t.sql("UPDATE sessions SET active_message='m1' WHERE id='b'"); },
                   "A roster session is still active. Inspect it before closing."},
        FinishCase{"working", [](auto& t) { t.sql("UPDATE sessions SET status='working' WHERE id='b'"); },
                   "A roster session is still active. Inspect it before closing."},
        FinishCase{"failed", [](auto& t) { t.sql("UPDATE sessions SET status='failed' WHERE id='c'"); },
                   "A roster session is still active. Inspect it before closing."},
        FinishCase{"edited", [](auto& t) { std::ofstream(t.workspace("b") / "src" / "app.js") << "changed();\n"; },
                   CHANGED},
        FinishCase{"added", [](auto& t) { std::ofstream(t.workspace("a") / "src" / "new.js") << "added();\n"; },
                   CHANGED},
        FinishCase{"removed", [](auto& t) { fs::remove(t.workspace("c") / "src" / "app.js"); }, CHANGED},
        FinishCase{"noSnapshot", [](auto& t) { t.sql("UPDATE closing_members SET files_json=NULL WHERE session_id='c'"); },
                   CHANGED},
        FinishCase{"linked",
                   [](auto& t) { fs::create_symlink("/etc/hostname", t.workspace("a") / "src" / "link.js"); },
                   "Linked source files are not supported."}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClosingReports, FinishSkipsSessionsThatAlreadyEndedAndCountsThem) {
  open_team();
  auto rid = begin();
  collect(rid);
  // One session ended by itself and one was closed by the owner after the run became ready. Finish
  // leaves the first one's status as it is, and its count is the whole roster, not the number it
  // closed itself.
  sql("UPDATE sessions SET status='interrupted' WHERE id='a'");
  hub().control("b", "close");
  EXPECT_EQ(command("finish", rid), (Json{{"closed", true}, {"sessions", 3}}));
  EXPECT_EQ(session_row("a")["status"], "interrupted");
  EXPECT_EQ(session_row("c")["status"], "closed");
}

TEST_F(ClosingReports, AFailingCloseStopsFinishWhereItIs) {
  open_team();
  auto rid = begin(1);
  collect(rid);
  // The same failure is met in two ways. The owner's finish raises it to the caller and leaves the
  // run ready with its detail unchanged, so it can be tried again. An automatic close has no
  // caller, so the run itself must record the error and ask for attention.
  link_->kill_error = "The terminal bridge is gone.";
  auto detail = run(rid)["detail"];
  EXPECT_EQ(refusal([&] { command("finish", rid); }), "The terminal bridge is gone.");
  EXPECT_EQ(run(rid)["status"], "ready");
  EXPECT_EQ(run(rid)["detail"], detail);
  command("cancel", rid);

  link_->kill_error.clear();
  // Puts the three sessions back to idle, whatever the failed finish did to them, so that the
  // second run can collect from each.
  sql("UPDATE sessions SET status='idle'");
  auto automatic = begin(2, true);
  collect(automatic);
  link_->kill_error = "The terminal bridge is gone.";
  closing().tick();
  EXPECT_EQ(run(automatic)["status"], "needs_attention");
  EXPECT_EQ(run(automatic)["detail"], "The terminal bridge is gone.");
}

// A committed command is answered as done even when its journal record cannot be written.
TEST_F(ClosingReports, AFailingVaultDoesNotTurnACommittedCommandIntoAFailure) {
  const auto vault = project_ / ".quorvel" / "vault";
  const auto moved = root_ / "vault-elsewhere";
  // The link leads to the same folder, so a record written through it would still be there after
  // mending. The empty results at the end therefore show that nothing was written while the vault
  // was a link.
  auto break_vault = [&] {
    fs::rename(vault, moved);
    fs::create_directory_symlink(moved, vault);
  };
  auto mend_vault = [&] {
    // Removing the link leaves its target alone. It has to go first, so that the real folder can
    // take its place back.
    fs::remove(vault);
    fs::rename(moved, vault);
  };
  open_team();
  auto rid = begin(1);
  collect(rid);
  // With the three sessions already ended, finish has none left to close, and the test comes down
  // to the commit and its journal record.
  sql("UPDATE sessions SET status='interrupted'");
  break_vault();
  EXPECT_EQ(command("finish", rid), (Json{{"closed", true}, {"sessions", 3}}));
  EXPECT_EQ(run(rid)["status"], "closed");
  EXPECT_EQ(command("reopen", rid), (Json{{"reopened", true}}));
  EXPECT_EQ(run(rid)["status"], "reopened");

  mend_vault();
  sql("UPDATE sessions SET status='idle'");
  // The second run starts while the vault is whole, so of its two commands just the cancel meets
  // the broken one.
  auto second = begin(2);
  break_vault();
  EXPECT_EQ(command("cancel", second), (Json{{"cancelled", true}}));
  EXPECT_EQ(run(second)["status"], "cancelled");
  mend_vault();
  EXPECT_TRUE(records("Closed collected city sessions").empty());
  EXPECT_TRUE(records("Cancelled closing time").empty());
}

}  // namespace
}  // namespace quorvel::testing
