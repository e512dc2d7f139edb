// Speed of git on a protected working copy: `status --short` on a copy of 150 source
// files through protected git, each call a throw-away network-free container of the
// worker image, timed over 50 calls (median and p95), beside two floors measured in the
// same run: the bare start of a container of the same image running `true`, and host git.
// Needs the engine and the worker image (scripts/with-docker-engine builds it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "median_timing.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/temp_folder.h"
#include "workers/protected_git.h"
#include "workers/worker_container.h"

namespace {

using quorvel::bench::timed;

namespace fs = std::filesystem;
namespace protected_git = quorvel::workers::protected_git;
using quorvel::testing::test_git;

constexpr int CALLS = 50;
constexpr int FILES = 150;

// The worker image of the benchmark's installation, which scripts/with-docker-engine builds.
std::string image() {
  static const std::string id = quorvel::platform::parse_json(quorvel::platform::files::read_file(
      fs::path(QUORVEL_INSTALL_DIR) / "runtime" / "worker-profile.json"))["image"].get<std::string>();
  return id;
}

// A registered working copy of 150 committed files, three of them changed.
const fs::path& copy() {
  static quorvel::testing::TempFolder folder;
  static const fs::path made = [] {
    auto work = fs::canonical(folder.path()) / "copy";
    for (int i = 0; i < FILES; ++i) {
      const auto folder = work / ("src" + std::to_string(i % 10));
      fs::create_directories(folder);
      quorvel::platform::files::atomic_write(folder / ("file" + std::to_string(i) + ".py"),
                                             "def f():\n    return " + std::to_string(i) + "\n");
    }
    test_git(work, {"init", "-q"});
    test_git(work, {"add", "."});
    test_git(work, {"commit", "-q", "-m", "Files"});
    for (int i = 0; i < 3; ++i)
      quorvel::platform::files::atomic_write(work / "src0" / ("file" + std::to_string(i * 10) + ".py"), "changed\n");
    quorvel::workers::worker_container::give_to_worker(work);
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
        {"docker", "run", "--rm", "--network=none", "--cap-drop=ALL", "--read-only", "--user=" + quorvel::workers::worker_container::user(), "--mount",
         "type=bind,src=" + work.string() + ",dst=/workspace", "--entrypoint", "true", image()},
        "", std::chrono::seconds(30));
    if (result.status != 0) throw std::runtime_error(result.err);
  });
}
BENCHMARK(container_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

void host_git_floor(benchmark::State& state) {
  const auto& work = copy();
  // The copy belongs to the worker's user now, which host git would call dubious.
  timed(state, CALLS, [&] { test_git(work, {"-c", "safe.directory=*", "status", "--short"}); });
}
BENCHMARK(host_git_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
