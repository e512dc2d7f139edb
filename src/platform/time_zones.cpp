/*
 * Resolves three C functions from a shared library placed relative to the running executable and
 * turns their status codes into exceptions. Public calls reach the functions through zones(),
 * which holds the one resolved table. Both conversions ask known() first, so a name it refuses
 * does not reach a conversion.
 */
#include "platform/time_zones.h"

#include <filesystem>

#include "platform/errors.h"
#include "platform/shared_library.h"

namespace quorvel::platform::time_zones {

namespace {

struct Zones {
  int (*known)(const char*);
  int (*to_local)(const char*, long long, long long*);
  int (*to_utc)(const char*, long long, long long*);
};

// The installation keeps the library in `lib`, beside the folder of the executables.
Zones load() {
  const std::string what = "time zone";
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw Unavailable("The time zone library could not be found.");
  // Two parent steps: /opt/app/bin/tool gives /opt/app, and so /opt/app/lib/libquorvel-zones.so.
  auto path = executable.parent_path().parent_path() / "lib" / "libquorvel-zones.so";
  void* library = shared_library::open(path.c_str(), what);
  Zones api{};
  shared_library::resolve(library, "quorvel_zone_known", what, api.known);
  shared_library::resolve(library, "quorvel_zone_to_local", what, api.to_local);
  shared_library::resolve(library, "quorvel_zone_to_utc", what, api.to_utc);
  return api;
}

// Loaded on first use; a failed load is tried again by the next call.
const Zones& zones() {
  // The language lets one thread initialise a local static while others wait, so simultaneous
  // first calls share one load.
  static const Zones api = load();
  return api;
}

void check(int status) {
  if (status == 1) throw UserError("This timezone is unavailable in the installed timezone data.");
  if (status != 0) throw Unavailable("The time zone data could not be read.");
}

}  // namespace

bool known(const std::string& name) {
  // c_str() readers stop at the first NUL, so "UTC" followed by a NUL and more text would
  // otherwise pass as "UTC".
  if (name.find('\0') != std::string::npos) return false;
  int status = zones().known(name.c_str());
  if (status == 2) throw Unavailable("The time zone data could not be read.");
  return status == 0;
}

long long to_local(const std::string& name, long long utc) {
  if (!known(name)) check(1);
  long long local = 0;
  check(zones().to_local(name.c_str(), utc, &local));
  return local;
}

long long to_utc(const std::string& name, long long local) {
  if (!known(name)) check(1);
  long long utc = 0;
  check(zones().to_utc(name.c_str(), local, &utc));
  return utc;
}

}  // namespace quorvel::platform::time_zones
