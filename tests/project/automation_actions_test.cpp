// The owner's automation commands: create with its checks and repeats, enable and
// disable with versions, signals, the dispatch of actions and the automation view.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>

#include "automation/automation_fixture.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

// Refusals are compared with these texts in full, so a change of wording in the commands must be
// made here too.
const char* const AGENT_REFUSED = "Choose a project agent.";
const char* const TEXTS = "Enter a short name and a focused instruction.";
const char* const INTERVAL = "Use an interval of at least one minute or a named signal.";
const char* const SIGNAL = "Give the signal a name.";
const char* const POLICY = "Choose skip or coalesce for missed intervals, and 1–5 delivery attempts.";
const char* const OTHER_INPUT = "The request ID belongs to different automation input.";
const char* const CHANGED = "The automation changed. Refresh first.";

// Each test starts the service afresh in SetUp; a test that needs a session to deliver to opens it
// itself.
class Actions : public Automation {
 protected:
  void SetUp() override { start(); }
  // A create command that is accepted as it stands. The fields in `extra` replace whole top-level
  // values, so a nested calendar has to be given complete. The fresh command ID keeps two calls
  // from counting as a repeat of one another.
  Json body(Json extra = Json::object()) {
    Json made = {{"action", "create"},      {"commandId", platform::uuid::v4()}, {"agentId", AGENT},
                 {"name", "Check"},         {"instruction", "Run it."},         {"kind", "schedule"}};
    made.update(extra);
    return made;
  }
  // Counts only what the owner did: these records carry the agent 'user', while deliveries made by
  // the tick are journaled under 'harness'.
  int journal(const std::string& title) {
    return static_cast<int>(
        vault_rows("SELECT * FROM records WHERE kind='trigger' AND agent='user' AND title='" + title + "'").size());
  }
};

// Some cases break two rules at once to pin the order of the checks. An unknown agent with an
// empty name gets the agent's message, and an interval sent as text with an empty name gets the
// interval's message.
TEST_F(Actions, CreateChecksItsInputInOrder) {
  struct Case {
    // Laid over the valid body, so a case names just the fields it is about.
    Json extra;
    // The expected refusal; an empty string means the command is accepted.
    const char* message;
  };
  const Json monday = {{"timezone", "UTC"}, {"time", "09:00"}, {"weekdays", {0}}};
  // Limits are tested on both sides: 100 and 101 characters for names and signals, 9000 and 9001
  // for instructions, 31536000 and 31536001 seconds, and 1 to 5 attempts with 0 and 6 outside. A
  // name of blanks alone is accepted, an empty one is not.
  const Case cases[] = {
      {{{"name", std::string(100, 'n')}}, ""},
      {{{"name", "   "}}, ""},
      {{{"instruction", std::string(9000, 'i')}}, ""},
      {{{"intervalSeconds", 60}}, ""},
      {{{"intervalSeconds", 31536000}}, ""},
      {{{"kind", "signal"}, {"signal", std::string(100, 's')}}, ""},
      {{{"kind", "signal"}}, SIGNAL},
      {{{"kind", "signal"}, {"signal", std::string(101, 's')}}, SIGNAL},
      {{{"kind", "calendar"}, {"calendar", monday}}, ""},
      {{{"maxAttempts", 1}, {"missedPolicy", "skip"}}, ""},
      {{{"maxAttempts", 5}}, ""},
      {{{"agentId", "ghost"}, {"name", ""}}, AGENT_REFUSED},
      {{{"agentId", nullptr}}, AGENT_REFUSED},
      {{{"name", std::string(101, 'n')}}, TEXTS},
      {{{"name", ""}}, TEXTS},
      {{{"name", 7}}, TEXTS},
      {{{"instruction", std::string(9001, 'i')}}, TEXTS},
      {{{"kind", nullptr}}, INTERVAL},
      {{{"kind", "weekly"}}, INTERVAL},
      {{{"kind", "signal"}, {"signal", "go"}, {"intervalSeconds", 30}}, INTERVAL},
      {{{"intervalSeconds", 31536001}}, INTERVAL},
      // Taken as sent: never truncated, never parsed from text.
      {{{"intervalSeconds", 90.7}}, INTERVAL},
      {{{"intervalSeconds", "120"}}, INTERVAL},
      {{{"intervalSeconds", 60.0}}, INTERVAL},
      {{{"intervalSeconds", true}}, INTERVAL},
      {{{"intervalSeconds", platform::parse_json("1e400")}}, INTERVAL},
      {{{"intervalSeconds", "120"}, {"name", ""}}, INTERVAL},
      {{{"signal", 5}}, SIGNAL},
      {{{"kind", "calendar"}}, "Choose a timezone, time and weekdays."},
      {{{"kind", "calendar"}, {"calendar", {{"timezone", "../../etc/passwd"}, {"time", "09:00"}, {"weekdays", {0}}}}},
       "Choose a valid IANA timezone, such as America/Toronto."},
      {{{"commandId", "not a uuid"}}, platform::uuid::malformed},
      {{{"commandId", 12}}, "Use a UUID as the command ID."},
      {{{"missedPolicy", "Skip"}}, POLICY},
      {{{"maxAttempts", 0}}, POLICY},
      {{{"maxAttempts", 6}}, POLICY},
      {{{"maxAttempts", 3.0}}, POLICY},
      {{{"maxAttempts", "3"}}, POLICY},
      {{{"maxAttempts", true}}, POLICY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::json_text(c.extra).substr(0, 80));
    // Accepted cases stay in the same database, so the count is taken anew for each case.
    int before = count("SELECT * FROM triggers");
    EXPECT_EQ(refused(body(c.extra)), c.message);
    // An accepted command adds exactly one row and a refused one adds none, so a refusal must come
    // before anything is saved.
    EXPECT_EQ(count("SELECT * FROM triggers"), before + (*c.message ? 0 : 1));
  }
}

// An absent key ends in NotFound, while a key with a value that cannot be used ends in a refusal
// with a message. The number 5 as an action is treated like an unknown word.
TEST_F(Actions, CreateWithoutCommandIdOrActionIsAMissingRecord) {
  Json without = body();
  without.erase("commandId");
  EXPECT_THROW(act(without), NotFound);
  EXPECT_THROW(act({{"kind", "schedule"}}), NotFound);
  EXPECT_EQ(refused({{"action", "explode"}}), "Unknown automation action.");
  EXPECT_EQ(refused({{"action", 5}}), "Unknown automation action.");
}

// The command ID becomes the trigger's ID, which is what lets a repeated create find the first
// one.
TEST_F(Actions, NewTriggerStartsDisabledAtVersionOne) {
  auto made = body({{"missedPolicy", "skip"}, {"maxAttempts", 2}, {"intervalSeconds", 120}});
  auto answer = act(made);
  auto id = answer["id"].get<std::string>();
  EXPECT_EQ(answer, (Json{{"id", id}, {"enabled", false}}));
  EXPECT_EQ(id, made["commandId"]);
  auto view = automation().state(project());
  ASSERT_EQ(view["triggers"].size(), 1u);
  auto listed = view["triggers"][0];
  EXPECT_EQ(listed["enabled"], 0);
  EXPECT_EQ(listed["version"], 1);
  EXPECT_EQ(listed["missed"], "skip");
  EXPECT_EQ(listed["maxAttempts"], 2);
  EXPECT_EQ(listed["retired"], 0);
  // The due time is already set while the trigger is disabled; enabling it later counts the
  // interval anew.
  EXPECT_EQ(listed["next_at"], wall() + 120);
  EXPECT_EQ(listed["signal"], "");
  EXPECT_EQ(journal("Created automation: Check"), 1);
}

// A repeat is recognised by its command ID and then compared with what was saved. Equal input
// answers as a duplicate, different input under the same ID is refused.
TEST_F(Actions, RepeatedCreateIsADuplicateOnlyForTheSameInput) {
  const Json monday = {{"timezone", "UTC"}, {"time", "09:00"}, {"weekdays", {0, 2}}};
  auto made = body({{"kind", "calendar"}, {"calendar", monday}});
  auto id = act(made)["id"].get<std::string>();
  EXPECT_EQ(act(made), (Json{{"id", id}, {"duplicate", true}}));
  auto upper = made;
  std::string shouting = id;
  std::transform(shouting.begin(), shouting.end(), shouting.begin(), [](unsigned char c) { return std::toupper(c); });
  // Capitals and braces are another spelling of the same UUID, so this must find the saved trigger
  // and not create a second one.
  upper["commandId"] = "{" + shouting + "}";
  EXPECT_EQ(act(upper)["duplicate"], true);
  auto reordered = made;
  // Weekdays are compared as a set of days: {2, 0} is the same calendar as {0, 2}.
  reordered["calendar"]["weekdays"] = {2, 0};
  EXPECT_EQ(act(reordered)["duplicate"], true);
  // Each change alters one field of the saved input, so every one of these fields must take part
  // in the comparison. The interval counts even for a calendar trigger.
  for (const Json& change : {Json{{"name", "Other"}}, Json{{"missedPolicy", "skip"}}, Json{{"maxAttempts", 4}},
                             Json{{"calendar", {{"timezone", "UTC"}, {"time", "09:00"}, {"weekdays", {0}}}}},
                             Json{{"agentId", "quorvel-coding-byte"}}, Json{{"intervalSeconds", 3601}}}) {
    auto changed = made;
    changed.update(change);
    EXPECT_EQ(refused(changed), OTHER_INPUT) << change;
  }
  // Three repeats and six refusals later there is still one journal record and one trigger.
  EXPECT_EQ(journal("Created automation: Check"), 1);
  EXPECT_EQ(count("SELECT * FROM triggers"), 1);
  // The project belongs to the input as well: the unchanged command no longer matches once the
  // saved row names another project.
  sql("UPDATE triggers SET project='/elsewhere'");
  EXPECT_EQ(refused(made), OTHER_INPUT);
}

// The version sent must be the one last saved, so a command based on an outdated view changes
// nothing.
TEST_F(Actions, EnableAndDisableCheckTheVersion) {
  auto id = create("schedule", {{"intervalSeconds", 600}});
  // Goes past the first due time at 600 seconds. Enabling must then count from now, or the trigger
  // would fire at once for the past.
  advance(1000);
  EXPECT_EQ(act({{"action", "enable"}, {"id", id}, {"version", 1}}), (Json{{"saved", true}}));
  EXPECT_EQ(trigger(id)["enabled"], 1);
  EXPECT_EQ(trigger(id)["version"], 2);
  EXPECT_EQ(trigger(id)["next_at"], wall() + 600);
  // The saved version is 2 here. 1 is outdated, while 2.0, true and "2" fail by their type alone.
  for (const Json& stale : {Json(1), Json(2.0), Json(true), Json("2")})
    EXPECT_EQ(refused({{"action", "disable"}, {"id", id}, {"version", stale}}), CHANGED) << stale;
  // An unknown ID gets the same answer as an outdated version; only a missing version is NotFound.
  EXPECT_EQ(refused({{"action", "disable"}, {"id", "missing"}, {"version", 2}}), CHANGED);
  EXPECT_EQ(refused({{"action", "disable"}, {"id", 4}, {"version", 2}}), CHANGED);
  EXPECT_THROW(act({{"action", "disable"}, {"id", id}}), NotFound);
  // These five seconds show that disabling sets the due time anew too: the old one would now be
  // 595 seconds away.
  advance(5);
  act({{"action", "disable"}, {"id", id}, {"version", 2}});
  EXPECT_EQ(trigger(id)["enabled"], 0);
  EXPECT_EQ(trigger(id)["next_at"], wall() + 600);
  EXPECT_EQ(journal("Automation enable"), 1);
  EXPECT_EQ(journal("Automation disable"), 1);
  sql("UPDATE triggers SET project='/elsewhere' WHERE id=?", {id});
  EXPECT_EQ(refused({{"action", "enable"}, {"id", id}, {"version", 3}}), CHANGED);
}

TEST_F(Actions, EnablingACalendarTriggerTakesItsNextOccurrence) {
  auto id = create("calendar", {{"calendar", {{"timezone", "UTC"}, {"time", "00:00"}, {"weekdays", {0, 1, 2, 3, 4, 5, 6}}}}});
  // The midnight found at creation is now days in the past, so enabling has to search again from
  // the present clock.
  advance(3 * 86400 + 100);
  enable(id);
  double next = trigger(id)["next_at"];
  EXPECT_GT(next, wall());
  EXPECT_LE(next, wall() + 86400);
  // Unix time counts UTC days of 86400 seconds, so midnight UTC leaves no remainder.
  EXPECT_EQ(static_cast<long long>(next) % 86400, 0);
}

// Of five triggers two match: the others are disabled, listen for another signal or belong to
// another project.
TEST_F(Actions, SignalFiresEachEnabledListenerOncePerCommand) {
  open_session();
  auto listener = create("signal");
  auto second = create("signal", {{"name", "Second"}});
  auto disabled = create("signal", {{"name", "Off"}});
  auto other_signal = create("signal", {{"name", "Other"}, {"signal", "release"}});
  enable(listener);
  enable(second);
  enable(other_signal);
  auto elsewhere = create("signal", {{"name", "Elsewhere"}});
  enable(elsewhere);
  // Moved only after it was enabled, because the owner's commands refuse a trigger of another
  // project.
  sql("UPDATE triggers SET project='/elsewhere' WHERE id=?", {elsewhere});
  const auto command = platform::uuid::v4();
  const Json fire = {{"action", "signal"}, {"commandId", command}, {"signal", "deploy"}};
  EXPECT_EQ(act(fire), (Json{{"matched", 2}}));
  // The repeated command still reports two matches but adds no intent, since the delivery ID is
  // derived from the command and the trigger.
  EXPECT_EQ(act(fire), (Json{{"matched", 2}}));
  EXPECT_EQ(intents(listener).size(), 1u);
  EXPECT_EQ(intents(listener)[0]["id"], platform::uuid::v5(command, listener));
  EXPECT_EQ(intents(listener)[0]["status"], "queued");
  EXPECT_TRUE(intents(disabled).empty());
  EXPECT_EQ(act({{"action", "signal"}, {"commandId", platform::uuid::v4()}, {"signal", "deploy"}}), (Json{{"matched", 2}}));
  EXPECT_EQ(intents(listener).size(), 2u);
  // Signal names are compared with their case. A number matches nothing and is not refused, while
  // an absent signal is NotFound.
  EXPECT_EQ(act({{"action", "signal"}, {"commandId", platform::uuid::v4()}, {"signal", "Deploy"}}), (Json{{"matched", 0}}));
  EXPECT_EQ(act({{"action", "signal"}, {"commandId", platform::uuid::v4()}, {"signal", 5}}), (Json{{"matched", 0}}));
  EXPECT_THROW(act({{"action", "signal"}, {"commandId", platform::uuid::v4()}}), NotFound);
  // Two distinct commands reached two listeners each, and the repeated one added nothing: 2 x 2 =
  // 4.
  EXPECT_EQ(count("SELECT * FROM messages"), 4);
}

TEST_F(Actions, StateOfAProjectWithoutTriggers) {
  auto view = automation().state(project());
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"deliveryRecovery", "calendarSchedules", "triggerManagement",
                                            "correlatedHistory", "context", "calendars", "webhooks", "triggers",
                                            "history", "nextCursor", "policy"}));
  for (const char* flag : {"deliveryRecovery", "calendarSchedules", "triggerManagement", "correlatedHistory"})
    EXPECT_EQ(view[flag], true);
  EXPECT_EQ(view["triggers"], Json::array());
  EXPECT_EQ(view["history"], Json::array());
  EXPECT_TRUE(view["nextCursor"].is_null());
  // Written past the create command, without the policy and attempt limit that create saves. The
  // view must fill in coalesce and 3 for such a row.
  sql("INSERT INTO triggers(id,project,name,kind,enabled,version) VALUES('bare',?,'Bare','schedule',0,1)",
      {project()});
  auto listed = automation().state(project())["triggers"][0];
  EXPECT_EQ(listed["missed"], "coalesce");
  EXPECT_EQ(listed["maxAttempts"], 3);
}

}  // namespace
}  // namespace quorvel::testing
