// The task queue's store, status rules, dispatch and owner actions, with a pipeline that
// only records what it is asked.
#include "work/task_queue_fixture.h"

namespace quorvel::work {
namespace {

using testing::refusal;

// Each row spoils one text and leaves the others valid, so the sentence shows which check refused
// it.
TEST_F(QueueFixture, ItemDataChecksEachTextInTurn) {
  // Exactly 20 characters, the shortest description accepted; "nineteen characters" in the second
  // row is one short. The row with 3,501 characters passes the general range of 20 to 6,000 and
  // then meets the lower limit for missions.
  const std::string twenty = "Twenty characters ok";
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"title", ""}, {"description", twenty}, {"criteria", "c"}}, "Enter a task title, up to 100 characters."},
      {{{"title", "T"}, {"description", "nineteen characters"}, {"criteria", "c"}},
       "Describe the change in 20 to 6,000 characters."},
      {{{"title", "T"}, {"description", twenty}, {"criteria", "   "}}, "Add completion criteria (up to 1,000 characters)."},
      {{{"title", "T"}, {"description", twenty}, {"criteria", 7}}, "Add completion criteria (up to 1,000 characters)."},
      {{{"title", "T"}, {"description", twenty}}, "Add completion criteria (up to 1,000 characters)."},
      {{{"title", "T"}, {"description", twenty}, {"criteria", std::string(1001, 'c')}},
       "Add completion criteria (up to 1,000 characters)."},
      {{{"title", "T"}, {"description", std::string(3501, 'd')}, {"criteria", "c"}},
       "Mission task descriptions allow up to 3,500 characters."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { item_data(c.body); }), c.error) << c.body.dump();
  // The upper limits are inclusive: 3,500 characters of description and 1,000 of criteria pass,
  // and the title comes back trimmed.
  EXPECT_EQ(item_data({{"title", "  T "}, {"description", std::string(3500, 'd')}, {"criteria", std::string(1000, 'c')}})
                ["title"],
            "T");
}

TEST_F(QueueFixture, PersistReportsOnlyChangedMissions) {
  const Json first = mission();
  // For these events the run_id column holds the mission's id.
  auto events = [&] {
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query("SELECT id FROM events WHERE type='mission.updated' AND run_id=?", {first["id"].get<std::string>()})
          .size();
    });
  };
  // Counted after the mission exists, because creating and filling it goes through the store too
  // and may have left events of its own.
  const auto before = events();
  // Writes back what was just read, so no mission differs and no event is added.
  persist(*runner, missions(*runner));
  EXPECT_EQ(events(), before);
  Json values = missions(*runner);
  values[first["id"].get<std::string>()]["title"] = "Renamed";
  persist(*runner, values);
  EXPECT_EQ(events(), before + 1);
}

// The mission has no items, so nothing but the pause itself can alter it.
TEST_F(QueueFixture, PauseAllKeepsVersionsAndClearsResumption) {
  const Json running = mission(Json::array(), "running");
  Json values = missions(*runner);
  values[running["id"].get<std::string>()]["resumeAfterRevision"] = true;
  persist(*runner, values);
  pause_all(*runner);
  const Json after = stored(running["id"]);
  EXPECT_EQ(after["mode"], "paused");
  // The flag is set to false here rather than removed, unlike the resumption after an applied
  // revision, which erases it.
  EXPECT_EQ(after["resumeAfterRevision"], false);
  // An unchanged version means that an edit prepared before the pause is not refused as stale.
  EXPECT_EQ(after["version"], 0);
}

TEST_F(QueueFixture, StatusFollowsFlagsThenTheLatestAttempt) {
  const auto applied = platform::uuid::v4();
  run(applied, "applied");
  Json item = attempted("failed");
  EXPECT_EQ(run_status(*runner, item), "failed");
  // The earlier attempt was applied, but the last one decides. Its command has no run row, which
  // reads as interrupted.
  item["attempts"] = {{{"commandId", applied}}, {{"commandId", platform::uuid::v4()}}};
  EXPECT_EQ(run_status(*runner, item), "interrupted");
  item["cancelled"] = true;
  EXPECT_EQ(run_status(*runner, item), "cancelled");
  // The cancelled flag is still set at this point, so the result shows that skipped outranks it.
  item["skipped"] = true;
  EXPECT_EQ(run_status(*runner, item), "skipped");
  // Without a flag or an attempt the item is still waiting for its turn.
  EXPECT_EQ(run_status(*runner, Json{{"attempts", Json::array()}}), "pending");
}

// Finished items outrank the pause: a paused mission whose items are applied or skipped shows as
// completed. An empty list counts as completed when running but stays draft in a draft. An item in
// progress beside a failed one still shows running.
TEST_F(QueueFixture, QueueStatesOfTheView) {
  struct Case {
    std::string mode;
    Json items;
    bool resume;
    std::string state;
  } cases[] = {
      {"paused", {attempted("applied"), {{"skipped", true}}}, false, "completed"},
      {"paused", {attempted("queued")}, true, "revising"},
      {"paused", {attempted("queued")}, false, "paused"},
      {"draft", Json::array(), false, "draft"},
      {"running", Json::array(), false, "completed"},
      {"running", {attempted("awaiting_review")}, false, "waiting for review"},
      {"running", {{{"cancelled", true}}}, false, "needs attention"},
      {"running", {attempted("applying"), attempted("failed")}, false, "running"},
      {"running", {Json::object()}, false, "running"},
  };
  for (const auto& c : cases) {
    Json made = mission(c.items, c.mode);
    Json values = missions(*runner);
    // Set after creation, because the mission helper takes a mode but not this flag.
    values[made["id"].get<std::string>()]["resumeAfterRevision"] = c.resume;
    persist(*runner, values);
    // The view adds runId and queueState to what it returns. Comparing the file's text before and
    // after shows that neither leaks into the stored missions.
    const auto before = testing::read_text(data / "missions.json");
    // Missions of earlier rows stay in the store, so the row's own one has to be picked out by id.
    for (const auto& shown : view(*runner))
      if (shown["id"] == made["id"]) {
        EXPECT_EQ(shown["queueState"], c.state) << c.items.dump();
        for (const auto& item : shown["items"])
          for (const auto& attempt : item["attempts"]) EXPECT_TRUE(attempt.contains("runId"));
      }
    EXPECT_EQ(testing::read_text(data / "missions.json"), before);
  }
}

TEST_F(QueueFixture, CreateIsIdempotentAndChecksItsTexts) {
  const auto id = platform::uuid::v4();
  Json body = {{"action", "create"}, {"commandId", id}, {"title", " Ship "}, {"brief", ""}, {"projectPath", site.string()}};
  const Json made = act(body);
  EXPECT_EQ(made["title"], "Ship");
  EXPECT_EQ(made["version"], 0);
  EXPECT_EQ(made["project"]["path"], site.string());
  // A different title under the same command id must not change the mission; the repeated request
  // gets the first answer back.
  body["title"] = "Other";
  std::string upper = id;
  // The id is repeated in upper case, so the match has to ignore the case of its hexadecimal
  // letters.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  body["commandId"] = upper;
  EXPECT_EQ(act(body), made);

  // A new id is needed here, since the old one would return the existing mission before its texts
  // were looked at.
  body["commandId"] = platform::uuid::v4();
  body["title"] = "   ";
  EXPECT_EQ(refused(body), "Use a short mission title and brief.");
  body["title"] = "T";
  body["brief"] = std::string(1001, 'b');
  EXPECT_EQ(refused(body), "Use a short mission title and brief.");
  // The brief is still one character too long, so this refusal shows that the project is checked
  // before the texts.
  body["projectPath"] = "/elsewhere";
  EXPECT_EQ(refused(body), "Connect the intended project first.");
  body["projectPath"] = site.string();
  // The long brief remains here too, so a malformed id is also reported ahead of it.
  body["commandId"] = "not a uuid";
  EXPECT_EQ(refused(body), platform::uuid::malformed);
}

TEST_F(QueueFixture, EditingRefusalsComeInOrder) {
  const Json made = mission();
  const std::string mid = made["id"];
  // Both the action and the version are wrong; the version is reported first.
  Json body = {{"action", "nonsense"}, {"id", mid}, {"version", 5}};
  EXPECT_EQ(refused(body), "This mission changed. Refresh before editing it.");
  body["version"] = 0;
  EXPECT_EQ(refused(body), "Unknown mission action.");
  // An id that matches no mission raises NotFound, a type of its own, so the type is checked here
  // and not a sentence.
  EXPECT_THROW(act({{"action", "pause"}, {"id", platform::uuid::v4()}, {"version", 0}}), NotFound);
  // The action is still unknown, so the refusal that follows shows that the project is compared
  // before the action's name is considered.
  shared::write_json(data / "project.json", Json{{"path", "/elsewhere"}});
  EXPECT_EQ(refused(body), "Select this mission’s project first.");
}

TEST_F(QueueFixture, AddTwentyTasksAndNoMore) {
  Json made = mission();
  Json body = {{"action", "add"}, {"id", made["id"]}, {"title", "Task"}, {"description", "Describe the change well."},
               {"criteria", "Done."}};
  for (int n = 0; n < 20; ++n) {
    // Every successful add changes the version, so each request has to carry the one from the
    // previous answer.
    body["version"] = made["version"];
    made = act(body);
  }
  EXPECT_EQ(made["items"].size(), 20u);
  EXPECT_NE(made["items"][0]["id"], made["items"][1]["id"]);
  EXPECT_EQ(made["items"][0]["attempts"], Json::array());
  body["version"] = made["version"];
  EXPECT_EQ(refused(body), "A mission allows up to 20 tasks.");
  // The list is full and the version is stale; the stale version wins, so a client is told to
  // refresh before it hears of the limit.
  body["version"] = made["version"].get<int>() - 1;
  EXPECT_EQ(refused(body), "This mission changed. Refresh before editing it.");
}

TEST_F(QueueFixture, ReorderKeepsTheStartedHeadAndDependencies) {
  // A has already started and forms the fixed head. B and C are the pending tail, and C needs B.
  Json a = attempted("applied", {{"id", "A"}});
  const Json made = mission({a, {{"id", "B"}}, {{"id", "C"}, {"dependsOn", {"B"}}}});
  // Reads the version again for each try, so a refusal concerns the order and not a stale version.
  auto order = [&](const Json& ids) {
    return refusal([&] { act({{"action", "reorder"}, {"id", made["id"]}, {"version", stored(made["id"])["version"]},
                              {"itemIds", ids}}); });
  };
  // Three ids for three items, so the count alone looks right; B appears twice and C is absent.
  EXPECT_EQ(order({"A", "B", "B"}), "Include each task exactly once.");
  EXPECT_EQ(order({"B", "A", "C"}), "Only the pending tail can be reordered.");
  EXPECT_EQ(order({"A", "C", "B"}), "A dependency must stay before its dependent task.");
  // The present order satisfies all three rules and is accepted.
  EXPECT_EQ(order({"A", "B", "C"}), "");
}

TEST_F(QueueFixture, StartDispatchesTheFirstPendingItem) {
  // The first item is applied and the second skipped, so both are passed over and the third is the
  // next to go.
  const Json made = mission({attempted("applied"), {{"skipped", true}}, {{"id", "third"}}});
  const Json started = act({{"action", "start"}, {"id", made["id"]}, {"version", made["version"]}});
  ASSERT_EQ(submitted.size(), 1u);
  const Json& body = submitted[0]["body"];
  // The mission's brief comes first, set off by a blank line, so the task carries the context of
  // the whole mission.
  EXPECT_EQ(body["description"],
            "Brief.\n\ndescription of the task in enough words.\nCompletion criteria: criteria of the task in enough words.");
  EXPECT_EQ(body["missionId"], made["id"]);
  EXPECT_EQ(body["missionItemId"], "third");
  EXPECT_EQ(body["projectPath"], site.string());
  // The stored attempt and the submission share one command id, which is how the item later finds
  // its run.
  EXPECT_EQ(started["items"][2]["attempts"][0]["commandId"], body["commandId"]);
  // One start moves the version by two, from 0 to 2, so a client has to take the version from the
  // answer and cannot just add one.
  EXPECT_EQ(started["version"], made["version"].get<int>() + 2);
  EXPECT_EQ(started["mode"], "running");

  // One mission at a time, and nothing more while its task runs.
  const Json other = mission(Json::array({Json::object()}));
  EXPECT_EQ(refused({{"action", "start"}, {"id", other["id"]}, {"version", other["version"]}}),
            "Pause the other mission first.");
  // The submitted run is still queued, as the fixture left it, so resuming finds a task in
  // progress and sends nothing.
  act({{"action", "resume"}, {"id", made["id"]}, {"version", started["version"]}});
  EXPECT_EQ(submitted.size(), 1u);
}

TEST_F(QueueFixture, DispatchPausesForMissingPredecessors) {
  // Item a exists but was skipped, and ghost matches no item. Neither can supply a result, so both
  // are named in the message.
  const Json made = mission({{{"id", "a"}, {"skipped", true}}, {{"dependsOn", {"a", "ghost"}}}});
  const Json after = act({{"action", "start"}, {"id", made["id"]}, {"version", made["version"]}});
  EXPECT_TRUE(submitted.empty());
  // The action does not throw; the reason is kept in the mission, which comes back paused.
  EXPECT_EQ(after["mode"], "paused");
  EXPECT_EQ(after["dispatchError"],
            "Required predecessor results are unavailable: a, ghost. Revise the plan; skipping a prerequisite does not "
            "produce its deliverable.");
}

TEST_F(QueueFixture, DispatchOfAnotherProjectPausesWithoutAVersion) {
  const Json made = mission(Json::array({Json::object()}), "running");
  shared::write_json(data / "project.json", Json{{"path", "/elsewhere"}});
  // Called directly, since the start action would refuse the foreign project before dispatching.
  dispatch(*runner, pipeline, made["id"]);
  EXPECT_EQ(stored(made["id"])["mode"], "paused");
  // This pause leaves the version alone, in contrast to the pauses that store a dispatch error.
  EXPECT_EQ(stored(made["id"])["version"], made["version"]);
}

TEST_F(QueueFixture, DispatchPinsTheItemsWorkflowAndAgents) {
  // One agent id is filled in and the other is empty, to show how each is carried over.
  const Json made = mission({{{"workflow", {{"version", 1}, {"own", true}}}, {"authorAgentId", "a1"}, {"reviewerAgentId", ""}}},
                            "running");
  dispatch(*runner, pipeline, made["id"]);
  ASSERT_EQ(submitted.size(), 1u);
  const Json& pinned = submitted[0]["pinned"];
  EXPECT_EQ(pinned["workflow"]["normalized"], true);
  // The hash is taken from the normalized workflow, not from the one stored in the item; otherwise
  // the two texts would differ by the normalized mark.
  EXPECT_EQ(pinned["workflowHash"], platform::json_text(pinned["workflow"]));
  EXPECT_EQ(pinned["authorAgentId"], "a1");
  // An empty agent id means no choice, so the key is left out instead of being pinned as an empty
  // text.
  EXPECT_FALSE(pinned.contains("reviewerAgentId"));
}

TEST_F(QueueFixture, CancelSkipAndRetryOfOneItem) {
  Json made = mission(Json::array({Json::object()}));
  const std::string mid = made["id"];
  const std::string item = made["items"][0]["id"];
  // Each action may change the version, so the request is built from the stored one at the moment
  // of use.
  auto item_act = [&](const std::string& action, Json extra = Json::object()) {
    extra["action"] = action;
    extra["id"] = mid;
    extra["version"] = stored(mid)["version"];
    extra["itemId"] = item;
    return extra;
  };
  // A pending item has not stopped or failed, so it has to be cancelled before it can be skipped
  // or retried.
  EXPECT_EQ(refused(item_act("skip")), "Only stopped or unsuccessful tasks can be skipped.");
  // The item has no run yet; cancelling marks the item and pauses the mission.
  EXPECT_EQ(act(item_act("cancel"))["mode"], "paused");
  EXPECT_EQ(run_status(*runner, stored(mid)["items"][0]), "cancelled");

  const auto command = platform::uuid::v4();
  // Retry answers with the pipeline's reply, a run id and a duplicate flag, and not with the
  // mission as the other actions do.
  const Json answer = act(item_act("retry", {{"commandId", command}}));
  EXPECT_EQ(answer["duplicate"], false);
  const Json& body = submitted.back()["body"];
  EXPECT_EQ(body["commandId"], command);
  // The item was cancelled before its first attempt, so there is no earlier run to point to.
  EXPECT_EQ(body["retryOf"], nullptr);
  // Built from the item because no earlier prompt exists. The brief is followed by a single line
  // break here, where dispatch puts a blank line.
  EXPECT_EQ(body["description"],
            "Brief.\ndescription of the task in enough words.\nCompletion criteria: criteria of the task in enough words.");
  // A flag left behind would outrank the new attempt, and the item would go on reading as
  // cancelled while its task ran.
  EXPECT_FALSE(stored(mid)["items"][0].contains("cancelled"));
  EXPECT_EQ(stored(mid)["mode"], "running");

  // Its task runs: retry waits; cancel asks the pipeline.
  EXPECT_EQ(refused(item_act("retry")), "Only stopped or unsuccessful tasks can be retried.");
  act(item_act("cancel"));
  // The pipeline is asked for the run that the retry created, by run id and not by command id.
  EXPECT_EQ(cancelled, std::vector<std::string>{answer["id"].get<std::string>()});
  // A task waiting for review has finished its work, so there is nothing left to cancel.
  set_status(answer["id"], "awaiting_review");
  EXPECT_EQ(refused(item_act("cancel")), "This task cannot be cancelled.");
}

// In the first row a pending item stands before the failed one. In the second the predecessor is
// skipped, which satisfies the order but not the dependency. In the third a later item already has
// an attempt.
TEST_F(QueueFixture, RetryChecksThePlanAroundTheItem) {
  struct Case {
    Json items;
    std::string error;
  } cases[] = {
      {{{{"id", "a"}}, attempted("failed", {{"id", "b"}})}, "Finish or explicitly skip predecessor tasks first."},
      {{{{"id", "a"}, {"skipped", true}}, attempted("failed", {{"dependsOn", {"a"}}})},
       "Required predecessor results are unavailable. Revise the plan before retrying."},
      {{attempted("failed"), attempted("failed")}, "Later tasks already started. Create a new mission for this work."},
  };
  for (const auto& c : cases) {
    const Json made = mission(c.items);
    // The third row retries its first item, since the obstacle lies after it; the others retry the
    // second.
    const Json target = c.error.starts_with("Later") ? made["items"][0] : made["items"][1];
    EXPECT_EQ(refused({{"action", "retry"}, {"id", made["id"]}, {"version", made["version"]}, {"itemId", target["id"]}}),
              c.error);
  }
}

TEST_F(QueueFixture, RetryAdoptsTheNearestRevisionAlongItsLineage) {
  const auto revision = platform::uuid::v4();
  const auto first = platform::uuid::v4();
  // Of the two runs, the older one alone names a revision parent.
  run(first, "failed", {{"parentId", revision}});
  const auto second = platform::uuid::v4();
  // The latest run has no parentId of its own, so the search has to follow retryCommandId: from
  // second to first, and from there to the revision.
  const auto source = run(second, "failed", {{"retryCommandId", first}, {"retryOf", "x"}});
  const Json made = mission({{{"attempts", {{{"commandId", first}}, {{"commandId", second}}}}}});
  act({{"action", "retry"}, {"id", made["id"]}, {"version", made["version"]}, {"itemId", made["items"][0]["id"]}});
  const Json& sent = submitted.back();
  EXPECT_EQ(sent["pinned"]["parentId"], revision);
  // The two links differ in kind: retryOf holds the run id of the latest attempt, and
  // retryCommandId holds its command id.
  EXPECT_EQ(sent["body"]["retryOf"], source);
  EXPECT_EQ(sent["body"]["retryCommandId"], second);
  // With an earlier run present, its saved prompt is sent again instead of a text built from the
  // brief and the item.
  EXPECT_EQ(sent["body"]["description"], "The earlier task's prompt.");
}

TEST_F(QueueFixture, RecoveryOfAStoppedTask) {
  const auto command = platform::uuid::v4();
  const auto rid = run(command, "failed", {{"workflowHash", "saved"}});
  const auto recovery = platform::uuid::v4();
  const Json first = retry(*runner, pipeline, rid, recovery);
  EXPECT_EQ(first["duplicate"], false);
  EXPECT_EQ(submitted.back()["body"]["retryOf"], rid);
  // The value comes from the configuration saved with the stopped run; the connected project has
  // "h", so the retry keeps the workflow the task began with.
  EXPECT_EQ(submitted.back()["pinned"]["workflowHash"], "saved");
  // The fixture's submission saves just a path for the new run. The retryOf link is added by hand,
  // because a repeated request is matched to its source through it.
  shared::write_json(data / "runs" / first["id"].get<std::string>() / "project.json",
                     Json{{"path", site.string()}, {"retryOf", rid}});
  EXPECT_EQ(retry(*runner, pipeline, rid, recovery), Json({{"id", first["id"]}, {"duplicate", true}}));

  const auto other = run(platform::uuid::v4(), "failed");
  // The recovery id is already tied to the first run, so using it for a second one is refused
  // instead of returning the wrong task.
  EXPECT_EQ(refusal([&] { retry(*runner, pipeline, other, recovery); }), "That recovery request belongs to another task.");
  const auto waiting = run(platform::uuid::v4(), "awaiting_review");
  EXPECT_EQ(refusal([&] { retry(*runner, pipeline, waiting, platform::uuid::v4()); }), "This task cannot be retried.");
  const auto bare = run(platform::uuid::v4(), "failed");
  // The saved configuration names the run's project. Without it the run cannot be matched to the
  // connected one, so recovery is refused.
  fs::remove(data / "runs" / bare / "project.json");
  EXPECT_EQ(refusal([&] { retry(*runner, pipeline, bare, platform::uuid::v4()); }),
            "Select this task’s project before recovering work.");
}

TEST_F(QueueFixture, RecoveryOfASupersededMissionAttemptIsRefused) {
  const auto old_command = platform::uuid::v4(), new_command = platform::uuid::v4();
  // One item with two attempts; the order in the list makes the second the latest.
  Json made = mission({{{"id", "i"}, {"attempts", {{{"commandId", old_command}}, {{"commandId", new_command}}}}}});
  // Both runs have failed and both name the item, so the older attempt is refused for its place in
  // the list and not for its status.
  const auto old_rid = run(old_command, "failed", {{"missionId", made["id"]}, {"missionItemId", "i"}});
  run(new_command, "failed", {{"missionId", made["id"]}, {"missionItemId", "i"}});
  EXPECT_EQ(refusal([&] { retry(*runner, pipeline, old_rid, platform::uuid::v4()); }),
            "Recover the latest attempt, not a superseded task.");
}

TEST_F(QueueFixture, ApplyGuardAndRevisions) {
  const auto a = platform::uuid::v4();
  Json made = mission({{{"id", "i"}, {"attempts", {{{"commandId", a}}}}}}, "running");
  const std::string mid = made["id"];
  // The same two fields that a mission's run keeps in its saved configuration; the guard and the
  // revision find the item by them.
  const Json link = {{"missionId", mid}, {"missionItemId", "i"}};
  const auto parent = run(a, "awaiting_review", link);
  EXPECT_NO_THROW(guard_apply(*runner, parent, link));
  // An empty missionId marks a run outside any mission, so there is no plan to check against.
  EXPECT_NO_THROW(guard_apply(*runner, parent, Json{{"missionId", ""}}));

  const auto b = platform::uuid::v4();
  // The version -1 cannot match a stored one, so the first try is refused as based on an old plan.
  Json body = {{"parentId", parent}, {"commandId", b}, {"criteria", "New criteria."}, {"missionVersion", -1}};
  EXPECT_EQ(refusal([&] { attach_revision(*runner, body, link); }),
            "The plan changed. Reopen the revision form to review its latest criteria.");
  body["missionVersion"] = stored(mid)["version"];
  // The revision joins the plan before its run exists; b has no row in the runs table at this
  // point.
  attach_revision(*runner, body, link);
  Json after = stored(mid);
  EXPECT_EQ(after["mode"], "paused");
  // This flag tells the pause for a revision apart from one made by the owner, so applying the
  // revision can set the mission going again.
  EXPECT_EQ(after["resumeAfterRevision"], true);
  EXPECT_EQ(after["items"][0]["criteria"], "New criteria.");
  EXPECT_EQ(after["items"][0]["attempts"].back()["commandId"], b);
  // The parent was the latest attempt until b was appended, so the same call that passed above is
  // now refused.
  EXPECT_EQ(refusal([&] { guard_apply(*runner, parent, link); }), "Only the latest unskipped mission attempt can be applied.");
  EXPECT_EQ(refusal([&] { attach_revision(*runner, {{"parentId", parent}, {"commandId", platform::uuid::v4()}}, link); }),
            "Revise the latest mission attempt.");
}

TEST_F(QueueFixture, GuardKeepsTheOrderOfItems) {
  const auto c = platform::uuid::v4();
  // A rolled back task is neither applied nor skipped, so it still blocks the items after it.
  Json first = attempted("rolled_back", {{"id", "one"}});
  Json made = mission({first, {{"id", "three"}, {"attempts", {{{"commandId", c}}}}}});
  const Json link = {{"missionId", made["id"]}, {"missionItemId", "three"}};
  const auto rid = run(c, "awaiting_review", link);
  EXPECT_EQ(refusal([&] { guard_apply(*runner, rid, link); }), "Finish predecessor tasks first.");
  Json values = missions(*runner);
  // Skipping the first item lifts the order check, and the dependency added next then fails
  // instead, since a skipped item delivers no result.
  values[made["id"].get<std::string>()]["items"][0]["skipped"] = true;
  values[made["id"].get<std::string>()]["items"][1]["dependsOn"] = {"one"};
  persist(*runner, values);
  EXPECT_EQ(refusal([&] { guard_apply(*runner, rid, link); }), "Required predecessor results are unavailable.");
}

TEST_F(QueueFixture, AfterApplyCompletesResumesOrAdvances) {
  const auto a = platform::uuid::v4();
  // Two items: the first has an applied run, and the second is pending and ready to be dispatched.
  Json made = mission({{{"id", "i"}, {"attempts", {{{"commandId", a}}}}}, {{"id", "next"}}}, "paused");
  const std::string mid = made["id"];
  const auto rid = run(a, "applied", {{"missionId", mid}, {"missionItemId", "i"}});
  // Paused by the owner: stays paused.
  after_change(*runner, pipeline, rid, false);
  EXPECT_EQ(stored(mid)["mode"], "paused");
  EXPECT_TRUE(submitted.empty());
  // Paused for a revision: resumes and dispatches the next item.
  Json values = missions(*runner);
  values[mid]["resumeAfterRevision"] = true;
  persist(*runner, values);
  after_change(*runner, pipeline, rid, false);
  EXPECT_EQ(stored(mid)["mode"], "running");
  // The flag is removed once used, so a later pause by the owner is not undone by the next applied
  // task.
  EXPECT_FALSE(stored(mid).contains("resumeAfterRevision"));
  EXPECT_EQ(submitted.size(), 1u);
  // Every item done: completed, nothing dispatched.
  set_status(rid_of(stored(mid)["items"][1]["attempts"][0]["commandId"]), "applied");
  // Reports the first item's run again; completion depends on the state of the whole list and not
  // on which run changed.
  after_change(*runner, pipeline, rid, false);
  EXPECT_EQ(stored(mid)["mode"], "completed");
  EXPECT_EQ(submitted.size(), 1u);
}

TEST_F(QueueFixture, AFailedAdvanceIsKeptInTheMissionNeverThrown) {
  struct Case {
    Json next;
    std::optional<std::string> refusal;
    std::string error;
    // How far the version moves before the advance gives up.
    int raised;
  } cases[] = {
      // The pipeline's refusal of the next task, after its attempt was stored.
      {Json::object(), "Wait for the active task before submitting another.",
       "Wait for the active task before submitting another.", 2},
      // A record the advance cannot work with, which is no refusal at all.
      {{{"attempts", "damaged"}}, std::nullopt, "The next mission task could not be started.", 1},
  };
  for (const auto& c : cases) {
    // Assigned for each row, so the second one, which has no refusal, clears what the first left
    // behind.
    refuse_submit = c.refusal;
    const auto a = platform::uuid::v4();
    Json made = mission({{{"id", "i"}, {"attempts", {{{"commandId", a}}}}}, c.next}, "running");
    const auto rid = run(a, "applied", {{"missionId", made["id"]}, {"missionItemId", "i"}});
    // The task itself was applied successfully, so trouble with the next one must not surface as a
    // failure of that change.
    EXPECT_NO_THROW(after_change(*runner, pipeline, rid, false));
    const Json after = stored(made["id"]);
    EXPECT_EQ(after["mode"], "paused");
    // A refusal keeps its own sentence, while an unexpected error is replaced by a general one.
    EXPECT_EQ(after["dispatchError"], c.error);
    EXPECT_EQ(after["version"], made["version"].get<int>() + c.raised);
  }
}

TEST_F(QueueFixture, RollbackPausesEveryMission) {
  const Json running = mission(Json::array({Json::object()}), "running");
  // The run names a mission that is not in the store, so the pause cannot come from a link between
  // the run and the running mission.
  const auto rid = run(platform::uuid::v4(), "rolled_back", {{"missionId", "some mission"}});
  // The last argument marks the change as a rollback, which pauses the queue instead of advancing
  // it.
  after_change(*runner, pipeline, rid, true);
  EXPECT_EQ(stored(running["id"])["mode"], "paused");
}

}  // namespace
}  // namespace quorvel::work
