// Handoff inspection of a budget-stopped mission step, table by table: each refusal by
// the one change of a good stopped step that causes it; the continuation's restriction,
// its mapping back to the step, and the working-copy manifest.
#include <gtest/gtest.h>

#include <fstream>

#include "mission_fixture.h"
#include "platform/crypto.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"
#include "work/tamsoric_handoff.h"

namespace quorvel::testing {
namespace {

namespace handoff = work::tamsoric_handoff;

const std::string SID = "00000000-0000-4000-8000-000000000001";
// SetUp writes this text to src/app.js and also hashes it for the baseline. Both must come from
// the same bytes, or app.js would count as changed too.
const std::string APP = "console.log('hi');\n";

// A mission step stopped by its tool budget just after it tried to report. SetUp builds a state
// that inspect accepts, and the tests then alter one thing or go on to recover it. The members
// that refusal cases touch are public, because those cases are free lambdas that get the fixture
// by reference.
class Handoff : public Missions {
 public:
  // The refusal cases change the stopped step through these.
  using Missions::project;
  using Missions::script;
  using Missions::sql;
  using Missions::root_;

 protected:
  void SetUp() override {
    Missions::SetUp();
    // The value has to be exactly "1"; the flagOff case sets "true" and is refused.
    variables.set("TAMSORIC_REPOSITORY_SOURCE", "1");
    mid = create(plan(platform::uuid::v4(), Json::array({plan_step("step-a", ADA)})));
    // This is the id of the step's message, not the plan's name "step-a". Requests, reports and
    // the stored command all refer to the step by it.
    step = message_of(mid, "step-a");
    workspace = project_ / ".quorvel" / "workspaces" / SID;
    fs::create_directories(workspace / "src");
    std::ofstream(workspace / "src" / "app.js") << APP;
    std::ofstream(workspace / "src" / "new.js") << "export {};\n";
    // The baseline maps a path to the hash of its content. app.js is listed with its current hash
    // and new.js isn't listed, which makes new.js the one changed file.
    std::ofstream(workspace / ".quorvel-baseline.json") << Json{{"src/app.js", platform::crypto::sha256_hex(APP)}}.dump();
    sql("UPDATE durable_missions SET status='needs_attention' WHERE id=?", {mid});
    // Idle status and empty controls matter here: a working session, an active message or a paused
    // control each lead to a refusal.
    sql("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
        "VALUES(?,?,?,?,'claude','idle','{}','t0','t0','tok')",
        {SID, project(), ADA, workspace.string()});
    // The source "mission:" plus the mission id is also what recover gives to the continuation it
    // queues.
    sql("INSERT INTO messages VALUES(?,?,'Do it.',?,'delivered','t0')", {step, SID, "mission:" + mid});
    // The NULL is the result column and marks the step as unreported; even an empty '{}' there
    // counts as a report.
    sql("INSERT INTO mission_commands VALUES(?,?,'step-a',?,'needs_attention',NULL,'t0','t0')", {step, mid, SID});
    // The order of these four events is the evidence: a write, the attempted report, the budget
    // stop, then the Stop that confirms it. A budget event after the last Stop is refused. The two
    // PreToolUse hooks give the toolCalls count of 2.
    hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "Write"}, {"tool_input", {{"file_path", "src/new.js"}}}});
    hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "mcp__quorvel__workflow_result"}, {"tool_input", report()}});
    event("budget", {{"reason", "The per-turn tool budget was reached."}});
    hook({{"hook_event_name", "Stop"}});
  }

 public:
  Json report(Json artifacts = Json::array({"src/new.js"})) {
    return {{"messageId", step}, {"outcome", "succeeded"}, {"summary", "Added."}, {"artifacts", artifacts}};
  }
  void event(const std::string& kind, const Json& body) {
    // Bodies are stored as text, and the noArtifacts and unknownArtifact cases edit that text with
    // SQL replace. If the list were written differently from ["src/new.js"], the noArtifacts
    // replace would match nothing and leave the good stop unchanged.
    sql("INSERT INTO events(session_id,kind,body,time) VALUES(?,?,?,'t')", {SID, kind, platform::json_text(body)});
  }
  void hook(const Json& body) { event("hook", body); }

 protected:
  Json inspect(Json body = nullptr) {
    // A null body stands for the good step, so a test passes a body just to vary the ids.
    if (body.is_null()) body = {{"id", mid}, {"messageId", step}};
    return handoff::inspect(engine(), project(), body);
  }
  Json recover(const Json& snapshot) {
    // The snapshot is passed on as given, which lets a test send null or a made-up hash.
    return handoff::recover(engine(), project(), {{"id", mid}, {"messageId", step}, {"snapshot", snapshot}});
  }

 public:
  ScopedVariables variables;
  std::string mid, step;
  fs::path workspace;
};

TEST_F(Handoff, AGoodStopIsEligibleWithItsEvidence) {
  auto result = inspect();
  ASSERT_EQ(result["eligible"], true) << result;
  auto evidence = result["evidence"];
  // app.js still matches its baseline hash, so it stays out of the list.
  EXPECT_EQ(evidence["changedFiles"], Json::array({"src/new.js"}));
  EXPECT_EQ(evidence["sessionId"], SID);
  EXPECT_EQ(evidence["toolCalls"], 2);
  // The snapshot is the SHA-256 of the evidence as JSON with sorted keys and tight spacing.
  // Another key order or spacing would give another hash for the same evidence, and recover would
  // then take it for a change.
  EXPECT_EQ(result["snapshot"], platform::crypto::sha256_hex(platform::json_text(evidence, platform::Style::sorted_tight())));
  EXPECT_EQ(inspect()["snapshot"], result["snapshot"]);
  // Braces and upper case name the same step.
  std::string upper = step;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(inspect({{"id", "{" + mid + "}"}, {"messageId", upper}})["snapshot"], result["snapshot"]);
  // The last of these two decides: a Stop after a StopFailure is accepted, while the
  // stopFailureLast case ends on the failure and is refused.
  hook({{"hook_event_name", "StopFailure"}});
  hook({{"hook_event_name", "Stop"}});
  EXPECT_EQ(inspect()["eligible"], true);
  // Even a tool that just reads changes the evidence, so a snapshot taken before it no longer
  // matches.
  hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "Read"}});
  EXPECT_NE(inspect()["snapshot"], result["snapshot"]);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
// The sentence is compared whole, not as a fragment.
struct RefusalCase {
  const char* name;
  std::function<void(Handoff&)> change;
  std::string sentence;
};

const std::string ONLY = "Only an interrupted, unreported mission handoff can continue.";
const std::string ACTIVE = "The worker is active or paused; no automatic recovery is allowed.";
const std::string NO_STOP = "No confirmed budget-interrupted Stop receipt is available.";
const std::string FILES = "The attempted handoff references missing or unsupported files.";

class HandoffRefusal : public Handoff, public ::testing::WithParamInterface<RefusalCase> {};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of RefusalCase.
// Without it, failures would print the struct as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

TEST_P(HandoffRefusal, EachRefusalByItsOwnChange) {
  // SetUp has run anew for this case, so the change is the sole difference from a stop that
  // inspect accepts.
  GetParam().change(*this);
  EXPECT_EQ(refusal([&] { inspect(); }), GetParam().sentence);
}

// Each case breaks one condition. Many UPDATEs have no WHERE and so touch every row of their
// table; a second session or mission in SetUp would be changed along with the first.
INSTANTIATE_TEST_SUITE_P(
    Inspection, HandoffRefusal,
    ::testing::Values(
        RefusalCase{"flagOff", [](Handoff& h) { h.variables.set("TAMSORIC_REPOSITORY_SOURCE", "true"); },
         "Managed handoff recovery is unavailable."},
        RefusalCase{"missionRunning", [](Handoff& h) { h.sql("UPDATE durable_missions SET status='running'"); }, ONLY},
        RefusalCase{"reported", [](Handoff& h) { h.sql("UPDATE mission_commands SET result='{}'"); }, ONLY},
        RefusalCase{"commandWaits", [](Handoff& h) { h.sql("UPDATE mission_commands SET status='delivered'"); }, ONLY},
        RefusalCase{"otherMission", [](Handoff& h) { h.sql("UPDATE mission_commands SET mission_id='x'"); }, ONLY},
        RefusalCase{"working", [](Handoff& h) { h.sql("UPDATE sessions SET status='working'"); }, ACTIVE},
        RefusalCase{"activeMessage", [](Handoff& h) { h.sql("UPDATE sessions SET active_message='m'"); }, ACTIVE},
        RefusalCase{"paused", [](Handoff& h) { h.sql(R"(UPDATE sessions SET controls='{"paused":true}')"); }, ACTIVE},
        RefusalCase{"deliveryPaused", [](Handoff& h) { h.sql(R"(UPDATE sessions SET controls='{"autoDeliveryPaused":true}')"); }, ACTIVE},
        RefusalCase{"uncertain", [](Handoff& h) { h.sql("UPDATE messages SET status='uncertain'"); },
         "The original delivery is uncertain or cancelled; inspect its effects."},
        RefusalCase{"anotherQueued", [](Handoff& h) { h.sql("INSERT INTO messages VALUES('m2',?,'x','user','queued','t')", {SID}); },
         "Another message needs reconciliation first."},
        RefusalCase{"question",
         [](Handoff& h) {
           // SetUp inserts no questions, so the case makes sure the table exists before it adds
           // one.
           h.script("CREATE TABLE IF NOT EXISTS questions(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, question "
                    "TEXT, answer TEXT, status TEXT, created TEXT)");
           h.sql("INSERT INTO questions VALUES('q',?,?,'?','','pending','t')", {h.project(), SID});
         },
         "An unanswered question prevents automatic continuation."},
        RefusalCase{"approval",
         [](Handoff& h) { h.sql("INSERT INTO approvals VALUES('a',?,'t1','Bash','{}','pending','t')", {SID}); },
         "A pending permission prevents automatic continuation."},
        RefusalCase{"controlEarlier", [](Handoff& h) { h.event("control", {{"action", "cancel"}}); },
         "A manual session control prevents automatic recovery."},
        RefusalCase{"closedEvent", [](Handoff& h) { h.event("closed", Json::object()); },
         "A manual session control prevents automatic recovery."},
        RefusalCase{"shellUse", [](Handoff& h) { h.hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}}); },
         "An operation outside the local recovery scope needs inspection: Bash"},
        RefusalCase{"stopFailureLast", [](Handoff& h) { h.hook({{"hook_event_name", "StopFailure"}}); }, NO_STOP},
        RefusalCase{"laterBudget", [](Handoff& h) { h.event("budget", {{"reason", "The per-turn time budget was reached."}}); }, NO_STOP},
        RefusalCase{"wallClock",
         [](Handoff& h) {
           // The events come in the same order as in a good stop, so the reason text alone causes
           // the refusal: per-turn tool and time budgets qualify, the wall-clock limit doesn't.
           h.event("budget", {{"reason", "The wall-clock turn limit was reached. Review the history before resuming."}});
           h.hook({{"hook_event_name", "Stop"}});
         },
         NO_STOP},
        RefusalCase{"upperCaseAttempt",
         [](Handoff& h) {
           // The matching report from SetUp is still stored, but it doesn't make up for this later
           // one. The id inside a report must match in case too, unlike the ids passed to inspect.
           auto attempt = h.report();
           std::string upper = h.step;
           for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           attempt["messageId"] = upper;
           h.hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "mcp__quorvel__workflow_result"}, {"tool_input", attempt}});
           h.hook({{"hook_event_name", "Stop"}});
         },
         "No matching attempted handoff is available; diagnose the interrupted task first."},
        RefusalCase{"linkedWorkspace",
         [](Handoff& h) {
           // The link leads to the very same files, so it is the stored path that is refused and
           // not the content.
           fs::create_directory_symlink(h.workspace, h.root_ / "link");
           h.sql("UPDATE sessions SET workspace=?", {(h.root_ / "link").string()});
         },
         "The worker workspace does not match its owner."},
        RefusalCase{"linkedBaseline",
         [](Handoff& h) {
           // The baseline keeps its content and is still readable through the link; being a link
           // is enough for the refusal.
           fs::rename(h.workspace / ".quorvel-baseline.json", h.root_ / "baseline.json");
           fs::create_symlink(h.root_ / "baseline.json", h.workspace / ".quorvel-baseline.json");
         },
         "The worker baseline cannot be a link."},
        RefusalCase{"deletedFile", [](Handoff& h) { fs::remove(h.workspace / "src" / "app.js"); },
         "Deleted files need separate reconciliation."},
        RefusalCase{"noArtifacts", [](Handoff& h) { h.sql("UPDATE events SET body=replace(body,'[\"src/new.js\"]','[]')"); }, FILES},
        RefusalCase{"unknownArtifact", [](Handoff& h) { h.sql("UPDATE events SET body=replace(body,'src/new.js','src/gone.js')"); },
         FILES},
        RefusalCase{"tooManyArtifacts",
         [](Handoff& h) {
           // The entries repeat one existing, changed file, so nothing but the count of 151 can be
           // wrong. The limit is 150.
           h.hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "mcp__quorvel__workflow_result"},
                   {"tool_input", h.report(Json(std::vector<std::string>(151, "src/new.js")))}});
           // A new budget event and Stop follow the new report, which keeps the order of a good
           // stop.
           h.event("budget", {{"reason", "The per-turn tool budget was reached."}});
           h.hook({{"hook_event_name", "Stop"}});
         },
         FILES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handoff, ExactlyOneHundredFiftyArtifactsPass) {
  // The upper bound itself passes, and repeated paths are no obstacle. The time budget is used
  // here in place of the tool budget, which shows that both reasons qualify.
  hook({{"hook_event_name", "PreToolUse"}, {"tool_name", "mcp__quorvel__workflow_result"},
        {"tool_input", report(Json(std::vector<std::string>(150, "src/new.js")))}});
  event("budget", {{"reason", "The per-turn time budget was reached."}});
  hook({{"hook_event_name", "Stop"}});
  EXPECT_EQ(inspect()["eligible"], true);
}

TEST_F(Handoff, RecoveryQueuesOneRestrictedContinuationMappedToTheStep) {
  const auto snapshot = inspect()["snapshot"];
  // A snapshot that doesn't match is refused before anything is saved, as the empty handoff table
  // shows.
  EXPECT_EQ(refusal([&] { recover(nullptr); }), "The worker files or execution evidence changed. Inspect again.");
  EXPECT_TRUE(row("SELECT * FROM tamsoric_handoffs").is_null());
  auto queued = recover(snapshot);
  // The id is a version 5 UUID of the step id and a fixed name, so the same step gives the same id
  // each time. That is how the test knows it in advance.
  const auto continuation = platform::uuid::v5(step, "tamsoric-handoff-v1");
  EXPECT_EQ(queued, (Json{{"id", continuation}, {"duplicate", false}, {"sessionId", SID}, {"status", "queued"}}));
  EXPECT_EQ(status(mid), "running");
  EXPECT_EQ(command(mid, "step-a")["status"], "delivered");
  // The mission is running by now, which would refuse a first inspection. A repeat with the saved
  // snapshot returns the queued continuation instead of adding another.
  auto again = recover(snapshot);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["status"], "queued");
  // Sixty-four characters have the form of a SHA-256 hash but the wrong value. Once a handoff is
  // saved, the comparison is with its snapshot, hence a different sentence from the one for null
  // above.
  EXPECT_EQ(refusal([&] { recover(std::string(64, 'a')); }), "The saved handoff identity changed.");
  EXPECT_EQ(inspect()["existing"]["original"], step);
  auto stored = row("SELECT source, body FROM messages WHERE id=?", {continuation});
  EXPECT_EQ(stored["source"], "mission:" + mid);
  // The continuation has its own message id but must report under the step's id, because the
  // mission's command is stored under that one.
  EXPECT_NE(stored["body"].get<std::string>().find("Then call workflow_result for original messageId " + step), std::string::npos);

  // While the continuation is the session's active message, only reading and reporting pass.
  auto restricted = [&](const std::string& tool, const Json& active) {
    // A session with just these two fields is enough for the restriction check. No value returned
    // means the tool may run.
    Json session = {{"id", SID}, {"active_message", active}};
    return hub().db([&](Connection& c) { return handoff::restriction(c, session, tool); });
  };
  for (const char* tool : {"Read", "Grep", "Glob", "mcp__quorvel__workflow_result", "mcp__quorvel__vault_read"})
    EXPECT_EQ(restricted(tool, continuation), std::nullopt) << tool;
  for (const char* tool : {"Write", "Edit", "apply_patch", "Bash", "mcp__quorvel__vault_write"})
    EXPECT_NE(restricted(tool, continuation), std::nullopt) << tool;
  // The restriction depends on the active message: with none, or with the original step itself,
  // even Write passes.
  EXPECT_EQ(restricted("Write", nullptr), std::nullopt);
  EXPECT_EQ(restricted("Write", step), std::nullopt);
  EXPECT_EQ(hub().db([&](Connection& c) { return handoff::original(c, continuation); }), step);
  // An id that isn't a continuation comes back unchanged, so a caller needn't check first.
  EXPECT_EQ(hub().db([&](Connection& c) { return handoff::original(c, step); }), step);
  // With the variable unset, the saved handoff row has no effect: Write passes and the
  // continuation id is no longer mapped to the step.
  variables.set("TAMSORIC_REPOSITORY_SOURCE", std::nullopt);
  EXPECT_EQ(restricted("Write", continuation), std::nullopt);
  EXPECT_EQ(hub().db([&](Connection& c) { return handoff::original(c, continuation); }), continuation);
}

TEST_F(Handoff, TheManifestOfTheOwnWorkingCopy) {
  Json session = {{"id", SID}, {"project", project()}, {"workspace", workspace.string()}};
  // An empty messageId counts as none given; the loop below shows that "m" is refused.
  auto manifest = handoff::manifest(hub(), session, {{"sessionId", SID}, {"path", "."}, {"messageId", ""}});
  EXPECT_EQ(manifest["changedFiles"], Json::array({"src/new.js"}));
  EXPECT_EQ(manifest["missingFiles"], Json::array());
  // The two files are app.js and new.js; the baseline file in the same directory isn't counted.
  EXPECT_EQ(manifest["files"].size(), 2u);
  // A deleted file is listed as missing here, whereas inspect refuses the step for it.
  fs::remove(workspace / "src" / "app.js");
  EXPECT_EQ(handoff::manifest(hub(), session, {{"sessionId", SID}, {"path", "."}})["missingFiles"],
            Json::array({"src/app.js"}));
  const std::string USAGE = "Use manifest:true with your own sessionId and path ., without messageId.";
  // The path is compared as text: "./" names the same directory as "." and is still refused, and
  // so is an empty one.
  for (const Json& args : {Json{{"sessionId", "other"}, {"path", "."}}, Json{{"sessionId", SID}, {"path", "./"}},
                           Json{{"sessionId", SID}, {"path", ""}}, Json{{"sessionId", SID}, {"path", "."}, {"messageId", "m"}}})
    EXPECT_EQ(refusal([&] { handoff::manifest(hub(), session, args); }), USAGE) << args;
  // The workspace must be the session's own directory under .quorvel/workspaces in its project, so
  // another path under the test root is refused although the arguments are right.
  session["workspace"] = (root_ / "ws").string();
  EXPECT_EQ(refusal([&] { handoff::manifest(hub(), session, {{"sessionId", SID}, {"path", "."}}); }),
            "The worker workspace does not match its owner.");
}

}  // namespace
}  // namespace quorvel::testing
