// The library behind platform::time_zones: the zone library's operations behind plain
// C functions, so that no C++ object or exception crosses into the process that loads it.
// Each returns 0 on success, 1 for a zone the data lacks and 2 for any other failure.
#include <date/tz.h>

#include <chrono>
#include <exception>

namespace {

const date::time_zone* zone(const char* name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

int quorvel_zone_known(const char* name) {
  try {
    return zone(name) ? 0 : 1;
  } catch (...) {
    return 2;
  }
}

int quorvel_zone_to_local(const char* name, long long utc, long long* local) {
  try {
    const auto* tz = zone(name);
    if (!tz) return 1;
    auto wall = tz->to_local(date::sys_seconds{std::chrono::seconds{utc}});
    *local = wall.time_since_epoch().count();
    return 0;
  } catch (...) {
    return 2;
  }
}

int quorvel_zone_to_utc(const char* name, long long local, long long* utc) {
  try {
    const auto* tz = zone(name);
    if (!tz) return 1;
    auto instant = tz->to_sys(date::local_seconds{std::chrono::seconds{local}}, date::choose::earliest);
    *utc = instant.time_since_epoch().count();
    return 0;
  } catch (...) {
    return 2;
  }
}

}  // extern "C"
