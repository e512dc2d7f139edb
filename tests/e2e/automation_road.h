#pragma once
// The running service with a connected project and the fake agent tool on PATH, for
// tests of the project triggers: the owner's automation commands, reads, and the rows
// of the session database.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>

#include "e2e/fake_agent.h"
#include "e2e/service_fixture.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {

class AutomationRoad : public ::testing::Test {
 protected:
  AutomationRoad() {
    use_fake_agent(folder_.path() / "bin", folder_.path() / "agent.script");
    std::ofstream(folder_.path() / "agent.script") << "# defaults\n";
    fs::create_directories(project_);
    std::ofstream(project_ / "README.md") << "# Demo\n";
    service_ = std::make_unique<ServiceProcess>();
    service_->sign_in();
    path_ = service_->connect(project_);
  }
  ~AutomationRoad() override {
    service_.reset();
    for (const auto& pid : fake_agent_pids(project_)) ::kill(pid, SIGKILL);
  }

  HttpAnswer act(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/automations", body);
  }
  Json ok(Json body) {
    auto answer = act(body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  Json get(const std::string& target) {
    auto answer = service_->get(target);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  Json create(const std::string& kind, const std::string& name) {
    return {{"action", "create"}, {"commandId", platform::uuid::v4()}, {"agentId", "quorvel-coding-ada"},
            {"name", name},       {"instruction", "Check the build."},  {"kind", kind},
            {"intervalSeconds", 60}, {"signal", "deploy"}};
  }
  void sql(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    c.run(statement, params);
  }
  Json db_row(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    auto found = c.query_one(statement, params);
    return found ? found->json() : Json();
  }
  TempFolder folder_;
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  std::unique_ptr<ServiceProcess> service_;
  std::string path_;
};

}  // namespace quorvel::testing
