// The owner's team command: the gate, department edits, worker profiles, the saved
// assignment, chat on live sessions, and what a change that was saved answers.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "entry/vehicle_catalog.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "team_fixture.h"

namespace quorvel::testing {
namespace {

// Department and worker edits share this sentence, while assign has its own wording for a stale
// version.
constexpr const char* STALE = "The team changed. Refresh first.";
constexpr const char* COMMAND = "6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10";
// A created worker's id is this prefix followed by the command id in its usual lower-case form
// with hyphens, so tests can name the worker before it exists. Imported workers instead get ids
// derived from the command id and their position.
constexpr const char* WORKER = "quorvel-worker-6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10";

// A session manager as the team command sees it: the project's sessions, newest first,
// and a record of what was asked of it.
struct Manager {
  // The position in this array stands for age, with the first entry the newest. Tests also replace
  // or clear it between calls.
  Json sessions = Json::array();
  std::vector<std::string> calls;
  // The functions hold a pointer to this Manager, so it must outlive the link and stay in place.
  // They read sessions when called, so a session added after link() is still seen.
  team::SessionLink link() {
    return {[this](const std::string&) {
              calls.push_back("sessions");
              return sessions;
            },
            [this](const std::string&, const std::string& agent, const std::optional<std::string>& resume) {
              // A dash marks a request for a new session; otherwise the id of the session to
              // reopen is recorded and also returned as the session's id.
              calls.push_back("create " + agent + " " + resume.value_or("-"));
              return Json{{"sessionId", resume.value_or("new-session")}, {"duplicate", false}};
            },
            [this](const std::string& session, const Json& text, const std::string& command_id) {
              // The text is recorded exactly as it arrives, so the tests can tell whether the
              // command trimmed it.
              calls.push_back("enqueue " + session + " " + text.get<std::string>());
              return Json{{"id", command_id}, {"duplicate", false}};
            },
            [this](const std::string& session, const std::string& control) {
              calls.push_back(control + " " + session);
              return Json{{"accepted", true}};
            }};
  }
  // Entries go to the end, so the one added first counts as the newest.
  void add(const std::string& id, const std::string& agent, const std::string& status) {
    sessions.push_back({{"id", id}, {"agent", agent}, {"status", status}});
  }
};

// Each test starts with a connected project and a saved team at version 2. Requests go through
// act() when the answer matters and through refusal() when the sentence does.
class TeamCommand : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    // The command compares the request's projectPath with the project saved here, so without this
    // file the gate would have no project to match.
    platform::files::atomic_write(data / "project.json", platform::json_text(config));
    team::registry(*runner, config, true);
  }

  // The body is a copy, so adding the path and the action leaves the caller's Json as it was.
  // Without a manager a null link is passed, and a refusal escapes as an exception.
  Json act(const std::string& action, Json body = Json::object(), bool with_manager = true) {
    body["projectPath"] = project.string();
    body["action"] = action;
    // The link is a local whose address is passed on, which is enough because the command uses it
    // only during the call.
    const auto link = manager.link();
    return team::action(*runner, body, with_manager ? &link : nullptr);
  }

  // The sentence of the refusal, or "accepted".
  std::string refusal(const Json& body, bool with_manager = true) {
    const auto link = manager.link();
    try {
      team::action(*runner, body, with_manager ? &link : nullptr);
    } catch (const Failure& refused) {
      return refused.what();
    }
    return "accepted";
  }
  // This form adds the path and action. The gate test uses the other one, since it has to send
  // bodies with a wrong path or no action.
  std::string refusal(const std::string& action, Json body, bool with_manager = true) {
    body["projectPath"] = project.string();
    body["action"] = action;
    return refusal(body, with_manager);
  }

  // The version is read from the file each time, so a body built after an accepted edit carries
  // the current number.
  Json version() const { return document()["version"]; }

  // The result points into the value passed in. With agent(document(), id) the document lives only
  // to the end of the statement, so copy the record or read a member at once; a kept reference
  // would dangle.
  const Json& agent(const Json& value, const std::string& id) const {
    for (const auto& record : value["agents"])
      if (record["id"] == id) return record;
    throw std::runtime_error("no agent " + id);
  }

  // The body is a complete valid profile at the current version. The blanks around the name are
  // there to show that it is saved trimmed.
  Json worker_body(Json extra = Json::object()) const {
    Json body = {{"version", version()}, {"commandId", COMMAND},  {"name", " Writer "},
                 {"role", "Writes the docs."}, {"departmentId", "content"}, {"droneType", "message"}};
    // Members in extra replace those of the same name and add the rest, so {"version", 2} makes a
    // stale request out of a good one.
    body.update(extra);
    return body;
  }

  Manager manager;
};

TEST_F(TeamCommand, GateChecksTheProjectAndTheSavedConversation) {
  const auto before = document();
  // The path is compared strictly: a trailing slash is enough for a refusal. A null entry here
  // means that no path is sent at all.
  for (const Json& path : {Json(project.string() + "/"), Json(), Json("/elsewhere")}) {
    Json body = {{"action", "export-roles"}};
    if (!path.is_null()) body["projectPath"] = path;
    EXPECT_EQ(refusal(body), "Select this agent\u2019s project first.") << path;
  }
  const auto ada = document()["chats"]["quorvel-coding-ada"]["version"];
  // The agent is checked first, then the conversation's version, then the action. The text "0"
  // does not pass for the number 0, and the number 7 is an unknown action rather than a crash.
  const struct {
    Json action;  // null: none sent
    Json body;
    bool with_manager;
    std::string sentence;
  } cases[] = {
      {nullptr, {{"agentId", "nobody"}}, true, "Choose a registered agent."},
      {nullptr, {{"agentId", "quorvel-coding-ada"}, {"version", "0"}}, true,
       "This agent conversation changed. Refresh first."},
      {nullptr, {{"agentId", "quorvel-coding-ada"}, {"version", ada}}, true, "Unknown agent action."},
      {7, {{"agentId", "quorvel-coding-ada"}, {"version", ada}}, true, "Unknown agent action."},
      {"chat", {{"agentId", "quorvel-coding-ada"}, {"version", ada}, {"text", "Hi"}}, false,
       "Agent sessions are not available yet."},
  };
  for (auto item : cases) {
    item.body["projectPath"] = project.string();
    if (!item.action.is_null()) item.body["action"] = item.action;
    EXPECT_EQ(refusal(item.body, item.with_manager), item.sentence) << item.body;
  }
  EXPECT_EQ(document(), before);
  // A refusal at the gate must come before any session is listed or opened.
  EXPECT_TRUE(manager.calls.empty());
}

TEST_F(TeamCommand, ANewCodingHeadTakesTheRoleFromTheOldOne) {
  with_hive();
  // Neither session holds the change: the old head's is closed, and the working one belongs to the
  // testing head, whom this edit does not touch.
  manager.add("s1", "quorvel-coding-head", "closed");
  manager.add("s2", "quorvel-testing-head", "working");
  auto result = act("edit-department", {{"version", version()}, {"departmentId", "coding"}, {"name", "  Builders  "},
                                        {"responsibilities", " Ship it. "}, {"headAgentId", "quorvel-coding-byte"}});
  EXPECT_EQ(result, (Json{{"version", 3}, {"departmentId", "coding"}}));
  const auto saved = document();
  // The former head is not removed but goes back to being a specialist, so the department has one
  // head at a time.
  EXPECT_EQ(agent(saved, "quorvel-coding-head")["kind"], "specialist");
  EXPECT_EQ(agent(saved, "quorvel-coding-byte")["kind"], "head");
  const auto& coding = saved["departments"][1];
  // The agentIds list does not follow the change of head: Byte stays in it after the promotion,
  // and the former head is not added.
  EXPECT_EQ(platform::json_text(coding),
            R"({"id": "coding", "name": "Builders", "headAgentId": "quorvel-coding-byte", )"
            R"("agentIds": ["quorvel-coding-ada", "quorvel-coding-byte"], "responsibilities": "Ship it."})");
  // One saved change registers the team with the hive once, so the hive learns of the new
  // arrangement without a restart.
  EXPECT_EQ(hive_state()["registrations"], 1);
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  auto journal = vault.query("SELECT agent,body FROM records WHERE kind='control' AND title=?",
                             {"Department configuration updated"});
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].text("agent"), "user");
  // The journal keeps the department as it was saved, with name and responsibilities already
  // trimmed.
  EXPECT_EQ(platform::parse_json(journal[0].text("body")), coding);

  // Keeping the head changes no agent, whatever sessions run.
  manager.add("s3", "quorvel-coding-byte", "idle");
  // Byte now has an idle session, which would block a change of head. Sending the same head again
  // is no such change, so the edit passes and the agents stay equal.
  const auto agents = document()["agents"];
  act("edit-department", {{"version", 3}, {"departmentId", "coding"}, {"name", "Builders"},
                          {"headAgentId", "quorvel-coding-byte"}});
  EXPECT_EQ(document()["agents"], agents);
  // The edit left responsibilities out, and that clears them. A caller who wants to keep the text
  // has to send it again.
  EXPECT_EQ(document()["departments"][1]["responsibilities"], "");
  // A city department gains a head and loses it again: its head becomes a specialist.
  act("create-worker", worker_body());
  // The version is 5 because the edit that kept the head made it 4 and the new worker made it 5.
  act("edit-department", {{"version", 5}, {"departmentId", "content"}, {"name", "Words"}, {"headAgentId", WORKER}});
  EXPECT_EQ(agent(document(), WORKER)["kind"], "head");
  // An empty headAgentId means no head and is saved as null. That is allowed here because content
  // is not one of the departments that need a head.
  act("edit-department", {{"version", 6}, {"departmentId", "content"}, {"name", "Words"}, {"headAgentId", ""}});
  EXPECT_EQ(agent(document(), WORKER)["kind"], "specialist");
  EXPECT_TRUE(document()["departments"][11]["headAgentId"].is_null());
}

TEST_F(TeamCommand, DepartmentRefusalsComeInOrderAndChangeNothing) {
  auto value = team::registry(*runner, config);
  // The retired worker is written straight into the document, so the cases can offer a head from
  // the right department who is no longer active.
  value["agents"].push_back({{"id", "quorvel-worker-old"}, {"kind", "specialist"}, {"name", "Old"}, {"role", "r"},
                             {"departmentId", "coding"}, {"droneType", "task"}, {"retired", true}});
  write_document(value);
  const auto v = version();
  // A failed session still counts as open, which is what blocks Byte's promotion in the last case.
  manager.add("s1", "quorvel-coding-byte", "failed");
  const std::string name_rule = "Provide a department name and responsibilities within 4,000 characters.";
  const std::string head_rule = "Choose an active agent from this department as its head.";
  // A null name stands for a missing one and is removed from the body. Any other value, even the
  // number 5, is sent as it is.
  const auto dept = [&](const std::string& id, const Json& head, const Json& name = "Name") {
    Json body = {{"version", v}, {"departmentId", id}, {"name", name}, {"headAgentId", head}};
    if (name.is_null()) body.erase("name");
    return body;
  };
  // Several cases break more than one rule to show which answers first. A stale version wins over
  // an unknown department, and a bad name wins over the rule about the chief. A head of false
  // counts as no head, while 7 counts as an agent who does not exist.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"version", "2"}, {"departmentId", "nowhere"}}, STALE},
      {dept("nowhere", nullptr), "Choose an existing department."},
      {dept("coding", "quorvel-coding-head", nullptr), name_rule},
      {dept("coding", "quorvel-coding-head", " " + std::string(61, 'n') + " "), name_rule},
      {dept("command", nullptr, 5), name_rule},
      {dept("command", nullptr), "Tolvane Chief remains the city orchestrator."},
      {dept("command", "quorvel-coding-head"), "Tolvane Chief remains the city orchestrator."},
      {dept("testing", false), "Coding and Testing require a head for reviewed project handoffs."},
      {dept("coding", "quorvel-testing-head"), head_rule},
      {dept("coding", "quorvel-worker-old"), head_rule},
      {dept("coding", 7), head_rule},
      {dept("coding", "quorvel-coding-ada"),
       "Choose another default specialist before promoting this agent to department head."},
      {dept("coding", "quorvel-coding-byte"), "Close the affected agents\u2019 sessions before changing department heads."},
  };
  for (const auto& [body, sentence] : cases) EXPECT_EQ(refusal("edit-department", body), sentence) << body;
  auto long_responsibilities = dept("coding", "quorvel-coding-head");
  // The text is 4,001 characters with its final blank and is refused, so responsibilities are
  // measured before trimming. The name is measured after it: 60 letters between two blanks pass.
  long_responsibilities["responsibilities"] = std::string(4000, 'r') + " ";
  EXPECT_EQ(refusal("edit-department", long_responsibilities), name_rule);
  // The cases so far were all refused, so the document must still equal the one written at the
  // start.
  EXPECT_EQ(document(), value);

  long_responsibilities["responsibilities"] = std::string(4000, 'r');
  long_responsibilities["name"] = " " + std::string(60, 'n') + " ";
  EXPECT_EQ(refusal("edit-department", long_responsibilities), "accepted");
  EXPECT_EQ(document()["departments"][1]["name"], std::string(60, 'n'));
  // The command department keeps the chief, and the chief stays the chief.
  EXPECT_EQ(refusal("edit-department", Json{{"version", version()}, {"departmentId", "command"}, {"name", "Command"},
                                            {"headAgentId", "quorvel-god"}}),
            "accepted");
  // Naming the chief as head of command must not turn its kind from chief into head.
  EXPECT_EQ(agent(document(), "quorvel-god")["kind"], "chief");
}

TEST_F(TeamCommand, BusyRunsHoldEveryEditButAStaleOneIsToldFirst) {
  // A project run in the testing state is enough to make the team busy; no agent session is
  // involved.
  add_run("run-1", "project", "testing");
  const auto v = version();
  // Bodies with little more than a version still get the waiting sentence, so the busy check comes
  // before the checks on their other members. A missing or null version counts as stale, and stale
  // is told before busy.
  const struct {
    std::string action;
    Json body;
    std::string sentence;
  } cases[] = {
      {"edit-department", {{"version", v}}, "Wait for the current proposal before changing departments."},
      {"edit-department", {{"version", 0}}, STALE},
      {"create-worker", worker_body(), "Wait for the current proposal before changing workers."},
      {"retire-worker", {{"version", v}, {"agentId", "quorvel-coding-byte"}},
       "Wait for the current proposal before changing workers."},
      {"edit-worker", {{"agentId", "quorvel-coding-byte"}}, STALE},
      {"assign", {{"version", v}}, "Wait for the active worker before changing the assignment policy."},
      {"assign", {{"version", Json()}}, "The assignment policy changed. Refresh first."},
  };
  for (const auto& item : cases) EXPECT_EQ(refusal(item.action, item.body), item.sentence) << item.action;
  EXPECT_EQ(version(), v);
}

TEST_F(TeamCommand, CreateWorkerOnceByCommandIdWithinFortyIdentities) {
  with_hive();
  auto created = act("create-worker", worker_body());
  EXPECT_EQ(created, (Json{{"version", 3}, {"agentId", WORKER}}));
  auto saved = document();
  // The text pins the order of members. Vehicle and standing goal were not sent and are left out
  // of the record rather than saved as null, while temporary is saved as false.
  EXPECT_EQ(platform::json_text(saved["agents"][7]),
            std::string(R"({"id": ")") + WORKER +
                R"(", "kind": "specialist", "name": "Writer", "role": "Writes the docs.", "departmentId": "content", )"
                R"("droneType": "message", "customized": true, "retired": false, "temporary": false})");
  EXPECT_EQ(saved["chats"][WORKER], team::blank_chat());
  // The seven built-in agents and the new worker make 8, so creating a worker also registers it
  // with the hive.
  EXPECT_EQ(hive_state()["agents"].size(), 8u);
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  // The title ends with the action's name, so creating, editing and retiring can be told apart in
  // the journal.
  auto journal = vault.query("SELECT body FROM records WHERE title=?", {"Worker profile create-worker"});
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(platform::parse_json(journal[0].text("body")), saved["agents"][7]);

  // The same command id in another spelling: the worker it made, nothing compared.
  EXPECT_EQ(act("create-worker", worker_body({{"commandId", "6F1C2C560A7E4C1B9D550A3F0C1E2B10"}, {"name", "Other"}})),
            (Json{{"version", 3}, {"agentId", WORKER}, {"duplicate", true}}));
  // The command id already has its worker, but a stale version is refused before the repeat is
  // looked up. A client that retries has to refresh its version first.
  EXPECT_EQ(refusal("create-worker", worker_body({{"version", 2}})), STALE);
  EXPECT_EQ(refusal("create-worker", worker_body({{"commandId", "not-a-uuid"}})), platform::uuid::malformed);
  // A number in place of the id gets the same sentence as malformed text.
  EXPECT_EQ(refusal("create-worker", worker_body({{"commandId", 7}})), platform::uuid::malformed);
  auto without = worker_body();
  without.erase("commandId");
  // A missing command id is a different failure from a malformed one: it throws NotFound instead
  // of giving the malformed sentence.
  EXPECT_THROW(act("create-worker", without), NotFound);

  // Forty records, retired ones counting, leave no room; the repeat hears the limit too.
  auto value = document();
  // The document has 8 agents, so the loop adds 32, and the first ten of those are retired. If
  // retired records did not count, there would still be room for ten more.
  for (int i = 0; value["agents"].size() < 40; ++i) {
    value["agents"].push_back({{"id", "quorvel-worker-" + std::to_string(i)}, {"kind", "specialist"}, {"name", "W"},
                               {"role", "r"}, {"departmentId", "content"}, {"droneType", "task"}, {"retired", i < 10}});
  }
  write_document(value);
  EXPECT_EQ(refusal("create-worker", worker_body({{"commandId", "00000000-0000-0000-0000-000000000001"}})),
            "The current project limit is 40 identities.");
  // This command id already made a worker, yet the limit answers, so the limit is checked before
  // the repeat is looked up.
  EXPECT_EQ(refusal("create-worker", worker_body()), "The current project limit is 40 identities.");
  // Removing one record leaves 39, and the next create fills the last place.
  value["agents"].erase(value["agents"].size() - 1);
  write_document(value);
  EXPECT_EQ(refusal("create-worker", worker_body({{"commandId", "00000000-0000-0000-0000-000000000001"}})), "accepted");
  EXPECT_EQ(document()["agents"].size(), 40u);
}

TEST_F(TeamCommand, ProfileChecksComeInOrder) {
  const std::string brief = "Provide a name and role brief.";
  const std::string place = "Choose an existing department and approved drone type.";
  const std::string car = "Choose an available city vehicle.";
  const std::string flag = "Temporary worker must be on or off.";
  const std::string goal = "Keep the standing role goal within 4,000 characters.";
  const auto catalogue_car = entry::VEHICLE_TYPES()[0]["id"];
  // The cases with two faults fix the order: name and role, then place, then vehicle, then the
  // temporary flag. That flag must be a real true or false, so 1 and null are both refused.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"name", Json()}}, brief},
      {{{"name", " " + std::string(61, 'n')}}, brief},
      {{{"role", "   "}}, brief},
      {{{"role", std::string(2001, 'r')}, {"departmentId", "nowhere"}}, brief},
      {{{"departmentId", "nowhere"}}, place},
      {{{"droneType", "tank"}}, place},
      {{{"vehicleType", "spaceship"}, {"temporary", 1}}, car},
      {{{"vehicleType", catalogue_car}, {"temporary", 1}}, flag},
      {{{"temporary", "yes"}}, flag},
      {{{"temporary", Json()}}, flag},
      {{{"standingGoal", std::string(4001, 'g')}}, goal},
      {{{"standingGoal", 5}}, goal},
  };
  for (const auto& [extra, sentence] : cases) EXPECT_EQ(refusal("create-worker", worker_body(extra)), sentence) << extra;
  // None of the refused profiles may have been saved, so the version is still 2.
  EXPECT_EQ(version(), 2);

  act("create-worker", worker_body({{"name", " " + std::string(60, 'n') + " "}, {"standingGoal", ""},
                                    {"vehicleType", catalogue_car}, {"temporary", true}}));
  const auto saved = agent(document(), WORKER);
  EXPECT_EQ(saved["name"], std::string(60, 'n'));
  // An empty standing goal is saved as an empty string, which differs from the missing member of a
  // worker created without one.
  EXPECT_EQ(saved["standingGoal"], "");
  EXPECT_EQ(saved["vehicleType"], catalogue_car);
  EXPECT_EQ(saved["temporary"], true);
  // Two blanks and 3,998 letters make exactly 4,000. The goal is measured and saved with its
  // blanks, unlike the name.
  const auto goal_text = "  " + std::string(3998, 'g');
  act("edit-worker", worker_body({{"agentId", WORKER}, {"standingGoal", goal_text}, {"vehicleType", Json()}}));
  EXPECT_EQ(agent(document(), WORKER)["standingGoal"], goal_text);
  // A null vehicle keeps the saved one, and leaving temporary out keeps that flag too.
  EXPECT_EQ(agent(document(), WORKER)["vehicleType"], catalogue_car);
  EXPECT_EQ(agent(document(), WORKER)["temporary"], true);
}

TEST_F(TeamCommand, EditAndRetireGuardHeadsTheAssignmentAndOpenSessions) {
  const std::vector<std::pair<Json, std::string>> edits = {
      // A built-in testing specialist drives a vehicle outside the catalogue: it must be sent again, or as null.
      {{{"agentId", "quorvel-testing-vera"}, {"departmentId", "testing"}}, "Choose an available city vehicle."},
      {{{"agentId", "quorvel-testing-vera"}, {"departmentId", "testing"}, {"vehicleType", Json()}}, "accepted"},
      {{{"agentId", "quorvel-coding-head"}, {"departmentId", "testing"}}, "Department heads must remain in their department."},
      {{{"agentId", "quorvel-coding-head"}, {"departmentId", "coding"}, {"vehicleType", Json()}}, "accepted"},
      {{{"agentId", "quorvel-coding-ada"}, {"departmentId", "testing"}},
       "Choose another default specialist before transferring this worker."},
      {{{"agentId", "nobody"}}, "Choose an active worker profile."},
  };
  // Each body is built just before it is sent, so it carries the version that an accepted edit
  // earlier in the list has raised.
  for (const auto& [extra, sentence] : edits) EXPECT_EQ(refusal("edit-worker", worker_body(extra)), sentence) << extra;
  EXPECT_EQ(agent(document(), "quorvel-testing-vera")["vehicleType"], team::DEFAULT_CARS()["quorvel-testing-vera"]);
  // Editing a head's profile leaves its kind alone; only a department edit changes who is head.
  EXPECT_EQ(agent(document(), "quorvel-coding-head")["kind"], "head");

  // The version is read anew for each call, so one successful retirement does not make the next
  // request stale.
  const auto retire = [&](const std::string& id) { return refusal("retire-worker", {{"version", version()}, {"agentId", id}}); };
  EXPECT_EQ(retire("quorvel-coding-head"), "Assign another department head before retiring this worker.");
  // The chief is protected by the same rule and sentence as the department heads.
  EXPECT_EQ(retire("quorvel-god"), "Assign another department head before retiring this worker.");
  // Scout is the default reviewer, and the saved assignment must not name a retired worker.
  EXPECT_EQ(retire("quorvel-testing-scout"), "Choose another default team member before retiring this worker.");
  // Closed and interrupted sessions both count as ended, so they do not hold the retirement. The
  // loop below shows that idle and failed ones do.
  manager.add("s2", "quorvel-coding-byte", "closed");
  manager.add("s1", "quorvel-coding-byte", "interrupted");
  EXPECT_EQ(retire("quorvel-coding-byte"), "accepted");
  const auto retired = agent(document(), "quorvel-coding-byte");
  EXPECT_EQ(retired["retired"], true);
  // The record stays in the document after retirement, but it is no longer active, so retiring it
  // again is refused.
  EXPECT_EQ(retire("quorvel-coding-byte"), "Choose an active worker profile.");
  EXPECT_EQ(refusal("edit-worker", worker_body({{"agentId", "quorvel-coding-byte"}})), "Choose an active worker profile.");
  for (const char* status : {"idle", "failed"}) {
    manager.sessions = Json::array();
    manager.add("s3", "quorvel-testing-vera", status);
    EXPECT_EQ(retire("quorvel-testing-vera"), "Close this worker\u2019s session before changing its profile.");
  }
  // Without a session manager nothing is asked of one.
  const auto calls = manager.calls.size();
  // Vera's failed session is still in the list, and the retirement passes because without a link
  // there is no way to look.
  EXPECT_EQ(refusal("retire-worker", {{"version", version()}, {"agentId", "quorvel-testing-vera"}}, false), "accepted");
  EXPECT_EQ(manager.calls.size(), calls);
}

TEST_F(TeamCommand, AssignStoresOnlyThePair) {
  auto value = document();
  // A stray member is planted in the saved assignment to show that assign writes a new pair
  // instead of changing the old object.
  value["assignment"]["note"] = "dropped";
  write_document(value);
  // With neither id sent, both are taken from the saved assignment, and the version still rises
  // from 2 to 3.
  EXPECT_EQ(act("assign", {{"version", 2}}),
            (Json{{"version", 3},
                  {"assignment", {{"authorAgentId", "quorvel-coding-ada"}, {"reviewerAgentId", "quorvel-testing-scout"}}},
                  {"started", false}}));
  // An empty author falls back to the saved one, Ada. She is also sent as reviewer, so the two
  // would be the same.
  EXPECT_EQ(refusal("assign", {{"version", 3}, {"authorAgentId", ""}, {"reviewerAgentId", "quorvel-coding-ada"}}),
            "Choose a different specialist for independent review.");
  // Both ids are bad, and the sentence names the author, so that one is checked first. The chief
  // is registered but is not a specialist.
  EXPECT_EQ(refusal("assign", {{"version", 3}, {"authorAgentId", "quorvel-god"}, {"reviewerAgentId", "nobody"}}),
            "Select an active registered specialist for authorAgentId.");
  EXPECT_EQ(refusal("assign", {{"version", 2}}), "The assignment policy changed. Refresh first.");
  // A null reviewer keeps the saved Scout, just as an empty or missing id does, so one side can be
  // changed alone.
  auto result = act("assign", {{"version", 3}, {"authorAgentId", "quorvel-coding-byte"}, {"reviewerAgentId", Json()}});
  EXPECT_EQ(document()["assignment"],
            (Json{{"authorAgentId", "quorvel-coding-byte"}, {"reviewerAgentId", "quorvel-testing-scout"}}));
  EXPECT_EQ(result["version"], 4);
}

TEST_F(TeamCommand, ChatUsesTheLiveSessionOrReopensTheLatest) {
  // No conversation version is sent, and chat accepts that.
  const Json chat = {{"agentId", "quorvel-coding-ada"}, {"text", " Hello "}, {"commandId", COMMAND}};
  // Never a session: a new one.
  EXPECT_EQ(act("chat", chat), (Json{{"id", COMMAND}, {"duplicate", false}, {"sessionId", "new-session"},
                                     {"agentId", "quorvel-coding-ada"}, {"queued", true}}));
  // Only ended sessions: the newest is reopened.
  manager.add("old-2", "quorvel-coding-ada", "interrupted");
  manager.add("old-1", "quorvel-coding-ada", "closed");
  manager.add("other", "quorvel-coding-byte", "idle");
  EXPECT_EQ(act("chat", chat)["sessionId"], "old-2");
  // A failed session still counts as live.
  manager.sessions.insert(manager.sessions.begin(), Json{{"id", "live"}, {"agent", "quorvel-coding-ada"}, {"status", "failed"}});
  EXPECT_EQ(act("chat", chat)["sessionId"], "live");
  // A session that is created or reopened comes before the message, while a live one gets the
  // message directly. The double space after the session id shows that the text is passed on
  // untrimmed.
  EXPECT_EQ(manager.calls, (std::vector<std::string>{"sessions", "create quorvel-coding-ada -", "enqueue new-session  Hello ",
                                                     "sessions", "create quorvel-coding-ada old-2", "enqueue old-2  Hello ",
                                                     "sessions", "enqueue live  Hello "}));
  EXPECT_EQ(act("cancel", {{"agentId", "quorvel-coding-ada"}}), (Json{{"accepted", true}}));
  EXPECT_EQ(manager.calls.back(), "cancel live");
  // Vera is a registered agent without a session. Unlike chat, cancel does not open one.
  EXPECT_EQ(refusal("cancel", {{"agentId", "quorvel-testing-vera"}}), "This agent has no active session.");

  const std::string message_rule = "Enter a message up to 6,000 characters.";
  // A null entry means that the text is left out. Missing, blank, non-text and overlong messages
  // all get the same sentence.
  for (const Json& text : {Json(), Json(""), Json("   "), Json(5), Json(std::string(6001, 't'))}) {
    Json body = {{"agentId", "quorvel-coding-ada"}, {"commandId", COMMAND}};
    if (!text.is_null()) body["text"] = text;
    EXPECT_EQ(refusal("chat", body), message_rule) << text;
  }
  // With its two blanks the text has 6,002 characters and still passes, so the limit applies to
  // the trimmed length.
  EXPECT_EQ(refusal("chat", {{"agentId", "quorvel-coding-ada"}, {"text", " " + std::string(6000, 't') + " "},
                             {"commandId", COMMAND}}),
            "accepted");
  auto retired = document();
  // Byte still has an idle session in the list, so this refusal comes from the retired flag and
  // not from the lack of a session.
  retired["agents"][4]["retired"] = true;
  write_document(retired);
  const auto calls = manager.calls.size();
  EXPECT_EQ(refusal("chat", {{"agentId", "quorvel-coding-byte"}, {"text", "Hi"}}), "Choose a registered agent.");
  EXPECT_EQ(refusal("cancel", {{"agentId", "nobody"}}), "Choose a registered agent.");
  // Agents that may not be used are refused before the manager is asked anything.
  EXPECT_EQ(manager.calls.size(), calls);
  // The command id is read last: the session is opened first and stays.
  manager.sessions = Json::array();
  EXPECT_THROW(act("chat", {{"agentId", "quorvel-coding-ada"}, {"text", "Hi"}}), NotFound);
  // The last call is the create, so no message was queued after the missing command id was
  // noticed.
  EXPECT_EQ(manager.calls.back(), "create quorvel-coding-ada -");
  // Messages and cancels are not changes of the team, so its version is still 2 after all of them.
  EXPECT_EQ(version(), 2);
}

// A change that was saved is answered as saved, even when the hive manager has stopped:
// the owner's next edit with the answered version passes.
TEST_F(TeamCommand, ASavedChangeStandsWhenTheHiveManagerHasStopped) {
  with_hive();
  // The hive is registered first and then closed, so the edit is saved but cannot be passed on to
  // the hive manager.
  hive->close();
  ::testing::internal::CaptureStderr();
  auto edited = act("edit-worker", worker_body({{"agentId", "quorvel-coding-byte"}, {"departmentId", "coding"},
                                                {"vehicleType", Json()}}));
  // The captured text is fetched before the next command runs, so it holds only what the first
  // edit reported.
  const auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(edited, (Json{{"version", 3}, {"agentId", "quorvel-coding-byte"}}));
  // The owner's answer says nothing of the failed registration. It goes to the error output, which
  // names both the change and the hive manager.
  EXPECT_NE(errors.find("Worker profile edit-worker"), std::string::npos) << errors;
  EXPECT_NE(errors.find("hive manager"), std::string::npos) << errors;
  EXPECT_EQ(agent(document(), "quorvel-coding-byte")["name"], "Writer");
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  // The journal entry is also written once, so the record of the change does not depend on the
  // hive.
  EXPECT_EQ(vault.query("SELECT 1 FROM records WHERE title=?", {"Worker profile edit-worker"}).size(), 1u);
  // The version comes from the first answer. Had that call reported failure after saving, the
  // owner would still hold version 2 and this edit would be refused as stale.
  EXPECT_EQ(refusal("edit-worker", worker_body({{"agentId", "quorvel-coding-byte"}, {"departmentId", "coding"},
                                                {"vehicleType", Json()}, {"version", edited["version"]}})),
            "accepted");
  EXPECT_EQ(version(), 4);
}

}  // namespace
}  // namespace quorvel::testing
