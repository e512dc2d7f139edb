// Speed of the service core: a signed-in JSON round trip on loopback, a signed-in
// read of a real route with 1 and 50 clients beside a bare listener's floor measured
// the same way, the latency and CPU time behind that read, and the time from starting
// the executable to its start line. The shared service has a real 150-file project
// connected, so that GET /api/project reads its folder; `project_walks_floor` is that
// route's own two walks of the folder (sources and assets), bare, in process.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "client_load.h"
#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "service/project_files.h"
#include "support/temp_folder.h"

namespace {

namespace http = quorvel::platform::http;
using quorvel::testing::raw_exchange;
using quorvel::testing::ServiceProcess;

namespace fs = std::filesystem;

// A project of 150 source files in three folders (JavaScript, Python, Markdown, JSON),
// about 60 KB in all.
const fs::path& real_project() {
  static quorvel::testing::TempFolder folder;
  static const fs::path root = [] {
    auto made = fs::canonical(folder.path()) / "project";
    const char* kinds[] = {".js", ".py", ".md", ".json"};
    for (int i = 0; i < 150; ++i) {
      auto name = made / (i % 3 == 0 ? "src" : i % 3 == 1 ? "lib" : "docs") / ("file" + std::to_string(i) + kinds[i % 4]);
      fs::create_directories(name.parent_path());
      quorvel::platform::files::atomic_write(name, i % 4 == 3 ? std::string(R"({"value": 1})")
                                                              : std::string(400, 'a') + "\n");
    }
    return made;
  }();
  return root;
}

// One service for every thread of the benchmarks that share it, ended with the program.
ServiceProcess& shared_service() {
  static ServiceProcess service;
  static const bool signed_in = [] {
    service.sign_in();
    auto connected = service.post("/api/project/connect", quorvel::Json{{"path", real_project().string()}});
    if (connected.status != 200) throw std::runtime_error("the project did not connect: " + connected.body);
    // 59 saved sessions of the project for the owner's session view.
    quorvel::platform::sqlite::Connection c(service.data() / "agent-sessions.sqlite3");
    for (int n = 0; n < 59; ++n)
      c.run("INSERT INTO sessions(id,project,agent,status,controls,created,updated) "
            "VALUES(?,?,'quorvel-coding-ada','closed','{}','2020-01-01','2020-01-01')",
            {"saved-" + std::to_string(n), real_project().string()});
    return true;
  }();
  (void)signed_in;
  return service;
}

void project_walks_floor(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvel::service::inventory(real_project(), true));
    benchmark::DoNotOptimize(quorvel::service::resources(real_project()));
  }
}
BENCHMARK(project_walks_floor)->Unit(benchmark::kMicrosecond);

// GET /api/project signed in, from state.threads() clients at once.
void signed_in_project_read(benchmark::State& state) {
  auto& service = shared_service();
  for (auto _ : state) {
    if (service.get("/api/project").status != 200) state.SkipWithError("unexpected answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(signed_in_project_read)->Threads(1)->Threads(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

// GET /api/agent-sessions (59 sessions saved) signed in, from state.threads() clients.
void signed_in_session_view(benchmark::State& state) {
  auto& service = shared_service();
  for (auto _ : state) {
    if (service.get("/api/agent-sessions").status != 200) state.SkipWithError("unexpected answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(signed_in_session_view)->Threads(1)->Threads(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the same listener and the same client, a handler that only answers.
void bare_listener_floor(benchmark::State& state) {
  static http::Server listener("127.0.0.1", 0, [](http::Request&) {
    http::Response answer;
    answer.headers.add("Content-Type", "application/json");
    answer.body = "{}";
    return answer;
  });
  listener.start();
  const std::string request = "GET /api/project HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    if (raw_exchange(listener.port(), request).status != 200) state.SkipWithError("unexpected answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bare_listener_floor)->Threads(1)->Threads(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void signed_in_json_round_trip(benchmark::State& state) {
  ServiceProcess service;
  service.sign_in();
  for (auto _ : state) {
    auto answer = service.get("/api/anything");
    if (answer.status != 404) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(signed_in_json_round_trip)->Unit(benchmark::kMicrosecond);

// Answers per second of project_read_latency with 1 and 50 clients in the build before
// the service kept its database connections and switched SQLite's memory statistics
// off, measured in one run with the build after on a shared 16-core machine (p99 at 50
// clients: 58 ms, 3.3 ms of CPU per answer). `times_before` compares with them.
double answers_per_s_before(int clients) { return clients == 1 ? 694 : 1'277; }

// The read of signed_in_project_read, its clients each sending the next request as soon
// as the answer is in for three seconds: the percentiles of the answer time and the
// service's CPU time per answer.
void project_read_latency(benchmark::State& state) {
  auto& service = shared_service();
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto result = client_load::run(service, clients, std::chrono::seconds(3), [&](int, long) {
      return service.get("/api/project").status == 200;
    });
    client_load::report(state, result);
    state.counters["times_before"] = static_cast<double>(result.answers) / result.seconds / answers_per_s_before(clients);
  }
}
BENCHMARK(project_read_latency)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

void start_to_start_line(benchmark::State& state) {
  for (auto _ : state) {
    ServiceProcess service;
    state.PauseTiming();
    service.process().signal(SIGINT);
    service.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(start_to_start_line)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
