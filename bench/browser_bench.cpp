// Speed of the browser of a protected session through the running service: one
// owner-approved open of a page with 50 small images, from the approval to the
// "completed" result, with the page requests per second that passed the mailbox and the
// relay. The first open of a session starts the container's browser helper and
// Chromium; the later ones reuse them. Floors measured in the same run: one bare command
// in the session's container; the relay alone fetching the page and then its images at
// once; and the image's Chromium started bare in a container confined like a session's,
// loading the same page and images from files and writing its screenshot.
//
// The HTTPS origin lives in a network namespace of its own (tests/support/in-browser-
// namespace, root only): this program runs itself again inside it. It needs a Docker
// engine and the worker image built from this installation's service, which
// scripts/with-docker-engine provides when QUORVEL_WORKER_BIN and QUORVEL_WORKER_AGENT
// name the benchmark build's bin folder and fake agent (the README shows the command).
// Without them each benchmark says why it was skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fake_agent.h"
#include "e2e/provider_first.h"
#include "e2e/service_fixture.h"
#include "median_timing.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "support/docker_engine.h"
#include "support/json_lines.h"
#include "support/temp_folder.h"
#include "workers/browser_network.h"
#include "workers/worker_container.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::Json;
using quorvel::bench::timed;
using quorvel::testing::ServiceProcess;

constexpr int IMAGES = 50;
constexpr int OPENS = 10;
const std::string ORIGIN = "https://approved.test";
const std::string PAGE = ORIGIN + "/page?n=" + std::to_string(IMAGES);

// Why the namespace could not be made, when this process runs outside it.
std::string namespace_missing;

quorvel::platform::process::Result docker(std::vector<std::string> words, std::chrono::seconds timeout = 60s) {
  words.insert(words.begin(), quorvel::platform::process::which("docker").value_or("docker").string());
  return quorvel::platform::process::run(words, "", timeout);
}

fs::path profile() { return fs::path(QUORVEL_INSTALL_DIR) / "runtime" / "worker-profile.json"; }

// The worker image of this installation, which scripts/with-docker-engine builds.
std::string image() {
  return quorvel::platform::parse_json(quorvel::platform::files::read_file(profile()))["image"].get<std::string>();
}

// Why the open cannot be measured here; empty when it can.
std::string missing() {
  if (!namespace_missing.empty()) return namespace_missing;
  if (auto engine = quorvel::testing::docker_engine_missing(); !engine.empty()) return engine;
  if (const char* image = std::getenv("QUORVEL_WORKER_IMAGE_UNAVAILABLE")) return image;
  std::error_code absent;
  if (!fs::exists(profile(), absent) || docker({"image", "inspect", image()}).status != 0)
    return "the worker image of this installation is not built; run this benchmark through scripts/with-docker-engine "
           "with QUORVEL_WORKER_BIN naming this installation's bin folder";
  return "";
}

// A protected project saved with the namespace's origin, its running service and one
// idle session, whose container goes with it.
struct Road : quorvel::testing::ProviderFirst {
  Road() {
    quorvel::testing::use_fake_agent(folder / "bin", folder / "agent.script");
    std::ofstream(folder / "agent.script") << "log " << (folder / "agent.log").string() << "\n";
    fs::create_directories(project / "src");
    std::ofstream(project / "README.md") << "# Bench\n";
    std::ofstream(project / "fake-agent-script.txt") << "log /workspace/fake-agent.log\n";
    service = std::make_unique<ServiceProcess>();
    service->sign_in();
    path = service->connect(project);
    owner("/api/project-protection", {{"action", "save"}, {"version", 0}, {"mode", "protected"},
                                      {"browserOrigins", Json::array({ORIGIN})}});
    sid = owner("/api/agent-sessions", {{"action", "start"}, {"agentId", "quorvel-coding-ada"}})["sessionId"];
  }
  ~Road() {
    if (!sid.empty()) docker({"rm", "--force", container()});
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  Json owner(const std::string& route, Json body) {
    body["projectPath"] = path;
    auto answer = service->post(route, body);
    if (answer.status != 200) throw std::runtime_error(route + " answered " + answer.body);
    return answer.json();
  }
  // One agent tool call with the session's own token.
  Json tool(const std::string& name, const Json& args) {
    auto config = quorvel::platform::parse_json(
        quorvel::platform::files::read_file(service->data() / "agent-configs" / (sid + ".json")));
    auto answer = service->request(
        "POST", "/api/agent-tool", quorvel::platform::json_text(Json{{"sessionId", sid}, {"name", name}, {"arguments", args}}),
        {{"Authorization", "Bearer " + config["token"].get<std::string>()}});
    if (answer.status != 200) throw std::runtime_error(name + " answered " + answer.body);
    return answer.json();
  }
  // Waits for the session's container and agent to be ready; a loaded machine gets minutes.
  void await_idle() {
    if (!quorvel::testing::eventually([&] { return status() == "idle"; }, 300s))
      throw std::runtime_error("the protected session did not become idle: " + service->errors());
  }
  // The session's status in the owner's view.
  std::string status() {
    auto answer = service->get("/api/agent-sessions?sessionId=" + sid);
    if (answer.status != 200) throw std::runtime_error("the sessions view answered " + answer.body);
    auto view = answer.json();
    for (const auto& entry : view["sessions"])
      if (entry["id"] == sid) return entry["status"];
    return "";
  }
  std::string container() const { return "quorvel-worker-" + sid; }
  fs::path workspace() const { return project / ".quorvel" / "workspaces" / sid; }

  quorvel::testing::TempFolder folder;
  fs::path project = fs::canonical(folder.path()) / "project";
  std::unique_ptr<ServiceProcess> service;
  std::string path;
  std::string sid;
};

// The one road of the run, made on first use; a road that could not be made is not tried again.
Road& road() {
  static std::unique_ptr<Road> made;
  static std::string failed;
  if (!made && failed.empty()) {
    try {
      made = std::make_unique<Road>();
      made->await_idle();
    } catch (const std::exception& failure) {
      made.reset();
      failed = failure.what();
    }
  }
  if (!made) throw std::runtime_error(failed);
  return *made;
}

// The status of the session's browser operation `command`, read from its database.
std::string operation_status(Road& r, const std::string& command) {
  quorvel::platform::sqlite::Connection c(r.service->data() / "agent-sessions.sqlite3");
  auto row = c.query_one("SELECT status FROM browser_operations WHERE session_id=? AND command_id=?", {r.sid, command});
  return row ? row->text("status") : "";
}

struct Open {
  double seconds = 0;
  long requests = 0;  // the page's requests the helper sent through the mailbox
  long reached = 0;   // the requests the origin received
};

// The requests the namespace's origin has received so far.
long origin_requests() {
  return static_cast<long>(quorvel::testing::json_lines(std::getenv("QUORVEL_ORIGIN_LOG")).size());
}

// One open of the page: asked, approved by the owner and retried by the agent; timed from
// the approval until its result is saved, then checked as the agent reads it.
Open open_page(Road& r) {
  const auto command = quorvel::platform::uuid::v4();
  const Json args = {{"version", 1}, {"commandId", command}, {"action", "open"}, {"url", PAGE}};
  auto asked = r.tool("browser_request", args);
  if (asked["status"] != "needs_approval") throw std::runtime_error("the open was not held: " + asked.dump());
  const auto before = origin_requests();
  const auto start = std::chrono::steady_clock::now();
  r.owner("/api/agent-sessions", {{"action", "approval"}, {"sessionId", r.sid}, {"approvalId", asked["approvalId"]},
                                  {"decision", "approved"}});
  if (auto retried = r.tool("browser_request", args); retried["status"] != "running")
    throw std::runtime_error("the approved open did not run: " + retried.dump());
  // Read from the database, so that waiting adds no work to the service.
  for (auto until = start + 180s; operation_status(r, command) == "running" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  Open open{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  auto receipt = r.tool("browser_result", {{"commandId", command}});
  if (receipt["status"] != "completed" || receipt["result"]["title"] != "Approved page")
    throw std::runtime_error("the open did not complete: " + receipt.dump() + r.service->errors());
  if (!fs::is_regular_file(r.workspace() / ".quorvel-inputs" / "browser" / (command + ".png")))
    throw std::runtime_error("the open saved no screenshot");
  open.requests = receipt["result"].value("requests", 0L);
  open.reached = origin_requests() - before;
  return open;
}

void report(benchmark::State& state, const std::vector<Open>& opens) {
  std::vector<double> seconds;
  long requests = 0, reached = 0;
  for (const auto& open : opens) {
    seconds.push_back(open.seconds);
    requests += open.requests;
    reached += open.reached;
  }
  double total = 0;
  for (double s : seconds) total += s;
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000;
  state.counters["max_ms"] = seconds.back() * 1000;
  state.counters["requests_per_open"] = static_cast<double>(requests) / static_cast<double>(opens.size());
  state.counters["requests_per_s"] = static_cast<double>(requests) / total;
  state.counters["origin_requests_per_open"] = static_cast<double>(reached) / static_cast<double>(opens.size());
}

// Runs `body` unless the open cannot be measured here, turning a failure into the
// benchmark's error.
template <typename Body>
void guarded(benchmark::State& state, Body body) {
  if (auto reason = missing(); !reason.empty()) return state.SkipWithError(reason.c_str());
  try {
    body();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

// The session's first open: the browser helper and Chromium start with it.
void first_open(benchmark::State& state) {
  guarded(state, [&] {
    auto& r = road();
    std::vector<Open> opens;
    for (auto _ : state) opens.push_back(open_page(r));
    report(state, opens);
  });
}
BENCHMARK(first_open)->Iterations(1)->Unit(benchmark::kMillisecond);

// Later opens, on the running helper and Chromium.
void later_opens(benchmark::State& state) {
  guarded(state, [&] {
    auto& r = road();
    std::vector<Open> opens;
    for (auto _ : state)
      for (int n = 0; n < OPENS; ++n) opens.push_back(open_page(r));
    report(state, opens);
  });
}
BENCHMARK(later_opens)->Iterations(1)->Unit(benchmark::kMillisecond);

Json relayed(const std::string& url) {
  auto answer = quorvel::workers::browser_network::fetch(
      {{"method", "GET"}, {"path", url}, {"headers", Json::object()}, {"body", ""}}, {ORIGIN});
  if (answer["status"] != 200) throw std::runtime_error(url + " answered " + answer.dump());
  return answer;
}

// One bare command in the session's container: an open runs two (the helper's readiness
// probe and the hand-over of the action), the first open a third that starts the helper.
void exec_floor(benchmark::State& state) {
  guarded(state, [&] {
    auto& r = road();
    timed(state, OPENS, [&] {
      if (auto run = docker({"exec", r.container(), "true"}); run.status != 0)
        throw std::runtime_error("the container ran no command: " + run.err);
    });
  });
}
BENCHMARK(exec_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

// The page through the relay alone, then its images all at once, as the page asks for them.
void relay_floor(benchmark::State& state) {
  guarded(state, [&] {
    const auto times = timed(state, OPENS, [&] {
      relayed(PAGE);
      std::vector<std::string> failures(IMAGES);
      std::vector<std::thread> images;
      for (int n = 0; n < IMAGES; ++n)
        images.emplace_back([&, n] {
          try {
            relayed(ORIGIN + "/image/" + std::to_string(n));
          } catch (const std::exception& failure) {
            failures[n] = failure.what();
          }
        });
      for (auto& image : images) image.join();
      for (const auto& failure : failures)
        if (!failure.empty()) throw std::runtime_error(failure);
    });
    double total_ms = 0;
    for (double ms : times) total_ms += ms;
    state.counters["requests_per_s"] = (IMAGES + 1) * static_cast<double>(times.size()) * 1000 / total_ms;
  });
}
BENCHMARK(relay_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

// A container of the worker image confined as a session's is, idle, with the page the
// origin serves laid out as files (its images beside it) in its working folder.
struct FloorContainer {
  explicit FloorContainer(const fs::path& folder) : folder(folder) {
    fs::create_directories(folder / "image");
    auto body = [](const std::string& url) {
      return quorvel::platform::crypto::base64_decode_strict(relayed(url)["body"].get<std::string>());
    };
    quorvel::platform::files::atomic_write(
        folder / "page.html", quorvel::platform::text::replace_all(body(PAGE), "src=\"/image/", "src=\"image/"));
    for (int n = 0; n < IMAGES; ++n)
      quorvel::platform::files::atomic_write(folder / "image" / std::to_string(n),
                                             body(ORIGIN + "/image/" + std::to_string(n)));
    quorvel::workers::worker_container::give_to_worker(folder);
    std::vector<std::string> words = {"run", "-d", "--rm", "--name", name};
    for (auto& item : quorvel::workers::worker_container::confinement(256, "3g", 2)) words.push_back(std::move(item));
    for (const auto& item : {"--user=" + quorvel::workers::worker_container::user(), std::string("--tmpfs"),
                             std::string("/tmp:rw,nosuid,size=256m"), std::string("--shm-size=256m"), std::string("--mount"),
                             quorvel::workers::worker_container::mount(folder, "/workspace", false),
                             std::string("--entrypoint"), std::string("sleep"), image(), std::string("infinity")})
      words.push_back(item);
    if (auto started = docker(words); started.status != 0)
      throw std::runtime_error("the floor's container did not start: " + started.err);
  }
  ~FloorContainer() { docker({"rm", "--force", name}); }
  FloorContainer(const FloorContainer&) = delete;
  FloorContainer& operator=(const FloorContainer&) = delete;

  fs::path folder;
  std::string name = "quorvel-browser-floor-" + quorvel::platform::uuid::v4();
};

// The image's Chromium started bare in that container with the helper's options, loading
// the page from its files and writing its screenshot.
void chromium_floor(benchmark::State& state) {
  guarded(state, [&] {
    quorvel::testing::TempFolder folder;
    FloorContainer floor(fs::canonical(folder.path()) / "floor");
    timed(state, OPENS, [&] {
      auto shot = floor.folder / "shot.png";
      fs::remove(shot);
      auto run = docker({"exec", "-e", "HOME=/tmp", floor.name, "chromium", "--headless", "--no-sandbox",
                         "--user-data-dir=/tmp/quorvel-floor", "--no-first-run", "--no-default-browser-check",
                         "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-crash-reporter", "--mute-audio", "--hide-scrollbars",
                         "--window-size=1280,800", "--screenshot=/workspace/shot.png", "file:///workspace/page.html"},
                        120s);
      if (run.status != 0 || !fs::is_regular_file(shot))
        throw std::runtime_error("the bare Chromium wrote no screenshot: " + run.err);
    });
  });
}
BENCHMARK(chromium_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QUORVEL_BROWSER_NAMESPACE")) {
    std::vector<std::string> inside = {std::string(QUORVEL_SOURCE_DIR) + "/tests/support/in-browser-namespace",
                                       quorvel::platform::process::own_executable().string()};
    inside.insert(inside.end(), argv + 1, argv + argc);
    try {
      auto run = quorvel::platform::process::run(inside, "", 30min);
      if (!run.out.empty()) {
        // The benchmark library writes the run's context to standard error, its figures to standard output.
        std::cerr << run.err << std::flush;
        std::cout << run.out;
        return run.status;
      }
      namespace_missing = "the browser namespace could not be made: " + std::string(quorvel::platform::text::trim(run.err));
    } catch (const std::exception& failure) {
      namespace_missing = std::string("the browser namespace could not be made: ") + failure.what();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
