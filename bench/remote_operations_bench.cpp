// One approved remote operation, beside its floor measured in the same run:
// - the approved repeat of a `remote_request` for the echo tool of our loopback script
//   on the official SDK, until its receipt reads "completed" (the runner's thread:
//   re-checks, read receipt, initialize, the call, scrubbing, final write, journal,
//   session end);
// - a bare initialize, call and close of the same echo with the same client.
// Run with `make bench` (or build/bench/install/bench/remote_operations_bench after
// building: the copy in the installation tree finds the sealing helper); read the medians
// of the 50 repetitions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/crypto.h"
#include "session_stack.h"
#include "shared/service_secrets.h"
#include "workers/mcp_fixture.h"
#include "workers/remote_connections.h"
#include "workers/remote_operations.h"
#include "workers/remote_transport.h"

namespace {

using namespace quorvel;
namespace operations = workers::remote_operations;

const std::string TOKEN = "bench-remote-token";
const Json ECHO = {{"name", "echo"}, {"arguments", {{"text", "bench"}}}};

std::unique_ptr<testing::HttpServer>& server() {
  static auto instance = std::make_unique<testing::HttpServer>(
      std::vector<std::string>{"node", (testing::MCP_SERVERS / "sdk-http-server.mjs").string(), TOKEN, "--tools"});
  return instance;
}

// A session stack whose session s0 is granted connection "echo" on the SDK script.
struct Granted {
  Granted() : bench(1) {
    const auto key = keys.path() / "credential.key";
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    const std::string project = bench.project().string();
    Json record = {{"id", "echo"}, {"name", "Echo"}, {"url", server()->url()}, {"authType", "bearer"},
                   {"agentIds", {"agent0"}}, {"enabled", true}, {"revision", 1}};
    record["credential"] = shared::seal(bench.runner, project, "mcp:echo", TOKEN);
    workers::remote_connections::save(bench.runner, project, {{"version", 1}, {"connections", Json::array({record})}});
    row = bench.manager->session("s0");
  }
  testing::TempFolder keys;
  session_stack::Bench bench;
  Json row;
  long next = 0;
};

void approved_repeat(benchmark::State& state) {
  static Granted granted;
  auto& manager = *granted.bench.manager;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string command = session_stack::Bench::uuid(++granted.next);
    const Json args = {{"commandId", command}, {"connectionId", "echo"}, {"revision", 1}, {"method", "tools/call"},
                       {"params", ECHO}};
    operations::tool(manager, granted.row, "remote_request", args);
    manager.db([&](platform::sqlite::Connection& c) {
      c.run("UPDATE approvals SET status='approved' WHERE tool_id=?", {"remote:" + command});
    });
    state.ResumeTiming();
    operations::tool(manager, granted.row, "remote_request", args);
    Json receipt;
    while ((receipt = operations::tool(manager, granted.row, "remote_operation", {{"commandId", command}}))["status"] ==
               "starting" ||
           receipt["status"] == "running")
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (receipt["status"] != "completed") state.SkipWithError("the operation did not complete");
  }
}

void bare_call(benchmark::State& state) {
  for (auto _ : state) {
    Json config = {{"type", "http"}, {"url", server()->url()}, {"headers", {{"Authorization", "Bearer " + TOKEN}}}};
    workers::remote_transport::Client client(config);
    client.initialize();
    benchmark::DoNotOptimize(client.call("tools/call", ECHO, "bench"));
    client.close();
  }
}

BENCHMARK(approved_repeat)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true);
BENCHMARK(bare_call)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
