// Speed of the session hub: queuing messages, and one dispatch pass over 1,000 idle
// sessions that each have a queued message.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "platform/sqlite.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_sessions.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Json;
using quorvel::platform::sqlite::Connection;
using quorvel::sessions::AgentSessions;

class SilentLink : public quorvel::sessions::AgentLink {
 public:
  Json call(const std::string&, const Json&) override { return Json::object(); }
  void send(const Json&) override {}
  void end() override {}
};

struct Bench {
  explicit Bench(int sessions)
      : root(fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(std::random_device{}()))),
        store(root / "data" / "quorvel.sqlite3"),
        runner(store, root / "data", "node", root / "project") {
    fs::create_directories(root / "project");
    AgentSessions::Options options;
    options.link = std::make_unique<SilentLink>();
    options.threads = false;
    manager = std::make_unique<AgentSessions>(runner, 8769, std::move(options));
    manager->db([&](Connection& c) {
      for (int n = 0; n < sessions; ++n)
        c.run("INSERT INTO sessions(id,project,agent,status,controls) VALUES(?,?,?,'idle','{}')",
              {"s" + std::to_string(n), (root / "project").string(), "agent" + std::to_string(n)});
    });
  }
  ~Bench() {
    manager.reset();
    fs::remove_all(root);
  }
  std::string uuid(long n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012ld", n);
    return text;
  }

  fs::path root;
  quorvel::service::Store store;
  quorvel::service::Runner runner;
  std::unique_ptr<AgentSessions> manager;
};

void Enqueue(benchmark::State& state) {
  Bench bench(1);
  long n = 0;
  for (auto _ : state) {
    if (n % 90 == 89) {
      state.PauseTiming();
      bench.manager->db([](Connection& c) { c.run("UPDATE messages SET status='delivered'"); });
      state.ResumeTiming();
    }
    bench.manager->enqueue("s0", "Please review the page.", bench.uuid(n++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Enqueue)->Unit(benchmark::kMicrosecond);

void DispatchPassOverAThousandSessions(benchmark::State& state) {
  Bench bench(1000);
  bench.manager->db([&](Connection& c) {
    for (int n = 0; n < 1000; ++n) {
      c.run("INSERT INTO messages VALUES(?,?,'work','user','queued','t')", {bench.uuid(n), "s" + std::to_string(n)});
      c.run("INSERT INTO message_order VALUES(?,?)", {bench.uuid(n), n + 1});
    }
  });
  for (auto _ : state) {
    state.PauseTiming();
    bench.manager->db([](Connection& c) {
      c.run("UPDATE messages SET status='queued'");
      c.run("UPDATE sessions SET status='idle',active_message=NULL");
    });
    state.ResumeTiming();
    bench.manager->dispatch_pass();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(DispatchPassOverAThousandSessions)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
