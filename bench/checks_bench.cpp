// The checks stage of a reviewed task on a 150-file project (130 JavaScript files, five
// of them Node tests, 15 JSON files, 5 Markdown files: 131 commands), three ways in the
// same run: the commands unconfined (the floor), the same commands in the check sandbox,
// and the task pipeline's own runner, which adds its live record and vault receipt to
// the sandbox. `seconds_per_command` is the figure to compare; the sandbox's cost per
// command is its difference from the floor.
// Run with `make bench` (or build/bench/bench/checks_bench after building).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int COMMANDS = 131;  // one syntax check per JavaScript file and one Node test run

fs::path made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

// A task's run folder with a 150-file candidate copy, and the service context around it.
struct Project {
  Project() {
    fs::create_directories(candidate);
    for (int i = 0; i < 130; ++i) {
      const bool test = i < 5;
      const std::string name = "src/module" + std::to_string(i) + (test ? ".test.js" : ".js");
      fs::create_directories((candidate / name).parent_path());
      platform::files::atomic_write(candidate / name,
                                    test ? "const test = require('node:test');\ntest('adds', () => {});\n"
                                         : "export function value() {\n  return " + std::to_string(i) + ";\n}\n");
    }
    for (int i = 0; i < 15; ++i)
      platform::files::atomic_write(candidate / ("data" + std::to_string(i) + ".json"), R"({"value": 1})");
    for (int i = 0; i < 5; ++i)
      platform::files::atomic_write(candidate / ("doc" + std::to_string(i) + ".md"), "# Notes\n\nText.\n");
    platform::files::atomic_write(data / "runs" / rid / "project.json", "{}");
  }

  void validate(benchmark::State& state, const project::CheckRunner& process) {
    const auto files = service::inventory(candidate);
    const Json workflow = {{"checks", {{"nodeTests", true}}}};
    const project::CancelCheck never = [](service::Runner&, const std::string&) {};
    for (auto _ : state) {
      auto [result, logs] = project::validate_candidate(runner, rid, candidate, files, workflow, process, never);
      if (!result["passed"].get<bool>()) state.SkipWithError("the checks did not pass");
    }
    state.counters["commands"] = COMMANDS;
    state.counters["seconds_per_command"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * COMMANDS, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }

  testing::TempFolder temp;
  fs::path data = made(fs::canonical(temp.path()) / "data");
  std::string rid = platform::uuid::v4();
  fs::path candidate = data / "runs" / rid / "candidate";
  service::Store store{data / "quorvel.sqlite3"};
  service::Runner runner{store, data, platform::process::which("node").value_or("node").string()};
};

Project& project() {
  static Project made;
  return made;
}

project::CommandResult answer(const platform::process::Result& result) { return {result.status, result.out, result.err}; }

void unconfined(benchmark::State& state) {
  project().validate(state, [](service::Runner&, const std::string&, const std::vector<std::string>& args,
                               const fs::path& cwd, int timeout) {
    platform::process::Options options;
    options.cwd = cwd;
    options.env = platform::sandbox::environment(args);
    return answer(platform::process::run(args, "", std::chrono::seconds(timeout), options));
  });
}
BENCHMARK(unconfined)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void sandboxed(benchmark::State& state) {
  project().validate(state, [](service::Runner&, const std::string&, const std::vector<std::string>& args,
                               const fs::path& cwd, int timeout) {
    platform::sandbox::Spec spec;
    spec.argv = args;
    spec.copy = cwd;
    spec.timeout = std::chrono::seconds(timeout);
    return answer(platform::sandbox::run(spec));
  });
}
BENCHMARK(sandboxed)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void pipeline_runner(benchmark::State& state) {
  project().validate(state, [](service::Runner& runner, const std::string& rid, const std::vector<std::string>& args,
                               const fs::path& cwd, int timeout) { return project::process(runner, rid, args, cwd, timeout); });
}
BENCHMARK(pipeline_runner)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The Python syntax checks of a 150-file Python candidate, beside the floor of one
// unconfined interpreter compiling every file.
struct PythonProject {
  PythonProject() {
    fs::create_directories(candidate);
    for (int i = 0; i < 150; ++i)
      platform::files::atomic_write(candidate / ("module" + std::to_string(i) + ".py"),
                                    "def value():\n    return " + std::to_string(i) + "\n");
    platform::files::atomic_write(data / "runs" / rid / "project.json", "{}");
  }

  testing::TempFolder temp;
  fs::path data = made(fs::canonical(temp.path()) / "data");
  std::string rid = platform::uuid::v4();
  fs::path candidate = data / "runs" / rid / "candidate";
  service::Store store{data / "quorvel.sqlite3"};
  service::Runner runner{store, data, "node"};
};

PythonProject& python_project() {
  static PythonProject made;
  return made;
}

void python_syntax_floor(benchmark::State& state) {
  auto& made = python_project();
  const std::string program =
      "import sys,pathlib\nfor f in sorted(pathlib.Path(sys.argv[1]).glob('*.py')): compile(f.read_text(),str(f),'exec')";
  for (auto _ : state)
    if (platform::process::run({"python3", "-I", "-B", "-c", program, made.candidate.string()}, "",
                               std::chrono::seconds(90))
            .status != 0)
      state.SkipWithError("the interpreter failed");
}
BENCHMARK(python_syntax_floor)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void python_syntax_checks(benchmark::State& state) {
  auto& made = python_project();
  const auto files = service::inventory(made.candidate);
  const Json workflow = {{"checks", {{"nodeTests", false}}}};
  const project::CancelCheck never = [](service::Runner&, const std::string&) {};
  const project::CheckRunner none = [](service::Runner&, const std::string&, const std::vector<std::string>&,
                                       const fs::path&, int) -> project::CommandResult { return {1, "", "unexpected"}; };
  for (auto _ : state) {
    auto [result, logs] = project::validate_candidate(made.runner, made.rid, made.candidate, files, workflow, none, never);
    if (!result["passed"].get<bool>()) state.SkipWithError("the checks did not pass");
  }
}
BENCHMARK(python_syntax_checks)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
