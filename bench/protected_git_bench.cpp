// Speed of git on a protected working copy: `status --short` on a copy of 150 source
// files through protected git, each call a throw-away network-free container of the
// worker image, timed over 50 calls (median and p95), beside two floors measured in the
// same run: the bare start of a container of the same image running `true`, and host git.
// Needs the engine and the worker image (scripts/with-docker-engine builds it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "median_timing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_folder.h"
#include "workers/protected_git.h"
#include "workers/protected_worker.h"

namespace {

using quorvel::bench::timed;

namespace fs = std::filesystem;
namespace protected_git = quorvel::workers::protected_git;
using quorvel::testing::test_git;

constexpr int CALLS = 50;
constexpr int FILES = 150;

std::string image() {
  static const std::string id = [] {
    auto check = quorvel::workers::protected_worker::diagnostics();
    if (check["available"] != true) throw std::runtime_error("the worker image is not available: " + check.dump());
    return check["image"].get<std::string>();
  }();
  return id;
}

// A registered working copy of 150 committed files, three of them changed.
const fs::path& copy() {
  static quorvel::testing::TempFolder folder;
  static const fs::path made = [] {
    auto work = fs::canonical(folder.path()) / "copy";
    for (int i = 0; i < FILES; ++i)
      quorvel::platform::files::atomic_write(work / ("src" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".py"),
                                             "def f():\n    return " + std::to_string(i) + "\n");
    test_git(work, {"init", "-q"});
    test_git(work, {"add", "."});
    test_git(work, {"commit", "-q", "-m", "Files"});
    for (int i = 0; i < 3; ++i)
      quorvel::platform::files::atomic_write(work / "src0" / ("file" + std::to_string(i * 10) + ".py"), "changed\n");
    protected_git::register_copy(work, image());
    return work;
  }();
  return made;
}

void protected_status(benchmark::State& state) {
  const auto& work = copy();
  timed(state, CALLS, [&] {
    if (protected_git::run(work, {"status", "--short"})->empty()) throw std::runtime_error("no changes were listed");
  });
}
BENCHMARK(protected_status)->Iterations(1)->Unit(benchmark::kMillisecond);

// The container start alone, with the same confinement and mount.
void container_floor(benchmark::State& state) {
  const auto& work = copy();
  timed(state, CALLS, [&] {
    auto result = quorvel::platform::process::run(
        {"docker", "run", "--rm", "--network=none", "--cap-drop=ALL", "--read-only", "--user=1000:1000", "--mount",
         "type=bind,src=" + work.string() + ",dst=/workspace", "--entrypoint", "true", image()},
        "", std::chrono::seconds(30));
    if (result.status != 0) throw std::runtime_error(result.err);
  });
}
BENCHMARK(container_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

void host_git_floor(benchmark::State& state) {
  const auto& work = copy();
  timed(state, CALLS, [&] { test_git(work, {"status", "--short"}); });
}
BENCHMARK(host_git_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
