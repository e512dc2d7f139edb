// Context maintenance on the session side with a fake terminal bridge: the holds, a
// start typed once and confirmed on screen, completion and the identity gate through
// the hook chain, the schedule with an injected `now`, and the owner's commands.
#include "sessions/context_maintenance.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "platform/text.h"
#include "platform/uuid.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "vault/project_vault.h"
#include "work/usage_budgets.h"

namespace quorvel::testing {
namespace {

namespace context = sessions::context_maintenance;
using ::testing::ElementsAre;

// The conversation s1 is bound to at first, and the one that events try to move it to.
const std::string OLD = "6f1c2a9e-7d3b-4c5a-9e8f-0a1b2c3d4e5f";
const std::string NEW = "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* UNACKNOWLEDGED =
    "The terminal did not acknowledge the context command. Inspect its input; it will not be sent twice.";

// Plays both sides of a maintenance run: the fake terminal answers what the service types, and
// hook() sends the events the agent's tool would send.
class Maintenance : public Hub {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "ws");
    start();
    echo_on_paste();
  }

  // The terminal shows every paste (without its markers) as the tool's screen would,
  // in `pieces` chunks after `noise` chunks of other output.
  void echo_on_paste(int pieces = 1, int noise = 0) {
    link_->on_call = [this, pieces, noise](const std::string& action, const Json& values) {
      std::string data = values.value("data", "");
      // Only a write that opens with the bracketed-paste marker is echoed. The Enter is a write of
      // its own and passes by without output.
      if (action != "write" || !data.starts_with("\x1b[200~")) return;
      writes_.push_back(data);
      // With echo_ off the paste still arrives but never shows on screen, as with a terminal that
      // does not react.
      if (!echo_) return;
      // Both markers, ESC[200~ and ESC[201~, are 6 bytes long, so 12 bytes fall away in all.
      std::string typed = data.substr(6, data.size() - 12);
      for (int i = 0; i < noise; ++i) hub().event(values["sessionId"], "terminal", "\x1b[2K spinner " + std::to_string(i));
      // Adding one keeps the step above zero when the text is shorter than the number of pieces.
      // The 23 characters of "/compact Keep the plan." in 40 pieces give 23 / 40 + 1 = 1, hence 23
      // chunks of one character.
      auto step = typed.size() / pieces + 1;
      // Each chunk sits between colour codes and ends in a line break, so a command split in
      // several pieces does not appear anywhere in the raw output as one run of text.
      for (std::size_t at = 0; at < typed.size(); at += step)
        hub().event(values["sessionId"], "terminal", "\x1b[36m" + typed.substr(at, step) + "\x1b[0m\r\n");
    };
  }

  void claude(const std::string& sid, const std::string& status = "idle") {
    add_session(sid, status);
    // Session s1 gets the known id OLD so that events can name it; other sessions get a random
    // one, so two sessions never share a conversation.
    sql("UPDATE sessions SET provider_id=? WHERE id=?", {sid == "s1" ? OLD : platform::uuid::v4(), sid});
  }

  Json run(const std::string& kind, const std::string& message = "", std::string cid = "") {
    // A fresh id makes each call a new operation. Tests that repeat an operation pass the id
    // themselves.
    if (cid.empty()) cid = platform::uuid::v4();
    return context::start(hub(), hub().session("s1"), kind, cid, message);
  }

  Json event(const std::string& name, const std::string& session_id, Json extra = Json::object()) {
    Json event = {{"hook_event_name", name}, {"session_id", session_id}, {"cwd", (root_ / "ws").string()}};
    // Members given in extra replace the defaults, which is how a test names another workspace
    // through "cwd".
    event.update(extra);
    return event;
  }
  Json hook(const std::string& name, const std::string& session_id, Json extra = Json::object()) {
    return hub().hook("s1", event(name, session_id, std::move(extra)), "tok");
  }

  Json operation(const std::string& id) { return row("SELECT * FROM context_operations WHERE id=?", {id}); }
  // What reached the terminal, in order; calls to the bridge other than writes are left out.
  std::vector<std::string> typed() {
    std::vector<std::string> data;
    for (const auto& call : link_->calls)
      if (call["action"] == "write") data.push_back(call["values"]["data"]);
    return data;
  }
  // Counts the rows returned, so statements select 1 for each match. A COUNT(*) would return one
  // row whatever it counted.
  int count(const std::string& statement) {
    return static_cast<int>(hub().db([&](Connection& c) { return c.query(statement).size(); }));
  }

  std::vector<std::string> writes_;
  bool echo_ = true;
};

TEST_F(Maintenance, EachHoldDefersMaintenanceWithItsOwnSentence) {
  struct Case {
    std::string hold;
    std::string arrange;  // SQL; $PROJECT stands for the project key
    std::string sentence;  // empty: the budget's own sentence
  };
  // Each row sets up one hold by SQL on a session that is otherwise free. The budget row allows 10
  // work tokens and records a usage of 100. The last row leaves an uncertain operation, which
  // holds every later one on the same session.
  const std::vector<Case> cases = {
      {"busy", "UPDATE sessions SET status='working'", "Wait for this agent\u2019s current turn to finish."},
      {"active message", "UPDATE sessions SET active_message='m1'", "Wait for this agent\u2019s current turn to finish."},
      {"paused", "UPDATE sessions SET controls='{\"autoDeliveryPaused\": true}'",
       "Release the agent\u2019s hold before context maintenance."},
      {"turn limit", "UPDATE sessions SET turns=100000", "The saved autonomy or turn limit holds context maintenance."},
      {"budget",
       "INSERT INTO usage_budgets VALUES('$PROJECT',2,'{\"workTokens\": 10, \"estimatedCostUsd\": null, \"agents\": {}}');"
       "INSERT INTO usage VALUES('s1','s1','model',100,0,0,0)",
       ""},
      {"closing time", "INSERT INTO closing_runs(id,project,status,version) VALUES('c1','$PROJECT','collecting',1)",
       "Closing time is active."},
      {"tool decision", "INSERT INTO approvals(id,session_id,status) VALUES('a1','s1','approved')",
       "Resolve pending tool decisions first."},
      {"delivery", "INSERT INTO messages(id,session_id,status) VALUES('m1','s1','uncertain')",
       "Inspect uncertain message delivery first."},
      {"operation", "INSERT INTO context_operations(id,session_id,action,status,started) VALUES('o1','s1','clear','uncertain',1)",
       "Inspect the unfinished context operation before trying another."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold);
    start();
    echo_on_paste();
    claude("s1");
    // Shows that nothing holds the session before the arrangement, so the sentence below can only
    // come from it.
    EXPECT_FALSE(hub().db([&](Connection& db) { return context::blocked(db, session_row("s1")); }));
    // The statements are run as a script because the budget row needs two of them.
    script(platform::text::replace_all(c.arrange, "$PROJECT", project_.string()));
    auto sentence = hub().db([&](Connection& db) { return context::blocked(db, session_row("s1")); });
    // The budget words its own sentence, so the expected text is asked from it. The dereference
    // relies on the arranged usage being over the limit.
    auto expected = c.sentence.empty()
                        ? *hub().db([&](Connection& db) { return work::usage_budgets::reason(db, session_row("s1")); })
                        : c.sentence;
    EXPECT_EQ(sentence.value_or(""), expected);
    // A start has to refuse with the very sentence that blocked() reports, so that the owner reads
    // the same reason in both places.
    EXPECT_EQ(refusal([&] { run("compact"); }), expected);
    EXPECT_TRUE(typed().empty());
    // The refusal comes before anything is typed or stored. Row o1 is left out because the last
    // case inserts it itself.
    EXPECT_EQ(count("SELECT 1 FROM context_operations WHERE id<>'o1'"), 0);
    // The rows outlive start(), so without this clean-up one hold would still apply in the next
    // case.
    script("DELETE FROM sessions; DELETE FROM approvals; DELETE FROM messages; DELETE FROM usage_budgets; "
        "DELETE FROM usage; DELETE FROM closing_runs; DELETE FROM context_operations");
  }
}

TEST_F(Maintenance, ACodexSessionIsRefusedBeforeAnyLockIsTaken) {
  claude("s1");
  sql("UPDATE sessions SET provider_profile='{\"provider\": \"codex\"}'");
  std::promise<void> release;
  std::promise<void> held;
  // Holds the creation lock for as long as the start is being tried. A start that took the lock
  // before looking at the provider would wait here.
  std::thread other([&] {
    std::lock_guard creation(hub().creation_lock);
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the lock is really held; otherwise the start could slip in first and prove
  // nothing.
  held.get_future().wait();
  auto refused = std::async(std::launch::async, [&] { return refusal([&] { run("compact"); }); });
  // The wait is bounded, so a start stuck on the lock shows as a failed check and not as a test
  // that hangs.
  bool answered = refused.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The lock is released and the thread joined before the assertion. A failing ASSERT returns at
  // once, and destroying a thread that can still be joined ends the whole process.
  release.set_value();
  other.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(refused.get(),
            "Automatic context maintenance is not yet verified for this provider. Use a new conversation with the saved "
            "project vault instead.");
  EXPECT_EQ(count("SELECT 1 FROM context_operations"), 0);
}

TEST_F(Maintenance, ACompactIsTypedOnceConfirmedOnScreenAndCompletedByTheToolsHooks) {
  claude("s1");
  // A turn count that can be recognised later in the compaction latch.
  sql("UPDATE sessions SET turns=7");
  const std::string cid = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  auto started = run("compact", "  Keep the plan\n\tand the evidence.  ", cid);
  // The id was given in upper case and comes back in lower case, the form under which the
  // operation is stored.
  EXPECT_EQ(started, (Json{{"id", "abcdef01-2345-4678-9abc-def012345678"}, {"status", "submitted"}, {"duplicate", false}}));
  // Blanks, line breaks and tabs in the reminder fold to single blanks, so the command stays on
  // one line. The Enter follows as a separate write, after the paste has been seen on screen.
  EXPECT_THAT(typed(), ElementsAre("\x1b[200~/compact Keep the plan and the evidence.\x1b[201~", "\r"));
  auto id = started["id"].get<std::string>();
  // The stored operation keeps the reminder as it was given; only the typed form is folded.
  EXPECT_EQ(operation(id)["instruction"], "  Keep the plan\n\tand the evidence.  ");
  EXPECT_EQ(operation(id)["provider_before"], OLD);
  EXPECT_EQ(session_row("s1")["status"], "maintenance");
  // The same id and input again: the stored status, nothing typed again.
  EXPECT_EQ(run("compact", "  Keep the plan\n\tand the evidence.  ", cid)["duplicate"], true);
  EXPECT_EQ(typed().size(), 2u);
  // An id stands for one input. Reusing it with other words is refused, since answering
  // "duplicate" would hide that the new words were never sent.
  EXPECT_EQ(refusal([&] { run("compact", "Other words.", cid); }), "This operation ID belongs to different input.");

  // Only the typed command passes the gate, and no tool runs meanwhile.
  EXPECT_EQ(hook("UserPromptSubmit", OLD, {{"prompt", "Do something else."}})["stopReason"],
            "Wait for context maintenance to finish before starting work.");
  // The blank after the last word is tolerated when the prompt is compared with the typed command.
  EXPECT_FALSE(hook("UserPromptSubmit", OLD, {{"prompt", "/compact Keep the plan and the evidence. "}}).contains("stopReason"));
  // The announcement stores a boundary with the current conversation id, which later serves as the
  // witness for a new id.
  hook("PreCompact", OLD);
  EXPECT_EQ(row("SELECT provider_id FROM context_boundaries WHERE session_id='s1'")["provider_id"], OLD);
  // This event closes the operation. The id stays OLD because a compaction may keep its
  // conversation, and the gate accepts that without a change of binding.
  hook("SessionStart", OLD, {{"source", "compact"}});
  auto done = operation(id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["provider_after"], OLD);
  EXPECT_EQ(done["detail"], "The agent confirmed its context is ready; current project decisions were loaded again.");
  EXPECT_EQ(session_row("s1")["status"], "idle");
  // The latch remembers the turn count at the compaction. The schedule compares it with the
  // session's turns and does not compact again until a new turn has been taken.
  EXPECT_EQ(row("SELECT turns FROM context_compact_latches WHERE session_id='s1'")["turns"], 7);
  // The journal holds two entries for one operation, the request and its completion, told apart by
  // the prefix of their ids.
  EXPECT_EQ(vault_rows("SELECT title FROM records WHERE id='context-complete:" + id + "'").size(), 1u);
  EXPECT_EQ(vault_rows("SELECT title FROM records WHERE id='context:" + id + "'").at(0)["title"], "Requested context compact");
}

TEST_F(Maintenance, TheEchoIsFoundBehindManySmallChunksOfRedrawnScreen) {
  claude("s1");
  // The command arrives one character per chunk behind 700 chunks of redrawn screen, so looking at
  // the latest chunk alone, or at the raw text, would miss it.
  echo_on_paste(40, 700);
  EXPECT_EQ(run("compact", "Keep the plan.")["status"], "submitted");
  // The Enter as the last write shows that the echo was recognised, because an unconfirmed paste
  // is never submitted.
  EXPECT_EQ(typed().back(), "\r");
}

TEST_F(Maintenance, AnUnconfirmedPasteLeavesTheOperationUncertainAndNothingIsTypedAgain) {
  claude("s1");
  // The paste is written but never shown, so the service cannot know whether the terminal took it.
  echo_ = false;
  std::string id = platform::uuid::v4();
  try {
    run("clear", "", id);
    ADD_FAILURE() << "the start went through";
  } catch (const Unavailable& failure) {
    EXPECT_EQ(std::string(failure.what()), UNACKNOWLEDGED);
  }
  // Pressing Enter without the echo could submit something else that stands in the input.
  EXPECT_EQ(typed().size(), 1u);  // no Enter
  EXPECT_EQ(operation(id)["status"], "uncertain");
  EXPECT_EQ(operation(id)["detail"], UNACKNOWLEDGED);
  // The session is not given back for work, since the pasted command may still be waiting in its
  // input.
  EXPECT_EQ(session_row("s1")["status"], "maintenance");
  // A bridge failure is kept as the operation's detail.
  claude("s2");
  link_->refuse = true;
  link_->refuse_text = "Agent process action failed.";
  auto other = platform::uuid::v4();
  // The uncertain operation of s1 does not hold s2; this start fails only because the bridge
  // refuses the call.
  EXPECT_THROW(context::start(hub(), hub().session("s2"), "clear", other), Unavailable);
  EXPECT_EQ(operation(other)["detail"], "Agent process action failed.");
}

TEST_F(Maintenance, ARetryAfterARefusalReusesTheJournalEntryOfItsFirstAttempt) {
  claude("s1");
  const std::string id = platform::uuid::v4();
  // The first attempt journaled its request at an older vault revision, then was refused.
  vault::AppendOptions record;
  record.run_id = "s1";
  // The entry id is built from the operation id, so the retry finds this very record and does not
  // add a second one.
  record.entry_id = "context:" + id;
  // The stored revision is not the vault's current one. The retry must still be taken as the same
  // request, so the comparison may rest on the operation and its reminder but not on the revision.
  vault::append(project_, "control", "user", "Requested context compact",
                Json{{"id", id}, {"vaultRevision", "stale"}, {"reminder", "Keep it."}}, record);
  EXPECT_EQ(run("compact", "Keep it.", id)["status"], "submitted");
  // The journal entry ties the id to "Keep it.", so another reminder under the same id is refused.
  EXPECT_EQ(refusal([&] { context::start(hub(), hub().session("s1"), "compact", id, "Other."); }),
            "This operation ID belongs to different input.");
}

TEST_F(Maintenance, TheReminderOfATypedCompactStaysBelowWhatTheToolTakesAsACommand) {
  claude("s1");
  const std::string at_bound(700, 'a');
  // At 701 characters the reminder is one over the limit for a compact.
  EXPECT_EQ(refusal([&] { run("compact", at_bound + "a"); }), "Use a context reminder up to 700 characters.");
  // A carriage return is refused at any length, with the same sentence. It is the byte typed as
  // Enter, so inside a reminder it could submit the command too early.
  EXPECT_EQ(refusal([&] { run("compact", "line\r"); }), "Use a context reminder up to 700 characters.");
  // A clear does not type its reminder, so it may be longer: 2,000 characters, and 2,001 are
  // refused.
  EXPECT_EQ(refusal([&] { run("clear", std::string(2001, 'a')); }), "Use a context reminder up to 2,000 characters.");
  EXPECT_EQ(refusal([&] { run("tidy"); }), "Choose compact or clear.");
  EXPECT_EQ(refusal([&] { context::start(hub(), hub().session("s1"), "clear", "not-an-id"); }), platform::uuid::malformed);
  // Blanks fold before the bound counts; a clear keeps its reminder untyped.
  EXPECT_EQ(run("compact", "  " + at_bound + "  ")["status"], "submitted");
  EXPECT_EQ(typed()[0], "\x1b[200~/compact " + at_bound + "\x1b[201~");
}

TEST_F(Maintenance, TheIdentityGateTakesOnlyWitnessedConversations) {
  claude("s1");
  // A foreign conversation, and a bound session's event without one.
  EXPECT_EQ(refusal([&] { hook("UserPromptSubmit", NEW, {{"prompt", "hi"}}); }), "The provider session changed.");
  // This event is built by hand because hook() always adds a conversation id. An absent one does
  // not count as a match.
  EXPECT_EQ(refusal([&] { hub().hook("s1", {{"hook_event_name", "Stop"}}, "tok"); }), "The provider session changed.");
  EXPECT_EQ(refusal([&] { hub().hook("s1", {{"hook_event_name", "SessionStart"}, {"source", "clear"}}, "tok"); }),
            "Invalid provider context identity.");
  // A clear typed by hand has no witness, even right after an announced compaction.
  hook("PreCompact", OLD);
  // The boundary stored by the announced compaction vouches only for a start whose source is
  // "compact", not for a clear.
  EXPECT_EQ(refusal([&] { hook("SessionStart", NEW, {{"source", "clear"}}); }),
            "No matching provider context boundary was recorded.");
  // The boundary is still there after the refusal above. It was recorded in the workspace "ws",
  // and this event comes from the directory above it.
  EXPECT_EQ(refusal([&] { hook("SessionStart", NEW, {{"source", "compact"}, {"cwd", root_.string()}}); }),
            "This context boundary belongs to a different workspace.");

  // The service's own clear binds the new id and turns the metrics over.
  sql("INSERT INTO provider_metrics VALUES('s1',?,'l1',?,'{}',0.5,0)", {OLD, wall()});
  sql("INSERT INTO provider_cost_segments VALUES('s1',1.0,0.25,1,0)");
  // The start of a clear by the service leaves the witness that a clear typed by hand lacks.
  auto id = run("clear", "Start over.")["id"].get<std::string>();
  advance(10);
  hook("SessionStart", NEW, {{"source", "clear"}});
  EXPECT_EQ(session_row("s1")["provider_id"], NEW);
  EXPECT_EQ(operation(id)["provider_after"], NEW);
  EXPECT_EQ(row("SELECT previous_id,reason FROM provider_lineage WHERE session_id='s1' AND provider_id=?", {NEW}),
            (Json{{"previous_id", OLD}, {"reason", "clear"}}));
  // The sample time is set to 0, so numbers measured in the old conversation no longer count as
  // fresh, and the reset is counted.
  EXPECT_EQ(row("SELECT provider_id,sampled,resets FROM provider_metrics"),
            (Json{{"provider_id", NEW}, {"sampled", 0.0}, {"resets", 1}}));
  // The open peak is added to the committed cost, 1.0 + 0.25 = 1.25, and the peak starts at 0 for
  // the new conversation. Without this the cost already spent would be lost.
  EXPECT_EQ(row("SELECT committed,peak FROM provider_cost_segments"), (Json{{"committed", 1.25}, {"peak", 0.0}}));
  // A boundary is used up by the change it allowed, so it cannot vouch for another id.
  EXPECT_EQ(count("SELECT 1 FROM context_boundaries"), 0);
  // Later hooks pass with the new id only.
  EXPECT_FALSE(hook("UserPromptSubmit", NEW, {{"prompt", "Go on."}}).contains("stopReason"));
  EXPECT_EQ(refusal([&] { hook("Stop", OLD); }), "The provider session changed.");
}

TEST_F(Maintenance, AnAnnouncedCompactionWitnessesItsNewIdForLessThanFiveMinutes) {
  struct Case {
    double age;
    bool accepted;
  };
  // The limit is exclusive: after 299 seconds the announcement still holds, at exactly 300 it does
  // not.
  for (auto c : {Case{299, true}, Case{300, false}}) {
    SCOPED_TRACE(c.age);
    start();
    claude("s1");
    hook("PreCompact", OLD);
    advance(c.age);
    if (c.accepted) {
      hook("SessionStart", NEW, {{"source", "compact"}});
      EXPECT_EQ(session_row("s1")["provider_id"], NEW);
      // An id taken on once is never taken again, by this session or another.
      sql("UPDATE sessions SET provider_id=?", {OLD});
      hook("PreCompact", OLD);
      EXPECT_EQ(refusal([&] { hook("SessionStart", NEW, {{"source", "compact"}}); }),
                "That provider identity is already owned.");
    } else {
      EXPECT_EQ(refusal([&] { hook("SessionStart", NEW, {{"source", "compact"}}); }),
                "No matching provider context boundary was recorded.");
    }
    // The lineage would otherwise make NEW an owned id in the next case and give the wrong
    // refusal.
    script("DELETE FROM sessions; DELETE FROM provider_lineage; DELETE FROM context_boundaries");
  }
}

TEST_F(Maintenance, ACodexSessionBindsItsFirstConversationAtItsOwnStart) {
  add_session("s1", "starting");
  // An empty provider id means that the session is not bound yet; in this state the first start
  // decides the binding.
  sql("UPDATE sessions SET provider_id='',provider_profile='{\"provider\": \"codex\"}'");
  EXPECT_EQ(refusal([&] { hook("UserPromptSubmit", NEW, {{"prompt", "hi"}}); }),
            "Codex must identify its new conversation before starting work.");
  // A resumed conversation is not a new one, so only the source "startup" may bind the session.
  EXPECT_EQ(refusal([&] { hook("SessionStart", NEW, {{"source", "resume"}}); }),
            "Codex must identify its new conversation before starting work.");
  // The id has to be a UUID, and it is checked before anything is bound.
  EXPECT_EQ(refusal([&] { hook("SessionStart", "thread-1", {{"source", "startup"}}); }), "Invalid Codex session identity.");
  EXPECT_EQ(refusal([&] { hook("SessionStart", NEW, {{"source", "startup"}, {"cwd", root_.string()}}); }),
            "Codex started in a different workspace.");
  std::string upper = NEW;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Braces and upper case are accepted on input, but the bound id is the plain lower-case form.
  // Otherwise the same conversation could later look like a foreign one.
  hook("SessionStart", "{" + upper + "}", {{"source", "startup"}});
  EXPECT_EQ(session_row("s1")["provider_id"], NEW);
  EXPECT_EQ(row("SELECT provider_id,previous_id,reason FROM provider_lineage"),
            (Json{{"provider_id", NEW}, {"previous_id", ""}, {"reason", "startup"}}));
  // Codex's own compaction keeps its conversation id: it passes and changes no binding.
  sql("UPDATE sessions SET status='idle'");
  hook("PreCompact", NEW);
  hook("SessionStart", NEW, {{"source", "compact"}});
  EXPECT_EQ(session_row("s1")["provider_id"], NEW);
  // The lineage still has its single row from the startup, while the latch below shows that the
  // compaction itself was noticed.
  EXPECT_EQ(count("SELECT 1 FROM provider_lineage"), 1);
  EXPECT_EQ(count("SELECT 1 FROM context_compact_latches"), 1);
  // A second Codex session cannot take the same conversation.
  add_session("s2", "starting");
  sql("UPDATE sessions SET provider_id='',provider_profile='{\"provider\": \"codex\"}' WHERE id='s2'");
  // Sent through the hub directly because hook() speaks for s1. One conversation cannot belong to
  // two sessions, even if both would otherwise be allowed to bind it.
  EXPECT_EQ(refusal([&] { hub().hook("s2", event("SessionStart", NEW, {{"source", "startup"}}), "tok"); }),
            "That provider identity is already owned.");
}

// The schedule's decisions, each on a fresh session with one compact rule due.
TEST_F(Maintenance, TheScheduleRunsADueRuleOnlyOnFreshIdleSessionsOverTheirThreshold) {
  struct Case {
    std::string name;
    double since_last_run;  // now - last_run; the rule runs every 60 s
    double used;
    double window;
    double sample_age;
    int latch;  // -1: none; the session has 7 turns
    std::string kind = "compact";
    bool enabled = true;
    bool started;
  };
  // The borders are tested from both sides. A rule is due at 60 seconds but not at 59.9, and 75
  // percent reaches the threshold while 74.9 does not. The window of 1,000,000 uses the lower
  // threshold of 60. A sample of 89 seconds counts and one of 91 does not. A latch of 7 with 7
  // turns means no turn since the last compaction, which stops a compact but not a clear.
  const std::vector<Case> cases = {
      {"due at the cadence", 60, 75, 200000, 10, -1, "compact", true, true},
      {"a tenth of a second early", 59.9, 75, 200000, 10, -1, "compact", true, false},
      {"disabled", 600, 90, 200000, 10, -1, "compact", false, false},
      {"below the threshold", 60, 74.9, 200000, 10, -1, "compact", true, false},
      {"large window threshold", 60, 60, 1000000, 10, -1, "compact", true, true},
      {"stale sample", 60, 90, 200000, 91, -1, "compact", true, false},
      {"fresh sample", 60, 90, 200000, 89, -1, "compact", true, true},
      {"no turn since the last compaction", 60, 90, 200000, 10, 7, "compact", true, false},
      {"a turn since the last compaction", 60, 90, 200000, 10, 6, "compact", true, true},
      {"clear ignores the latch", 60, 90, 200000, 10, 7, "clear", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    echo_on_paste();
    claude("s1");
    sql("UPDATE sessions SET turns=7");
    if (c.latch >= 0) sql("INSERT INTO context_compact_latches VALUES('s1',?)", {c.latch});
    // One value of now serves the rule, the sample and the tick, so the ages in the table are
    // exact and do not depend on how long the setup takes.
    const double now = wall();
    Json definition = {{"enabled", c.enabled},         {"everySeconds", 60}, {"minContextPct", 75},
                       {"minContextPctLargeWindow", 60}, {"message", "Keep the plan."}};
    sql("INSERT INTO context_rules VALUES(?,?,3,?,?)",
        {project_.string(), c.kind, platform::json_text(definition), now - c.since_last_run});
    Json body = {{"context", {{"used_percentage", c.used}, {"context_window_size", c.window}}}};
    sql("INSERT INTO provider_metrics VALUES('s1',?,'l1',?,?,0,0)", {OLD, now - c.sample_age, platform::json_text(body)});
    context::tick(hub(), now);
    auto ops = hub().db([&](Connection& db) { return platform::sqlite::rows_json(db.query("SELECT * FROM context_operations")); });
    EXPECT_EQ(ops.size(), c.started ? 1u : 0u);
    // A due rule moves its last run to now even when the session is not ready, as with the stale
    // sample. It then waits a full 60 seconds again. A disabled or early rule keeps its old time.
    bool claimed = c.enabled && c.since_last_run >= 60;
    EXPECT_EQ(row("SELECT last_run FROM context_rules")["last_run"].get<double>(), claimed ? now : now - c.since_last_run);
    if (c.started) {
      EXPECT_EQ(ops[0]["source"], "context-schedule");
      // The operation id is derived from the session, the kind and the previous run time. The same
      // due slot gives the same id every time, so a second attempt for that slot meets the stored
      // operation and types nothing new.
      auto name = "s1:" + c.kind + ":" + platform::json_text(Json(now - c.since_last_run));
      EXPECT_EQ(ops[0]["id"], platform::uuid::v5(platform::uuid::url_namespace, name));
    }
    // The operation left here would hold the next case, and its rule would be due again.
    script("DELETE FROM sessions; DELETE FROM context_rules; DELETE FROM provider_metrics; "
           "DELETE FROM context_compact_latches; DELETE FROM context_operations");
  }
}

TEST_F(Maintenance, UnansweredOperationsExpireAndADismissalWaitsForTheSessionToClose) {
  claude("s1");
  claude("s2");
  const double now = wall();
  // The limit is 300 seconds, exclusive: this operation is 301 seconds old and expires, while the
  // next one, at exactly 300, stays submitted.
  sql("INSERT INTO context_operations(id,session_id,action,status,started) VALUES('old','s1','compact','submitted',?)",
      {now - 301});
  sql("INSERT INTO context_operations(id,session_id,action,status,started) VALUES('edge','s1','clear','submitted',?)",
      {now - 300});
  // Only 5 seconds old, so its age cannot be the reason; it turns uncertain because its session is
  // closed.
  sql("INSERT INTO context_operations(id,session_id,action,status,started) VALUES('gone','s2','clear','preparing',?)",
      {now - 5});
  sql("UPDATE sessions SET status='maintenance' WHERE id='s1'");
  sql("UPDATE sessions SET status='closed' WHERE id='s2'");
  context::tick(hub(), now);
  EXPECT_EQ(operation("old")["status"], "uncertain");
  EXPECT_EQ(operation("old")["detail"], "Completion receipt missing. Inspect saved terminal history; automatic replay is disabled.");
  // Uncertain is not an end state. The finish time stays empty until a person has settled the
  // operation.
  EXPECT_TRUE(operation("old")["finished"].is_null());
  EXPECT_EQ(operation("edge")["status"], "submitted");
  EXPECT_EQ(operation("gone")["status"], "uncertain");
  EXPECT_EQ(session_row("s1")["status"], "maintenance");

  // A restart interrupts the session; the first tick turns its operation uncertain.
  start();
  // The stored status "maintenance" does not survive a restart, because the terminal it referred
  // to is gone.
  EXPECT_EQ(session_row("s1")["status"], "interrupted");
  context::tick(hub(), now + 1);
  EXPECT_EQ(operation("edge")["status"], "uncertain");
  // A late completion does not revive it.
  sql("UPDATE sessions SET status='maintenance' WHERE id='s1'");
  // The event carries the bound id, so the gate lets it through. Even so the operation is not
  // completed, and the session is not released to idle.
  hook("SessionStart", OLD, {{"source", "clear"}});
  EXPECT_EQ(operation("edge")["status"], "uncertain");
  EXPECT_EQ(session_row("s1")["status"], "maintenance");

  // One sentence answers each failed condition: a session still open, an unknown id, and an
  // operation that is not uncertain.
  const std::string sentence =
      "Close the affected session and inspect its saved terminal before dismissing an uncertain operation.";
  auto dismiss = [&](const std::string& id) {
    return context::action(hub(), project_.string(), {{"action", "dismiss-context"}, {"id", id}});
  };
  EXPECT_EQ(refusal([&] { dismiss("edge"); }), sentence);  // its session is still open
  EXPECT_EQ(refusal([&] { dismiss("nothing"); }), sentence);
  sql("UPDATE sessions SET status='closed' WHERE id='s1'");
  // Closing the session was the only thing missing, so the same request now succeeds.
  EXPECT_EQ(dismiss("edge"), (Json{{"saved", true}}));
  EXPECT_EQ(operation("edge")["status"], "abandoned");
  // The operation is now abandoned and no longer uncertain, so it cannot be dismissed twice and
  // the vault below holds a single record of it.
  EXPECT_EQ(refusal([&] { dismiss("edge"); }), sentence);
  EXPECT_EQ(vault_rows("SELECT title FROM records WHERE title='Dismissed uncertain context operation'").size(), 1u);
}

TEST_F(Maintenance, TheOwnerSavesRulesWithinTheirBoundsAndSeesThemWithTheHistory) {
  // Each call sends a rule for compact at version 0 unless the given members replace these, so a
  // row names only what it tests.
  auto save = [&](Json extra) {
    Json body = {{"action", "save-context-rule"}, {"kind", "compact"}, {"version", 0}};
    body.update(extra);
    return context::action(hub(), project_.string(), body);
  };
  const std::string cadence = "Choose compact or clear and a cadence from one minute to one day.";
  const std::string thresholds = "Context thresholds must be from 0 to 100 percent.";
  struct Case {
    Json body;
    std::string refusal;
  };
  // Types are strict as well as ranges: 7200.0 and true are no cadence, 1 is not a valid
  // "enabled", and true is no percentage. The reminder's limit follows the kind, 700 characters
  // for compact and 2,000 for clear. Version 0 means that no rule is stored yet; 1, 0.0 and null
  // do not match it.
  const std::vector<Case> refused = {
      {{{"kind", "tidy"}}, cadence},
      {{{"everySeconds", 59}}, cadence},
      {{{"everySeconds", 86401}}, cadence},
      {{{"everySeconds", 7200.0}}, cadence},
      {{{"everySeconds", true}}, cadence},
      {{{"enabled", 1}}, cadence},
      {{{"minContextPct", -1}}, thresholds},
      {{{"minContextPctLargeWindow", 100.5}}, thresholds},
      {{{"minContextPct", "75"}}, thresholds},
      {{{"minContextPct", true}}, thresholds},
      {{{"message", std::string(701, 'a')}}, "Use a context reminder up to 700 characters."},
      {{{"kind", "clear"}, {"message", std::string(2001, 'a')}}, "Use a context reminder up to 2,000 characters."},
      {{{"kind", "clear"}, {"message", "a\rb"}}, "Use a context reminder up to 2,000 characters."},
      {{{"version", 1}}, "This context rule changed. Refresh first."},
      {{{"version", 0.0}}, "This context rule changed. Refresh first."},
      {{{"version", nullptr}}, "This context rule changed. Refresh first."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(refusal([&] { save(c.body); }), c.refusal);
  }
  EXPECT_EQ(count("SELECT 1 FROM context_rules"), 0);

  // Without any stored rule the view still lists both kinds with their defaults, switched off and
  // at version 0, which is the version the first save has to send.
  auto view = context::state(hub(), project_.string());
  ASSERT_EQ(view["rules"].size(), 2u);
  EXPECT_EQ(view["rules"][0]["action"], "compact");
  EXPECT_EQ(view["rules"][1]["version"], 0);
  EXPECT_TRUE(view["rules"][1]["lastRun"].is_null());
  EXPECT_EQ(view["rules"][1]["everySeconds"], 7200);
  EXPECT_EQ(view["rules"][1]["enabled"], false);

  // One day is still allowed, and so is a fractional percentage. Line feeds and tabs may stand in
  // a reminder; only the carriage return was refused above.
  EXPECT_EQ(save({{"kind", "clear"}, {"everySeconds", 86400}, {"minContextPct", 50.5}, {"message", "a\n\tb"}}),
            (Json{{"saved", true}, {"version", 1}}));
  const double saved_at = wall();
  advance(100);
  EXPECT_EQ(save({{"kind", "clear"}, {"version", 1}, {"enabled", true}, {"everySeconds", 60}})["version"], 2);
  // Version 1 was replaced by the save before, so a form opened earlier cannot overwrite the newer
  // rule.
  EXPECT_EQ(refusal([&] { save({{"kind", "clear"}, {"version", 1}}); }), "This context rule changed. Refresh first.");
  view = context::state(hub(), project_.string());
  EXPECT_EQ(view["rules"][0]["action"], "compact");
  EXPECT_EQ(view["rules"][1]["version"], 2);
  // The first save sets the last run to its own time, so a new rule is not due at once. The second
  // save, 100 seconds later, leaves that time alone.
  EXPECT_EQ(view["rules"][1]["lastRun"], saved_at);
  EXPECT_EQ(view["rules"][1]["message"], view["rules"][0]["message"]);  // a left-out reminder takes the default

  claude("s1");
  add_session("s2", "closed", "retired-agent");
  sql("INSERT INTO context_operations(id,session_id,action,status,started) VALUES('o2','s2','clear','completed',1)");
  view = context::state(hub(), project_.string());
  ASSERT_EQ(view["sessions"].size(), 1u);
  EXPECT_EQ(view["sessions"][0]["id"], "s1");
  // The closed session is missing from the list of sessions, but its operation stays in the
  // history under the agent's name.
  EXPECT_EQ(view["history"][0]["agentName"], "retired-agent");
  EXPECT_EQ(refusal([&] { context::action(hub(), project_.string(), {{"action", "tidy-context"}}); }),
            "Unknown context action.");
  // The session exists but belongs to another project than the one named, and the sentence does
  // not tell this apart from a session that is unavailable.
  EXPECT_EQ(refusal([&] {
              context::action(hub(), "/elsewhere", {{"action", "run-context"}, {"sessionId", "s1"}, {"kind", "clear"}});
            }),
            "This agent session belongs to a different project or is unavailable.");
}

}  // namespace
}  // namespace quorvel::testing
