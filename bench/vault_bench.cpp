// Journal writes and read-before blocks on vaults of 10,000 and 100,000 records, with
// the connections opened, commits and syncs behind each; and fifty owners appending
// notes to one vault through the service for a minute.
// Run with `make bench` (or build/bench/bench/vault_bench after building).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <random>

#include "client_load.h"
#include "database_counts.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/uuid.h"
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
  database_counts::Snapshot start;
  for (auto _ : state) vault::append(project, "result", "worker", "Step finished", "The step finished as planned.");
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

// A governing record, so the readable export is written as well, on a fresh vault that
// already governs with `range(0)` active notes.
void append_active(benchmark::State& state) {
  quorvel::testing::TempFolder folder;
  const fs::path project = fs::canonical(folder.path());
  vault::AppendOptions active;
  active.status = "active";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    vault::append(project, "note", "user", "Owner note " + std::to_string(i), "Keep the interface small.", active);
  database_counts::Snapshot start;
  for (auto _ : state) vault::append(project, "note", "user", "Owner note", "Keep the interface small.", active);
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

void before(benchmark::State& state) {
  const auto& project = seeded_project(state.range(0));
  database_counts::Snapshot start;
  for (auto _ : state)
    benchmark::DoNotOptimize(vault::before(project, "worker", std::string("key-7"), "message-delivery"));
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}

BENCHMARK(append)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(append_active)->Arg(0)->Arg(2'700)->Unit(benchmark::kMillisecond);
BENCHMARK(before)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Fifty owners adding project notes (each one governing, so each rewrites the export)
// to the connected project's vault through POST /api/vault, for sixty seconds.
void owner_notes_fifty_clients(benchmark::State& state) {
  quorvel::testing::ServiceProcess service;
  service.sign_in();
  quorvel::testing::TempFolder folder;
  platform::files::atomic_write(folder.path() / "README.md", "# Notes\n");
  auto connected = service.post("/api/project/connect", Json{{"path", fs::canonical(folder.path()).string()}});
  if (connected.status != 200) return state.SkipWithError(("the project did not connect: " + connected.body).c_str());
  const std::string path = connected.json()["path"];
  for (auto _ : state) {
    auto result = client_load::run(service, 50, std::chrono::seconds(60), [&](int client, long n) {
      auto answer = service.post("/api/vault", Json{{"projectPath", path},
                                                    {"action", "append"},
                                                    {"kind", "note"},
                                                    {"title", "Note " + std::to_string(n) + " of owner " +
                                                                  std::to_string(client)},
                                                    {"body", "Keep the interface small."},
                                                    {"commandId", platform::uuid::v4()},
                                                    {"revision", nullptr}});
      return answer.status == 200;
    });
    client_load::report(state, result);
  }
}
BENCHMARK(owner_notes_fifty_clients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  database_counts::run(argc, argv);
  for (const auto& [size, project] : projects) fs::remove_all(project);
  return 0;
}
