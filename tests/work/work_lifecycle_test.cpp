// Owner decisions kept beside the execution evidence: proposals that an applied
// revision replaced, the guard of apply and revision over the real run store and run
// folders (damaged ones among them), and the missions a completed goal accepted.
#include <sys/stat.h>

#include "service/runner.h"
#include "service/store.h"
#include "support/project_seed.h"
#include "support/refusal.h"
#include "work/continuation_fixture.h"
#include "work/work_lifecycle.h"

namespace quorvel::testing {
namespace {

// Compared by equality with the text of the refusal, so a reworded message in the guard has to be
// changed here too.
constexpr const char* REPLACED =
    "This proposal was replaced by an applied revision. Open the current revision or create a new task.";

// A null parentId makes the record the root of its lineage. The shared default path matters
// because a revision replaces its parent only when both lie in the same folder.
Json task(const std::string& id, const std::string& status, const Json& parent = nullptr,
          const std::string& path = "/p") {
  return {{"id", id}, {"status", status}, {"project", {{"path", path}, {"parentId", parent}}}};
}

// C revises B revises A, listed newest first as the task state view lists them.
Json lineage(const std::string& c = "applied", const std::string& b = "failed", const std::string& a = "awaiting_review") {
  // The cases below edit by position: index 0 is C, 1 is B and 2 is A.
  return Json::array({task("C", c, "B"), task("B", b, "A"), task("A", a)});
}

// The result maps each replaced id to the applied revision that replaced it. With C applied, the
// walk goes from C to its parent B and on to A, which gives B to C and A to C.
TEST(Retired, TheLineageOfAnAppliedRevisionIsRetired) {
  Json without_b = lineage();
  // C still names B as its parent, but no record of B is left, so the walk cannot reach A either.
  without_b.erase(1);
  Json c_without_project = lineage();
  c_without_project[0].erase("project");
  Json b_elsewhere = lineage();
  b_elsewhere[1]["project"]["path"] = "/other";
  Json b_path_missing = lineage();
  b_path_missing[1]["project"].erase("path");
  Json b_project_no_object = lineage();
  b_project_no_object[1]["project"] = Json::array({"/p"});
  Json b_first = lineage("applied", "applied");
  std::swap(b_first[0], b_first[1]);
  Json twice = lineage();
  // A therefore counts as applied and drops out of the result, while B stays replaced by C.
  twice.push_back(task("A", "applied"));  // of two records with one id, the later one wins
  // An applied or rolled back C replaces its ancestors; one that awaits review, failed or was
  // cancelled replaces nothing. An applied, cancelled or interrupted B is not listed itself, yet
  // the walk passes through it to A. When both B and C are applied, the one listed first claims A:
  // C in the usual order, B when the two are swapped.
  struct Case {
    const char* name;
    Json tasks, retired;
  } cases[] = {
      {"applied", lineage(), {{"B", "C"}, {"A", "C"}}},
      {"rolled back", lineage("rolled_back"), {{"B", "C"}, {"A", "C"}}},
      {"awaiting review", lineage("awaiting_review"), Json::object()},
      {"failed", lineage("failed"), Json::object()},
      {"cancelled", lineage("cancelled"), Json::object()},
      {"B applied, C first", lineage("applied", "applied"), {{"A", "C"}}},
      {"B applied, B first", b_first, {{"A", "B"}}},
      {"B cancelled", lineage("applied", "cancelled"), {{"A", "C"}}},
      {"B interrupted", lineage("applied", "interrupted", "failed"), {{"A", "C"}}},
      {"B in another folder", b_elsewhere, Json::object()},
      {"B without path", b_path_missing, Json::object()},
      {"B's project no object", b_project_no_object, Json::object()},
      {"B missing", without_b, Json::object()},
      {"C without project", c_without_project, Json::object()},
      {"A listed twice", twice, {{"B", "C"}}},
      {"empty", Json::array(), Json::object()},
      {"own parent", Json::array({task("X", "applied", "X")}), Json::object()},
      {"a cycle", Json::array({task("X", "applied", "Y"), task("Y", "failed", "X")}), {{"Y", "X"}}},
      {"no path", Json::array({task("X", "applied", "Y", ""), task("Y", "failed", nullptr, "")}), Json::object()},
  };
  // The rows with an own parent and with a cycle also show that the walk ends: X is never reported
  // as replaced by itself, and from X to Y and back only Y is listed.
  for (const auto& c : cases) EXPECT_EQ(work::retired(c.tasks), c.retired) << c.name;
}

// A run store with project runs and their run folders, as the pipeline leaves them.
class Lineage : public ::testing::Test {
 protected:
  // Writes the row directly, so a test can give a run any status without executing it. The insert
  // needs the runs table, so it depends on the fixture's store having been built on the same file.
  void run(const std::string& id, const std::string& status, const std::string& kind = "project") {
    platform::sqlite::Connection(data / "quorvel.sqlite3")
        .run("INSERT INTO runs (id, command_id, title, status, created, updated, kind, prompt) "
             "VALUES (?, ?, 'Task', ?, 't', 't', ?, '')",
             {id, id + "-command", status, kind});
  }
  // The parent link lives in the run folder and not in the row, so a run needs both run() and
  // project_file() to take part in a lineage.
  void project_file(const std::string& id, const Json& parent) {
    write_text(data / "runs" / id / "project.json", platform::json_text(Json{{"path", "/p"}, {"parentId", parent}}));
  }
  // C revises B revises A; C applied.
  void seed() {
    // The first element spells out std::tuple to settle the element type for the braced ones after
    // it. Json() is null, so A has no parent.
    for (auto [id, status, parent] : {std::tuple{A, "awaiting_review", Json()}, {B, "failed", Json(A)},
                                      {C, "applied", Json(B)}}) {
      run(id, status);
      project_file(id, parent);
    }
  }
  // Gives the refusal's text, or an empty string when the guard lets the run pass.
  std::string guard(const std::string& rid) { return refusal([&] { work::guard_retired(runner, rid); }); }

  // Run ids are UUIDs, as the run store makes them; no other text names a run folder.
  const std::string A = "0a000000-0000-4000-8000-00000000000a", B = "0b000000-0000-4000-8000-00000000000b",
                    C = "0c000000-0000-4000-8000-00000000000c", D = "0d000000-0000-4000-8000-00000000000d",
                    Q = "0e000000-0000-4000-8000-00000000000e";

  // Members are built in this order and destroyed in reverse: data needs the folder's path, store
  // needs data, and runner needs both. The folder goes last, after the database inside it has been
  // closed.
  TempFolder folder;
  fs::path data = folder.path() / "data";
  service::Store store{data / "quorvel.sqlite3"};
  service::Runner runner{store, data, "node"};
};

TEST_F(Lineage, ApplyAndRevisionOfAReplacedProposalAreRefused) {
  seed();
  run(Q, "awaiting_review", "queue");  // not a project task: never part of a lineage
  project_file(Q, C);
  EXPECT_EQ(guard(A), REPLACED);
  EXPECT_EQ(guard(B), REPLACED);
  // C passes because it is the applied revision itself. An id without a run and an empty id are no
  // grounds for refusal either.
  for (const std::string& passes : {C, Q, std::string("unknown"), std::string()}) EXPECT_EQ(guard(passes), "") << passes;
}

// The first call meets a store without runs, the second a run without a project.json. Neither may
// turn into a refusal.
TEST_F(Lineage, AStoreWithoutProjectTasksRefusesNothing) {
  EXPECT_EQ(guard(A), "");
  run(A, "awaiting_review");  // no run folder at all
  EXPECT_EQ(guard(A), "");
}

// One damaged run folder is left out of every lineage with one line on standard error;
// it stops neither apply nor revision anywhere else.
TEST_F(Lineage, ADamagedProjectFileLeavesOnlyItsOwnRunOut) {
  // Rows with reported set cannot be read as JSON text at all. The last two are left out in
  // silence: 1e400 exceeds the range of a double (about 1.8e308) and stands where a path belongs,
  // and an array has no path or parentId keys.
  struct Case {
    const char* name;
    // Gets the path of project.json and puts the damage there. The NUL row passes its length of
    // 15, since a plain C string would end after the 12 characters before the NUL. Opening a named
    // pipe for reading normally blocks until a writer appears, so that row also shows that the
    // guard does not hang.
    std::function<void(const fs::path&)> damage;
    bool reported;
  } cases[] = {
      {"not JSON", [](const fs::path& f) { write_text(f, "{\"path\": \"/p\", "); }, true},
      {"not UTF-8", [](const fs::path& f) { write_text(f, "{\"path\": \"/p\xff\"}"); }, true},
      {"byte-order mark", [](const fs::path& f) { write_text(f, "\xef\xbb\xbf{\"path\": \"/p\"}"); }, true},
      {"NUL byte", [](const fs::path& f) { write_text(f, std::string("{\"path\": \"/p\0\"}", 15)); }, true},
      {"deep nesting", [](const fs::path& f) { write_text(f, std::string(5000, '[') + std::string(5000, ']')); }, true},
      {"named pipe", [](const fs::path& f) { fs::create_directories(f.parent_path()); ::mkfifo(f.c_str(), 0600); }, true},
      {"folder", [](const fs::path& f) { fs::create_directories(f); }, true},
      {"a number too large", [](const fs::path& f) { write_text(f, "{\"path\": 1e400, \"parentId\": \"C\"}"); }, false},
      {"an array", [](const fs::path& f) { write_text(f, "[\"/p\", \"C\"]"); }, false},
  };
  seed();
  // D is applied but stands outside the lineage of A, B and C, so its damage must not change the
  // answers for them.
  run(D, "applied");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = data / "runs" / D / "project.json";
    // Removes what the row before left. A pipe or a folder at this path would otherwise get in the
    // way of the next row's write.
    fs::remove_all(file.parent_path());
    c.damage(file);
    ::testing::internal::CaptureStderr();
    // Both directions are checked while D is damaged: the replaced A is still refused and the
    // applied C still passes.
    EXPECT_EQ(guard(A), REPLACED);
    EXPECT_EQ(guard(C), "");
    auto said = ::testing::internal::GetCapturedStderr();
    if (c.reported) {
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;  // one line per guard
      // Only the start of the line is fixed, with the run's id in it; the reason that follows may
      // differ from row to row.
      EXPECT_NE(said.find("quorvel: run " + D + ": project.json is left out: "), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

TEST_F(Lineage, ADamagedAncestorEndsTheWalkAsAMissingOneDoes) {
  seed();
  write_text(data / "runs" / B / "project.json", "not json");
  ::testing::internal::CaptureStderr();
  // C is applied and still names B, but B's own record is left out, so the walk stops before it
  // marks B or goes on to A. Both pass, as in the "B missing" row above.
  EXPECT_EQ(guard(A), "");
  EXPECT_EQ(guard(B), "");
  ::testing::internal::GetCapturedStderr();
}

// Goal acceptances on the session database's goal and mission tables.
class Acceptances : public ::testing::Test {
 protected:
  // Creates the goal and mission tables but leaves goal_acceptances to setup_acceptances, so each
  // test decides what exists before that call.
  Acceptances() { create_work_tables(db); }

  // Calling this again with the same id replaces the row, which is how the tests move a goal to
  // another status or time. The updated value is what later appears as accepted_at.
  void goal(const std::string& id, const std::string& status, const std::string& updated, const std::string& project = "/p") {
    db.run("INSERT OR REPLACE INTO project_goals(id, project, status, version, updated) VALUES(?,?,?,1,?)",
           {id, project, status, updated});
  }
  void mission(const std::string& id, const std::string& project = "/p", const std::string& status = "awaiting_review") {
    db.run("INSERT INTO durable_missions(id, project, definition, status) VALUES(?,?,'{}',?)", {id, project, status});
  }
  void link(const std::string& gid, const std::string& mid, int ordinal) {
    db.run("INSERT INTO goal_missions VALUES(?,?,?)", {gid, mid, ordinal});
  }
  // Adds the child as a mission of its own and then the row that ties it to its parent, so callers
  // must not add the child themselves. A cancelled revision gets a cancelled mission as well.
  void revision(const std::string& parent, const std::string& child, int number, const std::string& project = "/p",
                const std::string& status = "created") {
    mission(child, project, status == "cancelled" ? "cancelled" : "awaiting_review");
    db.run("INSERT INTO mission_revisions VALUES(?,?,?,?)", {parent, child, number, status});
  }
  // The fixed order lets the tests compare whole arrays whatever order the rows were written in.
  Json rows() {
    Json all = Json::array();
    for (const auto& row : db.query("SELECT * FROM goal_acceptances ORDER BY goal_id, mission_id")) all.push_back(row.json());
    return all;
  }
  static Json accepted_row(const std::string& gid, const std::string& mid, const std::string& at) {
    return {{"goal_id", gid}, {"mission_id", mid}, {"accepted_at", at}};
  }

  TempFolder folder;
  platform::sqlite::Connection db{folder.path() / "agent-sessions.sqlite3"};
};

TEST_F(Acceptances, ACompleteGoalAcceptsItsMissionsAndTheirRevisionsOfItsProject) {
  work::setup_acceptances(db);
  goal("g", "complete", "t1");
  mission("m1");
  mission("m2");
  mission("elsewhere", "/other");
  link("g", "m1", 1);
  link("g", "m2", 2);
  link("g", "elsewhere", 3);
  // A link whose mission has no row is passed over and does not stop the others from being
  // accepted.
  link("g", "missing", 4);
  // r1 is accepted although it was cancelled. r2 is not, since it belongs to another project, and
  // r3 is not, since the mission it revises was never accepted.
  revision("m1", "r1", 1, "/p", "cancelled");
  revision("m1", "r2", 2, "/other");
  revision("elsewhere", "r3", 1);
  work::accept(db, "g");
  EXPECT_EQ(rows(), Json::array({accepted_row("g", "m1", "t1"), accepted_row("g", "m2", "t1"),
                                 accepted_row("g", "r1", "t1")}));
  EXPECT_EQ(work::accepted(db, "/p"), (Json{{"m1", {{"goalId", "g"}, {"acceptedAt", "t1"}}},
                                            {"m2", {{"goalId", "g"}, {"acceptedAt", "t1"}}},
                                            {"r1", {{"goalId", "g"}, {"acceptedAt", "t1"}}}}));
  EXPECT_EQ(work::accepted(db, "/other"), Json::object());

  // Accepting again keeps every first time; a revision made since is accepted with the
  // time of the mission it revises, even when the goal's time changed meanwhile.
  goal("g", "complete", "t2");
  // m3 revises nothing, so it takes the goal's present time t2, while r4 takes t1 from m2.
  mission("m3");
  link("g", "m3", 5);
  revision("m2", "r4", 1);
  work::accept(db, "g");
  EXPECT_EQ(rows(), Json::array({accepted_row("g", "m1", "t1"), accepted_row("g", "m2", "t1"),
                                 accepted_row("g", "m3", "t2"), accepted_row("g", "r1", "t1"),
                                 accepted_row("g", "r4", "t1")}));
}

TEST_F(Acceptances, OnlyACompleteGoalAcceptsAndOnlyACompleteGoalShows) {
  goal("draft", "awaiting_final_review", "t1");
  goal("empty", "complete", "t1");
  mission("m1");
  link("draft", "m1", 1);
  // Set up after the goals on purpose: neither gives it anything to fill in, as one is not
  // complete and the other has no missions.
  work::setup_acceptances(db);
  work::accept(db, "draft");
  work::accept(db, "empty");
  work::accept(db, "unknown");
  EXPECT_EQ(rows(), Json::array());

  // A goal completed and then put back shows nothing, though its rows stay.
  goal("draft", "complete", "t2");
  work::accept(db, "draft");
  goal("draft", "needs_attention", "t3");
  EXPECT_EQ(rows().size(), 1u);
  // Acceptance is judged by the goal's status at the time of reading, not by the stored row alone.
  EXPECT_EQ(work::accepted(db, "/p"), Json::object());
}

TEST_F(Acceptances, StartUpMakesUpWhatIsMissing) {
  platform::sqlite::Connection bare(folder.path() / "bare.sqlite3");
  work::setup_acceptances(bare);  // without goal tables: only the table
  EXPECT_EQ(bare.columns("goal_acceptances"), (std::vector<std::string>{"goal_id", "mission_id", "accepted_at"}));
  EXPECT_EQ(work::accepted(bare, "/p"), Json::object());

  goal("g", "complete", "t1");
  goal("h", "running", "t1");
  mission("m1");
  mission("m2");
  link("g", "m1", 1);
  link("h", "m2", 1);
  // No call to accept here: setup itself writes the row for the complete goal g and leaves out the
  // running h. The second call must neither fail nor add a row.
  work::setup_acceptances(db);
  work::setup_acceptances(db);
  EXPECT_EQ(rows(), Json::array({accepted_row("g", "m1", "t1")}));
}

}  // namespace
}  // namespace quorvel::testing
