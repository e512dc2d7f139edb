// The hook chain of the session manager from entry to reply, for every event but tool
// requests (hook_tools_test.cpp): identity, late hooks, the boundary records, the
// gathered context, turn start and end, the Codex handshake, context maintenance,
// prompt admission, the repeated-failure guard and the halt.
#include <gmock/gmock.h>

#include "hub_fixture.h"
#include "platform/errors.h"
#include "providers/codex_provider.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test sends events through the hub's public hook call and then checks the traces they leave:
// the hub's own rows, the events behind store_, the project's vault file and the calls that link_
// recorded. They are separate places, so a test that wants to show that nothing happened has to
// look at each one that matters.
class HookChain : public Hub {
 protected:
  // Fills in what a case leaves out so that it passes the identity check. An empty name sends no
  // hook_event_name at all, which is how the nameless provider event is made. A case about
  // identity passes its own session_id, and one about the token calls hub().hook directly, because
  // the token is fixed here.
  Json hook(const std::string& name, Json fields = Json::object(), const std::string& sid = "s1") {
    if (!name.empty()) fields["hook_event_name"] = name;
    // Taken from the stored row at call time, so a test that changes provider_id still sends a
    // matching id, and one that empties it sends an empty string.
    if (!fields.contains("session_id")) fields["session_id"] = session_row(sid)["provider_id"];
    return hub().hook(sid, fields, "tok");
  }
  // Lists one session's events in the order they were written. Comparing the whole list therefore
  // shows both that the expected event is there and that no other was added.
  std::vector<std::string> kinds(const std::string& sid = "s1") {
    return hub().db([&](Connection& c) {
      std::vector<std::string> found;
      for (const auto& entry : c.query("SELECT kind FROM events WHERE session_id=? ORDER BY seq", {sid}))
        found.push_back(entry.text("kind"));
      return found;
    });
  }
  // Takes the newest event of the kind across all sessions, so in a test with several sessions it
  // answers for the one that was hooked last. Without such an event it returns null, and nothing
  // is parsed.
  Json last_event(const std::string& kind) {
    auto found = row("SELECT body FROM events WHERE kind=? ORDER BY seq DESC LIMIT 1", {kind});
    return found.is_null() ? Json() : platform::parse_json(found["body"].get<std::string>());
  }
  // Reads the store behind store_, not the hub's events table that kinds() reads. The list is not
  // filtered by session and grows over a whole test, so loops look at back() or at the size.
  std::vector<std::string> city() {
    std::vector<std::string> types;
    for (const auto& entry : store_->db([](Connection& c) {
           std::vector<Json> rows;
           for (const auto& found : c.query("SELECT type FROM events ORDER BY rowid")) rows.push_back(found.json());
           return rows;
         }))
      types.push_back(entry["type"]);
    return types;
  }
  // Looks for the file instead of querying it, which tells a vault that was never created from one
  // that has no records.
  bool has_vault() { return fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"); }
  std::vector<Json> boundaries() {
    std::vector<Json> found;
    for (const auto& call : link_->calls)
      if (call["action"] == "boundary") found.push_back(call["values"]);
    return found;
  }
  // Only for replies that carry context. A stop reply holds just continue and stopReason, so tests
  // that may get one check for stopReason or hookSpecificOutput instead.
  static std::string context_of(const Json& reply) { return reply["hookSpecificOutput"]["additionalContext"]; }
};

TEST_F(HookChain, OnlyTheSessionsOwnTokenIsAcceptedAndARefusalWritesNothing) {
  add_session("s1");
  add_session("blank");
  sql("UPDATE sessions SET token='' WHERE id='blank'");
  add_session("none");
  sql("UPDATE sessions SET token=NULL WHERE id='none'");
  // The last three cases guard the sessions without a usable token: a stored empty string must not
  // match an empty token, though the two are equal, and a stored NULL matches neither an empty nor
  // a filled one. "to" is a prefix of the right token and is refused as well.
  struct Case {
    const char* sid;
    const char* token;
  } cases[] = {{"s1", "tok2"}, {"s1", ""}, {"s1", "to"}, {"blank", ""}, {"none", ""}, {"none", "tok"}};
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { hub().hook(c.sid, Json{{"hook_event_name", "Stop"}}, c.token); }),
              "Invalid agent hook identity.")
        << c.sid << " " << c.token;
  }
  EXPECT_EQ(refusal([&] { hub().hook("missing", Json::object(), "tok"); }),
            "This agent session belongs to a different project or is unavailable.");
  // The token is right here, so the call gets past the identity check and is refused for the shape
  // of the event alone.
  EXPECT_EQ(refusal([&] { hub().hook("s1", Json::array(), "tok"); }), "A hook event must be an object.");
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_FALSE(has_vault());
}

TEST_F(HookChain, ALateHookIsRecordedAndAnsweredWithoutTheBoundary) {
  for (const char* status : {"closed", "interrupted", "closing"}) {
    // The status doubles as the session id, which gives each status its own session and its own
    // event list.
    add_session(status, status);
    EXPECT_EQ(hook("Stop", {{"last_assistant_message", "Late."}}, status),
              (Json{{"continue", false}, {"stopReason", "This saved session is closed or interrupted."}}));
    // The single entry shows that a late event is stored under its own kind in place of the usual
    // "hook" row, not in addition to it.
    EXPECT_EQ(kinds(status), std::vector<std::string>{"late-hook"});
  }
  // The stored body keeps the event name and a fixed detail; the assistant message that came with
  // the late Stop is dropped.
  EXPECT_EQ(last_event("late-hook"),
            (Json{{"hook_event_name", "Stop"},
                  {"detail", "Ignored lifecycle update after the session was closed or interrupted."}}));
  EXPECT_FALSE(has_vault());
  EXPECT_TRUE(link_->calls.empty());
}

TEST_F(HookChain, EveryBoundaryIsJournaledWithItsReadReceiptAndEventRow) {
  add_session("s1", "working");
  // A Stop with a message yields two records, the result and a plan made from the text, while an
  // empty message yields the result only. The nameless event gets a substitute title in the
  // records and a different substitute, provider-boundary, as the operation of its read receipt.
  struct Case {
    std::string name;
    Json fields;
    std::vector<std::string> records;  // kind:title:status
    std::string operation;
  } cases[] = {
      {"Stop", {{"last_assistant_message", "Shipped the fix."}},
       {"result:Stop:recorded", "plan:Agent report and proposed decisions:proposed"}, "Stop"},
      {"Stop", {{"last_assistant_message", ""}}, {"result:Stop:recorded"}, "Stop"},
      {"StopFailure", {{"error", "crashed"}}, {"result:StopFailure:recorded"}, "StopFailure"},
      {"", {{"tool_name", "Read"}}, {"operation:Provider event:recorded"}, "provider-boundary"},
      {"PostToolUse", {{"tool_name", "Read"}}, {"operation:PostToolUse:recorded"}, "PostToolUse"},
  };
  for (const auto& c : cases) {
    // All cases share one vault, so the count taken before the hook marks where the new records
    // begin. The first case starts at 0 because there is no file to query yet; it adds two
    // records, so the second case starts at 2 and looks at index 2 onwards.
    auto before = has_vault() ? vault_rows("SELECT seq FROM records").size() : 0;
    hook(c.name, c.fields);
    // The order by seq is what makes the index comparison with the earlier count valid.
    auto records = vault_rows("SELECT kind,title,status,scope,scope_key,run_id,agent,body FROM records ORDER BY seq");
    std::vector<std::string> added;
    for (auto i = before; i < records.size(); ++i) {
      const auto& r = records[i];
      added.push_back(r["kind"].get<std::string>() + ":" + r["title"].get<std::string>() + ":" + r["status"].get<std::string>());
      EXPECT_EQ(r["scope"], "agent");
      EXPECT_EQ(r["scope_key"], "coder");
      EXPECT_EQ(r["run_id"], "s1");
      EXPECT_EQ(r["agent"], "coder");
    }
    EXPECT_EQ(added, c.records) << c.name;
    EXPECT_EQ(vault_rows("SELECT operation FROM reads ORDER BY rowid DESC LIMIT 1")[0]["operation"], c.operation);
    auto stored = last_event("hook");
    // The event row keeps a missing name missing: for the nameless case both sides are null, and
    // no substitute title is written into the body.
    EXPECT_EQ(stored.value("hook_event_name", Json()), c.name.empty() ? Json() : Json(c.name));
  }
  // Checked over all five cases together: only the Stop with a message may have produced a plan,
  // and its body is the bare message rather than the event's JSON.
  auto plan = vault_rows("SELECT body FROM records WHERE kind='plan'");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["body"], "Shipped the fix.");
}

TEST_F(HookChain, SessionStartMakesTheSessionReadyAndAnswersTheContext) {
  add_session("s1", "failed");
  // Leftovers of an earlier turn. A start has to clear both, or the session would look idle while
  // still holding a running turn and a message.
  sql("UPDATE sessions SET turn_started=5, active_message='m1'");
  advance(3);
  auto reply = hook("SessionStart", {{"source", "startup"}});
  EXPECT_EQ(reply["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_THAT(context_of(reply), StartsWith("Project vault read receipt "));
  EXPECT_THAT(context_of(reply), HasSubstr("\nCURRENT SAVED DELIVERY STATUS as of "));
  auto session = session_row("s1");
  EXPECT_EQ(session["status"], "idle");
  EXPECT_TRUE(session["turn_started"].is_null());
  EXPECT_TRUE(session["active_message"].is_null());
  EXPECT_EQ(city(), std::vector<std::string>{"agent.session_ready"});
  // At a session start consumeSteer is false, so waiting steering is read but left in place for a
  // later tool boundary. The tool is an empty string because the event names none.
  EXPECT_EQ(boundaries()[0], (Json{{"sessionId", "s1"}, {"tool", ""}, {"consumeSteer", false}}));

  // A compaction or clearing boundary changes no status.
  for (const char* source : {"compact", "clear"}) {
    sql("UPDATE sessions SET status='working'");
    EXPECT_TRUE(hook("SessionStart", {{"source", source}}).contains("hookSpecificOutput"));
    EXPECT_EQ(session_row("s1")["status"], "working");
  }
  // Still the one event from the startup, so neither the compact nor the clear start announced the
  // session as ready again.
  EXPECT_EQ(city().size(), 1u);
}

// A terminal agent is back at its prompt after a failed turn, so its session takes the
// next message; an endpoint worker's failed turn waits for the owner's resume.
TEST_F(HookChain, TurnEndsSetIdleOrFailedAndAnswerNothing) {
  struct Case {
    const char* sid;
    const char* name;
    const char* provider;
    const char* status;
    const char* city;
  } cases[] = {{"s1", "Stop", "claude", "idle", "agent.session_completed"},
               {"s2", "StopFailure", "claude", "idle", "agent.session_failed"},
               {"s3", "StopFailure", "codex", "idle", "agent.session_failed"},
               {"s4", "StopFailure", "api", "failed", "agent.session_failed"}};
  for (const auto& c : cases) {
    add_session(c.sid, "working");
    // The provider inside the profile decides between idle and failed after StopFailure. Turn
    // start and active message are set so that the checks below can see them cleared for each
    // provider.
    sql("UPDATE sessions SET turn_started=5, active_message='m1', provider_profile=? WHERE id=?",
        {platform::json_text(Json{{"provider", c.provider}}), c.sid});
    // Steering is waiting on purpose: it must not appear in the reply of a turn end, yet it is
    // still recorded as delivered at that boundary.
    link_->steers[c.sid] = "Also check the README.";
    auto reply = hook(c.name, {{"error", "boom"}}, c.sid);
    EXPECT_EQ(reply, Json::object()) << c.sid;  // never context, even with steering
    auto session = session_row(c.sid);
    EXPECT_EQ(session["status"], c.status) << c.sid;
    EXPECT_TRUE(session["turn_started"].is_null());
    EXPECT_TRUE(session["active_message"].is_null());
    EXPECT_EQ(city().back(), c.city);
    EXPECT_EQ(last_event("steer-delivered")["boundary"], c.name);
  }
}

TEST_F(HookChain, ATurnEndAfterACloseChangesNothing) {
  add_session("s1", "working");
  // The callback closes the session from inside the boundary call, after the entry check saw it as
  // working. That is why the reply has a different stopReason from the late-hook one, and why the
  // status write has to respect a close that happened in between.
  link_->on_call = [&](const std::string& action, const Json&) {
    if (action == "boundary") sql("UPDATE sessions SET status='closed'");
  };
  EXPECT_EQ(hook("Stop"), (Json{{"continue", false}, {"stopReason", "This session has been closed."}}));
  EXPECT_EQ(session_row("s1")["status"], "closed");
  EXPECT_TRUE(city().empty());
}

TEST_F(HookChain, SteeringIsInjectedAndRecordedAtEveryBoundary) {
  add_session("s1", "idle");
  // The steering event names the message the session was working on, so m7 has to come back as its
  // messageId.
  sql("UPDATE sessions SET active_message='m7'");
  link_->steers["s1"] = "Prefer small commits.";
  auto start = hook("SessionStart");
  EXPECT_THAT(context_of(start), StartsWith("OWNER STEERING FOR THIS TURN: Prefer small commits.\nProject vault read receipt "));
  EXPECT_EQ(last_event("steer-delivered"),
            (Json{{"boundary", "SessionStart"}, {"tool", ""}, {"text", "Prefer small commits."}, {"messageId", "m7"}}));
  // Taken over at a tool boundary, and gone afterwards.
  hook("PostToolUse", {{"tool_name", "Read"}});
  // The session start delivered the text without consuming it, so this second hook could deliver
  // it again, now with consumeSteer true. The third hook finds none left and its context begins
  // with the receipt.
  EXPECT_EQ(boundaries().back()["consumeSteer"], true);
  EXPECT_EQ(last_event("steer-delivered")["tool"], "Read");
  auto later = hook("PostToolUse", {{"tool_name", "Read"}});
  EXPECT_THAT(context_of(later), StartsWith("Project vault read receipt "));
}

TEST_F(HookChain, TheClosingNoticeLeadsTheContextWhileAClosingRunIsActive) {
  add_session("s1", "idle");
  sql("INSERT INTO closing_runs(id,project,status) VALUES('c1',?,'collecting')", {project_.string()});
  EXPECT_THAT(context_of(hook("PostToolUse")), StartsWith("\nOWNER REQUESTED CLOSING TIME. Finish the current bounded step"));
  // The session now belongs to the run, and its active message is the run's request for it, so the
  // general notice gives way to the instruction to save a report.
  sql("INSERT INTO closing_members(closing_id,session_id,request_id,phase) VALUES('c1','s1','req','queued')");
  sql("UPDATE sessions SET active_message='req'");
  EXPECT_THAT(context_of(hook("PostToolUse")),
              StartsWith("\nOWNER CLOSING REQUEST: save a truthful state/next-steps report using this turn\u2019s"));
  // With the run closed the notice disappears, although the member row and the matching active
  // message are still there.
  sql("UPDATE closing_runs SET status='closed'");
  EXPECT_THAT(context_of(hook("PostToolUse")), StartsWith("Project vault read receipt "));
}

TEST_F(HookChain, AnAdmittedPromptStartsATurnAndAcknowledgesItsReceipt) {
  add_session("s1", "idle");
  // 49 is one below the default limit of 50, so this prompt takes the last turn. A tool count of 7
  // shows that the counter starts again with each admitted turn.
  sql("UPDATE sessions SET active_message='m1', turns=49, tool_count=7");
  sql("INSERT INTO message_submissions(id,stage,prepared_at,submitted_at) VALUES('m1','submitted',1,2)");
  advance(10);
  auto reply = hook("UserPromptSubmit", {{"prompt", "Work."}});
  EXPECT_THAT(context_of(reply), HasSubstr("\nCURRENT SAVED DELIVERY STATUS as of "));
  auto session = session_row("s1");
  EXPECT_EQ(session["status"], "working");
  EXPECT_EQ(session["turns"], 50);
  EXPECT_EQ(session["tool_count"], 0);
  // The turn start is the time of the prompt, after the clock was advanced by 10.
  EXPECT_DOUBLE_EQ(session["turn_started"].get<double>(), wall());
  EXPECT_EQ(row("SELECT stage FROM message_submissions WHERE id='m1'")["stage"], "acknowledged");
  EXPECT_EQ(city(), std::vector<std::string>{"agent.session_working"});

  // The 50 turns of the default policy are spent: the next prompt changes nothing.
  sql("UPDATE sessions SET status='idle'");
  // The check compares before counting: 49 was admitted and became 50, and 50 is refused. The
  // status was put back to idle first, so a prompt that wrongly started a turn would show.
  EXPECT_EQ(hook("UserPromptSubmit")["stopReason"],
            "This session reached its saved turn budget. Review its history and limits before further work.");
  EXPECT_EQ(session_row("s1")["turns"], 50);
  EXPECT_EQ(session_row("s1")["status"], "idle");
}

TEST_F(HookChain, TheSavedTurnLimitAndUsageHoldsStopAPromptAndWriteNothing) {
  add_session("s1", "idle");
  // The project's policy replaces the default limit. With maxTurns 3 and 3 turns used, the session
  // is exactly at the limit and gets no further turn.
  sql("INSERT INTO autonomy_policies VALUES(?,2,?)", {project_.string(), R"({"maxTurns": 3})"});
  sql("UPDATE sessions SET turns=3, active_message='m1'");
  sql("INSERT INTO message_submissions(id,stage,prepared_at) VALUES('m1','submitted',1)");
  EXPECT_EQ(hook("UserPromptSubmit")["stopReason"],
            "This session reached its saved turn budget. Review its history and limits before further work.");
  // A token limit holds a provider whose usage is not verified, before the turn limit.
  sql("UPDATE sessions SET provider_profile='{\"provider\": \"gemini\"}'");
  sql("INSERT OR REPLACE INTO usage_budgets(project,version,definition) VALUES(?,1,?)",
      {project_.string(), R"({"workTokens": 1000})"});
  auto held = hook("UserPromptSubmit");
  EXPECT_THAT(held["stopReason"].get<std::string>(), StartsWith("This provider\u2019s usage measurement is not verified yet."));
  auto session = session_row("s1");
  EXPECT_EQ(session["turns"], 3);
  EXPECT_EQ(session["status"], "idle");
  // A prompt held by a limit leaves its message at submitted, so the message does not count as
  // received by the agent.
  EXPECT_EQ(row("SELECT stage FROM message_submissions")["stage"], "submitted");
  EXPECT_TRUE(city().empty());
}

TEST_F(HookChain, APromptOfASessionClosedMeanwhileKeepsItsReceiptAndStartsNoTurn) {
  add_session("s1", "idle");
  sql("UPDATE sessions SET active_message='m1'");
  // The message has not even reached submitted. The prompt hook itself proves that the agent
  // received it, so the receipt goes straight to acknowledged although the session is closed
  // before a turn can start.
  sql("INSERT INTO message_submissions(id,stage,prepared_at) VALUES('m1','preparing',1)");
  link_->on_call = [&](const std::string& action, const Json&) {
    if (action == "boundary") sql("UPDATE sessions SET status='closed'");
  };
  EXPECT_EQ(hook("UserPromptSubmit")["stopReason"], "This session has been closed.");
  EXPECT_EQ(row("SELECT stage FROM message_submissions WHERE id='m1'")["stage"], "acknowledged");
  EXPECT_EQ(session_row("s1")["status"], "closed");
  EXPECT_TRUE(city().empty());
}

TEST_F(HookChain, AStartingCodexSessionWaitsForItsStartupPrompt) {
  add_session("s1", "starting");
  sql("UPDATE sessions SET provider_profile='{\"provider\": \"codex\"}'");
  // Codex gets its context at the start but stays in starting, unlike the other agents, which
  // become idle here. Only the startup prompt completes the handshake.
  EXPECT_TRUE(hook("SessionStart", {{"source", "startup"}}).contains("hookSpecificOutput"));
  EXPECT_EQ(session_row("s1")["status"], "starting");
  EXPECT_EQ(hook("UserPromptSubmit", {{"prompt", "Do something else."}})["stopReason"],
            "The agent has not completed its startup handshake.");
  EXPECT_EQ(session_row("s1")["status"], "starting");
  // Whitespace around the startup prompt is ignored in the comparison; the text between has to
  // match.
  auto prompt = std::string(" \n") + providers::codex_provider::STARTUP_PROMPT + "\n\t";
  // The matching prompt is stopped as well, with a message that says it worked. It moves the
  // session to idle and announces it as ready, but no turn is counted.
  EXPECT_EQ(hook("UserPromptSubmit", {{"prompt", prompt}})["stopReason"], "Quorvel connected. Waiting for queued project work.");
  EXPECT_EQ(session_row("s1")["status"], "idle");
  EXPECT_EQ(session_row("s1")["turns"], 0);
  EXPECT_EQ(city(), std::vector<std::string>{"agent.session_ready"});

  // An interrupt of Codex is a failed turn end in the journal; the session takes the next message.
  sql("UPDATE sessions SET status='working'");
  // Interrupt is turned into StopFailure before it is journaled. The record carries that title, an
  // error text supplied by the hub, and the original name in provider_event.
  EXPECT_EQ(hook("Interrupt"), Json::object());
  EXPECT_EQ(session_row("s1")["status"], "idle");
  auto journaled = vault_rows("SELECT kind,body FROM records WHERE title='StopFailure'");
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0]["kind"], "result");
  auto body = platform::parse_json(journaled[0]["body"].get<std::string>());
  EXPECT_EQ(body["error"], "The user interrupted the Codex turn.");
  EXPECT_EQ(body["provider_event"], "Interrupt");
}

TEST_F(HookChain, CodexsOwnStartNamesTheConversationThatAResumeContinues) {
  add_session("s1", "starting");
  // With the stored id empty, the hook helper sends an empty session_id in the first call below,
  // which is how the case without an id is made.
  sql("UPDATE sessions SET provider_profile='{\"provider\": \"codex\"}',provider_id='',workspace=?", {root_.string()});
  // No id, or one that is not a UUID, binds nothing; a well-formed one is kept in canonical form.
  EXPECT_EQ(refusal([&] { hook("SessionStart", {{"source", "startup"}, {"cwd", root_.string()}}); }),
            "Invalid Codex session identity.");
  EXPECT_EQ(refusal([&] { hook("SessionStart", {{"source", "startup"}, {"session_id", "../other"}, {"cwd", root_.string()}}); }),
            "Invalid Codex session identity.");
  EXPECT_EQ(session_row("s1")["provider_id"], "");
  // The upper-case id is accepted and stored in lower case. From then on the session is bound, and
  // the next hook with another valid UUID is refused as a changed session.
  hook("SessionStart", {{"source", "startup"}, {"session_id", "01A28CA0-F6AA-7342-BBF4-D4AB7142AA0C"}, {"cwd", root_.string()}});
  EXPECT_EQ(session_row("s1")["provider_id"], "01a28ca0-f6aa-7342-bbf4-d4ab7142aa0c");
  EXPECT_EQ(refusal([&] { hook("UserPromptSubmit", {{"prompt", "x"}, {"session_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}); }),
            "The provider session changed.");
  EXPECT_EQ(session_row("s1")["provider_id"], "01a28ca0-f6aa-7342-bbf4-d4ab7142aa0c");

  // Other agents' ids are chosen by the service at launch and never taken from a hook.
  add_session("s2");
  sql("UPDATE sessions SET provider_id='' WHERE id='s2'");
  EXPECT_EQ(refusal([&] { hook("SessionStart", {{"source", "startup"}, {"session_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}}, "s2"); }),
            "The provider session changed.");
  EXPECT_EQ(session_row("s2")["provider_id"], "");
}

TEST_F(HookChain, DuringMaintenanceOnlyTheTypedCommandPasses) {
  add_session("s1", "maintenance");
  auto prompt = [&](const std::string& text) { return hook("UserPromptSubmit", {{"prompt", text}}); };
  const std::string wait = "Wait for context maintenance to finish before starting work.";
  EXPECT_EQ(prompt("/compact")["stopReason"], wait);  // no operation yet
  // An operation that is still preparing does not let its command through; it has to be submitted.
  sql("INSERT INTO context_operations(id,session_id,action,status,started,instruction) "
      "VALUES('o1','s1','compact','preparing',1,'')");
  EXPECT_EQ(prompt("/compact")["stopReason"], wait);
  // The expected command is built from the stored instruction with its ends trimmed and its inner
  // whitespace reduced to single spaces: "keep   the\n tests  " gives "/compact keep the tests". A
  // blank instruction gives the bare command, and clear ignores its instruction. The prompt is
  // trimmed only at its ends, so extra spaces inside it are refused.
  struct Case {
    const char* action;
    const char* instruction;
    const char* accepted;
    const char* refused;
  } cases[] = {{"compact", "  ", "/compact", "/compact  now"},
               {"compact", "keep   the\n tests  ", "/compact keep the tests", "/compact keep   the tests"},
               {"clear", "ignored words", "/clear", "/clear ignored words"}};
  // Start times rise from 2, which gives each operation its own id and makes it later than those
  // that earlier cases left submitted.
  double started = 2;
  for (const auto& c : cases) {
    sql("INSERT INTO context_operations(id,session_id,action,status,started,instruction) VALUES(?,'s1',?,'submitted',?,?)",
        {"o" + std::to_string(started), c.action, started, c.instruction});
    ++started;
    auto passed = prompt(std::string("  ") + c.accepted + "\n");
    EXPECT_TRUE(passed.contains("hookSpecificOutput")) << c.accepted;
    EXPECT_EQ(prompt(c.refused)["stopReason"], wait) << c.refused;
  }
  // The accepted commands are not work: they neither end the maintenance status nor use up a turn.
  EXPECT_EQ(session_row("s1")["status"], "maintenance");
  EXPECT_EQ(session_row("s1")["turns"], 0);
}

TEST_F(HookChain, TheSameFailureThreeTimesInARowTripsTheBudget) {
  // Builds a Bash event whose tool input is the command plus optional members. The same fields
  // serve for failure and success, since only the event name tells them apart.
  auto failure = [](const char* command, Json extra = Json::object()) {
    Json input = {{"command", command}};
    input.update(extra);
    return Json{{"tool_name", "Bash"}, {"tool_input", input}};
  };
  // count is the session's failure_count after the last event. With ls, ls, pwd it runs 1, 2, 1,
  // while ls, ls, a success and ls again ends at 1 because the success cleared the run. The three
  // turn failures reach 3 despite different error texts.
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, Json>> events;
    int count;
    bool tripped;
  } cases[] = {
      {"another command restarts the run",
       {{"PostToolUseFailure", failure("ls")}, {"PostToolUseFailure", failure("ls")}, {"PostToolUseFailure", failure("pwd")}},
       1, false},
      {"prompts and tool requests do not break the run",
       {{"PostToolUseFailure", failure("ls")}, {"UserPromptSubmit", {}}, {"PostToolUseFailure", failure("ls")},
        {"SessionStart", {{"source", "compact"}}}, {"PostToolUseFailure", failure("ls")}},
       3, true},
      {"a success in between clears it",
       {{"PostToolUseFailure", failure("ls")}, {"PostToolUseFailure", failure("ls")}, {"PostToolUse", failure("ls")},
        {"PostToolUseFailure", failure("ls")}},
       1, false},
      {"member order does not count",
       {{"PostToolUseFailure", failure("ls", {{"timeout", 5}})},
        {"PostToolUseFailure", Json{{"tool_name", "Bash"}, {"tool_input", {{"timeout", 5}, {"command", "ls"}}}}},
        {"PostToolUseFailure", failure("ls", {{"timeout", 5}})}},
       3, true},
      {"values and types do",
       {{"PostToolUseFailure", failure("ls", {{"timeout", 5}})}, {"PostToolUseFailure", failure("ls", {{"timeout", "5"}})}},
       1, false},
      {"turn failures without a tool share one key",
       {{"StopFailure", {{"error", "a"}}}, {"StopFailure", {}}, {"StopFailure", {{"error", "b"}}}}, 3, true},
  };
  // Sessions are named f0, f1 and so on in table order. The check after the loop relies on f3
  // being the member order case, so a case inserted before it changes which session is tested
  // there.
  int n = 0;
  for (const auto& c : cases) {
    auto sid = "f" + std::to_string(n++);
    add_session(sid, "working");
    Json reply;
    for (const auto& [name, fields] : c.events) {
      // Some events change the status, such as StopFailure, which can leave the session idle, so
      // each event starts from working again.
      sql("UPDATE sessions SET status='working' WHERE id=?", {sid});
      reply = hook(name, fields, sid);
    }
    EXPECT_EQ(session_row(sid)["failure_count"], c.count) << c.title;
    // The default covers replies without a stopReason, such as a context reply. For StopFailure
    // the tripped limit is the exception to the empty answer that turn ends otherwise give.
    bool tripped = reply.value("stopReason", "") == "Repeated-failure limit reached. The owner can revise the plan and resume.";
    EXPECT_EQ(tripped, c.tripped) << c.title;
    auto budget = row("SELECT body FROM events WHERE session_id=? AND kind='budget'", {sid});
    EXPECT_EQ(!budget.is_null(), c.tripped) << c.title;
    if (c.tripped) {
      EXPECT_EQ(platform::parse_json(budget["body"].get<std::string>())["reason"],
                "The same operation failed three times. Inspect the failure and revise the plan before resuming.");
    }
  }
  // A fourth failure of the same operation trips again.
  hook("PostToolUseFailure", failure("ls", {{"timeout", 5}}), "f3");
  // Tripping does not reset the count. It goes on to 4 and writes a second budget event, so the
  // limit applies from the third failure on and not just at the third.
  EXPECT_EQ(session_row("f3")["failure_count"], 4);
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events WHERE session_id='f3' AND kind='budget'")["n"], 2);
}

TEST_F(HookChain, AHaltedSessionStopsAtTheNextBoundaryButNotAtTurnEnds) {
  add_session("s1", "working");
  // deny is false, so it is the halted flag alone that stops the session.
  link_->states["s1"] = {{"halted", true}, {"deny", {{"deny", false}, {"reason", ""}}}};
  const Json halted = {{"continue", false}, {"stopReason", "Stopped at the next operation boundary as requested."}};
  // A run of two failures is under way. The successful tool event still clears it, which shows
  // that the failure count is kept even when the reply is the halt.
  sql("UPDATE sessions SET failure_key='k', failure_count=2");
  EXPECT_EQ(hook("PostToolUse", {{"tool_name", "Read"}}), halted);
  EXPECT_EQ(session_row("s1")["failure_count"], 0);
  EXPECT_EQ(session_row("s1")["status"], "idle");
  EXPECT_EQ(hook("PreCompact"), halted);
  EXPECT_EQ(hook("PreToolUse", {{"tool_name", "Read"}}), halted);
  EXPECT_EQ(session_row("s1")["tool_count"], 0);  // stopped before the tool decision counts it

  // A prompt is admitted first, then stopped.
  sql("UPDATE sessions SET active_message='m1'");
  sql("INSERT INTO message_submissions(id,stage,prepared_at) VALUES('m1','submitted',1)");
  EXPECT_EQ(hook("UserPromptSubmit"), halted);
  EXPECT_EQ(session_row("s1")["turns"], 1);
  // The halt sets the admitted turn back to idle, but the turn stays counted and the message
  // acknowledged.
  EXPECT_EQ(session_row("s1")["status"], "idle");
  EXPECT_EQ(row("SELECT stage FROM message_submissions")["stage"], "acknowledged");
  // Only the admitted prompt reached the city events; the status changes made by the halts
  // announced nothing.
  EXPECT_EQ(city(), std::vector<std::string>{"agent.session_working"});

  // A start still gets its context and a turn end its empty answer while the halted flag is set.
  EXPECT_TRUE(hook("SessionStart").contains("hookSpecificOutput"));
  EXPECT_EQ(hook("Stop"), Json::object());

  // A session closed while the call ran stays closed.
  link_->on_call = [&](const std::string& action, const Json&) {
    if (action == "boundary") sql("UPDATE sessions SET status='closed'");
  };
  // The halt is answered as before, but its change to idle must not overwrite the close made
  // during the boundary call.
  EXPECT_EQ(hook("PostToolUse"), halted);
  EXPECT_EQ(session_row("s1")["status"], "closed");
}

TEST_F(HookChain, CompactionsAndNamelessEventsGetTheContextReply) {
  add_session("s1", "idle");
  for (const Json& name : {Json(), Json("PreCompact"), Json("PostCompact")}) {
    // The hub is called directly here, so the event has to carry the session's provider id itself.
    Json event = {{"tool_name", "Read"}, {"session_id", "claude"}};
    if (!name.is_null()) event["hook_event_name"] = name;
    auto reply = hub().hook("s1", event, "tok");
    // The reply repeats the event's name, and for the nameless event that is null rather than a
    // substitute.
    EXPECT_EQ(reply["hookSpecificOutput"]["hookEventName"], name);
    EXPECT_THAT(context_of(reply), StartsWith("Project vault read receipt "));
  }
  EXPECT_EQ(session_row("s1")["status"], "idle");
}

// A name that no agent tool reports is refused before anything is recorded, a closed
// session's late hook included.
TEST_F(HookChain, AnUnknownEventNameIsRefusedAndNotJournaled) {
  add_session("s1", "idle");
  add_session("late", "closed");
  // Names are matched exactly, so lower-case "stop" is unknown, and a number or an array that
  // contains "Stop" is refused like an unknown name. For the closed session this means that the
  // name check comes before the late-hook record.
  for (const char* sid : {"s1", "late"})
    for (const Json& name : {Json("Notification"), Json("stop"), Json(7), Json::array({"Stop"})}) {
      EXPECT_EQ(refusal([&] {
                  hub().hook(sid, Json{{"hook_event_name", name}, {"tool_name", "Read"}, {"session_id", "claude"}}, "tok");
                }),
                "Unknown agent hook event.")
          << sid << " " << name;
    }
  EXPECT_TRUE(kinds("s1").empty());
  EXPECT_TRUE(kinds("late").empty());
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_FALSE(has_vault());
}

}  // namespace
}  // namespace quorvel::testing
