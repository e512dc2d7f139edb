// Chief planning through the installed service, the fake agent tool answering as the
// chief on its persistent session: a plan approved as a draft mission, answers that
// end a turn otherwise, the owner's cancellation, a busy worker and a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

// Builds one plan task. `depends` must be a JSON array of task ids: `Json::array()` for none,
// while a braced `{"one"}` becomes an array holding "one". Every text is derived from the id, so
// two tasks differ only in id and dependencies.
Json task(const std::string& id, Json depends) {
  return {{"id", id},
          {"title", "Page part " + id},
          {"description", "Build the part of the landing page named " + id + "."},
          {"criteria", "The part " + id + " shows on the page."},
          {"dependsOn", std::move(depends)},
          {"author", {{"name", "Builder"}, {"instructions", "Keep it small."}}},
          {"reviewer", {{"name", "Checker"}, {"instructions", ""}}}};
}

// Gives an answer with a plan and an empty question list, the shape that ends a turn as "ready".
// An answer with questions and a null plan ends it as "idle" instead.
Json plan_answer(Json tasks) {
  return {{"reply", "Here is a plan in two steps."},
          {"questions", Json::array()},
          {"plan", {{"title", "Café landing page"}, {"brief", "Two reviewed steps."}, {"tasks", std::move(tasks)}}}};
}

// The service works on a turn in the background, so a test scripts the chief first, then calls
// `create`, then polls the view until the conversation settles. Files and database rows are read
// from the service's data folder, past its HTTP answers.
class ChiefRoad : public AgentRoad {
 protected:
  // The chief answers every turn with `result`, after the directives `before`.
  void chief_answers(const Json& result, const std::vector<std::string>& before = {}) {
    std::vector<std::string> lines = {"only department command"};
    lines.insert(lines.end(), before.begin(), before.end());
    // The answer goes last, so a `hold` in `before` keeps it back. The script is written before
    // the turn exists, so its request id cannot be known here and the placeholder is sent as plain
    // text.
    lines.push_back("mcp structured_result " + platform::json_text(Json{{"requestId", "$REQUEST_ID"}, {"result", result}}));
    script(lines);
  }

  // Hands back the raw answer, whatever its status, so that tests can check refusals such as 409.
  // `create` and `shown` throw on anything but 200.
  HttpAnswer planning(Json body) { return service_->post("/api/orchestrator", body); }

  // Returns as soon as the service has accepted the request, not when the turn ends. It throws
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string create(const std::string& text = "Make a landing page for the café.") {
    auto answer = planning({{"action", "create"}, {"commandId", platform::uuid::v4()}, {"projectPath", path_}, {"text", text}});
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json()["id"];
  }

  // Fetches the whole list on each call, so two calls may see different states; keep one result
  // when several fields must agree. An unknown id gives null, on which `value` throws instead of
  // returning its default.
  Json shown(const std::string& cid) {
    auto answer = service_->get("/api/orchestrator");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    const Json view = answer.json();
    for (const auto& each : view["conversations"])
      if (each["id"] == cid) return each;
    return Json();
  }

  // Whether the conversation reaches `status` (with `error`, when one is given). A failed
  // turn's run stops before its conversation is saved, so a view in between may show the
  // stopped run's sentence first.
  bool settles(const std::string& cid, const std::string& status, const Json& error = nullptr) {
    return eventually(
        [&] {
          // Status and error are taken from one record, so they cannot come from two different
          // views.
          const Json record = shown(cid);
          // A null `error` skips the comparison, so it cannot be used to demand that no error is
          // present.
          return record.value("status", "") == status && (error.is_null() || record.value("error", Json()) == error);
        },
        120s);
  }

  // The statement needs one `?` for the key and a column named `value`. No row gives "", the same
  // as an empty value, and counts come back as text, hence the comparison with "0".
  std::string query(const std::string& statement, const std::string& key) {
    Connection c(service_->data() / "quorvel.sqlite3");
    auto row = c.query_one(statement, {key});
    return row ? row->text("value") : "";
  }

  // Only builds the path. Since it uses the run id in the given record, a record read during a
  // turn still leads to that turn's files later.
  fs::path run_file(const Json& record, const std::string& name) {
    return service_->data() / "runs" / record["runId"].get<std::string>() / name;
  }

  // Only builds the request. The version is the one in `record`, however old, while the command id
  // is new on every call.
  Json approve(const Json& record, const Json& plan) {
    return {{"action", "approve"}, {"commandId", platform::uuid::v4()}, {"conversationId", record["id"]},
            {"version", record["version"]}, {"plan", plan}};
  }
};

TEST_F(ChiefRoad, AnApprovedPlanIsADraftMissionAndStartsNothing) {
  chief_answers(plan_answer({task("one", Json::array()), task("two", {"one"})}));
  const auto cid = create();
  // Asked before any waiting: the run must already be stored, as a planning run, when `create`
  // answers.
  EXPECT_EQ(query("SELECT kind AS value FROM runs WHERE id=?", shown(cid)["runId"].get<std::string>()),
            "planning");
  ASSERT_TRUE(settles(cid, "ready")) << shown(cid).dump() << service_->errors();
  const Json ready = shown(cid);
  EXPECT_EQ(ready["title"], "Café landing page");
  EXPECT_EQ(ready["plan"]["tasks"].size(), 2u);
  EXPECT_EQ(ready["plan"]["tasks"][1]["dependsOn"], Json({"one"}));
  // The owner's request and the chief's reply.
  EXPECT_EQ(ready["messages"].size(), 2u);
  EXPECT_FALSE(ready.contains("sourceHashes"));
  // The stored response holds the chief's reply plus an `office` that the scripted answer does not
  // contain.
  const Json response = platform::read_json_file(run_file(ready, "planner-response.json"));
  EXPECT_EQ(response["reply"], "Here is a plan in two steps.");
  EXPECT_EQ(response["office"], "god");

  // A source file added after the turn keeps the plan from approval until it is gone again.
  std::ofstream(project_ / "src" / "extra.js") << "1;\n";
  // The refusal must leave the conversation as it was, because the same `ready` record, with the
  // same version, is approved further down.
  auto changed = planning(approve(ready, ready["plan"]));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.json()["error"],
            "Project inputs or settings changed. Send a new message to refresh the plan before approving.");
  fs::remove(project_ / "src" / "extra.js");

  auto approved = planning(approve(ready, ready["plan"]));
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json(), Json({{"missionId", cid}}));
  // The mission takes the conversation's id, so `cid` is its key in this file too.
  const Json mission = platform::read_json_file(service_->data() / "missions.json")[cid];
  EXPECT_EQ(mission["mode"], "draft");
  EXPECT_EQ(mission["items"].size(), 2u);
  EXPECT_EQ(mission["orchestratorConversationId"], cid);
  EXPECT_EQ(query("SELECT summary AS value FROM events WHERE type=?", "orchestrator.plan_approved"),
            "Approved plan saved as a draft mission. No workers started.");
  // The planning run has a different kind and is not counted, so zero means that no project run
  // was created.
  EXPECT_EQ(query("SELECT count(*) AS value FROM runs WHERE kind=?", "project"), "0");
  EXPECT_EQ(shown(cid)["status"], "approved");
  // This request has a new command id and the old version, yet it must be answered as a duplicate
  // and not as a conflict.
  auto again = planning(approve(ready, ready["plan"]));
  EXPECT_EQ(again.json(), Json({{"missionId", cid}, {"duplicate", true}}));
}

TEST_F(ChiefRoad, QuestionsLeaveTheConversationIdle) {
  chief_answers({{"reply", "A few questions first."}, {"questions", {"Which colours?", "Whose menu?"}}, {"plan", nullptr}});
  const auto cid = create();
  ASSERT_TRUE(settles(cid, "idle")) << shown(cid).dump() << service_->errors();
  EXPECT_EQ(shown(cid)["questions"], Json({"Which colours?", "Whose menu?"}));
  EXPECT_EQ(shown(cid)["plan"], nullptr);

  // The owner answers: a second turn on the same conversation, once per command id.
  const Json message = {{"action", "message"}, {"commandId", platform::uuid::v4()}, {"conversationId", cid},
                        {"version", shown(cid)["version"]}, {"text", "Blue, and the menu of the day."}};
  // The message is built once so that the check at the end can send the very same command id
  // again.
  auto sent = planning(message);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.json(), Json({{"id", cid}}));
  // The conversation was already idle before this message, so idle alone would not prove that the
  // second turn ended. Four messages do: two from each turn.
  ASSERT_TRUE(eventually([&] { return shown(cid)["messages"].size() == 4; }, 120s)) << shown(cid).dump();
  ASSERT_TRUE(settles(cid, "idle"));
  EXPECT_EQ(shown(cid)["messages"][2]["content"], "Blue, and the menu of the day.");
  // The repeat still carries the version from before the second turn; the known command id must
  // win over the stale version.
  EXPECT_EQ(planning(message).json(), Json({{"id", cid}, {"duplicate", true}}));
}

// There is no cycle here: "one" merely names "two", which stands later in the list. The order of
// the tasks alone makes the plan invalid.
TEST_F(ChiefRoad, APlanWithAForwardDependencyFailsTheTurn) {
  chief_answers(plan_answer({task("one", {"two"}), task("two", Json::array())}));
  const auto cid = create();
  ASSERT_TRUE(settles(cid, "failed",
                      "Dependencies must refer to earlier tasks; cycles and forward references are unsupported."))
      << shown(cid).dump() << service_->errors();
  EXPECT_EQ(shown(cid)["plan"], nullptr);
}

TEST_F(ChiefRoad, TheOwnerCancelsATurnWhileTheChiefWorks) {
  const auto release = folder_.path() / "release";
  // The turn is held at a file that is created only after the cancellation, so the chief cannot
  // finish first.
  chief_answers(plan_answer({task("one", Json::array())}), {"hold " + release.string()});
  const auto cid = create();
  // A request id in the progress shows that the turn is under way. The empty default object lets
  // `contains` run while there is no progress yet.
  ASSERT_TRUE(eventually([&] { return shown(cid).value("liveProgress", Json::object()).contains("requestId"); }, 120s))
      << shown(cid).dump() << service_->errors();

  // While the turn runs, no other planning starts.
  auto busy = planning({{"action", "create"}, {"commandId", platform::uuid::v4()}, {"projectPath", path_}, {"text", "Another."}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"], "Wait for the active worker or cancel it before planning.");

  const Json thinking = shown(cid);
  auto cancelled = planning({{"action", "cancel"}, {"conversationId", cid}, {"version", thinking["version"]}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  // The answer confirms only the request; the final status comes later and has to be polled for.
  EXPECT_EQ(cancelled.json(), Json({{"id", cid}, {"cancellationRequested", true}}));
  std::ofstream(release) << "go";
  ASSERT_TRUE(settles(cid, "cancelled", "Cancelled by you. Project files were not changed."))
      << shown(cid).dump() << service_->errors();
  // An accepted answer is stored under this name, so its absence shows that the late plan was not
  // taken.
  EXPECT_FALSE(fs::exists(run_file(thinking, "planner-response.json")));
}

TEST_F(ChiefRoad, ARestartLeavesACutOffTurnInterrupted) {
  // Nothing creates this file, so the turn is still open when the service is killed.
  chief_answers(plan_answer({task("one", Json::array())}), {"hold " + (folder_.path() / "never").string()});
  const auto cid = create();
  ASSERT_TRUE(eventually([&] { return shown(cid).value("liveProgress", Json::object()).contains("requestId"); }, 120s))
      << shown(cid).dump() << service_->errors();
  const Json thinking = shown(cid);
  // SIGKILL cannot be handled, so the service gets no chance to save or tidy up. Waiting for its
  // end keeps it from writing to the file edited next.
  service_->process().signal(SIGKILL);
  service_->wait();
  // A turn whose run never reached the run store, as a kill between the two saves leaves it.
  const auto file = service_->data() / "orchestrator.json";
  Json values = platform::read_json_file(file);
  const std::string lost = platform::uuid::v4();
  // Copying a real record keeps all other fields valid. Only the id and the empty run id differ,
  // which leads recovery to the other error text checked at the end.
  values[lost] = values[cid];
  values[lost]["id"] = lost;
  values[lost]["runId"] = "";
  platform::files::atomic_write(file, platform::json_text(values, platform::Style::indented()));

  service_->start();
  service_->sign_in();
  const Json cut = shown(cid);
  EXPECT_EQ(cut["status"], "interrupted");
  EXPECT_EQ(cut["error"], "Planning stopped. Send a message to continue.");
  // Recovery saves the change as one new version, so a request with the version read before the
  // kill is out of date.
  EXPECT_EQ(cut["version"], thinking["version"].get<int>() + 1);
  EXPECT_EQ(shown(lost)["status"], "interrupted");
  EXPECT_EQ(shown(lost)["error"], "The runner restarted. Send a message to retry planning; nothing was executed.");
}

}  // namespace
}  // namespace quorvel::testing
