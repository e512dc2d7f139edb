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

// Converts `in` seconds with `convert` on the zone `name` into `*out`.
template <class Convert>
int convert(const char* name, long long in, long long* out, Convert convert) {
  try {
    const auto* tz = zone(name);
    if (!tz) return 1;
    *out = convert(*tz, std::chrono::seconds{in}).time_since_epoch().count();
    return 0;
  } catch (...) {
    return 2;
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
  return convert(name, utc, local, [](const date::time_zone& tz, std::chrono::seconds at) {
    return tz.to_local(date::sys_seconds{at});
  });
}

int quorvel_zone_to_utc(const char* name, long long local, long long* utc) {
  return convert(name, local, utc, [](const date::time_zone& tz, std::chrono::seconds at) {
    return tz.to_sys(date::local_seconds{at}, date::choose::earliest);
  });
}

}  // extern "C"
