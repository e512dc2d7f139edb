// Weekly calendars: the definition checks, zone names, and the next occurrence
// across daylight-saving changes (America/Toronto goes forward on 8 March 2026 and
// back on 1 November 2026).
#include <date/date.h>

#include "automation/automation_calendar.h"
#include "automation/automation_fixture.h"

namespace quorvel::testing {
namespace {

namespace calendar = automation::automation_calendar;

// Seconds since the Unix epoch for a UTC date and time, the unit in which next_due takes and
// returns moments.
double utc(int year, unsigned month, unsigned day, int hour, int minute) {
  auto days = date::sys_days{date::year{year} / month / day};
  return static_cast<double>((days + std::chrono::hours{hour} + std::chrono::minutes{minute}).time_since_epoch() /
                             std::chrono::seconds{1});
}

// Checks nothing, so tests can also build definitions with impossible days or times.
Json toronto(Json weekdays, const char* time) {
  return {{"time", time}, {"timezone", "America/Toronto"}, {"weekdays", weekdays}};
}

TEST(CalendarNextDue, FollowsTorontoWallClockAcrossDaylightSaving) {
  // Weekdays count from Monday as 0, so 6 is Sunday.
  const Json sunday = {6};
  const Json daily = {0, 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    Json weekdays;
    const char* time;
    double after;
    double expected;
  };
  // Toronto is 5 hours behind UTC in winter and 4 in summer. On 8 March 02:30 does not exist, so
  // the next Sunday counts: 15 March 02:30, which is 06:30 UTC. On 1 November 01:30 comes twice,
  // at 05:30 and 06:30 UTC, and only the first counts; asked at 06:00 UTC, the answer is therefore
  // 8 November. The result is strictly later than the given moment: starting from an occurrence
  // gives the following one.
  const Case cases[] = {
      {"skipped 02:30 moves to the next Sunday", sunday, "02:30", utc(2026, 3, 7, 17, 0), utc(2026, 3, 15, 6, 30)},
      {"from the occurrence a week before, found on the last date", sunday, "02:30", utc(2026, 3, 1, 7, 30),
       utc(2026, 3, 15, 6, 30)},
      {"daily 02:30 skips the jump day", daily, "02:30", utc(2026, 3, 7, 17, 0), utc(2026, 3, 9, 6, 30)},
      {"the earlier of a doubled 01:30", sunday, "01:30", utc(2026, 10, 31, 16, 0), utc(2026, 11, 1, 5, 30)},
      {"never the later of a doubled 01:30", sunday, "01:30", utc(2026, 11, 1, 6, 0), utc(2026, 11, 8, 6, 30)},
      {"daily from the first 01:30", daily, "01:30", utc(2026, 11, 1, 5, 30), utc(2026, 11, 2, 6, 30)},
      {"daily 03:00 over the short night", daily, "03:00", utc(2026, 3, 7, 8, 0), utc(2026, 3, 8, 7, 0)},
      {"daily 03:00 over an ordinary night", daily, "03:00", utc(2026, 3, 2, 8, 0), utc(2026, 3, 3, 8, 0)},
      {"the same weekday, still ahead", Json{2}, "18:00", utc(2026, 3, 4, 15, 0), utc(2026, 3, 4, 23, 0)},
      {"the same weekday, already past", Json{2}, "09:00", utc(2026, 3, 4, 15, 0), utc(2026, 3, 11, 13, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calendar::next_due(toronto(c.weekdays, c.time), c.after), c.expected);
  }
  // These three lines check the table's own times: the two-week step is an hour short of 14 days,
  // the day when clocks go back lasts 25 hours (90000 seconds), and the night when they go forward
  // makes it 23 (82800).
  EXPECT_EQ(utc(2026, 3, 15, 6, 30) - utc(2026, 3, 1, 7, 30), 13 * 86400 + 23 * 3600);
  EXPECT_EQ(utc(2026, 11, 2, 6, 30) - utc(2026, 11, 1, 5, 30), 90000);
  EXPECT_EQ(utc(2026, 3, 8, 7, 0) - utc(2026, 3, 7, 8, 0), 82800);
}

TEST(CalendarNextDue, RefusesWhenNoDateQualifies) {
  // next_due takes definitions that normalize would refuse, so a list without a real weekday must
  // end in a refusal instead of an endless search. The last call passes a moment far beyond any
  // calendar date and gets the same sentence.
  EXPECT_EQ(refusal([] { calendar::next_due(toronto(Json::array(), "09:00"), utc(2026, 1, 1, 0, 0)); }),
            "No schedule occurrence was found within two weeks.");
  EXPECT_EQ(refusal([] { calendar::next_due(toronto({9}, "09:00"), utc(2026, 1, 1, 0, 0)); }),
            "No schedule occurrence was found within two weeks.");
  EXPECT_EQ(refusal([] { calendar::next_due(toronto({0}, "09:00"), 1e300); }),
            "No schedule occurrence was found within two weeks.");
}

TEST(CalendarNormalize, SortsWeekdaysAndWritesTheStoredForm) {
  auto normal = calendar::normalize({{"weekdays", {6, 0, 3}}, {"timezone", "UTC"}, {"time", "00:00"}});
  // The extra parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(normal["weekdays"], (Json{0, 3, 6}));
  // The stored text has a fixed member order, whatever order the definition came in.
  EXPECT_EQ(calendar::stored_text(normal), R"({"time": "00:00", "timezone": "UTC", "weekdays": [0, 3, 6]})");
  EXPECT_EQ(calendar::normalize(toronto({1}, "23:59"))["time"], "23:59");
}

TEST(CalendarNormalize, RefusesWithTheFirstFailingCheck) {
  const std::string members = "Choose a timezone, time and weekdays.";
  const std::string name = "Choose a valid IANA timezone, such as America/Toronto.";
  const std::string missing = "This timezone is unavailable in the installed timezone data.";
  const std::string time = "Use a time in HH:MM format.";
  const std::string days = "Select weekdays from Monday through Sunday.";
  // Changes or adds one member of a valid definition, so that a single check fails in each case.
  auto with = [](const char* key, Json value) {
    Json definition = toronto({0}, "09:00");
    definition[key] = value;
    return definition;
  };
  struct Case {
    Json value;
    std::string message;
  };
  // Exactly the three members are allowed, neither fewer nor more. "America" has the form of a
  // name but is only a group of zones, so it fails at the data and not at the name, whereas
  // "../UTC" fails at the name. Times need two digits on each side and stay below 24:00. Weekdays
  // must be distinct integers from 0 to 6; true and 1.0 are refused although they could be
  // converted.
  const Case cases[] = {
      {nullptr, members},
      {Json::array(), members},
      {{{"timezone", "UTC"}, {"time", "09:00"}}, members},
      {with("extra", 1), members},
      {with("timezone", "Nowhere/Zone"), missing},
      {with("timezone", "America"), missing},
      {with("timezone", 5), name},
      {with("timezone", "../UTC"), name},
      {with("time", "9:00"), time},
      {with("time", "24:00"), time},
      {with("time", "12:60"), time},
      {with("time", " 09:00"), time},
      {with("time", 900), time},
      {with("weekdays", Json::array()), days},
      {with("weekdays", {7}), days},
      {with("weekdays", {-1}), days},
      {with("weekdays", {1, 1}), days},
      {with("weekdays", {true}), days},
      {with("weekdays", {1.0}), days},
      {with("weekdays", "1"), days},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::json_text(c.value));
    EXPECT_EQ(refusal([&] { calendar::normalize(c.value); }), c.message);
  }
  // Several members are wrong at once, which shows the order of the checks: the timezone's name is
  // reported first and, once that is valid, the time before the weekdays.
  Json both = toronto({}, "9:00");
  both["timezone"] = "..";
  EXPECT_EQ(refusal([&] { calendar::normalize(both); }), name);
  EXPECT_EQ(refusal([] { calendar::normalize(toronto({}, "9:00")); }), time);
}

TEST(CalendarZone, ChecksTheNameBeforeTheZoneData) {
  // Digits, "+", "_" and more than one slash are all allowed in a name.
  for (const char* good : {"Etc/GMT+5", "America/Argentina/Buenos_Aires", "UTC", "America/Toronto"})
    EXPECT_EQ(refusal([&] { calendar::zone(good); }), "") << good;
  const std::string bad = "Choose a valid IANA timezone, such as America/Toronto.";
  // Empty parts, dot steps, spaces, non-ASCII letters and a name of 81 characters are refused by
  // form alone. The NUL case passes its length of 5 explicitly; without it the string would end at
  // the NUL and be the valid "UTC".
  for (const std::string& name : {std::string("/UTC"), std::string("UTC/"), std::string("America//Toronto"),
                                  std::string("../UTC"), std::string("UTC "), std::string(81, 'A'), std::string(""),
                                  std::string("UTC\0x", 5), std::string("Europe/Zürich"), std::string("./UTC")})
    EXPECT_EQ(refusal([&] { calendar::zone(name); }), bad) << name;
  for (const Json& value : {Json(), Json(5), Json::array({"UTC"}), Json::object()})
    EXPECT_EQ(refusal([&] { calendar::zone(value); }), bad);
  // Caught by hand to pin the exception's type, UserError, along with its sentence.
  try {
    calendar::zone("Nowhere/Zone");
    FAIL();
  } catch (const UserError& refused) {
    EXPECT_STREQ(refused.what(), "This timezone is unavailable in the installed timezone data.");
  }
}

class CalendarStore : public Automation {};

TEST_F(CalendarStore, ReadsAndListsTheDefinitionsOfAProject) {
  start();
  EXPECT_EQ(calendar::read(automation(), "nothing"), std::nullopt);
  EXPECT_EQ(calendar::state(automation(), project()), Json::object());
  // The days are given as 3, 1 and expected back as 1, 3, so the definition is normalized before
  // it is stored.
  auto id = create("calendar", {{"calendar", toronto({3, 1}, "08:15")}});
  create("schedule");
  // Retiring does not remove the definition: read and state still return it below. Version 1 is
  // the one a new trigger starts with.
  act({{"action", "retire-trigger"}, {"id", id}, {"version", 1}});
  // Written straight to the tables as a calendar of another project, which state must leave out.
  // The plain schedule trigger made above has no definition, so it must not be listed either.
  sql("INSERT INTO triggers(id,project,kind) VALUES('other','/elsewhere','calendar')");
  sql("INSERT INTO trigger_calendars VALUES('other','{}')");
  auto stored = toronto({1, 3}, "08:15");
  EXPECT_EQ(calendar::read(automation(), id), stored);
  EXPECT_EQ(calendar::state(automation(), project()), (Json{{id, stored}}));
  EXPECT_EQ(row("SELECT definition FROM trigger_calendars WHERE id=?", {id})["definition"],
            R"({"time": "08:15", "timezone": "America/Toronto", "weekdays": [1, 3]})");
}

}  // namespace
}  // namespace quorvel::testing
