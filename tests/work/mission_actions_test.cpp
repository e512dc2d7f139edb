// Owner and agent actions on missions: creation and its repeats, the status table of
// start, resume, pause and cancel, the checks before a mission runs again, and a
// cancel that goes on past a session that could not be stopped.
#include <gmock/gmock.h>

#include "team/organization.h"
#include "work/mission_fixture.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

// A fixed id lets a test name the mission before it exists and compare whole answer texts. It has
// to be valid UUID text, since creation refuses a command id in any other form.
constexpr const char* M1 = "22222222-2222-4222-8222-222222222222";
constexpr const char* M2 = "33333333-3333-4333-8333-333333333333";

// The helpers look at the traces an owner action leaves, which are records in the vault and the
// row in durable_missions. The tests act through the engine, then compare these traces with the
// event list, the read receipts and the calls on the link.
class MissionActions : public Missions {
 protected:
  // Matches by title alone, so a plan stored under another title, such as the retitled one below,
  // would not be counted here.
  std::vector<Json> plan_records() { return vault_rows("SELECT * FROM records WHERE title='Mission plan: Ship the page'"); }
  // The title is built from the action, so "pause" finds "Mission pause". The mission id is not
  // part of the search, and a count covers the whole project of the test.
  std::vector<Json> control_records(const std::string& action) {
    return vault_rows("SELECT * FROM records WHERE kind='control' AND title='Mission " + action + "'");
  }
  // Writes the column directly and goes past the engine, so no event or control record comes of
  // it. The status table test relies on that when it compares the full event list after forcing
  // finished statuses.
  void set_status(const std::string& mid, const std::string& s) {
    sql("UPDATE durable_missions SET status=? WHERE id=?", {s, mid});
  }
};

// The command id is the key of a mission. The same plan under the same id answers with the
// existing mission and writes nothing new but a read receipt, while a different plan or project
// under that id is refused.
TEST_F(MissionActions, CreateIsIdempotentByCommandIdAndCanonicalPlan) {
  auto first = engine().action(project(), plan(M1));
  // Compares text instead of values, so the member order and the spacing of the answer are fixed
  // too.
  EXPECT_EQ(platform::json_text(first), "{\"id\": \"" + std::string(M1) + "\", \"duplicate\": false}");
  auto stored = mission(M1);
  EXPECT_EQ(stored["status"], "draft");
  EXPECT_EQ(stored["detail"], "Review the plan, then start it.");
  EXPECT_EQ(stored["checkpoint"], "{}");
  EXPECT_EQ(stored["created"], stored["updated"]);
  // Decoding and encoding again gives back the same text only if the definition was stored in
  // canonical form. The comparison of a repeat with the stored plan needs such a stable form.
  EXPECT_EQ(stored["definition"], work::mission_contract::encode(platform::parse_json(stored["definition"].get<std::string>())));

  // The same plan in another member order, with its id in braces and upper case.
  Json again = platform::parse_json(work::mission_contract::encode(plan(M1)));
  again["commandId"] = "{" + std::string("22222222-2222-4222-8222-222222222222") + "}";
  EXPECT_EQ(engine().action(project(), again)["duplicate"], true);
  // An ASSERT, because the next lines index the first row and must not run on an empty list.
  ASSERT_EQ(plan_records().size(), 1u);
  EXPECT_EQ(plan_records()[0]["status"], "recorded");
  EXPECT_EQ(plan_records()[0]["id"], "mission:" + std::string(M1));
  EXPECT_EQ(events(M1), std::vector<std::string>{"created"});
  // Creation and its accepted repeat leave one receipt each, although the repeat adds no event and
  // no plan record.
  EXPECT_EQ(reads("create-durable-mission"), 2);

  auto retitled = plan(M1);
  retitled["title"] = "Another page";
  EXPECT_EQ(refusal([&] { engine().action(project(), retitled); }), "This mission ID was used for different work.");
  fs::create_directories(root_ / "other");
  // The plan is unchanged here and only the project differs, which is enough to make it different
  // work.
  EXPECT_EQ(refusal([&] { engine().action((root_ / "other").string(), plan(M1)); }),
            "This mission ID was used for different work.");
  auto unknown_agent = plan(M1);
  // The id is already taken and the plan differs from the stored one, yet the answer names the
  // agent. The contract is therefore checked before the plan is compared with the stored mission.
  unknown_agent["steps"][0]["agentId"] = "quorvel-ghost";
  EXPECT_EQ(refusal([&] { engine().action(project(), unknown_agent); }), "Choose an active project agent for every step.");
  // The count was 2 before the three refused calls, and only one of them adds to it.
  EXPECT_EQ(reads("create-durable-mission"), 3) << "a refused repeat keeps its read receipt; a contract refusal has none";
}

// The author decides how a plan is recorded: "proposed" when authorAgentId names an agent,
// "recorded" when the field is absent, as in the test above.
TEST_F(MissionActions, PlansOfAgentsAreProposedAndRetiredAgentsCannotBePlanned) {
  auto by_chief = plan(M1);
  by_chief["authorAgentId"] = "quorvel-chief";
  create(by_chief);
  EXPECT_EQ(plan_records()[0]["status"], "proposed");
  EXPECT_EQ(plan_records()[0]["agent"], "quorvel-chief");

  auto team = team::registry(*runner_, Json{{"path", project()}});
  // The loop takes references so that the mark lands in the registry document that is saved as a
  // whole below. With copies the agent would stay active.
  for (auto& agent : team["agents"])
    if (agent["id"] == BYTE) agent["retired"] = true;
  team::save(*runner_, Json{{"path", project()}}, team);
  // This id already has a mission with the same steps, and the agent was accepted then. The
  // refusal shows that the agents are checked again on a repeat.
  EXPECT_EQ(refusal([&] { create(plan(M1)); }), "Choose an active project agent for every step.");
}

// One mission walks through the whole table, so each call depends on the status left by the one
// before. The event list near the end sums up the walk, and a step added in between must be added
// there as well.
TEST_F(MissionActions, StatusTableOfStartResumePauseAndCancel) {
  auto mid = create(plan(M1));
  EXPECT_EQ(refusal([&] { act("cancel", "not-a-uuid"); }), platform::uuid::malformed);
  EXPECT_EQ(refusal([&] { act("launch", mid); }), "Unknown mission action.");
  // "launch" is an unknown action as well, but the refusal speaks of the project. Ownership of the
  // mission is checked before the name of the action.
  EXPECT_EQ(refusal([&] { engine().action("/elsewhere", {{"action", "launch"}, {"id", mid}}); }),
            "This mission belongs to a different project or is unavailable.");
  // A body without an action is a missing key, which throws NotFound and gives no refusal text of
  // its own.
  EXPECT_THROW(engine().action(project(), {{"id", mid}}), NotFound);

  EXPECT_EQ(platform::json_text(act("pause", mid)), "{\"id\": \"" + mid + "\", \"status\": \"paused\"}");
  EXPECT_EQ(act("pause", mid)["status"], "paused") << "pausing twice succeeds twice";
  // The second pause changes no status but still writes its own control record, and its own event.
  EXPECT_EQ(control_records("pause").size(), 2u);
  EXPECT_EQ(control_records("pause")[0]["body"], "{\n  \"missionId\": \"" + mid + "\"\n}");
  EXPECT_EQ(act("start", "{" + mid + "}")["status"], "running") << "a paused draft starts";
  EXPECT_EQ(detail(mid), "");
  EXPECT_EQ(refusal([&] { act("start", mid); }), "Only a draft or paused mission can start or resume.");
  // A start is receipted under the resume name. The successful start counts once and the refused
  // one leaves nothing.
  EXPECT_EQ(reads("resume-durable-mission"), 1);
  act("pause", mid);
  EXPECT_EQ(act("resume", mid)["status"], "running");
  EXPECT_EQ(act("cancel", mid)["status"], "cancelled");
  // The statuses are forced because awaiting_review and blocked are normally reached by advancing,
  // not by an owner action.
  for (const char* finished : {"cancelled", "awaiting_review", "blocked"}) {
    set_status(mid, finished);
    EXPECT_EQ(refusal([&] { act("cancel", mid); }), "This mission has already finished.") << finished;
    EXPECT_EQ(refusal([&] { act("pause", mid); }), "This mission has already finished.") << finished;
  }
  // Refused calls and the forced statuses leave no event, so only the creation and the six
  // successful actions appear.
  EXPECT_EQ(events(mid), (std::vector<std::string>{"created", "pause", "pause", "start", "pause", "resume", "cancel"}));

  auto draft = create(plan(M2));
  // A draft accepts resume as well as start, and the event carries the name of the action that was
  // asked for.
  EXPECT_EQ(act("resume", draft)["status"], "running");
  EXPECT_EQ(events(draft).back(), "resume");
}

// These actions are passed on to other parts of the work code. M1 is never created in this test,
// so each lookup has to fail.
TEST_F(MissionActions, HandOversReachTheirOwnersWithoutAnIdCheck) {
  EXPECT_EQ(refusal([&] { engine().action(project(), {{"action", "inspect-handoff"}}); }),
            "Managed handoff recovery is unavailable.");
  // Each owner looks the mission up itself.
  Json body = {{"id", M1}, {"commandId", M2}, {"messageId", M2}, {"stepId", "step-a"}, {"outcome", "failed"},
               {"decision", "no_effects_observed"}, {"note", "A note that is long enough."}, {"acknowledge", true},
               {"stepIds", {"step-a"}}};
  // The shared body holds the fields of all five actions together, so that the lookup of the
  // mission refuses and not a check for a missing field.
  for (const char* name : {"inspect-recovery", "explore-alternative", "inspect-effects", "reconcile-effects", "fork"}) {
    body["action"] = name;
    EXPECT_EQ(refusal([&] { engine().action(project(), body); }),
              "This mission belongs to a different project or is unavailable.")
        << name;
  }
}

// A mission linked to a goal depends on the status of that goal. Here "paused" holds the mission
// back, and "awaiting_plan_review" lets it start.
TEST_F(MissionActions, AMissionOfANonRunningGoalCannotRunAgain) {
  auto mid = create(plan(M1));
  sql("INSERT INTO project_goals(id,status) VALUES('g','paused')");
  sql("INSERT INTO goal_missions(goal_id,mission_id) VALUES('g',?)", {mid});
  EXPECT_EQ(refusal([&] { act("start", mid); }), "Resume the owning goal before dispatching its mission.");
  sql("UPDATE project_goals SET status='awaiting_plan_review'");
  EXPECT_EQ(act("start", mid)["status"], "running");
  sql("UPDATE project_goals SET status='paused'");
  // The mission is running by now, so its own status would refuse the start too, with another
  // text. Getting the goal's text proves the order of the two checks.
  EXPECT_EQ(refusal([&] { act("start", mid); }), "Resume the owning goal before dispatching its mission.")
      << "the goal is asked before the mission's own status";
}

// Doubt can sit in three places: the command of a step, the message that carried it, and an
// owner's answer linked to that message. Each is cleared before the next is set, so every refusal
// has a single cause.
TEST_F(MissionActions, DeliveriesInDoubtKeepAMissionFromRunningAgain) {
  constexpr const char* DOUBT =
      "This mission has an uncertain, cancelled or unreported delivery. Inspect the agent history; it cannot be "
      "replayed automatically.";
  auto mid = create(plan(M1));
  set_status(mid, "needs_attention");
  auto a = message_of(mid, "step-a");
  sql("INSERT INTO mission_commands VALUES(?,?,'step-a','s1','needs_attention',NULL,'t','t')", {a, mid});
  EXPECT_EQ(refusal([&] { act("resume", mid); }), DOUBT);
  sql("UPDATE mission_commands SET status='queued'");
  // The message has the same id as the command. Through this shared id the engine gets from a step
  // to its delivery.
  sql("INSERT INTO messages(id,session_id,body,source,status) VALUES(?,'s1','x','mission','uncertain')", {a});
  EXPECT_EQ(refusal([&] { act("resume", mid); }), DOUBT);
  sql("UPDATE messages SET status='delivered'");
  sql("INSERT INTO messages(id,session_id,body,source,status) VALUES('answer','s1','x','user','cancelled')");
  // The link ties the answer to the step's message, which makes a cancelled answer count against
  // the mission.
  sql("INSERT INTO work_question_links VALUES('answer','q1',?,'mission',?)", {a, mid});
  EXPECT_EQ(refusal([&] { act("resume", mid); }), DOUBT);
  sql("UPDATE messages SET status='delivered' WHERE id='answer'");
  // With all three places cleared, a mission in needs_attention resumes and its detail is emptied.
  EXPECT_EQ(act("resume", mid)["status"], "running");
  EXPECT_EQ(detail(mid), "");
}

// Cancel treats work by how far it got. Queued messages of the mission are withdrawn, a delivered
// one keeps its status, and a session is interrupted only if its current turn belongs to a step of
// the mission.
TEST_F(MissionActions, CancelWithdrawsQueuedWorkAndStopsOnlyTheTurnOnItsStep) {
  session_of(ADA);
  session_of(BYTE);
  add_session("s-other", "working", "quorvel-testing-scout");
  auto mid = create(plan(M1));
  auto a = message_of(mid, "step-a");
  auto b = message_of(mid, "step-b");
  sql("INSERT INTO mission_commands VALUES(?,?,'step-a',?,'queued',NULL,'t','t'),(?,?,'step-b',?,'queued',NULL,'t','t')",
      {a, mid, "s-" + std::string(ADA), b, mid, "s-" + std::string(BYTE)});
  sql("INSERT INTO messages(id,session_id,body,source,status) VALUES(?,?,'x','m','delivered'),(?,?,'x','m','queued'),"
      "('answer',?,'x','user','queued'),('other','s-other','x','user','queued')",
      {a, "s-" + std::string(ADA), b, "s-" + std::string(BYTE), "s-" + std::string(ADA)});
  sql("INSERT INTO work_question_links VALUES('answer','q1',?,'mission',?)", {a, mid});
  // Ada works on a continuation of step-a; the other session works on other work.
  sql("UPDATE sessions SET status='working',active_message='cont' WHERE id=?", {"s-" + std::string(ADA)});
  // The active message "cont" is not the step's own message. Only this link leads from it back to
  // step-a, so without it Ada's session would look busy with other work.
  sql("INSERT INTO work_question_links VALUES('cont','q2',?,'mission',?)", {a, mid});
  sql("UPDATE sessions SET active_message='other' WHERE id='s-other'");

  EXPECT_EQ(platform::json_text(act("cancel", mid)), "{\"id\": \"" + mid + "\", \"status\": \"cancelled\"}");
  EXPECT_EQ(message_status(a), "delivered");
  // Step-b was still queued, so it can be withdrawn, and its idle session needs no interruption.
  EXPECT_EQ(message_status(b), "cancelled");
  EXPECT_EQ(message_status("answer"), "cancelled");
  EXPECT_EQ(message_status("other"), "queued");
  // Collects the target of each write in order, so an interruption sent to the session on other
  // work would show up as an extra entry.
  std::vector<std::string> cancelled;
  for (const auto& call : link_->calls)
    if (call["action"] == "write") cancelled.push_back(call["values"]["sessionId"]);
  // Ctrl-C, then the clearing of the prompt Claude Code puts back.
  EXPECT_EQ(cancelled, (std::vector<std::string>{"s-" + std::string(ADA), "s-" + std::string(ADA)}));
  EXPECT_EQ(command(mid, "step-a")["status"], "needs_attention") << "the interrupted turn ends as a failed one";
  EXPECT_EQ(command(mid, "step-b")["status"], "queued") << "commands are never changed by the owner's actions";
  EXPECT_EQ(status(mid), "cancelled");
}

// Pausing only keeps new work from being sent out. What is already queued or being worked on is
// left alone.
TEST_F(MissionActions, PauseChangesNoMessageAndSendsNoControl) {
  session_of(ADA);
  auto mid = running(plan(M1));
  auto a = message_of(mid, "step-a");
  sql("INSERT INTO mission_commands VALUES(?,?,'step-a',?,'queued',NULL,'t','t')", {a, mid, "s-" + std::string(ADA)});
  sql("INSERT INTO messages(id,session_id,body,source,status) VALUES(?,?,'x','m','queued')", {a, "s-" + std::string(ADA)});
  // The session is busy with the very message of this mission, the state in which a cancel would
  // write to it. The empty call list is therefore a real difference between the two actions.
  sql("UPDATE sessions SET status='working',active_message=?", {a});
  act("pause", mid);
  EXPECT_EQ(message_status(a), "queued");
  EXPECT_TRUE(link_->calls.empty());
}

// Stopping sessions may fail one by one, but the mission must still end as cancelled, with its
// event and control record, and the answer must name what is left running.
TEST_F(MissionActions, ACancelThatCannotStopASessionStillFinishesAndNamesIt) {
  session_of(ADA);
  session_of(BYTE);
  auto mid = create(plan(M1));
  for (const char* step : {"step-a", "step-b"}) {
    auto sid = "s-" + agent_of(step);
    sql("INSERT INTO mission_commands VALUES(?,?,?,?,'queued',NULL,'t','t')", {message_of(mid, step), mid, step, sid});
    // Both sessions have to be on a step of this mission, or cancel would not try to stop them.
    sql("UPDATE sessions SET status='working',active_message=? WHERE id=?", {message_of(mid, step), sid});
  }
  // Switched on only now, so that the setup above is not touched by it.
  link_->refuse = true;
  auto answer = act("cancel", mid);
  EXPECT_EQ(answer["status"], "cancelled");
  // The members unstoppedSessions and detail come only with a failure. The plain cancel in the
  // earlier test compares its full answer text and has neither.
  ASSERT_EQ(answer["unstoppedSessions"].size(), 2u) << "the second session was tried after the first failed";
  EXPECT_EQ(answer["unstoppedSessions"][0]["sessionId"], "s-" + std::string(ADA));
  EXPECT_EQ(answer["unstoppedSessions"][1]["error"], "Agent process action failed.");
  EXPECT_THAT(answer["detail"].get<std::string>(),
              HasSubstr("these agent sessions could not be stopped: s-" + std::string(ADA) + ", s-" + BYTE));
  EXPECT_EQ(status(mid), "cancelled");
  EXPECT_EQ(events(mid).back(), "cancel");
  EXPECT_EQ(control_records("cancel").size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
