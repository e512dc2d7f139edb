// Speed of the service core: a signed-in JSON round trip on loopback, and the time
// from starting the executable to its start line.
#include <benchmark/benchmark.h>

#include "e2e/service_fixture.h"

namespace {

using quorvel::testing::ServiceProcess;

void signed_in_json_round_trip(benchmark::State& state) {
  ServiceProcess service;
  service.sign_in();
  for (auto _ : state) {
    auto answer = service.get("/api/anything");
    if (answer.status != 404) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(signed_in_json_round_trip)->Unit(benchmark::kMicrosecond);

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
