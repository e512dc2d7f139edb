// Versioned trigger edits and retirement.
#include <gmock/gmock.h>

#include <limits>

#include "automation/automation_fixture.h"

namespace quorvel::testing {
namespace {

// Checks that a trigger is edited or retired only by a caller who names its current version, and
// that accepted changes raise that version by one. Edit::update() reads the version just before it
// acts, so updates can follow one another; tests of stale versions build the request themselves.
// Refused edits are compared with the row read beforehand, and accepted ones are followed into the
// policy, calendar, contract and journal tables. These constants are the exact refusal texts,
// which also reveal which check came first.
const char* const CHANGED = "The automation changed. Refresh before editing.";
const char* const FIELDS = "Use a short name, focused instruction and interval of at least one minute.";
const char* const SIGNAL = "Enter a valid signal name.";
const char* const AGENT_REFUSED = "Choose an active project agent.";
const char* const POLICY = "Choose a valid missed-run and delivery-attempt policy.";

class Edit : public Automation {
 protected:
  void SetUp() override { start(); }
  Json update(const std::string& id, Json extra = Json::object()) {
    Json body = {{"action", "update-trigger"}, {"id", id}, {"version", version(id)}};
    // The extra fields are merged last, so they can replace the action, id or version set above.
    body.update(extra);
    return act(body);
  }
  // Returns the refusal text, or an empty text when the update was accepted.
  std::string refused_update(const std::string& id, Json extra) {
    return refusal([&] { update(id, extra); });
  }
};

TEST_F(Edit, VersionMustBeTheSavedInteger) {
  auto id = create();
  // An update without fields is still a change and raises the version from 1 to 2.
  auto answer = update(id);
  EXPECT_EQ(answer, (Json{{"saved", true},
                          {"version", 2},
                          {"detail", "Existing delivery intents keep their saved instructions and targets. Running "
                                     "work and history are unchanged."}}));
  // 1 was correct before the update. The others are not integers, so "2" and 2.0 are refused
  // although they look like the saved 2.
  for (const Json& stale : {Json(1), Json("2"), Json(2.0), Json(true), Json()})
    EXPECT_EQ(refused({{"action", "update-trigger"}, {"id", id}, {"version", stale}}), CHANGED) << stale;
  // An unknown id, an id that is not text and a trigger of another project all get the same answer
  // as a stale version, so the answer does not tell them apart.
  EXPECT_EQ(refused({{"action", "update-trigger"}, {"id", "no-such"}, {"version", 2}}), CHANGED);
  EXPECT_EQ(refused({{"action", "retire-trigger"}, {"id", 7}, {"version", 2}}), CHANGED);
  sql("UPDATE triggers SET project='/elsewhere' WHERE id=?", {id});
  EXPECT_EQ(refused({{"action", "update-trigger"}, {"id", id}, {"version", 2}}), CHANGED);
}

TEST_F(Edit, BareUpdateRewritesTrimmedValuesAndRaisesTheVersion) {
  auto id = create("schedule", {{"name", "  Padded  "}, {"instruction", " Do it. "}});
  auto before = trigger(id);
  update(id);
  auto after = trigger(id);
  EXPECT_EQ(after["name"], "Padded");
  EXPECT_EQ(after["instruction"], "Do it.");
  EXPECT_EQ(after["version"], 2);
  // Fields that were not sent keep their values. next_at is among them, so a bare update does not
  // restart the schedule.
  for (const char* same : {"agent", "interval_seconds", "signal", "next_at", "enabled", "kind", "project"})
    EXPECT_EQ(after[same], before[same]) << same;
  // The journal records the version after the change, not the one the caller sent.
  auto journal = vault_rows("SELECT title,body FROM records WHERE kind='trigger' AND title='Automation update-trigger'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>()), (Json{{"id", id}, {"version", 2}}));
}

TEST_F(Edit, FieldsAreCheckedInOrder) {
  auto id = create();
  struct Case {
    Json body;
    const char* message;
  };
  // An empty message means accepted. Text is trimmed before it is measured, so 100 letters with
  // two spaces on each side pass. The interval must be a JSON integer, so 60.0 and true fail while
  // 60 passes; the upper end, 31536000, is 365 days of 86400 seconds. The last three cases each
  // break two rules and fix the order: name and interval before signal, signal before agent, agent
  // before policy.
  const Case cases[] = {
      {{{"name", std::string(100, 'n')}}, ""},
      {{{"name", "  " + std::string(100, 'n') + "  "}}, ""},
      {{{"name", std::string(101, 'n')}}, FIELDS},
      {{{"name", "   "}}, FIELDS},
      {{{"name", 5}}, FIELDS},
      {{{"instruction", std::string(9000, 'i')}}, ""},
      {{{"instruction", std::string(9001, 'i')}}, FIELDS},
      {{{"intervalSeconds", 60}}, ""},
      {{{"intervalSeconds", 31536000}}, ""},
      {{{"intervalSeconds", 59}}, FIELDS},
      {{{"intervalSeconds", 31536001}}, FIELDS},
      {{{"intervalSeconds", 60.0}}, FIELDS},
      {{{"intervalSeconds", "600"}}, FIELDS},
      {{{"intervalSeconds", true}}, FIELDS},
      {{{"intervalSeconds", platform::parse_json("1e400")}}, FIELDS},
      {{{"signal", ""}}, ""},
      {{{"signal", std::string(101, 's')}}, SIGNAL},
      {{{"signal", 3}}, SIGNAL},
      {{{"agentId", "quorvel-coding-byte"}}, ""},
      {{{"agentId", "ghost"}}, AGENT_REFUSED},
      {{{"missedPolicy", "skip"}, {"maxAttempts", 5}}, ""},
      {{{"missedPolicy", nullptr}, {"maxAttempts", nullptr}}, ""},
      {{{"missedPolicy", "Skip"}}, POLICY},
      {{{"maxAttempts", 0}}, POLICY},
      {{{"maxAttempts", 6}}, POLICY},
      {{{"maxAttempts", 2.5}}, POLICY},
      {{{"name", ""}, {"missedPolicy", "bad"}}, FIELDS},
      {{{"signal", std::string(101, 's')}, {"agentId", "ghost"}}, SIGNAL},
      {{{"agentId", "ghost"}, {"maxAttempts", 0}}, AGENT_REFUSED},
  };
  for (const auto& c : cases) {
    // The text is cut because some bodies hold about 9000 letters.
    SCOPED_TRACE(platform::json_text(c.body).substr(0, 80));
    // All cases edit the same trigger and accepted values stay, so the row to compare with is read
    // anew each time.
    auto before = trigger(id);
    EXPECT_EQ(refused_update(id, c.body), c.message);
    if (*c.message) {
      EXPECT_EQ(trigger(id), before);
    }
  }
  // The policy sits in its own table, which the comparison in the loop does not read. The values
  // are those of the case with "skip" and 5, so neither the nulls nor the refused policies after
  // it changed them.
  EXPECT_EQ(row("SELECT missed,max_attempts FROM trigger_policy WHERE id=?", {id}),
            (Json{{"missed", "skip"}, {"max_attempts", 5}}));
}

TEST_F(Edit, SignalTriggerNeedsANonBlankSignal) {
  auto id = create("signal");
  // Blank text is empty once trimmed, and a trigger of this kind cannot do without a signal.
  EXPECT_EQ(refused_update(id, {{"signal", "   "}}), SIGNAL);
  update(id, {{"signal", "  release  "}});
  EXPECT_EQ(trigger(id)["signal"], "release");
}

TEST_F(Edit, IntervalChangeKeepsTheStartingPoint) {
  auto id = create("schedule", {{"intervalSeconds", 3600}});
  const double next = trigger(id)["next_at"];
  update(id, {{"name", "Renamed"}});
  EXPECT_EQ(trigger(id)["next_at"], next);
  // The next time is the starting point plus the interval. Going from 3600 to 600 seconds moves it
  // 3000 seconds earlier; counting from the present would lose the starting point.
  update(id, {{"intervalSeconds", 600}});
  EXPECT_EQ(trigger(id)["next_at"], next - 3000);
  auto signal = create("signal");
  const double signal_next = trigger(signal)["next_at"];
  // A signal trigger accepts a new interval, but its next_at does not follow it.
  update(signal, {{"intervalSeconds", 600}});
  EXPECT_EQ(trigger(signal)["next_at"], signal_next);
}

TEST_F(Edit, CalendarDefinitionMovesTheNextTimeOnlyWhenItChanges) {
  // Weekdays count from 0 for Monday.
  const Json monday = {{"timezone", "UTC"}, {"time", "09:00"}, {"weekdays", {0}}};
  auto id = create("calendar", {{"calendar", monday}});
  const double next = trigger(id)["next_at"];
  advance(3600);
  // The same calendar is sent again an hour later with another interval. Only the interval is
  // saved; the next time stays.
  update(id, {{"calendar", monday}, {"intervalSeconds", 120}});
  EXPECT_EQ(trigger(id)["next_at"], next);
  EXPECT_EQ(trigger(id)["interval_seconds"], 120);
  Json tuesday = monday;
  tuesday["weekdays"] = {1};
  update(id, {{"calendar", tuesday}});
  double moved = trigger(id)["next_at"];
  EXPECT_GT(moved, wall());
  // Whole days since the epoch plus 3 give the weekday counted from Monday. Day 4 was a Monday: (4
  // + 3) % 7 = 0, so Tuesday must give 1.
  EXPECT_EQ((static_cast<long long>(moved) / 86400 + 3) % 7, 1);  // 1970-01-01 was a Thursday
  EXPECT_EQ(refused_update(id, {{"calendar", {{"timezone", "Mars/Base"}, {"time", "09:00"}, {"weekdays", {1}}}}}),
            "This timezone is unavailable in the installed timezone data.");
  // The time zone is still UTC, so the refused edit wrote nothing. The keys are stored in
  // alphabetical order, not in the order sent.
  EXPECT_EQ(row("SELECT definition FROM trigger_calendars WHERE id=?", {id})["definition"],
            R"({"time": "09:00", "timezone": "UTC", "weekdays": [1]})");
  auto schedule = create();
  // Only calendar triggers read this field, so even a value that is no calendar is accepted and no
  // row appears.
  update(schedule, {{"calendar", "ignored"}});
  EXPECT_EQ(count("SELECT * FROM trigger_calendars WHERE id=?", {schedule}), 0);
}

TEST_F(Edit, EditCapturesTheContractsOfEarlierIntents) {
  auto id = create("signal");
  enable(id);
  // The intent is inserted by hand and has no contract yet. The edit must capture one before it
  // overwrites the instruction, or the old wording would be lost to this intent.
  sql("INSERT INTO trigger_deliveries VALUES(?,?,?,'t','needs_attention','old')", {uuid(1), id, project()});
  update(id, {{"instruction", "Something new."}});
  auto saved = row("SELECT * FROM delivery_contracts WHERE id=?", {uuid(1)});
  EXPECT_EQ(saved["origin"], "legacy contract captured at migration");
  EXPECT_EQ(platform::parse_json(saved["contract"].get<std::string>())["instruction"], "Run the tests.");
  // Enabling raised the version to 2 and the edit raises it to 3; the contract keeps the one
  // before the edit.
  EXPECT_EQ(platform::parse_json(saved["contract"].get<std::string>())["version"], 2);
}

TEST_F(Edit, RetiredTriggerIsDisabledForGood) {
  auto id = create();
  enable(id);
  // The empty name would be refused in an update, but retiring does not look at the edit fields.
  auto answer = act({{"action", "retire-trigger"}, {"id", id}, {"version", 2}, {"name", ""}});
  EXPECT_EQ(answer["version"], 3);
  EXPECT_EQ(trigger(id)["enabled"], 0);
  // The trigger's row stays in place and a separate table marks it as retired.
  EXPECT_EQ(count("SELECT * FROM retired_triggers WHERE id=?", {id}), 1);
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Automation retire-trigger'").size(), 1u);
  EXPECT_EQ(refused({{"action", "retire-trigger"}, {"id", id}, {"version", 3}}), "This automation is retired.");
  // The version is compared before the retirement is considered, so a stale request hears of the
  // change and not of the retirement.
  EXPECT_EQ(refused({{"action", "update-trigger"}, {"id", id}, {"version", 2}}), CHANGED);
  EXPECT_EQ(refused({{"action", "enable"}, {"id", id}, {"version", 3}}), "This automation is retired.");
}

// A stored version at the top of its range has no successor: neither an edit nor a
// retirement wraps it round, and nothing of either is written.
TEST_F(Edit, AStoredVersionWithoutASuccessorIsRefusedAsDamaged) {
  auto id = create();
  const long long highest = std::numeric_limits<long long>::max();
  sql("UPDATE triggers SET version=? WHERE id=?", {highest, id});
  // The version sent equals the saved one, so the request passes the stale check and is stopped
  // only where the next version would be formed. The new name would reveal a partial write.
  for (const char* action : {"update-trigger", "retire-trigger"})
    EXPECT_EQ(refused({{"action", action}, {"id", id}, {"version", highest}, {"name", "Renamed"}}),
              "The saved automation is damaged.")
        << action;
  EXPECT_EQ(trigger(id)["version"], highest);
  EXPECT_NE(trigger(id)["name"], "Renamed");
  EXPECT_EQ(count("SELECT * FROM retired_triggers WHERE id=?", {id}), 0);
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE kind='trigger' AND title LIKE 'Automation %-trigger'").size(), 0u);
}

}  // namespace
}  // namespace quorvel::testing
