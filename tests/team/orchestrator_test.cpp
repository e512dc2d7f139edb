// Chief planning conversations over a real run store, team document, task queue and
// connected folder, with the chief's answer standing in for its structured request.
#include <chrono>
#include <fstream>
#include <thread>

#include "app/routes.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "team/orchestrator.h"
#include "team/team_fixture.h"
#include "vault/project_vault.h"

namespace quorvel::testing {
namespace {

namespace orchestrator = team::orchestrator;
using namespace std::chrono_literals;

// The role has exactly two keys. An added key such as "extra" makes clean_plan answer "Invalid
// office role.", while empty instructions are accepted.
Json role(const std::string& name) { return {{"name", name}, {"instructions", ""}}; }

// Builds a task that passes every plan rule as it stands, so a case breaks one rule by changing
// one field. The fixed words keep the description above the 20-character minimum even for a
// one-letter id: task("a") gives 35 characters.
Json task(const std::string& id, Json depends = Json::array()) {
  return {{"id", id},
          {"title", "Task " + id},
          {"description", "Build the part of the page named " + id + "."},
          {"criteria", "The part " + id + " shows."},
          {"dependsOn", std::move(depends)},
          {"author", role("Author")},
          {"reviewer", role("Reviewer")}};
}

// The smallest plan with a dependency: "two" waits for "one", which stands earlier in the list as
// the plan rules demand. It returns a new value on each call, so a test may edit its copy freely.
Json two_tasks() { return {{"title", "Landing page"}, {"brief", "Two steps."}, {"tasks", {task("one"), task("two", {"one"})}}}; }

// Each test gets its own connected project with two files and the application's planning services,
// of which only `ask` is replaced. A turn runs on the runner's pool while the test thread goes on,
// so a test sets `answer` and `during_ask` before it sends a message and calls settled() before it
// checks the outcome.
class PlanningTest : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    write("README.md", "# Demo\n");
    write("src/app.js", "console.log('hello');\n");
    // The files are written before the folder is connected. The path kept is the one connect
    // returns, since requests and saved records have to name the project the way the runner does.
    path = project::connect(*runner, project.string()).at("path");
    services = app::planning_services(nullptr);
    // Runs on the pool's worker and reads `answer` at the moment of the call, not when the lambda
    // was made. The hook comes before the return, so whatever it does takes place while the turn
    // is still open.
    services.ask = [this](service::Runner& context, const std::string& rid, const std::string& text, const Json&) {
      prompts.push_back(text);
      if (during_ask) during_ask(context, rid);
      return answer;
    };
  }

  // Replaces an existing file. The stream is a temporary that closes at the end of the statement,
  // so the text is on disk before the next line reads the project.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((project / name).parent_path());
    std::ofstream(project / name) << text;
  }

  Json act(Json body) { return orchestrator::action(*runner, services, body); }

  // Turns a refusal into its sentence so that a test can compare it. An accepted action gives "",
  // which can't match an expected sentence; an exception that isn't a Failure passes through and
  // fails the test.
  std::string refusal(Json body) {
    try {
      act(std::move(body));
    } catch (const Failure& failure) {
      return failure.sentence;
    }
    return "";
  }

  // Each call makes a new command id, so two calls are two separate commands. To test a repeated
  // command, keep one body and send it twice.
  Json create_body(const std::string& text = "Make a landing page for the café.") {
    return {{"action", "create"}, {"commandId", platform::uuid::v4()}, {"projectPath", path}, {"text", text}};
  }

  // Goes through all_conversations, so it shows the status as adjusted to the run, which may
  // differ from what orchestrator.json holds. An unknown id throws from at().
  Json conversation(const std::string& cid) { return orchestrator::all_conversations(*runner).at(cid); }

  // The conversation once its turn has ended on the pool's worker and its run with it.
  Json settled(const std::string& cid) {
    // The status alone isn't enough. Between the end of the run and the saving of its
    // conversation, a read shows the saved "thinking" as failed with "Planning stopped…". The last
    // condition waits past that moment, and the middle one makes sure the run no longer blocks the
    // next turn.
    const auto ended = [&] {
      const Json record = conversation(cid);
      return record["status"] != "thinking" && !service::active_status(run_status(record["runId"])) &&
             record["error"] != "Planning stopped. Send a message to continue.";
    };
    // Polls every 10 ms for at most 20 s. On a timeout nothing is thrown: the conversation is
    // returned as it is, and the caller's own expectations report the failure.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end && !ended();)
      std::this_thread::sleep_for(10ms);
    return conversation(cid);
  }

  // A conversation whose first turn answered with `answer`.
  Json planned(const Json& reply) {
    // Has to be set before the create action, because the worker may ask for the answer before
    // act() returns.
    answer = reply;
    return settled(act(create_body())["id"]);
  }

  // The run must exist, since the row is used without a check. It reads the run store directly,
  // which lets a test compare the run with its conversation.
  std::string run_status(const std::string& rid) {
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query_one("SELECT status FROM runs WHERE id=?", {rid})->text("status");
    });
  }

  // The highest sequence number is the latest event, so this is the sentence the run ended with
  // once its turn has settled.
  std::string last_summary(const std::string& rid) {
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query_one("SELECT summary FROM events WHERE run_id=? ORDER BY sequence DESC LIMIT 1", {rid})->text("summary");
    });
  }

  // The version comes from the record passed in, not from a new read. Approving twice from one
  // record therefore sends the same version both times, but under two command ids.
  Json approve_body(const Json& record, Json plan) {
    return {{"action", "approve"}, {"commandId", platform::uuid::v4()}, {"conversationId", record["id"]},
            {"version", record["version"]}, {"plan", std::move(plan)}};
  }

  std::string path;
  orchestrator::Services services;
  Json answer;
  std::vector<std::string> prompts;
  // Empty unless a test sets it, and an empty function is skipped. It runs on the worker in the
  // middle of a turn, which is the only point where a test can act between question and answer.
  std::function<void(service::Runner&, const std::string& rid)> during_ask;
};

TEST(PlanningText, ShortStripsAndRefusesWithItsBounds) {
  struct Case {
    Json value;
    std::size_t limit, minimum;
    std::string kept;  // "" with a refusal
  };
  // Stripping comes before counting: "  ab  " is 6 characters long yet fits a limit of 5 as "ab",
  // and blank text shrinks to nothing and misses a minimum of 1. Counting is by character, not
  // byte: three é take 6 bytes in UTF-8 and still fit a limit of 3. Null, numbers and arrays are
  // refused, not converted.
  const std::vector<Case> cases = {
      {"  ab  ", 5, 1, "ab"},   {"abcde", 5, 1, "abcde"}, {"abcdef", 5, 1, ""}, {"", 1000, 0, ""},
      {nullptr, 100, 1, ""},    {3, 100, 1, ""},          {Json::array(), 100, 1, ""}, {" \n\t ", 5, 1, ""},
      {"\u00e9\u00e9\u00e9", 3, 1, "\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(orchestrator::short_text(c.value, c.limit, "Plan title", c.minimum), c.kept) << c.value.dump();
      // An empty `kept` also marks the cases that must be refused. If such a value came back as ""
      // instead, the comparison above would pass, so only a minimum of 0 may reach this point with
      // nothing kept.
      if (c.kept.empty()) {
        EXPECT_EQ(c.minimum, 0u) << c.value.dump();
      }
    } catch (const UserError& refused) {
      EXPECT_TRUE(c.kept.empty()) << c.value.dump();
      EXPECT_EQ(refused.sentence, "Plan title needs " + std::to_string(c.minimum) + "\u2013" + std::to_string(c.limit) +
                                      " characters.");
    }
  }
}

// Covers both ways of filling the context: an empty selection lets the planner choose files, and a
// list of names takes exactly those or refuses.
TEST_F(PlanningTest, ContextRanksByTheMessageAndKeepsToTheBudget) {
  write("docs/theme.md", "theme\n");
  const Json config = {{"path", path}};
  const auto [text, used, files] = orchestrator::context(config, Json::array(), "Update the README");
  EXPECT_EQ(used, Json({"README.md", "docs/theme.md", "src/app.js"}));
  // Each block is "FILE name", a line break and the file's text, and two line breaks join the
  // blocks. With the break that ends each file this shows as two blank lines; nothing follows the
  // last block.
  EXPECT_EQ(text, "FILE README.md\n# Demo\n\n\nFILE docs/theme.md\ntheme\n\n\nFILE src/app.js\nconsole.log('hello');\n");
  EXPECT_EQ(files.size(), 3u);

  // Explicit files of exactly 60,000 bytes pass, with CR LF read as LF; one byte more is refused.
  write("a.md", std::string(29'999, 'a') + "\r\n");
  // 15,000 + 7,500 + 7,500 makes 30,000 bytes. a.md holds 30,001 on disk but 30,000 once CR LF
  // becomes LF, so the pair comes to exactly 60,000. The "FILE" headings can't be part of the
  // count, or this pair would already be refused.
  write("b.md", std::string(15'000, 'b') + std::string(7'500, 'x') + std::string(7'500, '\n'));
  EXPECT_EQ(std::get<1>(orchestrator::context(config, {"a.md", "b.md"}, "")), Json({"a.md", "b.md"}));
  write("c.md", "c");
  try {
    // The single byte of c.md brings the total to 60,001. A selection made by hand is refused as a
    // whole and not shortened, so the owner knows which files the planner saw.
    orchestrator::context(config, {"a.md", "b.md", "c.md"}, "");
    ADD_FAILURE() << "over the budget";
  } catch (const UserError& refused) {
    EXPECT_EQ(refused.sentence, "Selected context exceeds 60 KB. Choose fewer files.");
  }
  // Chosen automatically, a file past the budget is passed over and a smaller one still comes.
  const auto automatic = std::get<1>(orchestrator::context(config, Json::array(), "aaa bbb ccc"));
  // README.md has 7 bytes and a.md 30,000, so b.md would bring the sum to 60,007 and is left out.
  // The other three add 1, 6 and 22 bytes, for a total of 30,036. The search goes on after a file
  // that doesn't fit.
  EXPECT_EQ(automatic, Json({"README.md", "a.md", "c.md", "docs/theme.md", "src/app.js"}));

  // Only an array may be a selection: null and {} are refused, whereas an empty array means
  // automatic choice. A repeated name, an absolute path, a backslash, a number and a name not in
  // the project all get the same sentence.
  for (const Json& selected : {Json(nullptr), Json::object(), Json({"README.md", "README.md"}), Json({"/etc/passwd"}),
                               Json({"src\\app.js"}), Json({3}), Json({"missing.md"})}) {
    try {
      orchestrator::context(config, selected, "");
      ADD_FAILURE() << selected.dump();
    } catch (const UserError& refused) {
      EXPECT_EQ(refused.sentence, "Select up to 20 supported project files.") << selected.dump();
    }
  }
}

// The sentences are compared in full because they are what the owner reads, and which one appears
// depends on the order of the checks.
TEST_F(PlanningTest, PlanValidationRefusesWithTheFirstBrokenRule) {
  // Every case starts from a new valid plan, so a case with one change can fail for that reason
  // alone.
  const auto with = [](const std::function<void(Json&)>& change) {
    Json plan = two_tasks();
    change(plan);
    return plan;
  };
  // Several cases sit one step past a limit: nine tasks, an id of 41 characters, a role name of
  // 61, a description of 19. An id with a leading space is refused, not trimmed. Null fails as a
  // brief even though its minimum is 0, since it isn't text. A description of 3,501 characters is
  // within the general 6,000 but over the lower limit for missions.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "A plan is required."},
      {Json::array(), "A plan is required."},
      {with([](Json& p) { p.erase("title"); }), "Plan title needs 1\u2013100 characters."},
      {with([](Json& p) { p["brief"] = nullptr; }), "Plan brief needs 0\u20131000 characters."},
      {with([](Json& p) { p["tasks"] = Json::array(); }), "Plan between one and eight tasks."},
      {with([](Json& p) { p["tasks"] = Json::array({task("a"), task("b"), task("c"), task("d"), task("e"), task("f"),
                                                    task("g"), task("h"), task("i")}); }),
       "Plan between one and eight tasks."},
      {with([](Json& p) { p["tasks"][1] = "task"; }), "Invalid task."},
      {with([](Json& p) { p["tasks"][1]["id"] = "one"; }), "Use distinct, short task IDs."},
      {with([](Json& p) { p["tasks"][1]["id"] = " two"; }), "Use distinct, short task IDs."},
      {with([](Json& p) { p["tasks"][1]["id"] = std::string(41, 'x'); }), "Use distinct, short task IDs."},
      {with([](Json& p) { p["tasks"][0]["dependsOn"] = {"two"}; }),
       "Dependencies must refer to earlier tasks; cycles and forward references are unsupported."},
      {with([](Json& p) { p["tasks"][1]["dependsOn"] = {"one", "one"}; }),
       "Dependencies must refer to earlier tasks; cycles and forward references are unsupported."},
      {with([](Json& p) { p["tasks"][1]["dependsOn"] = nullptr; }),
       "Dependencies must refer to earlier tasks; cycles and forward references are unsupported."},
      {with([](Json& p) { p["tasks"][0].erase("author"); }), "Invalid office role."},
      {with([](Json& p) { p["tasks"][0]["author"]["extra"] = 1; }), "Invalid office role."},
      {with([](Json& p) { p["tasks"][0]["reviewer"]["name"] = std::string(61, 'n'); }),
       "Role names need 1\u201360 characters; instructions allow up to 2000."},
      {with([](Json& p) { p["tasks"][0]["authorAgentId"] = "quorvel-god"; }), "Choose an active registered specialist."},
      {with([](Json& p) { p["tasks"][0]["authorAgentId"] = "quorvel-coding-head"; }),
       "Choose an active registered specialist."},
      {with([](Json& p) {
         p["tasks"][0]["authorAgentId"] = "quorvel-coding-ada";
         // The id itself is acceptable, as the expected sentence shows: the refusal is for giving
         // one specialist both jobs. An author may not review their own task.
         p["tasks"][0]["reviewerAgentId"] = "quorvel-coding-ada";
       }),
       "Choose a different specialist for independent review."},
      {with([](Json& p) { p["tasks"][0]["title"] = ""; }), "Enter a task title, up to 100 characters."},
      {with([](Json& p) { p["tasks"][0]["description"] = std::string(19, 'd'); }),
       "Describe the change in 20 to 6,000 characters."},
      {with([](Json& p) { p["tasks"][0].erase("criteria"); }), "Add completion criteria (up to 1,000 characters)."},
      {with([](Json& p) { p["tasks"][0]["description"] = std::string(3501, 'd'); }),
       "Mission task descriptions allow up to 3,500 characters."},
      {with([](Json& p) {
         // Both the id and the title are broken here. The expected sentence is the one about ids,
         // which fixes the order: a task's id is checked before its title.
         p["tasks"][0]["id"] = "a.b";
         p["tasks"][0]["title"] = "";
       }),
       "Use distinct, short task IDs."},
  };
  for (const auto& [plan, sentence] : cases) {
    try {
      orchestrator::clean_plan(services, plan);
      // Reached only when a plan that should fail is accepted. It records the sentence that was
      // expected and lets the remaining cases run.
      ADD_FAILURE() << sentence;
    } catch (const UserError& refused) {
      EXPECT_EQ(refused.sentence, sentence) << plan.dump();
    }
  }
}

TEST_F(PlanningTest, PlanValidationKeepsOnlyTheKeysItKnows) {
  Json plan = two_tasks();
  plan["extra"] = true;
  plan["brief"] = "  Two steps.  ";
  plan["tasks"][0]["notes"] = "dropped";
  // An empty specialist id means no choice was made. It is dropped, not refused, so the key must
  // be missing from the cleaned task below.
  plan["tasks"][0]["authorAgentId"] = "";
  plan["tasks"][1]["reviewerAgentId"] = "quorvel-testing-vera";
  const Json cleaned = orchestrator::clean_plan(services, plan);
  EXPECT_EQ(cleaned["brief"], "Two steps.");
  EXPECT_FALSE(cleaned.contains("extra"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : cleaned["tasks"][0].items()) keys.push_back(key);
  // Compares the order of the keys as well as their names, and shows that "notes" and the empty
  // authorAgentId are both gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "criteria", "dependsOn", "author", "reviewer"}));
  EXPECT_EQ(cleaned["tasks"][1]["reviewerAgentId"], "quorvel-testing-vera");
  // A specialist id that wasn't given isn't filled in. The cleaned task leaves the key out instead
  // of holding null.
  EXPECT_FALSE(cleaned["tasks"][1].contains("authorAgentId"));
  // A retired specialist of the team's own roster is refused.
  Json agents = team::AGENTS();
  for (auto& agent : agents)
    if (agent["id"] == "quorvel-testing-vera") agent["retired"] = true;
  // The same plan was accepted above with the default roster. Only the changed copy passed as the
  // third argument marks Vera as retired, so the roster given here must be the one consulted.
  EXPECT_THROW(orchestrator::clean_plan(services, plan, agents), UserError);
}

TEST(PlanningSchema, IsBuiltFromBoundedTexts) {
  // Compared as text, so the order of the keys and the spaces after colons and commas count too.
  EXPECT_EQ(platform::json_text(orchestrator::bounded_text(1, 600)), R"({"type": "string", "minLength": 1, "maxLength": 600})");
  const Json& schema = orchestrator::SCHEMA();
  EXPECT_EQ(schema["required"], Json({"reply", "questions", "plan"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  // The null branch lets the chief answer without a plan, for instance when it only asks
  // questions.
  EXPECT_EQ(schema["properties"]["plan"]["anyOf"][0], Json({{"type", "null"}}));
  const Json& plan = schema["properties"]["plan"]["anyOf"][1];
  // The schema reuses the TASK and ROLE definitions, so a change to either reaches the full schema
  // as well.
  EXPECT_EQ(plan["properties"]["tasks"]["items"], orchestrator::TASK());
  EXPECT_EQ(orchestrator::TASK()["properties"]["reviewer"], orchestrator::ROLE());
  // Seven is also the number of keys clean_plan keeps for a task that names no specialists.
  EXPECT_EQ(orchestrator::TASK()["required"].size(), 7u);
  // These are the limits that a finished turn is checked against as well: six questions, or one of
  // 601 characters, make it fail. Change both places together.
  EXPECT_EQ(schema["properties"]["questions"], Json::parse(R"({"type":"array","maxItems":5,"items":{"type":"string","minLength":1,"maxLength":600}})"));
}

TEST(PlanningFingerprint, CoversTheSixSettingsOnly) {
  const Json base = {{"path", "/p"}, {"brief", "B"}, {"workflowHash", "h"}};
  // Adding a name leaves the hash as it was, so renaming a project doesn't by itself alter its
  // fingerprint.
  Json other = base;
  other["name"] = "Renamed";
  EXPECT_EQ(orchestrator::config_hash(base), orchestrator::config_hash(other));
  Json assigned = base;
  // A key holding null is different from a missing key, so the hash changes although nothing has
  // been assigned.
  assigned["organizationAssignment"] = nullptr;
  EXPECT_NE(orchestrator::config_hash(base), orchestrator::config_hash(assigned));
  other["brief"] = "Changed";
  EXPECT_NE(orchestrator::config_hash(base), orchestrator::config_hash(other));
  EXPECT_EQ(orchestrator::config_hash(base).size(), 64u);
}

TEST_F(PlanningTest, ReadsAndRecoveryFollowTheRunsAndTheQueue) {
  EXPECT_EQ(orchestrator::all_conversations(*runner), Json::object());
  // With nothing saved, recovery must not leave an empty orchestrator.json behind.
  orchestrator::recover(*runner, services);
  EXPECT_FALSE(fs::exists(data / "orchestrator.json"));

  add_run("11111111-1111-4111-8111-111111111111", "planning", "failed");
  add_run("22222222-2222-4222-8222-222222222222", "planning", "planned");
  const auto record = [&](const std::string& id, const std::string& status, const std::string& rid) {
    return Json{{"id", id}, {"projectPath", path}, {"status", status}, {"version", 3}, {"runId", rid},
                {"plan", nullptr}, {"error", nullptr}};
  };
  // Four ways a conversation can be left: its run has failed, it has no run id, its mission was
  // already written, or a mission under its own id names another conversation.
  const std::string stopped = "aaaaaaaa-0000-4000-8000-000000000001", lost = "aaaaaaaa-0000-4000-8000-000000000002",
                    mission = "aaaaaaaa-0000-4000-8000-000000000003", foreign = "aaaaaaaa-0000-4000-8000-000000000004";
  Json values = {{stopped, record(stopped, "thinking", "11111111-1111-4111-8111-111111111111")},
                 {lost, record(lost, "thinking", "")},
                 {mission, record(mission, "ready", "22222222-2222-4222-8222-222222222222")},
                 {foreign, record(foreign, "thinking", "22222222-2222-4222-8222-222222222222")}};
  orchestrator::save(*runner, values);
  // Both missions are stored under the id of a conversation, but the second one's
  // orchestratorConversationId points to `mission`. Recovery has to compare that field and not
  // trust the key alone.
  services.persist(*runner, {{mission, {{"id", mission}, {"orchestratorConversationId", mission}, {"orchestratorPlan", two_tasks()}}},
                             {foreign, {{"id", foreign}, {"orchestratorConversationId", mission}}}});

  // A conversation still "thinking" over a failed run is shown as failed, with its version moved
  // from 3 to 4. The one without a run id has nothing to compare with and stays as saved.
  const Json read = orchestrator::all_conversations(*runner);
  EXPECT_EQ(read[stopped]["status"], "failed");
  EXPECT_EQ(read[stopped]["version"], 4);
  EXPECT_EQ(read[stopped]["error"], "Planning stopped. Send a message to continue.");
  EXPECT_EQ(read[lost]["status"], "thinking");
  EXPECT_EQ(platform::read_json_file(data / "orchestrator.json")[stopped]["status"], "thinking") << "reads write nothing";

  orchestrator::recover(*runner, services);
  const Json after = platform::read_json_file(data / "orchestrator.json");
  // Still 4 and not 5: the earlier read raised the version only in its own result, so recovery
  // starts from the saved 3.
  EXPECT_EQ(after[stopped]["version"], 4);
  EXPECT_EQ(after[lost]["status"], "interrupted");
  EXPECT_EQ(after[lost]["error"], "The runner restarted. Send a message to retry planning; nothing was executed.");
  // The mission proves that approval had got as far as writing it, so recovery completes the
  // conversation. Its plan was null and is taken from the mission's orchestratorPlan.
  EXPECT_EQ(after[mission]["status"], "approved");
  EXPECT_EQ(after[mission]["missionId"], mission);
  EXPECT_EQ(after[mission]["plan"], two_tasks());
  EXPECT_EQ(after[foreign]["status"], "interrupted") << "a mission naming another conversation approves nothing";
}

TEST_F(PlanningTest, TurnsEndAsTheirAnswerSays) {
  // The same sentence answers a missing "questions" key, so an answer without the list fails just
  // as one with six entries does.
  const std::string no_questions = "The orchestrator returned too many clarification questions.";
  struct Case {
    Json answer;
    std::string status, error, summary;
  };
  Json forward = two_tasks();
  forward["tasks"][0]["dependsOn"] = {"two"};
  // Questions outweigh a plan: the first answer carries a valid plan, yet the conversation goes
  // idle without it. An empty list with a null plan is also idle, and only an empty list with a
  // valid plan becomes ready. A reply, question or plan that breaks its rule fails the whole turn.
  const std::vector<Case> cases = {
      {{{"reply", "Which colours?"}, {"questions", {"Which colours?", "Which font?"}}, {"plan", two_tasks()}},
       "idle", "", "Command Tolvane replied with clarification."},
      {{{"reply", "Noted."}, {"questions", Json::array()}, {"plan", nullptr}}, "idle", "",
       "Command Tolvane replied with clarification."},
      {{{"reply", " Here is the plan. "}, {"questions", Json::array()}, {"plan", two_tasks()}}, "ready", "",
       "Plan ready for your review."},
      {{{"reply", "Hm."}, {"plan", nullptr}}, "failed", no_questions, no_questions},
      {{{"reply", "Hm."}, {"questions", {"a", "b", "c", "d", "e", "f"}}, {"plan", nullptr}}, "failed", no_questions,
       no_questions},
      {{{"reply", std::string(6001, 'r')}, {"questions", Json::array()}, {"plan", nullptr}}, "failed",
       "Orchestrator reply needs 1\u20136000 characters.", "Orchestrator reply needs 1\u20136000 characters."},
      {{{"reply", "Hm."}, {"questions", {std::string(601, 'q')}}, {"plan", nullptr}}, "failed",
       "Clarification question needs 1\u2013600 characters.", "Clarification question needs 1\u2013600 characters."},
      {{{"reply", "Plan."}, {"questions", Json::array()}, {"plan", forward}}, "failed",
       "Dependencies must refer to earlier tasks; cycles and forward references are unsupported.",
       "Dependencies must refer to earlier tasks; cycles and forward references are unsupported."},
  };
  for (const auto& c : cases) {
    // Each case opens a conversation of its own. Waiting for it to settle also frees the runner,
    // since an active run would block the next one.
    const Json record = planned(c.answer);
    const std::string rid = record["runId"];
    EXPECT_EQ(record["status"], c.status) << c.answer.dump();
    // An empty string in the table stands for a saved null, not for an empty error text.
    EXPECT_EQ(record["error"], c.error.empty() ? Json() : Json(c.error)) << c.answer.dump();
    EXPECT_EQ(last_summary(rid), c.summary);
    // The run doesn't tell idle from ready. Both end as "planned", and only the conversation's
    // status separates them.
    EXPECT_EQ(run_status(rid), c.status == "failed" ? "failed" : "planned");
    EXPECT_EQ(fs::exists(data / "runs" / rid / "planner-response.json"), c.status != "failed");
    // A failed turn keeps the owner's message alone, so no part of a refused answer enters the
    // history. An accepted turn adds the reply as a second entry.
    EXPECT_EQ(record["messages"].size(), c.status == "failed" ? 1u : 2u);
    if (c.status == "ready") {
      EXPECT_EQ(record["title"], "Landing page");
      // What is saved is the cleaned plan, not the raw answer.
      EXPECT_EQ(record["plan"], orchestrator::clean_plan(services, two_tasks()));
      EXPECT_EQ(record["messages"][1]["content"], "Here is the plan.");
      EXPECT_EQ(record["version"], 2);
    }
    if (c.status == "idle") {
      EXPECT_EQ(record["plan"], nullptr);
    }
  }
}

TEST_F(PlanningTest, ACancelledTurnSavesNoAnswer) {
  answer = {{"reply", "Plan."}, {"questions", Json::array()}, {"plan", two_tasks()}};
  // The owner cancels while the chief answers: the answer that arrives is dropped.
  during_ask = [this](service::Runner&, const std::string& rid) {
    // The hook can't wait for the id, because the create action may not have returned yet. This
    // test has one conversation, so the first entry is the right one.
    const Json record = orchestrator::all_conversations(*runner).begin().value();
    // Cancelling from within the question guarantees the order: the cancellation is saved before
    // the answer is handed back, without relying on timing.
    act({{"action", "cancel"}, {"conversationId", record["id"]}, {"version", record["version"]}});
  };
  const Json record = settled(act(create_body())["id"]);
  const std::string rid = record["runId"];
  EXPECT_EQ(record["status"], "cancelled");
  EXPECT_EQ(record["error"], "Cancelled by you. Project files were not changed.");
  EXPECT_EQ(record["messages"].size(), 1u);
  EXPECT_EQ(run_status(rid), "cancelled");
  EXPECT_FALSE(fs::exists(data / "runs" / rid / "planner-response.json"));
  // The version is current, so the refusal comes from the state: a cancelled turn can't be
  // cancelled again.
  EXPECT_EQ(refusal({{"action", "cancel"}, {"conversationId", record["id"]}, {"version", record["version"]}}),
            "The orchestrator is not currently running.");
}

TEST_F(PlanningTest, ActionsRefuseBeforeAnythingChanges) {
  answer = {{"reply", "Noted."}, {"questions", Json::array()}, {"plan", nullptr}};
  const Json record = settled(act(create_body())["id"]);
  // Starts from a message that would be accepted and overwrites only the keys in `extra`, so each
  // refusal comes from the changed key.
  const auto body = [&](Json extra) {
    Json b = {{"action", "message"}, {"commandId", platform::uuid::v4()}, {"conversationId", record["id"]},
              {"version", record["version"]}, {"text", "More."}};
    b.update(extra);
    return b;
  };
  Json elsewhere = create_body();
  elsewhere["projectPath"] = "/elsewhere";
  const Json before = platform::read_json_file(data / "orchestrator.json");
  // The version must be a number, so the string "2" fails although the conversation is at version
  // 2, and 1 is refused as out of date. The empty sentence marks the unknown conversation, which
  // raises NotFound and is checked by type.
  const std::vector<std::pair<Json, std::string>> cases = {
      {body({{"version", "2"}}), "This conversation changed. Refresh before continuing."},
      {body({{"version", 1}}), "This conversation changed. Refresh before continuing."},
      {body({{"text", "   "}}), "Message needs 1\u20136000 characters."},
      {body({{"text", std::string(6001, 'x')}}), "Message needs 1\u20136000 characters."},
      {body({{"action", "launch"}}), "Unknown orchestrator action."},
      {body({{"commandId", "not-a-uuid"}}), platform::uuid::malformed},
      {body({{"conversationId", platform::uuid::v4()}}), ""},
      {body({{"selectedFiles", {"src/missing.js"}}}), "Select up to 20 supported project files."},
      {body({{"tamsoricContext", {{"format", "tamsoric-planning-context-v1"}}}}),
       "Extended planning context is not enabled on this runtime."},
      {elsewhere, "The selected project changed. Refresh first."},
  };
  for (const auto& [request, sentence] : cases) {
    if (sentence.empty()) {
      EXPECT_THROW(act(request), NotFound);
      continue;
    }
    EXPECT_EQ(refusal(request), sentence) << request.dump();
  }
  // The whole file is compared, so no refusal may leave a trace: no new conversation, no added
  // message, no raised version.
  EXPECT_EQ(platform::read_json_file(data / "orchestrator.json"), before);
  // A missing field is refused with the bare name of its key as the sentence.
  EXPECT_EQ(refusal({{"action", "create"}, {"projectPath", path}, {"text", "x"}}), "commandId");

  // A repeated command answers its conversation, whatever its state now.
  const Json repeated = create_body();
  const std::string first = act(repeated)["id"];
  settled(first);
  // The command id is recognised after the turn has ended too. The reply names the first
  // conversation, and no second one is opened for it.
  EXPECT_EQ(act(repeated), Json({{"id", first}, {"duplicate", true}}));

  // Any active run blocks a new turn.
  add_run("33333333-3333-4333-8333-333333333333", "project", "testing", "2999-01-01T00:00:00+00:00");
  // The message itself is valid and its version current. What stops it is a project run in
  // "testing", so runs other than planning ones count as well.
  EXPECT_EQ(refusal(body(Json::object())), "Wait for the active worker or cancel it before planning.");
}

TEST_F(PlanningTest, AConversationTakesAtMostFortyEntries) {
  answer = {{"reply", "Noted."}, {"questions", Json::array()}, {"plan", nullptr}};
  const std::string cid = act(create_body())["id"];
  Json values = orchestrator::all_conversations(*runner);
  settled(cid);
  values = orchestrator::all_conversations(*runner);
  while (values[cid]["messages"].size() < 39) values[cid]["messages"].push_back(values[cid]["messages"][0]);
  // The history has been padded to 39 entries by repeating the first message. Saving it directly
  // avoids running about twenty turns.
  orchestrator::save(*runner, values);
  const auto message = [&] {
    const Json record = conversation(cid);
    return act({{"action", "message"}, {"commandId", platform::uuid::v4()}, {"conversationId", cid},
                {"version", record["version"]}, {"text", "More."}});
  };
  message();
  // The message is accepted at 39 entries and becomes the 40th, and the reply to it the 41st. The
  // limit is checked when the owner writes, not when the answer comes, so a turn that has begun
  // may finish past it.
  EXPECT_EQ(settled(cid)["messages"].size(), 41u);
  try {
    message();
    ADD_FAILURE() << "a 41st entry";
  } catch (const UserError& refused) {
    EXPECT_EQ(refused.sentence, "Start a fresh conversation; this one has reached its saved-turn limit.");
  }
}

TEST_F(PlanningTest, ApprovalWritesADraftMissionOnlyForAnUnchangedProject) {
  const Json ready = planned({{"reply", "Plan."}, {"questions", Json::array()}, {"plan", two_tasks()}});
  ASSERT_EQ(ready["status"], "ready") << ready.dump();
  const std::string cid = ready["id"];

  // The plan sent with an approval is checked anew, since the owner may have edited it. A null
  // plan is refused too and doesn't fall back on the saved one.
  Json same = two_tasks();
  same["tasks"][0]["authorAgentId"] = "quorvel-coding-ada";
  same["tasks"][0]["reviewerAgentId"] = "quorvel-coding-ada";
  EXPECT_EQ(refusal(approve_body(ready, same)), "Choose a different specialist for independent review.");
  EXPECT_EQ(refusal(approve_body(ready, nullptr)), "A plan is required.");
  // A new file is enough to make the plan out of date, because the chief planned without seeing
  // it.
  write("src/new.js", "1;\n");
  EXPECT_EQ(refusal(approve_body(ready, two_tasks())),
            "Project inputs or settings changed. Send a new message to refresh the plan before approving.");
  // With the file gone the project matches again, and the same record can be approved below. The
  // refusal left no lasting mark.
  fs::remove(project / "src" / "new.js");
  EXPECT_EQ(services.missions(*runner), Json::object());

  // A plan the owner edited becomes the mission's plan.
  Json edited = two_tasks();
  edited["title"] = "Edited page";
  // The mission takes the id of its conversation, so one conversation can't lead to two missions
  // under different ids.
  EXPECT_EQ(act(approve_body(ready, edited)), Json({{"missionId", cid}}));
  const Json mission = services.missions(*runner)[cid];
  EXPECT_EQ(mission["mode"], "draft");
  EXPECT_EQ(mission["title"], "Edited page");
  EXPECT_EQ(mission["items"].size(), 2u);
  EXPECT_EQ(mission["items"][1]["dependsOn"], Json({"one"}));
  EXPECT_EQ(mission["items"][0]["delegationMode"], "explicit-saved-assignment-policy");
  EXPECT_EQ(mission["items"][0]["workflow"]["author"], role("Author"));
  EXPECT_EQ(conversation(cid)["status"], "approved");
  // The approved plan is also kept in the project's vault under a key made from the conversation's
  // id, and it is the edited version that is stored there.
  const auto journaled = vault::record_body(path, "approved-plan:" + cid);
  ASSERT_TRUE(journaled);
  EXPECT_EQ(platform::parse_json(*journaled)["title"], "Edited page");
  // The command id is new and the version is the one from before approval, yet the answer is the
  // existing mission marked as a duplicate and not a complaint about the version.
  EXPECT_EQ(act(approve_body(ready, edited)), Json({{"missionId", cid}, {"duplicate", true}}));
  EXPECT_EQ(refusal({{"action", "message"}, {"commandId", platform::uuid::v4()}, {"conversationId", cid},
                     {"version", conversation(cid)["version"]}, {"text", "More."}}),
            "This conversation already created a mission. Start another conversation for a new plan.");
}

TEST_F(PlanningTest, AnApprovalCutShortFinishesWithoutASecondMission) {
  const Json ready = planned({{"reply", "Plan."}, {"questions", Json::array()}, {"plan", two_tasks()}});
  const std::string cid = ready["id"];
  // Stands for an approval that wrote its mission but stopped before the conversation was marked.
  // The title differs from the plan sent below, so the result shows which of the two was kept.
  const Json saved = {{"id", cid}, {"orchestratorConversationId", cid}, {"orchestratorPlan", {{"title", "Saved"}}}};
  services.persist(*runner, {{cid, saved}});
  // There is no "duplicate" here, because the conversation was still ready. The stored mission
  // stays as it was, and the conversation takes over its plan.
  EXPECT_EQ(act(approve_body(ready, two_tasks())), Json({{"missionId", cid}}));
  EXPECT_EQ(services.missions(*runner)[cid], saved);
  EXPECT_EQ(conversation(cid)["plan"], saved["orchestratorPlan"]);
}

TEST_F(PlanningTest, ATurnThatCannotStartIsRecordedAsFailed) {
  // With the pool stopped, the create action can save its conversation and run but can't hand the
  // turn to a worker.
  runner->pool.shutdown();
  EXPECT_THROW(act(create_body()), Unavailable);
  const Json values = orchestrator::all_conversations(*runner);
  // The caller gets an exception, yet the conversation remains with an error that tells the owner
  // how to go on. Its run is closed as failed, so it won't block later turns.
  ASSERT_EQ(values.size(), 1u);
  const Json record = values.begin().value();
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["error"], "Planning did not start. Send a new message to retry.");
  EXPECT_EQ(record["version"], 2);
  EXPECT_EQ(run_status(record["runId"]), "failed");
  EXPECT_EQ(last_summary(record["runId"]),
            "Could not initialize planning: The local service is stopping. Try again after it restarts.");
}

TEST_F(PlanningTest, AFailingHiveManagerDoesNotFailTheTurn) {
  with_hive();
  // The hive is closed after it was set up, so the turn meets a manager that is present but can't
  // answer. Planning must become ready without it.
  hive->close();
  const Json record = planned({{"reply", "Plan."}, {"questions", Json::array()}, {"plan", two_tasks()}});
  EXPECT_EQ(record["status"], "ready") << record.dump();
}

TEST_F(PlanningTest, AVanishedRequestLeavesItsConversationWithoutLiveProgress) {
  const std::string rid = "44444444-4444-4444-8444-444444444444";
  add_run(rid, "planning", "preparing");
  // The progress file still claims a running request, but the service no longer knows it. The view
  // has to ask `running` and not rely on the file.
  write_run_file(rid, "command-progress.json", {{"requestId", "gone"}, {"sessionId", "gone"}, {"running", true}});
  const std::string cid = platform::uuid::v4();
  orchestrator::save(*runner, {{cid, {{"id", cid}, {"projectPath", path}, {"status", "thinking"}, {"version", 1},
                                      {"runId", rid}, {"commands", Json::array()}}}});
  // The error belongs to one conversation's progress. state() must turn it into empty progress
  // instead of failing the whole view.
  services.running = [](const std::string&) -> std::optional<bool> {
    throw UserError("This structured request is unavailable.");
  };
  const Json view = orchestrator::state(*runner, services);
  ASSERT_EQ(view["conversations"].size(), 1u);
  EXPECT_EQ(view["conversations"][0]["liveProgress"], Json::object());
  EXPECT_EQ(view["conversations"][0]["liveActivity"], nullptr);
  EXPECT_FALSE(view["conversations"][0].contains("commands"));
  EXPECT_EQ(view["files"], Json({"README.md", "src/app.js"}));
  // The "preparing" run counts as active, even though its request is gone.
  EXPECT_EQ(view["workerBusy"], true);
  EXPECT_EQ(view["providerLabel"], "Claude Code");
  EXPECT_EQ(view["tamsoricContext"], nullptr);

  // An answer of false differs from the error above: the request is known but hasn't started, so
  // the phase is "queued".
  services.running = [](const std::string&) -> std::optional<bool> { return false; };
  EXPECT_EQ(orchestrator::state(*runner, services)["conversations"][0]["liveProgress"]["phase"], "queued");
}

TEST(PlanningPrompt, MatchesTheGoldenText) {
  // Accents, a long dash and an emoji show that the prompt carries text outside ASCII unchanged,
  // in the brief as well as the messages.
  const Json conversation = {
      {"title", "Café page"},
      {"project", {{"path", "/home/owner/Café"}, {"brief", "Ein Café in Köln 🌸"}}},
      {"messages",
       {{{"role", "user"}, {"content", "Build a page for the café — with a menu."}, {"time", "2026-01-01T00:00:00+00:00"}},
        {{"role", "assistant"}, {"content", "Which dishes?"}, {"time", "2026-01-01T00:00:05+00:00"}},
        {{"role", "user"}, {"content", "Crêpes."}, {"time", "2026-01-01T00:01:00+00:00"}}}}};
  const Json roster = {{{"id", "quorvel-coding-ada"}, {"name", "Ada"}, {"kind", "specialist"}}};
  std::ifstream golden(std::string(QUORVEL_SOURCE_DIR) + "/tests/team/planning_prompt.golden");
  const std::string expected((std::istreambuf_iterator<char>(golden)), {});
  // A file that can't be opened reads as empty text. Stopping here reports that directly instead
  // of as a difference in the prompt.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(orchestrator::prompt(conversation, roster, "FILE README.md\n# Café\n"), expected);
}

}  // namespace
}  // namespace quorvel::testing
