/*
 * Sets up a fresh temporary folder for a test, with the store's database in a data folder, an
 * empty project folder beside it, and a runner built over both. Tests put a team document, run
 * rows and run files in place through the helpers, then call the team code with the runner and
 * config. The runner gets the store by reference and the hive as a bare pointer, so both must
 * outlive it.
 */
#pragma once
// A service context over a temporary data folder and project folder, with an
// optional hive manager (the installed runtime helper).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/sqlite.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/temp_folder.h"
#include "team/organization.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = folder.path();
    data = root / "data";
    project = root / "project";
    fs::create_directories(data);
    fs::create_directories(project);
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, "node", root, nullptr);
    config = {{"path", project.string()}, {"name", "Demo"}};
  }

  // The runner goes first because it was given the hive's pointer. The store is left to member
  // destruction, which runs in reverse order of declaration, so folder, declared first, outlives
  // the database kept in it.
  void TearDown() override {
    runner.reset();
    if (hive) hive->close();
    hive.reset();
  }

  // Rebuilds the context with the installed hive manager behind it.
  void with_hive() {
    hive = std::make_unique<service::HiveAdapter>("node", data);
    runner = std::make_unique<service::Runner>(*store, data, "node", root, hive.get());
  }

  Json hive_state() const {
    return platform::parse_json(platform::files::read_file(data / "pallow-home" / "hive.json"));
  }

  Json document() const { return platform::parse_json(platform::files::read_file(team::location(*runner, config))); }

  void write_document(const Json& value) const {
    fs::create_directories(data / "organizations");
    platform::files::atomic_write(team::location(*runner, config), platform::json_text(value, platform::Style::indented()));
  }

  // Writes the row alone; a run's project and agents come from write_run_file under the same id.
  void add_run(const std::string& id, const std::string& kind, const std::string& status,
               const std::string& created = "2026-01-01T00:00:00+00:00") const {
    store->db([&](platform::sqlite::Connection& c) {
      c.run("INSERT INTO runs(id,kind,title,status,created) VALUES(?,?,?,?,?)", {id, kind, "Task " + id, status, created});
    });
  }

  void write_run_file(const std::string& id, const std::string& name, const Json& value) const {
    fs::create_directories(data / "runs" / id);
    platform::files::atomic_write(data / "runs" / id / name, platform::json_text(value));
  }

  TempFolder folder;
  fs::path root, data, project;
  std::unique_ptr<service::Store> store;
  std::unique_ptr<service::HiveAdapter> hive;
  std::unique_ptr<service::Runner> runner;
  Json config;
};

}  // namespace quorvel::testing
