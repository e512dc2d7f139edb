// Journal writes and read-before blocks on vaults of 10,000 and 100,000 records.
// Run with `make bench` (or build/bench/bench/vault_bench after building).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <random>

#include "platform/crypto.h"
#include "platform/sqlite.h"
#include "vault/project_vault.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// A project whose vault holds `records` rows of mixed kinds, statuses and scopes,
// made once per size and kept for every benchmark of that size.
std::map<std::int64_t, fs::path> projects;

const fs::path& seeded_project(std::int64_t records) {
  auto& project = projects[records];
  if (!project.empty()) return project;
  project = fs::temp_directory_path() / ("quorvel-vault-bench-" + std::to_string(records) + "-" +
                                         std::to_string(std::random_device{}()));
  fs::create_directories(project);
  vault::database(project, [&](platform::sqlite::Connection& connection) {
    static const char* kinds[] = {"operation", "result", "artifact", "conversation", "note", "plan", "decision"};
    static const char* statuses[] = {"recorded", "recorded", "proposed", "superseded"};
    static const char* scopes[] = {"project", "project", "project", "agent", "session"};
    platform::sqlite::Transaction seed(connection);
    platform::sqlite::Statement insert(
        connection,
        "INSERT INTO records(id,kind,agent,run_id,title,body,status,created,source,digest,scope,scope_key) "
        "VALUES(?,?,?,NULL,?,?,?,?,NULL,?,?,?)");
    std::string body(400, 'b');
    for (std::int64_t i = 0; i < records; ++i) {
      std::string scope = scopes[i % 5];
      insert.reset();
      insert.bind({"seed-" + std::to_string(i), kinds[i % 7], i % 3 ? "worker" : "harness",
                   "record " + std::to_string(i), body, statuses[i % 4], vault::now(),
                   platform::crypto::sha256_hex(body), scope,
                   scope == "project" ? "" : "key-" + std::to_string(i % 40)});
      insert.step();
    }
    seed.commit();
  });
  for (int i = 0; i < 5; ++i) {
    vault::AppendOptions active;
    active.status = "active";
    vault::append(project, "decision", "user", "Decision " + std::to_string(i), "Keep the interface small.", active);
  }
  return project;
}

void append(benchmark::State& state) {
  const auto& project = seeded_project(state.range(0));
  for (auto _ : state) vault::append(project, "result", "worker", "Step finished", "The step finished as planned.");
}

void before(benchmark::State& state) {
  const auto& project = seeded_project(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(vault::before(project, "worker", std::string("key-7"), "message-delivery"));
}

BENCHMARK(append)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(before)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [size, project] : projects) fs::remove_all(project);
  return 0;
}
