#pragma once
// A running service with a connected project whose agent tool is the fake agent
// (found as `claude` on PATH): sessions opened and driven only through POST and GET
// /api/agent-sessions, as the owner's browser does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/fake_agent.h"
#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {

using platform::sqlite::Connection;
using namespace std::chrono_literals;

// The owner's view of the project's sessions with session `sid` in detail, as GET
// /api/agent-sessions answers it.
inline Json session_view(const ServiceProcess& service, const std::string& sid) {
  auto answer = service.get("/api/agent-sessions?sessionId=" + sid);
  if (answer.status != 200) throw std::runtime_error(answer.body);
  return answer.json();
}

// The status of session `sid` in the owner's view; "" when the view lists no such session.
inline std::string session_status(const ServiceProcess& service, const std::string& sid) {
  auto state = session_view(service, sid);
  for (const auto& entry : state["sessions"])
    if (entry["id"] == sid) return entry["status"];
  return "";
}

class AgentRoad : public ::testing::Test {
 protected:
  // `data`: the service's data folder, when it must lie elsewhere than the temporary folder.
  explicit AgentRoad(std::optional<fs::path> data = std::nullopt) {
    use_fake_agent(bin_, script_);
    script({});
    fs::create_directories(project_ / "src");
    fs::create_directories(project_ / ".git");
    std::ofstream(project_ / "src" / "app.js") << "console.log('hello');\n";
    std::ofstream(project_ / "README.md") << "# Demo\n";
    std::ofstream(project_ / ".env") << "SECRET=1\n";
    std::ofstream(project_ / ".git" / "config") << "[core]\n";
    ::chmod((project_ / "src" / "app.js").c_str(), 0750);
    service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{}, data);
    service_->sign_in();
    path_ = service_->connect(project_);
  }

  ~AgentRoad() override {
    service_.reset();
    // Nothing the bridge started may outlive the service.
    for (const auto& pid : agent_pids()) ::kill(pid, SIGKILL);
  }

  // Writes the fake agent's script; every start logs to log_.
  void script(const std::vector<std::string>& lines) {
    std::ofstream out(script_);
    out << "log " << log_.string() << "\n";
    for (const auto& line : lines) out << line << "\n";
  }

  HttpAnswer act(const std::string& action, Json body = Json::object()) {
    body["projectPath"] = path_;
    body["action"] = action;
    return service_->post("/api/agent-sessions", body);
  }

  std::string start(const std::string& agent = "quorvel-coding-ada") {
    auto started = act("start", {{"agentId", agent}});
    if (started.status != 200)
      throw std::runtime_error(std::to_string(started.status) + " " + started.body + " " + service_->errors());
    return started.json()["sessionId"];
  }

  Json view(const std::string& sid) { return session_view(*service_, sid); }

  std::string status(const std::string& sid) { return session_status(*service_, sid); }

  std::vector<Json> log(const std::string& step) { return fake_agent_log(log_, step); }

  Json message(const std::string& sid, const std::string& text) {
    auto queued = act("message", {{"sessionId", sid}, {"text", text}, {"commandId", platform::uuid::v4()}});
    if (queued.status != 200) throw std::runtime_error(queued.body);
    return queued.json();
  }

  // One agent tool call as the MCP component sends it, with the session's own token.
  HttpAnswer tool(const std::string& sid, const std::string& name, const Json& arguments) {
    auto config = platform::parse_json(platform::files::read_file(service_->data() / "agent-configs" / (sid + ".json")));
    return service_->request("POST", "/api/agent-tool",
                             platform::json_text(Json{{"sessionId", sid}, {"name", name}, {"arguments", arguments}}),
                             {{"Authorization", "Bearer " + config["token"].get<std::string>()}});
  }

  std::string column(const std::string& statement, const std::string& key) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    auto row = c.query_one(statement, {key});
    return row ? row->text("value") : "";
  }

  std::vector<int> agent_pids() { return fake_agent_pids(project_); }

  TempFolder folder_;
  fs::path bin_ = folder_.path() / "bin";
  fs::path script_ = folder_.path() / "agent.script";
  fs::path log_ = folder_.path() / "agent.log";
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  std::unique_ptr<ServiceProcess> service_;
  std::string path_;
};

}  // namespace quorvel::testing
