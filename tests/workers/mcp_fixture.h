#pragma once
// The MCP servers of the connection-check tests: the pinned everything server over
// stdio, our loopback script on the pinned SDK over Streamable HTTP, and fake-mcp for
// misbehaviour; plus a service context on a temporary data folder with a project.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/process.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/temp_folder.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

inline const fs::path MCP_SERVERS = QUORVEL_MCP_SERVERS_DIR;
inline const fs::path FAKE_MCP = fs::path(QUORVEL_FAKES_DIR) / "fake-mcp";

// The everything server, started by discovery.
inline Json everything_config() {
  return {{"command", "node"},
          {"args", {(MCP_SERVERS / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"}}};
}

// fake-mcp over stdio in `scenario`, with `extra` arguments.
inline Json fake_config(const std::string& scenario, std::vector<std::string> extra = {}) {
  Json args = {"stdio", scenario};
  for (auto& argument : extra) args.push_back(argument);
  return {{"command", FAKE_MCP.string()}, {"args", args}};
}

// A loopback HTTP server child that prints {"port": N} first; ended with its group.
class HttpServer {
 public:
  explicit HttpServer(std::vector<std::string> argv)
      : child_(platform::process::Child::Spec{std::move(argv), "/dev/null", {}}) {
    port_ = platform::parse_json(child_.read_line().value_or("{}")).value("port", 0);
  }
  // Our SDK script, protected by bearer `token`, with or without an event store.
  static std::unique_ptr<HttpServer> sdk(const std::string& token, bool event_store) {
    std::vector<std::string> argv = {"node", (MCP_SERVERS / "sdk-http-server.mjs").string(), token};
    if (event_store) argv.push_back("--event-store");
    return std::make_unique<HttpServer>(argv);
  }
  static std::unique_ptr<HttpServer> fake(const std::string& scenario) {
    return std::make_unique<HttpServer>(std::vector<std::string>{FAKE_MCP.string(), "http", scenario});
  }
  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  platform::process::Child child_;
  int port_ = 0;
};

// The live (not yet reaped is not live) processes of process group `group`.
inline int live_in_group(int group) {
  int live = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    int parent = 0, process_group = 0;
    fields >> state >> parent >> process_group;
    if (process_group == group && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

// Whether no live process is left in process group `group`, waited for.
inline bool group_gone(int group, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (live_in_group(group) > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return live_in_group(group) == 0;
}

// The {title, body} of the project's vault records of `kind`, oldest first.
inline std::vector<Json> vault_records(const std::string& project, const std::string& kind,
                                       const std::string& table = "records") {
  std::vector<Json> found;
  const fs::path database = fs::path(project) / ".quorvel" / "vault" / "vault.sqlite3";
  if (!fs::exists(database)) return found;
  platform::sqlite::Connection connection(database);
  if (table == "reads") {
    for (const auto& row : connection.query("SELECT run_id, operation FROM reads WHERE operation=?", {kind}))
      found.push_back(row.json());
    return found;
  }
  for (const auto& row : connection.query("SELECT title, body FROM records WHERE kind=? ORDER BY seq", {kind}))
    found.push_back({{"title", row.text("title")}, {"body", platform::parse_json(row.text("body"))}});
  return found;
}

// A service context on a temporary data folder, with a project folder beside it.
class ConnectionFolders {
 public:
  ConnectionFolders() {
    fs::create_directories(temp_ / "data");
    fs::create_directories(temp_ / "project");
    store_ = std::make_unique<service::Store>(temp_ / "data" / "quorvel.sqlite3");
    runner_ = std::make_unique<service::Runner>(*store_, temp_ / "data", "node");
  }
  service::Runner& runner() { return *runner_; }
  fs::path data() const { return temp_ / "data"; }
  std::string project() const { return (temp_ / "project").string(); }

 private:
  TempFolder temp_;
  std::unique_ptr<service::Store> store_;
  std::unique_ptr<service::Runner> runner_;
};

}  // namespace quorvel::testing
