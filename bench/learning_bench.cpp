// The hook's read-before block on a vault holding 2,000 historical learning suggestions
// with nothing changed since the last reconciliation, beside the same block on a vault
// that never had the learning tables: every vault open reconciles, so the first must
// stay within a hair of the second.
// Run with `make bench` (or build/bench/bench/learning_bench after building).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "vault/project_learning.h"
#include "vault/project_vault.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int RECORDS = 2'000;
constexpr int SUGGESTIONS = 2'000;

// A vault of RECORDS notes; with `learning`, SUGGESTIONS suggestions citing them, in
// every status a vault accumulates, already reconciled.
fs::path seeded(bool learning) {
  auto project = fs::temp_directory_path() /
                 ("quorvel-learning-bench-" + std::to_string(learning) + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(project);
  vault::database(project, [&](platform::sqlite::Connection& c) {
    platform::sqlite::Transaction seed(c, platform::sqlite::Transaction::Mode::immediate);
    if (learning) vault::learning::setup(c);
    const std::string body = "Releases go out on Fridays after the checks pass.";
    const std::string digest = platform::crypto::sha256_hex(body);
    for (int i = 0; i < RECORDS; ++i)
      c.run("INSERT INTO records(id,kind,agent,title,body,status,created,digest) VALUES(?,?,?,?,?,?,?,?)",
            {"n" + std::to_string(i), "note", "user", "Note " + std::to_string(i), body, "proposed", vault::now(), digest});
    static const char* statuses[] = {"pending", "rejected", "stale", "retired", "deleted"};
    for (int i = 0; learning && i < SUGGESTIONS; ++i) {
      const std::string id = "n" + std::to_string(i % RECORDS);
      Json snapshot = {{"id", id}, {"digest", digest}, {"status", "proposed"}, {"scope", "project"}, {"scope_key", ""}};
      Json sources = Json::array({{{"snapshot", snapshot}, {"quote", "Fridays"}, {"title", "Note"}}});
      c.run("INSERT INTO observations VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {"o" + std::to_string(i), "d", "coder", "s", "Fridays", "Release on Fridays.", "project", "",
             platform::json_text(sources), statuses[i % 5], 1, vault::now(), nullptr});
    }
    seed.commit();
  });
  vault::database(project, [](platform::sqlite::Connection&) {});  // the reconciliation after the seed
  return project;
}

fs::path plain, with_learning;

void read_before(benchmark::State& state, bool learning) {
  fs::path& project = learning ? with_learning : plain;
  if (project.empty()) project = seeded(learning);
  for (auto _ : state) benchmark::DoNotOptimize(vault::before(project, "coder", std::string("s"), "hook"));
}

void hook_read_before_with_suggestions(benchmark::State& state) { read_before(state, true); }
void hook_read_before_without_learning(benchmark::State& state) { read_before(state, false); }

}  // namespace

BENCHMARK(hook_read_before_without_learning)->Unit(benchmark::kMicrosecond);
BENCHMARK(hook_read_before_with_suggestions)->Unit(benchmark::kMicrosecond);
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto* project : {&plain, &with_learning})
    if (!project->empty()) fs::remove_all(*project);
  return 0;
}
