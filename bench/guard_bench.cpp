// What the loop guard costs, in process on a session stack without threads:
//   Observation  the database use that every hook event commits (its event row), with
//                the guard's observation of a finished tool call in it, beside the
//                same use without the observation, measured in turns so that the load
//                of the machine weighs on both alike, and the whole hook chain of the
//                same event (`chain_ms`), of which the observation's extra time is the
//                share `x_chain`. The goal: at most 10% slower.
//   Beat         one beat over 50 live sessions, each with a small working copy and
//                usage rows: the working-copy fingerprints, the evaluations and writes.
// The counters give the medians in milliseconds (`floor_ms`, `median_ms`, `beat_ms`)
// and the median ratio of each pair (`x_floor`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>

#include "app/session_stack.h"
#include "platform/sqlite.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_guard.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace guard = quorvel::sessions::agent_guard;
using quorvel::Json;
using quorvel::platform::sqlite::Connection;
using Clock = std::chrono::steady_clock;

class QuietLink : public quorvel::hub::AgentLink {
 public:
  Json call(const std::string&, const Json&) override { return Json{{"paused", false}, {"halted", false}}; }
  void send(const Json&) override {}
  void end() override {}
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double milliseconds_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

// A session stack on a temporary data folder with `count` working sessions, each with
// a working copy of three source files and one usage row.
struct Stack {
  explicit Stack(int count)
      : root(fs::canonical(folder.path())),
        store(root / "data" / "quorvel.sqlite3"),
        runner(store, root / "data", "node", root / "project"),
        stack(runner, 8769, options()) {
    fs::create_directories(root / "project");
    for (int i = 0; i < count; ++i) {
      auto sid = "s" + std::to_string(i);
      auto workspace = root / "ws" / sid;
      fs::create_directories(workspace / "src");
      for (const char* name : {"app.js", "util.js", "README.md"}) std::ofstream(workspace / "src" / name) << sid << "\n";
      stack.hub.db([&](Connection& c) {
        c.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
              "VALUES(?,?,'coder',?,'claude','working','{}','t0','t0','tok')",
              {sid, (root / "project").string(), workspace.string()});
        c.run("INSERT INTO usage(session_id,message_id,output_tokens) VALUES(?,'m1',100)", {sid});
      });
    }
  }
  quorvel::app::SessionStack::Options options() {
    quorvel::app::SessionStack::Options chosen;
    chosen.road.link = &link;
    chosen.road.threads = false;
    return chosen;
  }

  quorvel::testing::TempFolder folder;
  fs::path root;
  QuietLink link;
  quorvel::service::Store store;
  quorvel::service::Runner runner;
  quorvel::app::SessionStack stack;
};

void Observation(benchmark::State& state) {
  Stack session(1);
  auto& manager = session.stack.hub;
  Json row = {{"id", "s0"}, {"project", (session.root / "project").string()}};
  Json event = {{"hook_event_name", "PostToolUse"},
                {"session_id", "claude"},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", "npm test -- --watch=false"}, {"description", "Run the tests"}}},
                {"tool_response", {{"stdout", std::string(2000, 'x')}}}};
  std::vector<double> measured, floor, ratios, chain;
  long n = 0;
  for (auto _ : state) {
    event["tool_use_id"] = "toolu_" + std::to_string(++n);
    auto begun = Clock::now();
    manager.db([&](Connection& c) { manager.record_event(c, "s0", "hook", event); });
    floor.push_back(milliseconds_since(begun));
    begun = Clock::now();
    manager.db([&](Connection& c) {
      guard::observe(c, row, event);
      manager.record_event(c, "s0", "hook", event);
    });
    measured.push_back(milliseconds_since(begun));
    ratios.push_back(measured.back() / floor.back());
    event["tool_use_id"] = "toolu_chain_" + std::to_string(n);
    begun = Clock::now();
    manager.hook("s0", event, "tok");
    chain.push_back(milliseconds_since(begun));
  }
  state.counters["floor_ms"] = median(floor);
  state.counters["median_ms"] = median(measured);
  state.counters["x_floor"] = median(ratios);
  state.counters["chain_ms"] = median(chain);
  state.counters["x_chain"] = (median(measured) - median(floor)) / median(chain);
}
BENCHMARK(Observation)->Unit(benchmark::kMillisecond)->Iterations(400);

void Beat(benchmark::State& state) {
  Stack sessions(50);
  double now = 1'800'000'000;
  std::vector<double> beats;
  for (auto _ : state) {
    now += 15;
    auto begun = Clock::now();
    guard::tick(sessions.stack.road, now);
    beats.push_back(milliseconds_since(begun));
  }
  state.counters["beat_ms"] = median(beats);
}
BENCHMARK(Beat)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
