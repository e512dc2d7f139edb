// The owner's goal actions: create and its limits, the version test, and the status
// table of start, pause, cancel, resume and complete.
#include "goals_fixture.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

class GoalActions : public GoalsHub {
 protected:
  int reads(const std::string& operation) {
    return static_cast<int>(vault_rows("SELECT * FROM reads WHERE operation='" + operation + "'").size());
  }
  int vault_records(const std::string& title) {
    return static_cast<int>(vault_rows("SELECT * FROM records WHERE title='" + title + "'").size());
  }
};

TEST_F(GoalActions, ANewGoalIsADraftJournaledOnce) {
  EXPECT_EQ(act(create_body()), (Json{{"id", GOAL}, {"duplicate", false}}));
  auto goal = this->goal();
  EXPECT_EQ(goal["status"], "draft");
  EXPECT_EQ(goal["version"], 1);
  EXPECT_EQ(goal["detail"], "Review this objective and its limits before starting.");
  EXPECT_TRUE(goal["resume_status"].is_null());
  EXPECT_TRUE(goal["owner_session"].is_null());
  EXPECT_EQ(events(), (std::vector<std::string>{"created"}));
  auto record = vault_rows("SELECT * FROM records WHERE id='goal:" + GOAL + "'");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["title"], "Goal: Launch page");
  EXPECT_EQ(record[0]["kind"], "plan");

  // Repeats, in any spelling of the id and whatever became of the goal, write nothing.
  owner("start");
  // The id is sent in capitals but answered in the stored lower-case form, so both spellings meet
  // the same goal.
  auto upper = GOAL;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(act(create_body(upper)), (Json{{"id", GOAL}, {"duplicate", true}}));
  EXPECT_EQ(events().front(), "created");
  // Starting the goal has added further events by now, so the test counts the created events
  // instead of comparing the whole list.
  EXPECT_EQ(count_of("created"), 1);
  EXPECT_EQ(vault_records("Goal: Launch page"), 1);
}

TEST_F(GoalActions, TheSameIdForOtherWorkIsRefused) {
  create();
  // Each entry changes one field of the default body, so every one of these fields is shown on its
  // own to count towards whether a repeated create is the same work.
  const std::vector<Json> changes = {{{"title", "Other"}}, {{"mode", "bounded"}}, {{"maxPlans", 3}},
                                     {{"maxSteps", 4}},     {{"criteria", "Other."}}};
  for (const auto& change : changes)
    EXPECT_EQ(refusal([&] { act(create_body(GOAL, change)); }), "This goal ID belongs to different work.") << change;
  // The body is unchanged here and only the project differs, which is enough to make the id belong
  // to other work.
  EXPECT_EQ(refusal([&] { goals().action("/elsewhere", create_body()); }), "This goal ID belongs to different work.");
}

TEST_F(GoalActions, CreateChecksItsLimits) {
  const char* TEXTS = "Provide a title, objective and concrete acceptance criteria.";
  const char* LIMITS = "Choose reviewed or bounded mode, 1\u20135 plans and 2\u201310 steps per plan.";
  struct Case {
    Json change;
    const char* refusal;  // "" when accepted
  };
  // Text limits count characters, not bytes: the two-byte \xC3\xA9 plus 119 letters is 120
  // characters in 121 bytes and passes. Blank text is refused. Counts must be JSON integers, so
  // true, 2.0 and "2" fail even where their value would fit. The largest unsigned 64-bit number is
  // there because it would turn into -1 if it were narrowed to a signed type.
  const std::vector<Case> cases = {
      {{{"title", std::string(120, 't')}}, ""},  {{{"title", std::string(121, 't')}}, TEXTS},
      {{{"title", "\xC3\xA9" + std::string(119, 't')}}, ""},
      {{{"title", "   "}}, TEXTS},               {{{"title", " x "}}, ""},
      {{{"title", 5}}, TEXTS},                   {{{"objective", std::string(4001, 'o')}}, TEXTS},
      {{{"criteria", ""}}, TEXTS},               {{{"criteria", std::string(4000, 'c')}}, ""},
      {{{"maxPlans", true}}, LIMITS},            {{{"maxPlans", 2.0}}, LIMITS},
      {{{"maxPlans", "2"}}, LIMITS},             {{{"maxPlans", 5}}, ""},
      {{{"maxPlans", 0}}, LIMITS},               {{{"maxPlans", -1}}, LIMITS},
      {{{"maxPlans", INFINITE}}, LIMITS},           {{{"maxSteps", 1}}, LIMITS},
      {{{"maxSteps", 2}}, ""},                   {{{"maxSteps", 10}}, ""},
      {{{"maxSteps", 11}}, LIMITS},              {{{"mode", "Bounded"}}, LIMITS},
      {{{"maxSteps", 18446744073709551615ull}}, LIMITS},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = uuid(++n);
    EXPECT_EQ(refusal([&] { act(create_body(id, c.change)); }), c.refusal) << c.change;
    // A refused create must leave no row behind, and an accepted one must leave a row, so the two
    // sides are compared as booleans.
    EXPECT_EQ(goal(id).is_null(), std::string(c.refusal) != "") << c.change;
  }
  // The number 5 is the position of the \" x \" case in the table, since ids count up from 1.
  // Adding a case before it means changing this number.
  EXPECT_EQ(goal(uuid(5))["title"], " x ") << "texts are stored as sent";
}

TEST_F(GoalActions, IdsAndActionsAreCheckedBeforeAnythingIsWritten) {
  create();
  // A body that lacks its action or its id raises NotFound, unlike an id that is present but
  // malformed, which gets the uuid message below.
  EXPECT_THROW(act({{"id", GOAL}}), NotFound);
  EXPECT_THROW(act({{"action", "create"}}), NotFound);
  EXPECT_THROW(act({{"action", "start"}, {"version", 1}}), NotFound);
  for (const Json& id : {Json("not-a-uuid"), Json(7), Json(nullptr)})
    EXPECT_EQ(refusal([&] { act({{"action", "start"}, {"id", id}, {"version", 1}}); }),
              platform::uuid::malformed);
  EXPECT_EQ(refusal([&] { act(create_body("x\x01y")); }), platform::uuid::malformed);
  // The receipt for an action is a row in reads, so zero rows show that the bad ids were turned
  // away before the first write.
  EXPECT_EQ(reads("goal-start"), 0);
}

TEST_F(GoalActions, AVersionThatIsNotTheGoalsOwnIsStale) {
  create();
  // The goal is at version 1, so "1" and true test that the comparison does not convert types. The
  // null entry is never sent: it stands for a body without a version.
  for (const Json& version : {Json(), Json("1"), Json(true), Json(2), Json(INFINITE),
                              Json(std::numeric_limits<double>::quiet_NaN())}) {
    Json body = {{"action", "start"}, {"id", GOAL}};
    if (!version.is_null()) body["version"] = version;
    EXPECT_EQ(refusal([&] { act(body); }), "The goal changed. Refresh before acting.") << version;
  }
  // Both the version and the action name are wrong here, and the answer is about the version, so
  // that test comes first.
  EXPECT_EQ(refusal([&] { act({{"action", "launch"}, {"id", GOAL}, {"version", 7}}); }),
            "The goal changed. Refresh before acting.");
  EXPECT_EQ(refusal([&] { owner("launch"); }), "Unknown goal action.");
  EXPECT_EQ(reads("goal-launch"), 1) << "the receipt comes before the unknown name";
  EXPECT_EQ(status(), "draft");
}

TEST_F(GoalActions, StartedGoalPlansOnTheChiefsSession) {
  create();
  EXPECT_EQ(owner("start"), (Json{{"id", GOAL}, {"status", "planning"}}));
  auto goal = this->goal();
  EXPECT_EQ(goal["version"], 2);
  EXPECT_EQ(goal["owner_session"], CHIEF);
  auto queued = turns();
  ASSERT_EQ(queued.size(), 1u);
  // The turn id is derived from the goal, the plan number and the version after the start.
  // Starting raised the version from 1 to 2, hence version:2, and the same inputs would give the
  // same id again.
  EXPECT_EQ(queued[0]["id"], platform::uuid::v5(GOAL, "plan:1:version:2"));
  EXPECT_EQ(queued[0]["status"], "queued");
  EXPECT_EQ(queued[0]["ordinal"], 1);
  auto message = row("SELECT * FROM messages WHERE id=?", {queued[0]["id"].get<std::string>()});
  EXPECT_EQ(message["source"], "goal:" + GOAL);
  EXPECT_EQ(message["session_id"], CHIEF);
  // The plan turn is queued before the start event is written, so start is the last entry and not
  // the second.
  EXPECT_EQ(events(), (std::vector<std::string>{"created", "chief-plan-queued", "start"}));
  EXPECT_EQ(vault_records("Goal start"), 1);
  EXPECT_EQ(reads("goal-start"), 1);

  // A second start at the current version is refused for the status, while the same call at
  // version 1 is refused as stale before the status matters. Neither may queue another turn.
  EXPECT_EQ(refusal([&] { owner("start"); }), "Only a draft goal can start.");
  EXPECT_EQ(refusal([&] { act({{"action", "start"}, {"id", GOAL}, {"version", 1}}); }),
            "The goal changed. Refresh before acting.");
  EXPECT_EQ(turns().size(), 1u);
}

TEST_F(GoalActions, PauseAndCancelFollowTheStatusTable) {
  const char* FINISHED = "This goal has finished.";
  const char* INACTIVE = "Only active goals can be paused.";
  struct Case {
    std::string from, action, refusal;
  };
  // Finished goals refuse both actions with one message. Pausing needs a goal in one of the five
  // active statuses at the foot of the pause rows, while cancelling also works on drafts, paused
  // goals and those waiting for attention or final review.
  const std::vector<Case> cases = {
      {"draft", "pause", INACTIVE},          {"paused", "pause", INACTIVE},
      {"needs_attention", "pause", INACTIVE}, {"awaiting_final_review", "pause", INACTIVE},
      {"complete", "pause", FINISHED},       {"cancelled", "pause", FINISHED},
      {"complete", "cancel", FINISHED},      {"cancelled", "cancel", FINISHED},
      {"planning", "pause", ""},             {"reviewing", "pause", ""},
      {"running", "pause", ""},              {"awaiting_plan_review", "pause", ""},
      {"awaiting_owner", "pause", ""},       {"draft", "cancel", ""},
      {"needs_attention", "cancel", ""},     {"awaiting_final_review", "cancel", ""},
      {"paused", "cancel", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = uuid(++n);
    create({}, id);
    force(c.from, id);
    // Read after the status is forced, so that the comparison below measures only the step made by
    // the action.
    auto version = goal(id)["version"].get<int>();
    EXPECT_EQ(refusal([&] { owner(c.action, id); }), c.refusal) << c.from << " " << c.action;
    auto after = goal(id);
    if (!c.refusal.empty()) {
      EXPECT_EQ(after["status"], c.from);
      continue;
    }
    EXPECT_EQ(after["status"], c.action == "pause" ? "paused" : "cancelled") << c.from;
    // The status left behind is saved for a cancel as well as for a pause, although only a paused
    // goal can resume.
    EXPECT_EQ(after["resume_status"], c.from);
    EXPECT_EQ(after["version"], version + 1);
    EXPECT_EQ(after["detail"], "");
    EXPECT_EQ(events(id).back(), c.action);
  }
  // Case 14 is the draft that was cancelled, so its resume is refused even though it has a saved
  // resume status.
  EXPECT_EQ(refusal([&] { owner("resume", uuid(14)); }),
            "Only paused goals resume; blocked work needs a revised objective.");
}

TEST_F(GoalActions, PauseHoldsTheQueuedTurnAndResumeReplacesIt) {
  started();
  auto first = turns()[0]["id"].get<std::string>();
  owner("pause");
  EXPECT_EQ(message_status(first), "queued") << "a pause leaves the turn queued";
  // The dispatch loop would deliver a queued message, so it is run by hand to show that the paused
  // goal keeps the message back.
  road().dispatch_pass();
  EXPECT_EQ(message_status(first), "queued") << "and the dispatch loop holds it";

  EXPECT_EQ(owner("resume"), (Json{{"id", GOAL}, {"status", "planning"}}));
  EXPECT_EQ(message_status(first), "cancelled");
  EXPECT_EQ(turns()[0]["status"], "superseded");
  // Resume only retires the old turn, by cancelling its message and superseding its row. The next
  // tick queues the replacement.
  goals().tick();
  auto queued = turns();
  ASSERT_EQ(queued.size(), 2u);
  // Still plan 1, but the version has moved: created at 1, started at 2, paused at 3, resumed at
  // 4. The new version gives a new id, so the replacement cannot collide with the superseded turn.
  EXPECT_EQ(queued[1]["id"], platform::uuid::v5(GOAL, "plan:1:version:4"));
  EXPECT_EQ(message_status(queued[1]["id"]), "queued");
}

TEST_F(GoalActions, ResumeIsRefusedWhileADeliveryIsInDoubt) {
  started();
  auto first = turns()[0]["id"].get<std::string>();
  // An uncertain message may already have reached the chief, so resuming could make it do the work
  // twice. The refusal must leave both the goal and its turn as they were.
  sql("UPDATE messages SET status='uncertain' WHERE id=?", {first});
  owner("pause");
  EXPECT_EQ(refusal([&] { owner("resume"); }),
            "A prior delivery is uncertain or cancelled. Inspect it before creating a new goal.");
  EXPECT_EQ(status(), "paused");
  EXPECT_EQ(turns()[0]["status"], "queued");
}

TEST_F(GoalActions, ResumeReturnsToTheSavedStatusAndResumesPausedMissions) {
  create({{"mode", "bounded"}});
  auto mid = mission_id(1);
  mission(mid, "paused");
  link(mid, 1);
  force("paused");
  // The goal was put into paused by hand, without the pause action, so the status to return to has
  // to be written here too.
  sql("UPDATE project_goals SET resume_status='running' WHERE id=?", {GOAL});
  EXPECT_EQ(owner("resume")["status"], "running");
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mid})["status"], "running");
}

TEST_F(GoalActions, AResumeWhoseChiefCannotReopenLeavesTheGoalPaused) {
  started();
  owner("pause");
  sql("UPDATE sessions SET status='closed' WHERE id=?", {CHIEF});
  // No agent tool is installed here, so reopening the chief's saved session is refused.
  EXPECT_NE(refusal([&] { owner("resume"); }), "");
  EXPECT_EQ(status(), "paused");
  // The old turn is already retired although the resume failed. That part is kept, and the goal
  // stays paused.
  EXPECT_EQ(turns()[0]["status"], "superseded");
  EXPECT_EQ(message_status(turns()[0]["id"]), "cancelled");
}

TEST_F(GoalActions, APausedPlanReviewResumesWithItsDraftStillWaitingForTheOwner) {
  started();
  deliver();
  auto mid = platform::uuid::v4();
  goals().plan(chief(), plan_args(mid));
  end_turn();
  ASSERT_EQ(status(), "awaiting_plan_review");
  owner("pause");
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mid})["status"], "paused");
  EXPECT_EQ(owner("resume")["status"], "awaiting_plan_review");
  auto mission = row("SELECT status,detail FROM durable_missions WHERE id=?", {mid});
  EXPECT_EQ(mission["status"], "draft") << "the owner's start is still needed";
  EXPECT_EQ(mission["detail"], "Review the plan, then start it.");
  // A tick alone must not move the goal on while its mission is a draft. Only after the owner
  // starts the mission does the following tick set the goal to running.
  goals().tick();
  EXPECT_EQ(status(), "awaiting_plan_review");
  EXPECT_EQ(stack().missions.action(project(), {{"action", "start"}, {"id", mid}})["status"], "running");
  goals().tick();
  EXPECT_EQ(status(), "running");
}

TEST_F(GoalActions, CancelStopsTheChiefOnlyWhenItWorksOnThisGoal) {
  started();
  auto turn = deliver();
  ASSERT_EQ(chief()["status"], "working");
  auto other = uuid(99);
  create({}, other);
  owner("cancel", other);
  // Counts what was written to the terminal link so far. The total is cumulative, which is why it
  // must be 0 before the second cancel and 2 after it.
  auto writes = [&] {
    auto actions = link_->actions();
    return std::count(actions.begin(), actions.end(), std::string("write"));
  };
  EXPECT_EQ(writes(), 0) << "the chief works on another goal";

  EXPECT_EQ(owner("cancel"), (Json{{"id", GOAL}, {"status", "cancelled"}}));
  EXPECT_EQ(writes(), 2) << "the chief's turn on this goal is interrupted, its restored prompt cleared";
  EXPECT_EQ(chief()["status"], "idle");
  // The message had already reached the chief, so cancelling the goal does not rewrite its
  // delivery status.
  EXPECT_EQ(message_status(turn), "delivered");
}

TEST_F(GoalActions, CancelCancelsQueuedTurnsAndMissions) {
  started();
  mission(mission_id(1), "running");
  mission(mission_id(2), "awaiting_review");
  link(mission_id(1), 1);
  link(mission_id(2), 2);
  owner("cancel");
  EXPECT_EQ(message_status(turns()[0]["id"]), "cancelled");
  EXPECT_EQ(turns()[0]["status"], "queued") << "the turn row keeps its own status";
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mission_id(1)})["status"], "cancelled");
  // Only the mission still running is cancelled. One that waits for review has finished its work
  // and keeps its status.
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mission_id(2)})["status"], "awaiting_review");
}

TEST_F(GoalActions, ACancelWhoseChiefSessionIsGoneFinishesAndNamesIt) {
  started();
  sql("DELETE FROM sessions WHERE id=?", {CHIEF});
  auto result = owner("cancel");
  EXPECT_EQ(result["status"], "cancelled");
  // The cancel is not rolled back when the session cannot be found. The failure is returned in the
  // result and saved in the vault record, so the owner can see which session was left.
  EXPECT_EQ(result["unstoppedSessions"][0]["sessionId"], CHIEF);
  EXPECT_EQ(result["detail"],
            "The goal is cancelled, but its Tolvane session chief could not be stopped: This agent session belongs to "
            "a different project or is unavailable. Stop it from its session controls.");
  EXPECT_EQ(events().back(), "cancel");
  auto record = vault_rows("SELECT body FROM records WHERE title='Goal cancel'");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_NE(record[0]["body"].get<std::string>().find("unstoppedSessions"), std::string::npos);
}

TEST_F(GoalActions, CompleteRecordsTheAcceptanceWithTheStatus) {
  create();
  mission("m1", "awaiting_review");
  link("m1", 1);
  EXPECT_EQ(refusal([&] { owner("complete"); }),
            "Wait for Tolvane\u2019s readiness report and review the evidence first.");
  force("awaiting_final_review");
  // Moves the clock past the creation time, so that the acceptance time compared below can only
  // match the update made by complete.
  advance(10);
  EXPECT_EQ(owner("complete")["status"], "complete");
  auto goal = this->goal();
  // Version 2 comes from complete alone, because forcing the status leaves the version at 1.
  EXPECT_EQ(goal["version"], 2);
  EXPECT_EQ(goal["detail"], "Owner accepted the goal result. Source apply remains separate.");
  EXPECT_EQ(rows("SELECT mission_id,accepted_at FROM goal_acceptances WHERE goal_id=?", {GOAL}),
            (std::vector<Json>{{{"mission_id", "m1"}, {"accepted_at", goal["updated"]}}}));
  EXPECT_EQ(events().back(), "complete");
  EXPECT_EQ(refusal([&] { owner("cancel"); }), "This goal has finished.");
}

}  // namespace
}  // namespace quorvel::testing
