/*
 * Turns a weekly schedule into concrete instants and keeps one definition per calendar trigger. An
 * owner's input goes through `normalize`, which settles its shape; `stored_text` gives the form to
 * save, and `read` and `state` parse saved text back. `next_due` walks local dates in the
 * schedule's own zone and converts each candidate to UTC, so the wall time stays fixed while the
 * UTC offset changes. It checks the zone and time again itself, and the database functions expect
 * `setup` to have created the table.
 */
#include "automation/automation_calendar.h"

#include <date/date.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>

#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/time_zones.h"

namespace quorvel::automation::automation_calendar {

namespace sqlite = platform::sqlite;
using namespace std::chrono;

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the form only; `zone` asks the zone data afterwards. "America/Toronto" splits into two
// non-empty parts and passes, while "/Toronto" and "America//Toronto" each contain an empty part
// and fail.
bool valid_zone_name(const std::string& name) {
  if (name.empty() || name.size() > 80) return false;
  // `isalnum` depends on the locale and may accept bytes above 0x7F, so the extra bound keeps the
  // set to ASCII. The cast matters too: a negative `char` is not a valid argument.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_' &&
        c != '+' && c != '/' && c != '-')
      return false;
  for (std::size_t start = 0;;) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Hours and minutes of an "HH:MM" text within 00:00 to 23:59; none otherwise.
std::optional<std::pair<int, int>> wall_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 5 || text[2] != ':' || !ascii_digit(text[0]) || !ascii_digit(text[1]) ||
      !ascii_digit(text[3]) || !ascii_digit(text[4]))
    return std::nullopt;
  int hour = (text[0] - '0') * 10 + (text[1] - '0');
  int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

// A JSON 1.0 is refused even though it equals 1, because only integer values pass.
bool weekday_number(const Json& day) { return day.is_number_integer() && day >= 0 && day <= 6; }

}  // namespace

// The result refers to the string inside `name`, so the caller must keep that value alive for as
// long as it uses the reference.
const std::string& zone(const Json& name) {
  if (!name.is_string() || !valid_zone_name(name.get_ref<const std::string&>()))
    throw UserError("Choose a valid IANA timezone, such as America/Toronto.");
  if (!platform::time_zones::known(name.get_ref<const std::string&>()))
    throw UserError("This timezone is unavailable in the installed timezone data.");
  return name.get_ref<const std::string&>();
}

Json normalize(const Json& value) {
  // Exactly three members, all three of them named here, means that an unknown extra member is
  // refused as well.
  if (!value.is_object() || value.size() != 3 || !value.contains("timezone") || !value.contains("time") ||
      !value.contains("weekdays"))
    throw UserError("Choose a timezone, time and weekdays.");
  zone(value["timezone"]);
  if (!wall_time(value["time"])) throw UserError("Use a time in HH:MM format.");
  const auto& days = value["weekdays"];
  if (!days.is_array() || days.empty() || !std::all_of(days.begin(), days.end(), weekday_number))
    throw UserError("Select weekdays from Monday through Sunday.");
  std::vector<int> sorted;
  for (const auto& day : days) sorted.push_back(day.get<int>());
  std::sort(sorted.begin(), sorted.end());
  // Duplicates are neighbours once sorted: [4, 0, 4] becomes [0, 4, 4] and is refused.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    throw UserError("Select weekdays from Monday through Sunday.");
  return {{"time", value["time"]}, {"timezone", value["timezone"]}, {"weekdays", sorted}};
}

double next_due(const Json& value, double after) {
  // Kept in a named variable because `tz` refers to the text inside it.
  const auto zone_name = value.value("timezone", Json());
  const auto& tz = zone(zone_name);
  auto time = wall_time(value.value("time", Json()));
  if (!time) throw UserError("Use a time in HH:MM format.");
  const Json days = value.value("weekdays", Json::array());
  auto chosen = [&](int number) {
    return days.is_array() && std::any_of(days.begin(), days.end(), [&](const Json& day) {
             return weekday_number(day) && day.get<int>() == number;
           });
  };
  // Beyond about 30 million years from now no date arithmetic applies.
  if (!std::isfinite(after) || std::fabs(after) > 1e15) throw UserError("No schedule occurrence was found within two weeks.");
  // Rounds down, also before the epoch: -0.5 becomes -1. The range check above keeps the cast
  // within `long long`.
  const auto instant = static_cast<long long>(std::floor(after));
  const date::local_seconds local{seconds{platform::time_zones::to_local(tz, instant)}};
  const auto start = date::floor<date::days>(local);
  // Day 0 may already be past its time, and day 7 may fall on a skipped wall time, so day 14 gives
  // a schedule with one weekday a further chance.
  for (int offset = 0; offset <= 14; ++offset) {
    const auto day = start + date::days{offset};
    // ISO numbers run from Monday 1 to Sunday 7, and the definition from 0 to 6: Wednesday is 3
    // there and 2 here.
    if (!chosen(static_cast<int>(date::weekday{day}.iso_encoding()) - 1)) continue;
    const date::local_seconds wall = day + hours{time->first} + minutes{time->second};
    const auto stamp = platform::time_zones::to_utc(tz, wall.time_since_epoch().count());
    // A wall time inside a forward jump comes back as another wall time: not this day.
    if (platform::time_zones::to_local(tz, stamp) != wall.time_since_epoch().count()) continue;
    const double seconds_since_epoch = static_cast<double>(stamp);
    // Strictly later, so passing in the previous occurrence moves on. With Monday 09:00 as the
    // only slot and `after` exactly on it, day 0 fails here and day 7 is returned.
    if (seconds_since_epoch > after) return seconds_since_epoch;
  }
  throw UserError("No schedule occurrence was found within two weeks.");
}

std::string stored_text(const Json& value) { return platform::json_text(value, platform::Style::sorted_compact()); }

void setup(automation::ProjectAutomation& automation) {
  automation.sessions.db([](sqlite::Connection& c) {
    c.script("CREATE TABLE IF NOT EXISTS trigger_calendars(id TEXT PRIMARY KEY, definition TEXT NOT NULL)");
  });
}

std::optional<Json> read(automation::ProjectAutomation& automation, const std::string& tid) {
  auto text = automation.sessions.db([&](sqlite::Connection& c) -> std::optional<std::string> {
    auto row = c.query_one("SELECT definition FROM trigger_calendars WHERE id=?", {tid});
    if (!row) return std::nullopt;
    return row->text("definition");
  });
  if (!text) return std::nullopt;
  return platform::parse_json(*text);
}

Json state(automation::ProjectAutomation& automation, const std::string& project) {
  return automation.sessions.db([&](sqlite::Connection& c) {
    Json calendars = Json::object();
    // Calendar rows carry no project, so the join supplies it; a calendar whose trigger row is
    // gone is left out.
    for (const auto& row : c.query("SELECT c.id,c.definition FROM trigger_calendars c JOIN triggers t ON t.id=c.id "
                                   "WHERE t.project=?",
                                   {project}))
      calendars[row.text("id")] = platform::parse_json(row.text("definition"));
    return calendars;
  });
}

}  // namespace quorvel::automation::automation_calendar
