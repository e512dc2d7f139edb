#pragma once
// The service's own parts composed in the test's process as its start-up composes
// them (run store, session manager, vault, the HTTP listener with its gates and
// routes), for callers that run inside the service, such as structured requests.
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/routes.h"
#include "app/session_stack.h"
#include "hub/agent_sessions.h"
#include "platform/http.h"
#include "platform/process.h"
#include "project/project_jobs.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/structured_requests.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

class InProcessService {
 public:
  InProcessService(const fs::path& data, int port)
      : store_(data / "quorvel.sqlite3"),
        runner_(store_, data, platform::process::which("node").value_or("node").string()) {
    store_.recover();
    project::recover(runner_);
    sessions_ = std::make_unique<app::SessionStack>(runner_, port);
    runner_.agent_sessions = &sessions_->hub;
    vault::initialize_connected(runner_, team::registry(runner_, nullptr));
    handler_ = std::make_shared<app::Handler>(app::Handler{store_, runner_, data, port, {}});
    handler_->sessions = sessions_.get();
    listener_ = std::make_unique<platform::http::Server>(
        "127.0.0.1", port, [handler = handler_](platform::http::Request& request) { return app::handle(*handler, request); },
        app::server_options(handler_));
    listener_->start();
  }
  // In the service's shutdown order.
  ~InProcessService() {
    listener_->close();
    sessions_->road.close();
    runner_.pool.shutdown();
    sessions_.reset();
  }

  service::Runner& runner() { return runner_; }
  hub::AgentSessions& sessions() { return sessions_->hub; }
  automation::ProjectAutomation& automation() { return sessions_->automation; }
  work::StructuredRequests& requests() { return sessions_->structured; }
  app::Handler& handler() { return *handler_; }
  platform::http::Server& listener() { return *listener_; }

 private:
  service::Store store_;
  service::Runner runner_;
  std::unique_ptr<app::SessionStack> sessions_;
  std::shared_ptr<app::Handler> handler_;
  std::unique_ptr<platform::http::Server> listener_;
};

// Connects `project` with one source file, and prepares the run folder of run `rid` as
// the task pipeline does for the run that asks; the project path that was saved.
inline std::string connect_for_run(InProcessService& service, const fs::path& project, const std::string& rid) {
  fs::create_directories(project / "src");
  std::ofstream(project / "src" / "app.js") << "console.log('hello');\n";
  std::string path = project::connect(service.runner(), project.string())["path"];
  fs::create_directories(service::folder_for(service.runner(), rid));
  std::ofstream(service::folder_for(service.runner(), rid) / "project.json") << Json{{"path", path}}.dump();
  return path;
}

}  // namespace quorvel::testing
