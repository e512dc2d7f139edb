// What one hook event costs an agent tool, each beside the floor of spawning a trivial
// program (/bin/true) and waiting for it, measured in turns with it so that the load of
// the machine weighs on both alike:
//   ComponentOwnShare   the hook component's own share: its start, configuration read,
//                       one POST and exit, against a loopback peer that answers at once;
//   ComponentRoundTrip  the whole road: the component against the running service with
//                       a real session, whose decision on a Read request takes its vault
//                       read receipt, journal record, event row and bridge round trip;
//                       beside the spawn alone and beside the road's own floor (the
//                       component against the instant peer and one fdatasync,
//                       `post_sync_floor_ms`, `x_post_sync_floor`).
//   ComponentRoundTripPolled  the same while 50 clients poll the owner's session view
//                       (59 sessions saved) every 50 ms.
//   Decision            the service's own share in process: one allowed Read request
//                       through the hook chain of a session stack, beside the floor of
//                       one small write and fdatasync, with the commits and syncs each
//                       request costs; with the argument 1 each event also names the
//                       session's transcript, which grows by one model message per
//                       request and is captured on the way (one more commit). Beside
//                       it, the chain's identity gate and completion step timed alone on
//                       the same event (`maintenance_ms`), and the round trip's ratio to
//                       itself without them (`x_without_maintenance`).
//   LeanContext         the same request with the opt-in flag on and the session's active
//                       decisions unchanged (no vault text sent), beside it with the flag off.
//   TracePage           one page of the owner's trace log (200 events, spans, usage) of a
//                       project whose sessions hold 10,000 usage rows, beside the same
//                       page of a project with none.
//   Mailbox             a protected session's hook event through the container's mailbox
//                       and its broker, median and 99th percentile, beside the direct route.
//   VaultRead, VaultWrite  one call of the vault tools as the agent's MCP server
//                       forwards it, beside the service's answer to a request that
//                       reaches no route (and, for the write, one fdatasync), and beside
//                       that answer with the one commit every call must make: one row
//                       into a bare rollback-journal database on the same disk, on a
//                       kept connection (`commit_floor_ms`, `x_commit_floor`); with the
//                       vault commits each call costs (the service runs apart, so its
//                       syncs are not counted: a vault commit makes four).
// The counters give the medians in milliseconds (`floor_ms`, `median_ms`) and the median
// ratio of each pair (`x_floor`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/session_stack.h"
#include "database_counts.h"
#include "e2e/fake_agent.h"
#include "e2e/service_fixture.h"
#include "hub/agent_traces.h"
#include "platform/crypto.h"
#include "platform/sqlite.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/scripted_server.h"
#include "support/temp_folder.h"
#include "workers/protected_worker.h"
#include "workers/worker_mailbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvel::Json;
using Clock = std::chrono::steady_clock;

const std::string EVENT =
    R"({"hook_event_name": "PreToolUse", "tool_name": "Read", "tool_input": {"file_path": "README.md"}, "tool_use_id": "toolu_1", "cwd": ".", "session_id": "claude"})";

// Spawns `argv` with `input` on its standard input and its output discarded; the
// wall-clock time until it has exited, in milliseconds. Aborts the benchmark on a
// failed spawn or an exit status other than 0.
double spawn(const std::vector<std::string>& argv, const std::string& input, benchmark::State& state) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) state.SkipWithError("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto begun = Clock::now();
  pid_t pid = 0;
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (failed == 0 && !input.empty()) [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  int status = 0;
  if (failed == 0) ::waitpid(pid, &status, 0);
  double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
  if (failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the child failed");
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double milliseconds_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

// One small write and its fdatasync: the floor of one durable commit.
double synced_write(int fd) {
  auto begun = Clock::now();
  [[maybe_unused]] auto written = ::pwrite(fd, "x", 1, 0);
  ::fdatasync(fd);
  return milliseconds_since(begun);
}

// The measured spawns and the floor spawns made in turns with them: both medians, and
// the median of the pair-by-pair ratios, which holds when the machine's speed drifts.
struct Sides {
  std::vector<double> measured, floor, ratios;

  void add(const std::vector<std::string>& argv, const std::string& input, benchmark::State& state) {
    floor.push_back(spawn({"/bin/true"}, "", state));
    measured.push_back(spawn(argv, input, state));
    ratios.push_back(measured.back() / floor.back());
  }
  void report(benchmark::State& state) const {
    state.counters["floor_ms"] = median(floor);
    state.counters["median_ms"] = median(measured);
    state.counters["x_floor"] = median(ratios);
  }
};

// Answers every connection at once with the empty hook reply, once the request is in.
class InstantService {
 public:
  InstantService() {
    listener_ = quorvel::testing::loopback_listener(64, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~InstantService() {
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!done_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos || request.size() < expected(request)) {
        auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<std::size_t>(got));
      }
      const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  static std::size_t expected(const std::string& request) {
    auto head = request.find("\r\n\r\n");
    auto length = request.find("Content-Length: ");
    return head + 4 + (length == std::string::npos ? 0 : std::stoul(request.substr(length + 16)));
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

std::string component() { return (quorvel::testing::installation() / "bin" / "quorvel-service").string(); }

// The hook component's configuration for `service`, written as `config`.
void instant_config(const InstantService& service, const fs::path& config) {
  auto origin = "http://127.0.0.1:" + std::to_string(service.port());
  std::ofstream(config) << quorvel::platform::json_text(
      Json{{"url", origin + "/api/agent-hook"}, {"sessionId", "s1"}, {"token", "tok"}, {"origin", origin}});
}

void ComponentOwnShare(benchmark::State& state) {
  InstantService service;
  quorvel::testing::TempFolder folder;
  auto config = folder.path() / "agent.json";
  instant_config(service, config);
  Sides sides;
  for (auto _ : state) sides.add({component(), "--component", "hook", config.string()}, EVENT, state);
  sides.report(state);
}
BENCHMARK(ComponentOwnShare)->Unit(benchmark::kMillisecond)->Iterations(1000);

// The running service with a connected project and one started session of the fake
// agent tool, idle; `error` says what went wrong when it is not.
struct LiveSession {
  LiveSession() {
    root = fs::canonical(folder.path());
    fs::create_directories(root / "project");
    quorvel::testing::use_fake_agent(root / "bin", root / "script");
    std::ofstream(root / "script") << "# defaults\n";
    std::ofstream(root / "project" / "README.md") << "# Demo\n";
    // Started once the fake agent tool is on PATH.
    service = std::make_unique<quorvel::testing::ServiceProcess>();
    service->sign_in();
    service->post("/api/project/connect", Json{{"path", (root / "project").string()}});
    auto started = service->post("/api/agent-sessions", Json{{"projectPath", (root / "project").string()},
                                                            {"action", "start"},
                                                            {"agentId", "quorvel-coding-ada"}});
    if (started.status != 200) {
      error = "no session: " + started.body;
      return;
    }
    sid = started.json()["sessionId"].get<std::string>();
    config = service->data() / "agent-configs" / (sid + ".json");
    database = service->data() / "agent-sessions.sqlite3";
    for (auto deadline = Clock::now() + std::chrono::seconds(20); !idle() && Clock::now() < deadline;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!idle()) error = "the session never became idle";
  }
  bool idle() const {
    quorvel::platform::sqlite::Connection c(database);
    auto found = c.query_one("SELECT status FROM sessions WHERE id=?", {sid});
    return found && found->text("status") == "idle";
  }
  std::string column(const std::string& sql) const {
    quorvel::platform::sqlite::Connection c(database);
    return c.query_one(sql, {sid})->text("value");
  }

  quorvel::testing::TempFolder folder;
  fs::path root, config, database;
  std::unique_ptr<quorvel::testing::ServiceProcess> service;
  std::string sid, error;
};

// The round trip; with `pollers`, that many clients each poll GET /api/agent-sessions
// every 50 ms meanwhile, with 58 closed sessions saved beside the live one.
void round_trip(benchmark::State& state, int pollers) {
  LiveSession live;
  if (!live.error.empty()) return state.SkipWithError(live.error.c_str());
  auto& service = *live.service;
  auto& sid = live.sid;
  auto& database = live.database;
  auto& config = live.config;
  auto& root = live.root;
  if (pollers > 0) {
    quorvel::platform::sqlite::Connection c(database);
    for (int n = 0; n < 58; ++n)
      c.run("INSERT INTO sessions(id,project,agent,status,controls,created,updated) "
            "VALUES(?,?,'quorvel-coding-ada','closed','{}','2020-01-01','2020-01-01')",
            {"closed-" + std::to_string(n), (root / "project").string()});
  }
  std::atomic<bool> polling = true;
  std::atomic<long> refused = 0;
  std::vector<std::thread> clients;
  for (int n = 0; n < pollers; ++n)
    clients.emplace_back([&] {
      while (polling) {
        try {
          if (service.get("/api/agent-sessions").status != 200) ++refused;
        } catch (const std::exception&) {
          ++refused;  // an answer the loaded machine cut short
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  struct Stop {
    std::atomic<bool>& polling;
    std::vector<std::thread>& clients;
    ~Stop() {
      polling = false;
      for (auto& client : clients) client.join();
    }
  } stop{polling, clients};
  // The road's own floor, in turns with it: the component's start and one POST to a peer
  // that answers at once, and one small write with its fdatasync.
  InstantService instant;
  instant_config(instant, root / "instant.json");
  int floor_fd = ::open((root / "floor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::vector<double> posted, posted_ratios, syncs;
  Sides sides;
  long n = 0;
  for (auto _ : state) {
    // Each request counts against the turn's tool budget (100): start the count again.
    if (++n % 90 == 0) {
      state.PauseTiming();
      quorvel::platform::sqlite::Connection c(database);
      c.run("UPDATE sessions SET tool_count=0 WHERE id=?", {sid});
      state.ResumeTiming();
    }
    double sync = synced_write(floor_fd);
    double post = spawn({component(), "--component", "hook", (root / "instant.json").string()}, EVENT, state);
    posted.push_back(post + sync);
    syncs.push_back(sync);
    sides.add({component(), "--component", "hook", config.string()}, EVENT, state);
    posted_ratios.push_back(sides.measured.back() / posted.back());
  }
  ::close(floor_fd);
  state.counters["post_sync_floor_ms"] = median(posted);
  state.counters["sync_ms"] = median(syncs);
  state.counters["x_post_sync_floor"] = median(posted_ratios);
  auto events = [&] {
    quorvel::platform::sqlite::Connection c(database);
    return c.query_one("SELECT COUNT(*) AS n FROM events WHERE session_id=? AND kind='tool-blocked'", {sid})->integer("n");
  };
  if (events() != 0) state.SkipWithError("a request was denied: the figure would not be the allowed road");
  sides.report(state);
  if (pollers > 0) state.counters["polls_failed"] = static_cast<double>(refused);
}
void ComponentRoundTrip(benchmark::State& state) { round_trip(state, 0); }
BENCHMARK(ComponentRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(200);

void ComponentRoundTripPolled(benchmark::State& state) { round_trip(state, 50); }
BENCHMARK(ComponentRoundTripPolled)->Unit(benchmark::kMillisecond)->Iterations(200);

// Answers the bridge's boundary request as a bridge with nothing to steer does.
class QuietLink : public quorvel::hub::AgentLink {
 public:
  Json call(const std::string&, const Json&) override {
    return Json{{"paused", false}, {"halted", false}, {"deny", {{"deny", false}, {"reason", ""}}}};
  }
  void send(const Json&) override {}
  void end() override {}
};

// A session stack without threads on a data folder of its own, whose bridge steers nothing.
struct QuietStack {
  explicit QuietStack(int port)
      : root((fs::create_directories(folder.path() / "project"), fs::canonical(folder.path()))),
        store(root / "data" / "quorvel.sqlite3"),
        runner(store, root / "data", "node", root / "project") {
    quorvel::app::SessionStack::Options options;
    options.road.link = &link;
    options.road.threads = false;
    stack = std::make_unique<quorvel::app::SessionStack>(runner, port, std::move(options));
  }

  // Saves the working session "s1" (token "tok") with its working copy; the hub core.
  quorvel::hub::AgentSessions& working_session() {
    fs::create_directories(root / "ws");
    std::ofstream(root / "ws" / "README.md") << "# Demo\n";
    auto& manager = stack->hub;
    manager.db([&](quorvel::platform::sqlite::Connection& c) {
      c.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
            "VALUES('s1',?,'coder',?,'claude','working','{}','t0','t0','tok')",
            {(root / "project").string(), (root / "ws").string()});
    });
    return manager;
  }

  quorvel::testing::TempFolder folder;
  fs::path root;
  quorvel::service::Store store;
  quorvel::service::Runner runner;
  QuietLink link;
  std::unique_ptr<quorvel::app::SessionStack> stack;
};

void Decision(benchmark::State& state) {
  QuietStack quiet(8769);
  const auto& root = quiet.root;
  auto& manager = quiet.working_session();
  int floor_fd = ::open((root / "floor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  Json event = quorvel::platform::parse_json(EVENT);
  event["cwd"] = (root / "ws").string();
  // The transcript below the tools' configuration folder, named by the provider id.
  const bool transcript = state.range(0) == 1;
  const auto transcripts = root / "claude" / "projects" / "-ws";
  fs::create_directories(transcripts);
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  if (transcript) event["transcript_path"] = (transcripts / "claude.jsonl").string();
  std::ofstream lines(transcripts / "claude.jsonl", std::ios::app);
  Sides sides;
  std::vector<double> maintenance, without;
  database_counts::Tally tally;
  long n = 0;
  for (auto _ : state) {
    if (++n % 90 == 0)
      manager.db([](quorvel::platform::sqlite::Connection& c) { c.run("UPDATE sessions SET tool_count=0"); });
    event["tool_use_id"] = "toolu_" + std::to_string(n);
    if (transcript)
      lines << R"({"type":"assistant","timestamp":"2026-01-02T03:04:05.000Z","message":{"id":"msg_)" << n
            << R"(","model":"m","usage":{"input_tokens":10,"output_tokens":5}}})" << "\n"
            << std::flush;
    sides.floor.push_back(synced_write(floor_fd));
    database_counts::Snapshot start;
    auto begun = Clock::now();
    auto reply = manager.hook("s1", event, "tok");
    sides.measured.push_back(milliseconds_since(begun));
    // The chain's identity gate and completion step on the same event, timed alone: the
    // round trip without them is the chain as it stood before them.
    auto row = manager.session("s1");
    begun = Clock::now();
    namespace context = quorvel::sessions::context_maintenance;
    context::observe(manager, context::identity(manager, row, event), event);
    maintenance.push_back(milliseconds_since(begun));
    without.push_back(sides.measured.back() / (sides.measured.back() - maintenance.back()));
    tally.add(start);
    sides.ratios.push_back(sides.measured.back() / sides.floor.back());
    if (reply["hookSpecificOutput"].value("permissionDecision", "") != "allow")
      return state.SkipWithError(("the request was not allowed: " + quorvel::platform::json_text(reply)).c_str());
  }
  ::close(floor_fd);
  sides.report(state);
  state.counters["maintenance_ms"] = median(maintenance);
  state.counters["x_without_maintenance"] = median(without);
  tally.report(state, static_cast<double>(state.iterations()));
}
BENCHMARK(Decision)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

// One allowed Read request through the hook chain with the opt-in flag on, whose
// session's active decisions are unchanged since its last full context (so the
// boundary carries no vault text), beside the same request with the flag off (the
// full text at every boundary), alternating in one run.
void LeanContext(benchmark::State& state) {
  QuietStack quiet(8769);
  const auto& root = quiet.root;
  auto& manager = quiet.working_session();
  Json event = quorvel::platform::parse_json(EVENT);
  event["cwd"] = (root / "ws").string();
  long n = 0;
  auto decide = [&](bool lean) {
    if (lean) ::setenv("TAMSORIC_REPOSITORY_SOURCE", "1", 1);
    else ::unsetenv("TAMSORIC_REPOSITORY_SOURCE");
    if (++n % 90 == 0)
      manager.db([](quorvel::platform::sqlite::Connection& c) { c.run("UPDATE sessions SET tool_count=0"); });
    event["tool_use_id"] = "toolu_" + std::to_string(n);
    auto begun = Clock::now();
    auto reply = manager.hook("s1", event, "tok");
    auto spent = milliseconds_since(begun);
    if (reply["hookSpecificOutput"].value("permissionDecision", "") != "allow") return -1.0;
    return spent;
  };
  decide(true);  // the session's first full context and its receipt
  Sides sides;
  for (auto _ : state) {
    sides.floor.push_back(decide(false));
    sides.measured.push_back(decide(true));
    if (sides.floor.back() < 0 || sides.measured.back() < 0)
      return state.SkipWithError("a request was not allowed");
    sides.ratios.push_back(sides.measured.back() / sides.floor.back());
  }
  ::unsetenv("TAMSORIC_REPOSITORY_SOURCE");
  sides.report(state);
}
BENCHMARK(LeanContext)->Unit(benchmark::kMillisecond)->Iterations(300);

void TracePage(benchmark::State& state) {
  QuietStack quiet(8770);
  auto& manager = quiet.stack->hub;
  manager.db([&](quorvel::platform::sqlite::Connection& c) {
    for (const char* project : {"/measured", "/floor"}) {
      std::string sid = std::string("s") + project;
      c.run("INSERT INTO sessions(id,project,agent,status) VALUES(?,?,'coder','idle')", {sid, project});
    }
    for (int i = 0; i < 10'000; ++i)
      c.run("INSERT INTO usage VALUES('s/measured',?,'m',10,5,0,0)", {"msg_" + std::to_string(i)});
  });
  for (const char* sid : {"s/measured", "s/floor"})
    for (int i = 0; i < 300; ++i) manager.event(sid, "note", Json{{"detail", i}});
  Sides sides;
  for (auto _ : state) {
    auto begun = Clock::now();
    auto floor = quorvel::hub::agent_traces::state(manager, "/floor");
    sides.floor.push_back(milliseconds_since(begun));
    begun = Clock::now();
    auto measured = quorvel::hub::agent_traces::state(manager, "/measured");
    sides.measured.push_back(milliseconds_since(begun));
    sides.ratios.push_back(sides.measured.back() / sides.floor.back());
    if (measured["usage"]["unassignedMessages"] != 10'000 || floor["events"].size() != 200)
      return state.SkipWithError("the page is not the expected one");
  }
  sides.report(state);
}
BENCHMARK(TracePage)->Unit(benchmark::kMillisecond)->Iterations(200);

// A hook event of a protected session's container: the allowed Read request as the
// container's gateway sends it, one mailbox exchange with the session's broker (its scan
// every 0.04 s, the file checks, the path rewrite, the hook chain and the answer file),
// beside the same event on the direct route (the hook chain in process), in turns. The
// hook component's start and POST are the same on both roads and left out. Gives both
// medians, the mailbox's 99th percentile (`p99_ms`) and the median of the differences.
void Mailbox(benchmark::State& state) {
  QuietStack quiet(8771);
  const auto& root = quiet.root;
  auto& manager = quiet.working_session();
  auto worker = std::make_shared<quorvel::workers::protected_worker::Worker>(
      manager, quiet.stack->observability, "s1", (root / "project").string(), 0, root / "worker");
  worker->channel = root / "worker" / "channel";
  fs::create_directories(worker->channel);
  worker->start();
  Json event = quorvel::platform::parse_json(EVENT);
  event["cwd"] = "/workspace";
  event["tool_input"]["file_path"] = "/workspace/README.md";
  Json direct = event;
  direct["cwd"] = (root / "ws").string();
  direct["tool_input"]["file_path"] = (root / "ws" / "README.md").string();
  auto allowed = [](const Json& reply) {
    return reply.is_object() && reply.value("hookSpecificOutput", Json::object()).value("permissionDecision", "") == "allow";
  };
  Sides sides;
  std::vector<double> added;
  long n = 0;
  for (auto _ : state) {
    if (++n % 40 == 0)
      manager.db([](quorvel::platform::sqlite::Connection& c) { c.run("UPDATE sessions SET tool_count=0"); });
    direct["tool_use_id"] = event["tool_use_id"] = "toolu_" + std::to_string(n);
    auto begun = Clock::now();
    auto reply = manager.hook("s1", direct, "tok");
    sides.floor.push_back(milliseconds_since(begun));
    if (!allowed(reply)) return state.SkipWithError(("the direct request was not allowed: " + quorvel::platform::json_text(reply)).c_str());
    auto body = quorvel::platform::json_text(Json{{"sessionId", "s1"}, {"event", event}});
    begun = Clock::now();
    auto answer = quorvel::workers::worker_mailbox::request(
        worker->channel, Json{{"kind", "quorvel"}, {"method", "POST"}, {"path", "/api/agent-hook"},
                              {"body", quorvel::platform::crypto::base64(body)}},
        std::chrono::seconds(60));
    sides.measured.push_back(milliseconds_since(begun));
    auto decoded = answer.value("status", 0) == 200
                       ? quorvel::platform::parse_json(quorvel::platform::crypto::base64_decode(answer["body"].get<std::string>()))
                       : Json();
    if (!allowed(decoded)) return state.SkipWithError(("the mailbox request was not allowed: " + quorvel::platform::json_text(answer)).c_str());
    sides.ratios.push_back(sides.measured.back() / sides.floor.back());
    added.push_back(sides.measured.back() - sides.floor.back());
  }
  worker->stop();
  worker->join();
  sides.report(state);
  auto sorted = sides.measured;
  std::sort(sorted.begin(), sorted.end());
  state.counters["p99_ms"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  state.counters["added_ms"] = median(added);
}
BENCHMARK(Mailbox)->Unit(benchmark::kMillisecond)->Iterations(500);

// One call of the service's own vault tools as the agent's MCP server forwards it: POST
// /api/agent-tool with the session's token, answered by the running service (its gate,
// the vault's read receipt, the read or the written record). In turns with its floors:
// the same service's answer to a request that reaches no route (its listener, gates
// and routing), and for the write one small write and fdatasync more; and that answer
// with one commit of the vault's own kind (rollback journal, full sync, the journal
// made and removed beside the file), which the receipt makes a part of every call.
// The file change counter of a database in rollback-journal mode (the header's bytes
// 24-27), which every committed write transaction raises by one.
long change_counter(const fs::path& database) {
  unsigned char bytes[4] = {};
  std::ifstream file(database, std::ios::binary);
  file.seekg(24);
  file.read(reinterpret_cast<char*>(bytes), 4);
  return (long{bytes[0]} << 24) | (long{bytes[1]} << 16) | (long{bytes[2]} << 8) | long{bytes[3]};
}

void tool_call(benchmark::State& state, const std::string& tool) {
  LiveSession live;
  if (!live.error.empty()) return state.SkipWithError(live.error.c_str());
  const auto vault = live.root / "project" / ".quorvel" / "vault" / "vault.sqlite3";
  long vault_commits = 0;
  const auto token = live.column("SELECT token AS value FROM sessions WHERE id=?");
  int floor_fd = ::open((live.root / "floor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  quorvel::platform::sqlite::Connection bare(live.root / "floor.sqlite3");
  bare.script("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS rows(id TEXT)");
  const bool writes = tool == "vault_write";
  Sides sides;
  std::vector<double> committed, committed_ratios;
  long n = 0;
  for (auto _ : state) {
    Json arguments = writes ? Json{{"kind", "note"}, {"title", "Note " + std::to_string(++n)}, {"body", "Keep the interface small."}}
                            : Json{{"query", "interface"}};
    const auto body = quorvel::platform::json_text(Json{{"sessionId", live.sid}, {"name", tool}, {"arguments", arguments}});
    auto begun = Clock::now();
    if (live.service->get("/api/anything").status != 404) return state.SkipWithError("the floor failed");
    if (writes) synced_write(floor_fd);
    sides.floor.push_back(milliseconds_since(begun));
    begun = Clock::now();
    if (live.service->get("/api/anything").status != 404) return state.SkipWithError("the floor failed");
    bare.run("INSERT INTO rows VALUES(?)", {std::to_string(n)});
    committed.push_back(milliseconds_since(begun));
    const long counter = change_counter(vault);
    begun = Clock::now();
    auto answer = live.service->request("POST", "/api/agent-tool", body, {{"Authorization", "Bearer " + token}, {"Cookie", ""}});
    sides.measured.push_back(milliseconds_since(begun));
    vault_commits += change_counter(vault) - counter;
    sides.ratios.push_back(sides.measured.back() / sides.floor.back());
    committed_ratios.push_back(sides.measured.back() / committed.back());
    if (answer.status != 200) return state.SkipWithError(("the call failed: " + answer.body).c_str());
  }
  ::close(floor_fd);
  sides.report(state);
  state.counters["commit_floor_ms"] = median(committed);
  state.counters["x_commit_floor"] = median(committed_ratios);
  state.counters["vault_commits"] = static_cast<double>(vault_commits) / static_cast<double>(state.iterations());
}
void VaultRead(benchmark::State& state) { tool_call(state, "vault_read"); }
BENCHMARK(VaultRead)->Unit(benchmark::kMillisecond)->Iterations(200);
void VaultWrite(benchmark::State& state) { tool_call(state, "vault_write"); }
BENCHMARK(VaultWrite)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) { database_counts::run(argc, argv); }
