#pragma once
// The session stack of the service in this process, on a temporary data folder and
// project: its agent link answers nothing and its loops never start, so a benchmark
// drives every pass itself.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/session_stack.h"
#include "platform/sqlite.h"
#include "service/runner.h"
#include "service/store.h"

namespace session_stack {

namespace fs = std::filesystem;

class SilentLink : public quorvel::hub::AgentLink {
 public:
  quorvel::Json call(const std::string&, const quorvel::Json&) override { return quorvel::Json::object(); }
  void send(const quorvel::Json&) override {}
  void end() override {}
};

struct Bench {
  // A stack with `sessions` idle sessions s0, s1, … of the agents agent0, agent1, ….
  explicit Bench(int sessions)
      : root(fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(std::random_device{}()))),
        store(root / "data" / "quorvel.sqlite3"),
        runner(store, root / "data", "node", root / "project") {
    fs::create_directories(root / "project");
    quorvel::app::SessionStack::Options options;
    options.road.link = &link;
    options.road.threads = false;
    stack = std::make_unique<quorvel::app::SessionStack>(runner, 8769, std::move(options));
    manager = &stack->hub;
    for (int n = 0; n < sessions; ++n) add_session("s" + std::to_string(n), "agent" + std::to_string(n));
  }
  ~Bench() {
    stack.reset();
    fs::remove_all(root);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // A saved session `id` of `agent` in the bench's project.
  void add_session(const std::string& id, const std::string& agent, const std::string& status = "idle",
                   const std::string& workspace = "") {
    manager->db([&](quorvel::platform::sqlite::Connection& c) {
      c.run("INSERT INTO sessions(id,project,agent,workspace,status,controls) VALUES(?,?,?,?,?,'{}')",
            {id, project().string(), agent,
             workspace.empty() ? quorvel::platform::sqlite::Param(nullptr) : quorvel::platform::sqlite::Param(workspace),
             status});
    });
  }
  fs::path project() const { return root / "project"; }
  static std::string uuid(long n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012ld", n);
    return text;
  }

  fs::path root;
  quorvel::service::Store store;
  quorvel::service::Runner runner;
  SilentLink link;
  std::unique_ptr<quorvel::app::SessionStack> stack;
  quorvel::hub::AgentSessions* manager = nullptr;
};

}  // namespace session_stack
