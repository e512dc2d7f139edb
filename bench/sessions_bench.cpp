// Speed of the session hub: queuing messages, one dispatch pass over 1,000 idle
// sessions that each have a queued message, one pass over 1,000 held messages, the
// owner's change view of a working copy and the diff of one 150 KB file changed
// throughout (each beside the source inventory it is built on), and the
// road of one owner message, and of six at once to six sessions, through the running
// service to the agent tool's prompt-submit hook. Beside the in-process times: the connections opened, commits and
// syncs behind one operation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "database_counts.h"
#include "e2e/fake_agent.h"
#include "e2e/service_fixture.h"
#include "platform/uuid.h"
#include "session_stack.h"

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "service/project_files.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Json;
using quorvel::platform::sqlite::Connection;

using session_stack::Bench;

void Enqueue(benchmark::State& state) {
  Bench bench(1);
  long n = 0;
  database_counts::Tally tally;
  for (auto _ : state) {
    if (n % 90 == 89) {
      state.PauseTiming();
      bench.manager->db([](Connection& c) { c.run("UPDATE messages SET status='delivered'"); });
      state.ResumeTiming();
    }
    database_counts::Snapshot start;
    bench.manager->enqueue("s0", "Please review the page.", bench.uuid(n++));
    tally.add(start);
  }
  state.SetItemsProcessed(state.iterations());
  tally.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(Enqueue)->Unit(benchmark::kMicrosecond);

// One queued message from `source` for each of the bench's sessions.
void queue_one_each(Bench& bench, int sessions, const char* source) {
  bench.manager->db([&](Connection& c) {
    for (int n = 0; n < sessions; ++n) {
      c.run("INSERT INTO messages VALUES(?,?,'work',?,'queued','t')", {bench.uuid(n), "s" + std::to_string(n), source});
      c.run("INSERT INTO message_order VALUES(?,?)", {bench.uuid(n), n + 1});
    }
  });
}

// Counts are per delivered message: the pass's own resets are left out of them.
void DispatchPassOverAThousandSessions(benchmark::State& state) {
  Bench bench(1000);
  queue_one_each(bench, 1000, "user");
  database_counts::Tally tally;
  for (auto _ : state) {
    state.PauseTiming();
    bench.manager->db([](Connection& c) {
      c.run("UPDATE messages SET status='queued'");
      c.run("UPDATE sessions SET status='idle',active_message=NULL");
    });
    state.ResumeTiming();
    database_counts::Snapshot start;
    bench.stack->road.dispatch_pass();
    tally.add(start);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  tally.report(state, static_cast<double>(state.iterations() * 1000));
}
BENCHMARK(DispatchPassOverAThousandSessions)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every message waits for its session's automatic deliveries to resume: a pass admits
// none, and its receipts were stored by the first pass.
void PassOverAThousandHeldMessages(benchmark::State& state) {
  Bench bench(1000);
  bench.manager->db([](Connection& c) { c.run("UPDATE sessions SET controls='{\"autoDeliveryPaused\":true}'"); });
  queue_one_each(bench, 1000, "schedule");
  bench.stack->road.dispatch_pass();
  database_counts::Snapshot start;
  for (auto _ : state) bench.stack->road.dispatch_pass();
  state.SetItemsProcessed(state.iterations() * 1000);
  database_counts::Tally tally;
  tally.add(start);
  tally.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(PassOverAThousandHeldMessages)->Unit(benchmark::kMillisecond);

// A session's working copy beside the project it was made from: 100 small files and
// one of 150,000 bytes, with every tenth small file and every fifth line of the large
// one changed in the copy (the large one keeps its size, the inventory's limit).
struct ChangedCopy : Bench {
  ChangedCopy() : Bench(1) {
    auto project = root / "project";
    for (int n = 0; n < 100; ++n) {
      std::string text;
      for (int line = 0; line < 40; ++line) text += "export const value" + std::to_string(line) + " = " + std::to_string(n) + ";\n";
      write(project / "src" / ("file" + std::to_string(n) + ".ts"), text);
    }
    std::string large, edited;
    for (int line = 0; large.size() < 150000 - 60; ++line) {
      char row[96], changed[96];
      std::snprintf(row, sizeof row, "export const line%06d = 'an unchanged line of the module';\n", line);
      std::snprintf(changed, sizeof changed, "export let   line%06d = 'a line the agent has rewritten';\n", line);
      large += row;
      edited += line % 5 == 0 ? changed : row;
    }
    write(project / LARGE, large);
    workspace = project / ".quorvel" / "workspaces" / "s0";
    fs::create_directories(workspace);
    fs::copy(project / "src", workspace / "src", fs::copy_options::recursive);
    Json baseline = Json::object();
    for (const auto& [path, digest] : quorvel::service::inventory(project)) baseline[path] = digest;
    quorvel::platform::files::atomic_write(workspace / ".quorvel-baseline.json", quorvel::platform::json_text(baseline));
    for (int n = 0; n < 100; n += 10) write(workspace / "src" / ("file" + std::to_string(n) + ".ts"), "export {};\n");
    write(workspace / LARGE, edited);
    manager->db([&](Connection& c) { c.run("UPDATE sessions SET workspace=?", {workspace.string()}); });
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static constexpr const char* LARGE = "src/large.ts";
  fs::path workspace;
};

// The owner's change view: which files of the copy changed, which are new and which are gone.
void ChangeView(benchmark::State& state) {
  ChangedCopy copy;
  auto project = (copy.root / "project").string();
  for (auto _ : state) benchmark::DoNotOptimize(copy.stack->road.files(project, "s0"));
}
BENCHMARK(ChangeView)->Unit(benchmark::kMicrosecond);

// Its floor: the copy's inventory alone, which the view is built on.
void ChangeViewFloor(benchmark::State& state) {
  ChangedCopy copy;
  for (auto _ : state) benchmark::DoNotOptimize(quorvel::service::inventory(copy.workspace));
}
BENCHMARK(ChangeViewFloor)->Unit(benchmark::kMicrosecond);

// The view of the large file with its unified diff against the project's file.
void DiffOfAChangedFile(benchmark::State& state) {
  ChangedCopy copy;
  auto project = (copy.root / "project").string();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto diff = copy.stack->road.files(project, "s0", std::string(ChangedCopy::LARGE))["diff"].get<std::string>();
    lines = std::count(diff.begin(), diff.end(), '\n');
  }
  state.counters["diff_lines"] = static_cast<double>(lines);
}
BENCHMARK(DiffOfAChangedFile)->Unit(benchmark::kMicrosecond);

// Its floor: the copy's inventory and both texts read.
void DiffOfAChangedFileFloor(benchmark::State& state) {
  ChangedCopy copy;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvel::service::inventory(copy.workspace));
    benchmark::DoNotOptimize(quorvel::platform::files::read_regular_file(copy.workspace / ChangedCopy::LARGE));
    benchmark::DoNotOptimize(quorvel::platform::files::read_regular_file(copy.root / "project" / ChangedCopy::LARGE));
  }
}
BENCHMARK(DiffOfAChangedFileFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

double median_ms(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2] * 1000;
}

// The running service with a connected project and one started session of the fake
// agent tool per agent, whose log tells when each step of a delivery happened.
struct Road {
  explicit Road(const std::vector<const char*>& agents, int files = 1) {
    root = fs::canonical(folder.path());
    fs::create_directories(root / "project");
    quorvel::testing::use_fake_agent(root / "bin", root / "script");
    log = root / "agent.log";
    std::ofstream(root / "script") << "log " << log.string() << "\n";
    std::ofstream(root / "project" / "app.js") << "console.log(1);\n";
    for (int n = 1; n < files; ++n) {
      auto name = root / "project" / (n % 3 == 0 ? "src" : n % 3 == 1 ? "lib" : "docs") / ("file" + std::to_string(n) + ".js");
      fs::create_directories(name.parent_path());
      std::ofstream(name) << std::string(400, 'a') << "\n";
    }
    service = std::make_unique<quorvel::testing::ServiceProcess>();
    service->sign_in();
    service->post("/api/project/connect", Json{{"path", (root / "project").string()}});
    for (const char* agent : agents) {
      auto started = act({{"action", "start"}, {"agentId", agent}});
      if (started.contains("sessionId")) sessions.push_back(started["sessionId"].get<std::string>());
    }
  }
  Json act(Json body) {
    body["projectPath"] = (root / "project").string();
    return service->post("/api/agent-sessions", body).json();
  }
  Json message(const std::string& sid, const std::string& text) {
    return act({{"action", "message"}, {"sessionId", sid}, {"text", text}, {"commandId", quorvel::platform::uuid::v4()}});
  }
  // The log entries of `step`, the hooks of that name among them.
  std::vector<Json> steps(const std::string& step) const {
    auto found = quorvel::testing::fake_agent_log(log, step);
    for (auto& hook : quorvel::testing::fake_agent_log(log, "hook"))
      if (hook["name"] == step) found.push_back(hook);
    return found;
  }
  bool wait_for(const std::string& step, std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (steps(step).size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return steps(step).size() >= count;
  }
  bool ready() const { return wait_for("SessionStart", sessions.size()); }

  quorvel::testing::TempFolder folder;
  fs::path root, log;
  std::unique_ptr<quorvel::testing::ServiceProcess> service;
  std::vector<std::string> sessions;
};

}  // namespace

// The wall-clock time from the owner's `message` action to the fake agent tool
// running its UserPromptSubmit hook, median over 100 messages sent one after the
// other to idle sessions, beside the parts of it that are waits of the delivery
// itself. Its floor: the settle pause between the confirmed paste and the Enter
// (300 ms, fixed) and the agent's own time from the Enter to its hook, measured here.
void MessageToPromptSubmitHook(benchmark::State& state) {
  // A session starts at most 50 turns in its life (the default autonomy policy): two sessions take 50 each.
  Road road({"quorvel-coding-ada", "quorvel-coding-byte"});
  if (road.sessions.size() != 2 || !road.ready()) return state.SkipWithError("the agents never started");
  std::vector<double> total, dispatch, paste_to_enter, enter_to_hook;
  for (auto _ : state) {
    for (int i = 1; i <= 100; ++i) {
      auto sent = wall_now();
      auto queued = road.message(road.sessions[i <= 50 ? 0 : 1], "Message " + std::to_string(i));
      if (!road.wait_for("Stop", i))
        return state.SkipWithError(("a message was not delivered: " + quorvel::platform::json_text(queued) + " " +
                                    road.service->errors()).c_str());
      auto paste = road.steps("paste").back()["time"].get<double>();
      auto enter = road.steps("prompt").back()["time"].get<double>();
      auto hook = road.steps("UserPromptSubmit").back()["started"].get<double>();
      total.push_back(hook - sent);
      dispatch.push_back(paste - sent);
      paste_to_enter.push_back(enter - paste);
      enter_to_hook.push_back(hook - enter);
    }
  }
  state.counters["total_ms"] = median_ms(total);
  state.counters["to_paste_ms"] = median_ms(dispatch);
  state.counters["echo_and_settle_ms"] = median_ms(paste_to_enter);
  state.counters["enter_to_hook_ms"] = median_ms(enter_to_hook);
  state.counters["floor_ms"] = 300 + median_ms(enter_to_hook);
  state.counters["x_floor"] = median_ms(total) / (300 + median_ms(enter_to_hook));
}
BENCHMARK(MessageToPromptSubmitHook)->Unit(benchmark::kSecond)->Iterations(1);

// Six owner messages sent at once, one to each of six idle sessions, eight times: the
// median time from its `message` action to its prompt hook over all 48, and the median
// over the rounds of the last of the six. Their floor is the single message's (above).
void SixMessagesAtOnce(benchmark::State& state) {
  Road road({"quorvel-coding-ada", "quorvel-coding-byte", "quorvel-coding-head", "quorvel-testing-scout",
             "quorvel-testing-vera", "quorvel-testing-head"});
  if (road.sessions.size() != 6 || !road.ready())
    return state.SkipWithError(("six sessions did not start: " + road.service->errors()).c_str());
  std::vector<double> each, last, enter_to_hook;
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      std::map<std::string, double> sent;
      for (std::size_t n = 0; n < road.sessions.size(); ++n) {
        auto text = "Round " + std::to_string(round) + " message " + std::to_string(n);
        sent[text] = wall_now();
        road.message(road.sessions[n], text);
      }
      if (!road.wait_for("Stop", (round + 1) * road.sessions.size()))
        return state.SkipWithError(("a message was not delivered: " + road.service->errors()).c_str());
      std::map<std::string, double> entered;
      for (const auto& prompt : road.steps("prompt")) entered[prompt["text"].get<std::string>()] = prompt["time"].get<double>();
      double latest = 0;
      for (const auto& hook : road.steps("UserPromptSubmit")) {
        auto prompt = hook["event"].value("prompt", "");
        if (!sent.count(prompt)) continue;
        auto started = hook["started"].get<double>();
        each.push_back(started - sent[prompt]);
        enter_to_hook.push_back(started - entered[prompt]);
        latest = std::max(latest, started - sent[prompt]);
      }
      last.push_back(latest);
    }
  }
  state.counters["median_ms"] = median_ms(each);
  state.counters["last_of_six_ms"] = median_ms(last);
  state.counters["floor_ms"] = 300 + median_ms(enter_to_hook);
  state.counters["x_floor"] = median_ms(last) / (300 + median_ms(enter_to_hook));
}
BENCHMARK(SixMessagesAtOnce)->Unit(benchmark::kSecond)->Iterations(1);

// Opening a session on a project of 150 files: the owner's `start` action until its
// answer (the working copy made, the agent tool's process started), six times with six
// agents, in turns with its floor: `cp -r` of the project's tree and the spawn of
// /bin/true, as separate programs.
void SessionOpening(benchmark::State& state) {
  Road road({}, 150);
  const char* agents[] = {"quorvel-coding-ada", "quorvel-coding-byte", "quorvel-coding-head",
                          "quorvel-testing-scout", "quorvel-testing-vera", "quorvel-testing-head"};
  auto run = [](const std::vector<std::string>& argv) {
    auto begun = std::chrono::steady_clock::now();
    quorvel::platform::process::run(argv, "", std::chrono::seconds(30));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  };
  std::vector<double> opening, floor, ratios;
  int n = 0;
  for (auto _ : state) {
    auto copy = road.root / ("copy" + std::to_string(n));
    floor.push_back(run({"/bin/cp", "-r", (road.root / "project").string(), copy.string()}) + run({"/bin/true"}));
    auto begun = std::chrono::steady_clock::now();
    auto started = road.act({{"action", "start"}, {"agentId", agents[n++ % 6]}});
    opening.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    ratios.push_back(opening.back() / floor.back());
    if (!started.contains("sessionId"))
      return state.SkipWithError(("no session: " + quorvel::platform::json_text(started)).c_str());
  }
  state.counters["median_ms"] = median_ms(opening);
  state.counters["floor_ms"] = median_ms(floor);
  state.counters["x_floor"] = median_ms(ratios) / 1000;
}
BENCHMARK(SessionOpening)->Unit(benchmark::kMillisecond)->Iterations(6);

int main(int argc, char** argv) {
  database_counts::run(argc, argv);
  return 0;
}
