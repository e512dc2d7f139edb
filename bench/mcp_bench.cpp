// Connection checks, beside their floors measured in the same run:
// - one whole check of the pinned everything server through the connection list
//   (read-before, discovery of all four kinds, scrubbing, receipt, journal, view),
//   beside a bare start of the same server, its initialize exchange and its end;
// - the event-stream reader on a 1,000,000-byte stream of 100-byte events, beside a
//   plain split of the same bytes into lines.
// Run with `make bench` (or build/bench/bench/mcp_bench after building); read the
// medians (--benchmark_repetitions=20 is set on the checks).
#include <benchmark/benchmark.h>

#include "platform/event_stream.h"
#include "project/project_connections.h"
#include "workers/mcp_fixture.h"
#include "workers/mcp_probe.h"

namespace {

using namespace quorvel;
namespace probe = workers::mcp_probe;

void check_everything(benchmark::State& state) {
  testing::ConnectionFolders folders;
  const auto act = [&](const Json& body) {
    return project::project_connections::action(folders.runner(), folders.project(), body);
  };
  act({{"action", "save"}, {"version", 0}, {"id", "everything"}, {"name", "Everything"},
       {"config", testing::everything_config()}});
  for (auto _ : state) {
    const Json view = act({{"action", "check"}, {"version", 1}, {"id", "everything"}});
    if (view["connections"][0]["check"]["status"] != "connected") state.SkipWithError("the check did not connect");
  }
}

void start_and_initialize(benchmark::State& state) {
  testing::TempFolder cwd;
  for (auto _ : state) {
    probe::Client client(testing::everything_config(), cwd.path());
    client.request("initialize", {{"protocolVersion", "2025-11-25"},
                                  {"capabilities", Json::object()},
                                  {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    client.close();
  }
}

std::string stream_body() {
  const std::string event = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"n\":1}}   \n\n";
  std::string body;
  while (body.size() + event.size() <= 1'000'000) body += event;
  body.resize(1'000'000, '\n');
  return body;
}

void event_stream(benchmark::State& state) {
  const std::string body = stream_body();
  for (auto _ : state) {
    platform::EventStream stream(probe::LIMIT + 1, probe::LIMIT);
    std::size_t events = 0;
    for (std::size_t at = 0; at < body.size(); at += 16384)
      stream.feed(std::string_view(body).substr(at, 16384), [&](std::string data) {
        benchmark::DoNotOptimize(data.data());
        ++events;
        return true;
      });
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void line_split_floor(benchmark::State& state) {
  const std::string body = stream_body();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = body.find('\n', at);
      std::string line = body.substr(at, end - at + 1);
      benchmark::DoNotOptimize(line.data());
      at = end + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(check_everything)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(start_and_initialize)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(event_stream)->Unit(benchmark::kMicrosecond);
BENCHMARK(line_split_floor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
