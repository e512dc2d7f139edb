#pragma once
// A data folder with its run store and service context, and one project folder.
#include <gtest/gtest.h>

#include <memory>

#include "service/runner.h"
#include "service/store.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::project {

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data = folder / "data";
    root = folder / "site";
    fs::create_directories(data);
    testing::write_text(root / "index.html", "<h1>Home</h1>\n");
    testing::write_text(root / "src" / "app.js", "console.log(1);\n");
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, "node");
  }

  std::string status(const std::string& rid) { return testing::run_status(data, rid); }
  Json journal(const std::string& rid) {
    return platform::parse_json(testing::read_text(data / "runs" / rid / "project-write.json"));
  }
  Json last_event(const std::string& rid) {
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query_one("SELECT type, summary FROM events WHERE run_id = ? ORDER BY rowid DESC LIMIT 1", {rid})->json();
    });
  }

  testing::TempFolder temp;  // first, so that it is removed after the store is closed
  fs::path folder = fs::canonical(temp.path()), data, root;
  std::unique_ptr<service::Store> store;
  std::unique_ptr<service::Runner> runner;
};

}  // namespace quorvel::project
