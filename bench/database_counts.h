#pragma once
// What a database figure costs: connections opened, transactions committed, and the
// fsync and fdatasync calls this process made while it was measured. Include it in one
// file of a benchmark program only: it replaces the C library's two sync calls with
// counting ones, so that the syncs SQLite makes are counted with our own.
#include <dlfcn.h>
#include <sqlite3.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "platform/sqlite.h"

namespace database_counts {

inline std::atomic<long> opens{0};
inline std::atomic<long> commits{0};
inline std::atomic<long> syncs{0};

inline int count_commit(void*) {
  ++commits;
  return 0;
}

inline int count_open(sqlite3* connection, const char**, const void*) {
  ++opens;
  sqlite3_commit_hook(connection, count_commit, nullptr);
  return SQLITE_OK;
}

// Counts from here on, the library set up as the service sets it up, then runs the
// benchmarks the command line asks for.
inline void run(int argc, char** argv) {
  quorvel::platform::sqlite::initialize();
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&count_open));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

// The counts at one moment.
struct Snapshot {
  long opens = database_counts::opens, commits = database_counts::commits, syncs = database_counts::syncs;
};

// Counts gathered over the measured stretches of a benchmark.
struct Tally {
  long opens = 0, commits = 0, syncs = 0;
  // Adds what happened since `start`.
  void add(const Snapshot& start) {
    Snapshot end;
    opens += end.opens - start.opens;
    commits += end.commits - start.commits;
    syncs += end.syncs - start.syncs;
  }
  // Sets the counters of `state`, divided by `per` (iterations, passes, messages).
  void report(benchmark::State& state, double per) const {
    state.counters["opens"] = static_cast<double>(opens) / per;
    state.counters["commits"] = static_cast<double>(commits) / per;
    state.counters["syncs"] = static_cast<double>(syncs) / per;
  }
};

template <class Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace database_counts

extern "C" int fsync(int fd) {
  static const auto real = database_counts::next<int (*)(int)>("fsync");
  ++database_counts::syncs;
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = database_counts::next<int (*)(int)>("fdatasync");
  ++database_counts::syncs;
  return real(fd);
}
