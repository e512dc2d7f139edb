#pragma once
// A task's run folder for the candidate checks: the service context (with the machine's
// Node.js runtime), `runs/<rid>` with project.json naming the connected folder, the
// candidate copy, and a check runner that records every command it is handed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/process.h"
#include "platform/uuid.h"
#include "project/framework_checks.h"
#include "project/project_jobs.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"
#include "service/project_files.h"

namespace quorvel::project {

struct Command {
  std::vector<std::string> args;
  fs::path cwd;
  int timeout;
};

class CheckFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(connected);
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, platform::process::which("node").value_or("node").string());
    testing::write_text(folder / "project.json", platform::json_text(Json{{"path", connected.string()}}));
    fs::create_directories(candidate);
  }

  // The runner handed to the checks: records the command, then answers with `reply`.
  CheckRunner recording() {
    return [this](service::Runner&, const std::string& id, const std::vector<std::string>& args, const fs::path& cwd,
                  int timeout) {
      EXPECT_EQ(id, rid);
      commands.push_back({args, cwd, timeout});
      return reply(commands.back());
    };
  }

  CancelCheck cancel_after(int calls) {
    return [this, calls](service::Runner&, const std::string&) {
      if (++cancel_calls > calls) throw Cancelled();
    };
  }

  std::map<std::string, std::string> files() { return service::inventory(candidate, true); }

  void write(const std::string& name, const std::string& text) { testing::write_text(candidate / name, text); }

  testing::TempFolder temp;
  fs::path base = fs::canonical(temp.path());
  fs::path data = base / "data", connected = base / "site";
  std::string rid = platform::uuid::v4();
  fs::path folder = data / "runs" / rid, candidate = folder / "candidate";
  std::unique_ptr<service::Store> store;
  std::unique_ptr<service::Runner> runner;
  std::vector<Command> commands;
  std::function<CommandResult(const Command&)> reply = [](const Command&) { return CommandResult{0, "ok\n", ""}; };
  int cancel_calls = 0;
  CancelCheck never = [](service::Runner&, const std::string&) {};
};

}  // namespace quorvel::project
