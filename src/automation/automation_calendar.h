#pragma once
// Weekly calendar schedules: a definition {timezone, time, weekdays} checked against
// the installed IANA zone data, the next wall-clock occurrence after an instant, and
// the table `trigger_calendars` (one definition per calendar trigger).
//
// Refusals are UserError sentences for the owner.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::automation_calendar {

// The name of the zone named `name` (any JSON value). Refuses a name that is not text
// matching [A-Za-z0-9_+/-]{1,80} with no empty, "." or ".." part ("Choose a valid IANA
// timezone, such as America/Toronto."), and one the zone data lacks ("This timezone
// is unavailable in the installed timezone data.").
const std::string& zone(const Json& name);

// A new definition with exactly `time`, `timezone` and `weekdays` (sorted ascending),
// or the refusal of the first failing check: the members, the zone, the time
// (HH:MM), the weekdays (distinct integers 0 = Monday to 6 = Sunday).
Json normalize(const Json& value);

// Epoch seconds of the first occurrence of the normalized `value` strictly after
// `after`, among the 15 local dates from the one holding `after`. A wall time that a
// clock change skips does not occur that day; one that occurs twice is its earlier
// instant. Refuses "No schedule occurrence was found within two weeks.".
double next_due(const Json& value, double after);

// The stored text of a normalized definition: sorted keys, ", " and ": ", \u escapes.
std::string stored_text(const Json& value);

// Creates `trigger_calendars` when absent.
void setup(automation::ProjectAutomation& automation);

// The stored definition of trigger `tid`; none without a row.
std::optional<Json> read(automation::ProjectAutomation& automation, const std::string& tid);

// Trigger id -> definition, for every calendar row of a trigger of `project`.
Json state(automation::ProjectAutomation& automation, const std::string& project);

}  // namespace quorvel::automation::automation_calendar
