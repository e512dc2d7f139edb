// The transport of a remote MCP connection, beside its floor measured in the same run:
// - auth_config of a bearer connection (one opening of its sealed token) and of a
//   signed-in OAuth connection whose token stays valid (one opening of its sealed
//   token set, no network request, no write);
// - a bare run of the sealing component opening one sealed value, which each of them costs.
// Run with `make bench` (or build/bench/install/bench/remote_connections_bench after
// building: the copy in the installation tree finds the sealing helper); read the medians
// of the 50 repetitions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "shared/service_secrets.h"
#include "workers/mcp_fixture.h"
#include "workers/remote_connections.h"
#include "workers/remote_oauth.h"

namespace {

using namespace quorvel;
namespace connections = workers::remote_connections;

// A service context with a credential key and the registry records measured.
struct Sealed {
  Sealed() {
    const auto key = keys.path() / "credential.key";
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    std::filesystem::permissions(key, std::filesystem::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    const std::string project = folders.project();
    bearer = {{"id", "bearer"}, {"url", "https://mcp.example.com/"}, {"authType", "bearer"}, {"revision", 1},
              {"credential", shared::seal(folders.runner(), project, "mcp:bearer", "bench-token")}};
    const Json tokens = {{"access_token", "bench-access"}, {"refresh_token", "bench-refresh"},
                         {"expires", platform::clock::wall_seconds() + 86400},
                         {"token_endpoint", "https://as.example.com/token"}, {"issuer", "https://as.example.com"},
                         {"resource", "https://mcp.example.com/"}};
    oauth = {{"id", "oauth"}, {"url", "https://mcp.example.com/"}, {"authType", "oauth"}, {"revision", 1},
             {"oauthConfig", {{"issuer", "https://as.example.com"}, {"clientId", "bench"}, {"scope", ""}}},
             {"credential", workers::remote_oauth::pack(folders.runner(), project, "oauth", tokens)}};
  }
  testing::TempFolder keys;
  testing::ConnectionFolders folders;
  Json bearer, oauth;
};

Sealed& sealed() {
  static Sealed instance;
  return instance;
}

void measure(benchmark::State& state, const Json& record) {
  auto& s = sealed();
  std::lock_guard lock(s.folders.runner().mutation_lock);
  for (auto _ : state) {
    const Json config = connections::auth_config(s.folders.runner(), s.folders.project(), record);
    if (!config["headers"].contains("Authorization")) state.SkipWithError("no Authorization header");
  }
}

void bearer_config(benchmark::State& state) { measure(state, sealed().bearer); }
void oauth_config(benchmark::State& state) { measure(state, sealed().oauth); }

void sealing_floor(benchmark::State& state) {
  auto& s = sealed();
  const Json& credential = s.bearer["credential"];
  for (auto _ : state)
    benchmark::DoNotOptimize(shared::transform(s.folders.runner(), s.folders.project(), credential["context"],
                                               credential["encrypted"], true));
}

BENCHMARK(bearer_config)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true);
BENCHMARK(oauth_config)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true);
BENCHMARK(sealing_floor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
