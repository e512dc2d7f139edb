#pragma once
// The installed IANA time zone data. The zone library is a C++ library with its own
// runtime, so it is reached through a small library of ours, loaded on first use: the
// helper components that agent tools start for every tool use never load either.
#include <string>

namespace quorvel::platform::time_zones {

// Whether the installed zone data holds the zone `name`. Unavailable when the zone
// library cannot be loaded.
bool known(const std::string& name);

// The wall clock of zone `name` at the instant `utc`, both in seconds since the epoch.
// UserError for a zone the data lacks.
long long to_local(const std::string& name, long long utc);

// The instant of the wall clock `local` in zone `name`: the earlier one of a wall time
// that occurs twice, and the instant of the clock change for one that is skipped.
// UserError for a zone the data lacks.
long long to_utc(const std::string& name, long long local);

}  // namespace quorvel::platform::time_zones
