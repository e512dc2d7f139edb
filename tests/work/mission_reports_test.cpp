// Step reports and turn stops: the report's checks in order, repeats, the artifact
// receipts against hostile paths, and what each kind of turn end makes of a command.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gmock/gmock.h>

#include "support/full_disk.h"
#include "work/mission_artifacts.h"
#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* M1 = "55555555-5555-4555-8555-555555555555";
constexpr const char* M2 = "55555555-5555-4555-8555-555555555556";
constexpr const char* CLEAR = "Report a clear result and outcome.";
constexpr const char* PATHS = "Artifacts must be a list of working-copy file paths.";
constexpr const char* FOREIGN = "This result does not belong to your assigned mission step.";
constexpr const char* NOT_EXECUTING = "Only the currently executing mission step may report its result.";
constexpr const char* INVISIBLE = "Report only existing visible working-copy artifacts.";
constexpr const char* STOPPED =
    "The agent stopped without a confirmed unchanged result. Inspect its report and artifact evidence before continuing.";

class MissionReports : public Missions {
 protected:
  void SetUp() override {
    Missions::SetUp();
    sid_ = session_of(ADA);
    mid_ = running(plan(M1, Json::array({plan_step("step-a", ADA)})));
    engine().tick();
    deliver();
    id_ = message_of(mid_, "step-a");
  }
  Json args(Json artifacts = Json::array(), const std::string& summary = "done") {
    return {{"messageId", id_}, {"outcome", "succeeded"}, {"summary", summary}, {"artifacts", artifacts}};
  }
  std::string refused(const Json& given, const std::string& sid = "") {
    return refusal([&] { report(sid.empty() ? sid_ : sid, given); });
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((ws() / name).parent_path());
    std::ofstream(ws() / name, std::ios::binary) << text;
  }
  fs::path ws() const { return root_ / "ws"; }

  std::string sid_, mid_, id_;
};

TEST_F(MissionReports, RefusalsInTheirOrder) {
  add_session("s-intruder", "working", ADA);
  auto with = [&](const char* key, Json value) {
    auto given = args();
    given[key] = value;
    return given;
  };
  auto without = [&](const char* key) {
    auto given = args();
    given.erase(key);
    return given;
  };
  struct Case {
    const char* name;
    Json given;
    std::string expected;
    std::string sid = "";
  } cases[] = {
      {"outcome unknown", with("outcome", "skipped"), CLEAR},
      {"summary empty", with("summary", ""), CLEAR},
      {"summary a number", with("summary", 5), CLEAR},
      {"summary of 9001", with("summary", std::string(9001, 's')), CLEAR},
      {"summary of 9000 but outcome missing", [&] { auto g = with("summary", std::string(9000, 's')); g.erase("outcome"); return g; }(), CLEAR},
      {"artifacts null", with("artifacts", nullptr), PATHS},
      {"artifacts an object", with("artifacts", Json::object()), PATHS},
      {"artifacts with a number", with("artifacts", {"a.txt", 3}), PATHS},
      {"41 artifacts", with("artifacts", Json(std::vector<std::string>(41, "a"))),
       "Report at most 40 artifact paths; keep the complete app source and omit redundant evidence copies."},
      {"another mission's id", with("messageId", message_of(M2, "step-a")), FOREIGN},
      {"another session", args(), FOREIGN, "s-intruder"},
      {"malformed id", with("messageId", "step-a"), "Use the messageId of your assigned mission step."},
      {"missing id", without("messageId"), "Use the messageId of your assigned mission step."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.given, c.sid), c.expected) << c.name;
  EXPECT_TRUE(command(mid_, "step-a")["result"].is_null());
}

TEST_F(MissionReports, TheArtifactBoundFollowsTheRepositorySourceSwitch) {
  std::vector<std::string> names;
  for (int i = 0; i < 41; ++i) names.push_back("f" + std::to_string(i));
  ::setenv("TAMSORIC_REPOSITORY_SOURCE", "yes", 1);
  EXPECT_THAT(refused(args(names)), HasSubstr("at most 40 artifact paths"));
  ::setenv("TAMSORIC_REPOSITORY_SOURCE", "1", 1);
  names.resize(151, "x");
  EXPECT_THAT(refused(args(names)), HasSubstr("Report at most 150 artifact paths"));
  names.resize(41);
  EXPECT_EQ(refused(args(names)), INVISIBLE) << "41 paths pass the bound and reach the collection";
  ::unsetenv("TAMSORIC_REPOSITORY_SOURCE");
}

TEST_F(MissionReports, AcceptedReportIsSavedOnceAndRepeatsAreDuplicates) {
  write("src/app.js", "console.log(1);\n");
  auto saved = report(sid_, args({"src/app.js"}, "  "));
  EXPECT_EQ(platform::json_text(saved),
            "{\"saved\": true, \"duplicate\": false, \"detail\": \"The checkpoint advances after this turn finishes. "
            "This is an agent report, not independent review or source apply.\"}");
  auto stored = command(mid_, "step-a");
  EXPECT_EQ(stored["status"], "reporting");
  EXPECT_EQ(stored["result"],
            "{\"artifacts\":[\"src/app.js\"],\"messageId\":\"" + id_ + "\",\"outcome\":\"succeeded\",\"summary\":\"  \"}");
  auto upper = args({"src/app.js"}, "  ");
  upper["messageId"] = "{" + id_ + "}";
  for (auto& c : upper["messageId"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(platform::json_text(report(sid_, upper)), "{\"saved\": true, \"duplicate\": true}");
  EXPECT_EQ(refused(args({"src/app.js"}, "other")), "A different result is already saved for this command.");
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Mission step result'").size(), 1u);
  EXPECT_EQ(events(mid_).back(), "result-reported");

  // A repeat still answers after the turn ended and the mission was cancelled.
  end_turn(sid_);
  act("cancel", mid_);
  EXPECT_EQ(report(sid_, args({"src/app.js"}, "  "))["duplicate"], true);
  EXPECT_EQ(events(mid_).back(), "cancel");
}

TEST_F(MissionReports, OnlyTheExecutingStepMayReport) {
  auto paused_turn = [&](const char* statement) {
    sql(statement);
    auto answer = refused(args());
    sql("UPDATE sessions SET status='working',active_message=?", {id_});
    sql("UPDATE mission_commands SET status='queued'");
    sql("UPDATE durable_missions SET status='running'");
    return answer;
  };
  EXPECT_EQ(paused_turn("UPDATE sessions SET status='idle'"), NOT_EXECUTING);
  EXPECT_EQ(paused_turn("UPDATE sessions SET active_message='other'"), NOT_EXECUTING);
  EXPECT_EQ(paused_turn("UPDATE mission_commands SET status='awaiting_owner'"), NOT_EXECUTING);
  EXPECT_EQ(paused_turn("UPDATE durable_missions SET status='cancelled'"), NOT_EXECUTING);
  // A continuation of the owner's answer reports for the step it resumes.
  sql("INSERT INTO work_question_links VALUES('cont','q',?,'mission',?)", {id_, mid_});
  sql("UPDATE sessions SET active_message='cont'");
  EXPECT_EQ(report(sid_, args())["duplicate"], false);
}

TEST_F(MissionReports, ArtifactPathsThatNameNoVisibleFileAreRefusedAndSaveNothing) {
  write("docs/.notes", "n");
  write("Report.md", "r");
  write("stra\xC3\x9F" "e.txt", "s");
  fs::create_directories(ws() / "folder");
  ::mkfifo((ws() / "pipe").c_str(), 0600);
  fs::create_symlink("/etc/hostname", ws() / "link.txt");
  struct Case {
    const char* name;
    Json artifacts;
    std::string expected;
  } cases[] = {
      {"same name in another case", {"Report.md", "report.md"}, "Report each artifact once."},
      {"full case folding", {"stra\xC3\x9F" "e.txt", "STRASSE.txt"}, "Report each artifact once."},
      {"hidden file", {".env"}, INVISIBLE},
      {"hidden folder", {".git/config"}, INVISIBLE},
      {"dot slash", {"./Report.md"}, INVISIBLE},
      {"missing file", {"nothing.txt"}, INVISIBLE},
      {"a folder", {"folder"}, INVISIBLE},
      {"empty name", {""}, INVISIBLE},
      {"a pipe", {"pipe"}, INVISIBLE},
      {"NUL in the name", {std::string("Report.md\0../../x", 17)}, INVISIBLE},
      {"outside the working copy", {"../secret.txt"}, "A project path now points outside the connected folder."},
      {"absolute path outside", {"/etc/hostname"}, "A project path now points outside the connected folder."},
      {"a link", {"link.txt"}, "A project path now points outside the connected folder."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(args(c.artifacts)), c.expected) << c.name;
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM mission_artifact_receipts")["n"], 0);
  EXPECT_TRUE(command(mid_, "step-a")["result"].is_null());
  EXPECT_EQ(report(sid_, args({"docs/.notes"}))["duplicate"], false) << "only the first character of a name counts";
}

TEST_F(MissionReports, EvidenceIsBoundedToFourMegabytesInAll) {
  write("a.bin", std::string(work::mission_artifacts::LIMIT - 10, 'a'));
  write("b.bin", std::string(11, 'b'));
  write("c.bin", std::string(10, 'c'));
  EXPECT_EQ(refused(args({"a.bin", "b.bin"})), "A mission result can retain up to 4 MB of artifact evidence.");
  report(sid_, args({"a.bin", "c.bin"}));
  auto saved = row("SELECT manifest,confirmed FROM mission_artifact_receipts WHERE message_id=?", {id_});
  EXPECT_EQ(saved["confirmed"], 0);
  EXPECT_THAT(saved["manifest"].get<std::string>(), HasSubstr("{\"path\": \"c.bin\", \"sha256\": \""));
  auto bytes = row("SELECT typeof(body) AS kind, length(body) AS size FROM mission_artifact_bytes WHERE path='a.bin'");
  EXPECT_EQ(bytes["kind"], "blob");
  EXPECT_EQ(bytes["size"], static_cast<int>(work::mission_artifacts::LIMIT - 10));
}

TEST_F(MissionReports, AReportThatMeetsAFullDiskSavesNothing) {
  write("big.bin", std::string(3'000'000, 'b'));
  auto ended = on_full_disk(2'000'000, [&] { report(sid_, args({"big.bin"})); });
  EXPECT_EQ(ended, FullDisk::other_failure) << "the database's own failure, never a saved report";
  start();  // the next start finds the database as the failed write left it
  EXPECT_TRUE(command(mid_, "step-a")["result"].is_null());
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM mission_artifact_receipts")["n"], 0);
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM mission_artifact_bytes")["n"], 0);
  EXPECT_TRUE(vault_rows("SELECT * FROM records WHERE title='Mission step result'").empty());
}

TEST_F(MissionReports, TurnEndsSettleTheCommand) {
  write("src/app.js", "one");
  report(sid_, args({"src/app.js"}));
  end_turn(sid_);
  EXPECT_EQ(command(mid_, "step-a")["status"], "reported");
  EXPECT_EQ(row("SELECT confirmed FROM mission_artifact_receipts")["confirmed"], 1);
  EXPECT_EQ(status(mid_), "running");
  auto view = engine().state(project())["missions"][0]["commands"][0]["savedArtifacts"];
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["confirmed"], true);
}

TEST_F(MissionReports, TheTurnEndComparesFilesReadBeforeItsTransaction) {
  write("src/app.js", "one");
  report(sid_, args({"src/app.js"}));
  auto evidence = engine().evidence(session_row(sid_));
  ASSERT_TRUE(evidence);
  ASSERT_EQ(evidence->size(), 1u);
  EXPECT_EQ((*evidence)[0].path, "src/app.js");
  // Inside the turn end's transaction nothing is read: only the evidence is compared.
  write("src/app.js", "changed after the files were read");
  hub().db([&](Connection&) { engine().stopped(session_row(sid_), false, evidence); });
  EXPECT_EQ(command(mid_, "step-a")["status"], "reported");

  // Evidence that no longer matches the receipt leaves the step needing attention.
  sql("UPDATE mission_commands SET status='reporting'");
  evidence = engine().evidence(session_row(sid_));
  ASSERT_TRUE(evidence);
  EXPECT_NE((*evidence)[0].bytes, "one");
  engine().stopped(session_row(sid_), false, evidence);
  EXPECT_EQ(command(mid_, "step-a")["status"], "needs_attention");
}

TEST_F(MissionReports, AChangedFileOrAFailedTurnNeedsAttention) {
  struct Case {
    const char* name;
    std::function<void()> between;
    bool failed;
    bool reported = true;
  } cases[] = {
      {"file edited", [&] { write("src/app.js", "two"); }, false},
      {"file deleted", [&] { fs::remove(ws() / "src" / "app.js"); }, false},
      {"file grown", [&] { write("src/app.js", "one more"); }, false},
      {"file became a link", [&] { fs::remove(ws() / "src" / "app.js"); fs::create_symlink("/etc/hostname", ws() / "src" / "app.js"); }, false},
      {"turn failed", [] {}, true},
      {"no report", [] {}, false, false},
  };
  end_turn(sid_);
  int n = 0;
  for (const auto& c : cases) {
    char command_id[40];
    std::snprintf(command_id, sizeof command_id, "66666666-6666-4666-8666-%012d", ++n);
    fs::remove(ws() / "src" / "app.js");
    write("src/app.js", "one");
    auto mid = running(plan(command_id, Json::array({plan_step("step-a", ADA)})));
    sql("UPDATE durable_missions SET status='cancelled' WHERE id<>?", {mid});
    engine().tick();
    deliver();
    if (c.reported)
      report(sid_, {{"messageId", message_of(mid, "step-a")}, {"outcome", "failed"}, {"summary", "s"},
                    {"artifacts", {"src/app.js"}}});
    c.between();
    end_turn(sid_, c.failed);
    sql("UPDATE sessions SET status='idle'");
    EXPECT_EQ(command(mid, "step-a")["status"], "needs_attention") << c.name;
    EXPECT_EQ(status(mid), "needs_attention") << c.name;
    EXPECT_EQ(detail(mid), STOPPED) << c.name;
  }
}

TEST_F(MissionReports, StopsThatChangeNothing) {
  // A normal stop after asking the owner leaves the step waiting for the answer.
  sql("UPDATE mission_commands SET status='awaiting_owner'");
  engine().stopped(session_row(sid_), false);
  EXPECT_EQ(command(mid_, "step-a")["status"], "awaiting_owner");
  engine().stopped(session_row(sid_), true);
  EXPECT_EQ(command(mid_, "step-a")["status"], "needs_attention") << "a failed stop settles it";

  // A turn that ran no mission step, and a session between turns.
  sql("UPDATE sessions SET active_message='plain-message'");
  engine().stopped(session_row(sid_), true);
  sql("UPDATE sessions SET active_message=NULL");
  engine().stopped(session_row(sid_), true);
  EXPECT_EQ(events(mid_).back(), "queued");
}

TEST_F(MissionReports, AStopOnACancelledMissionKeepsItCancelled) {
  act("cancel", mid_);
  end_turn(sid_);
  EXPECT_EQ(status(mid_), "cancelled");
  EXPECT_EQ(detail(mid_), STOPPED);
  EXPECT_EQ(command(mid_, "step-a")["status"], "needs_attention");
}

}  // namespace
}  // namespace quorvel::testing
