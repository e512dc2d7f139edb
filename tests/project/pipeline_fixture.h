#pragma once
// A connected project with its data folder and service context, and reviewed tasks run
// through the real pipeline with scripted agents behind its agent turns. Check commands
// run for real (the machine's Node.js), the review checkpoint through the installed
// helper; the browser checker answers what the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::project {

// One agent turn as the pipeline asked for it.
struct Turn {
  std::string rid, office, prompt;
  Json schema;
  bool review() const { return schema["properties"].contains("readyForHumanReview"); }
};

using Answer = std::function<Json(const Turn&)>;

inline Json proposal(const std::string& path, const std::string& content, const std::string& summary = "Change") {
  return {{"summary", summary}, {"files", {{{"path", path}, {"content", content}}}}, {"reviewSteps", {"Open it."}}};
}

inline Json verdict(bool ready, const Json& findings = Json{"VERIFIED The change does what was asked."}) {
  return {{"summary", "Reviewed."}, {"findings", findings}, {"readyForHumanReview", ready}};
}

class PipelineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    testing::write_text(site / "src" / "app.js", "console.log(1);\n");
    testing::write_text(site / "README.md", "# Demo\n");
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, platform::process::which("node").value_or("node").string());
    connect(*runner, site.string());
    services.ask = [this](service::Runner&, const std::string& rid, const std::string& office,
                          const std::string& prompt, const Json& schema) {
      Turn turn{rid, office, prompt, schema};
      Answer answer;
      {
        std::scoped_lock hold(mutex);
        turns.push_back(turn);
        auto& queue = turn.review() ? reviewer : author;
        answer = queue.empty() ? (turn.review() ? Answer([](const Turn&) { return verdict(true); })
                                                : Answer([](const Turn&) {
                                                    return proposal("src/app.js", "console.log(2);\n");
                                                  }))
                               : queue.front();
        if (!queue.empty()) queue.pop_front();
      }
      return answer(turn);
    };
    services.inspect = [this](service::Runner&, const fs::path&, const fs::path&) { return browser; };
  }

  void TearDown() override { runner->pool.shutdown(); }

  // A turn that waits for the owner's cancellation, as the structured request's wait does.
  Answer until_cancelled() {
    return [this](const Turn& turn) -> Json {
      for (int pass = 0; pass < 3000; ++pass) {
        cancelled(*runner, turn.rid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      throw std::runtime_error("The test waited too long for a cancellation.");
    };
  }

  Json body(const std::string& description = "Log the number two instead of one.") {
    return {{"title", "Log two"}, {"description", description}, {"commandId", platform::uuid::v4()}};
  }

  std::string start(const Json& request) {
    const Json answer = submit(*runner, request, std::nullopt, services);
    EXPECT_EQ(answer["duplicate"], false);
    return answer["id"];
  }

  // The run's row once it has left the running statuses, with the files of its end
  // written (the run writes them under mutation_lock right after its last row update).
  Json finish(const std::string& rid) {
    for (int pass = 0; pass < 6000; ++pass) {
      Json row = shared::record(*runner, rid);
      if (!service::active_status(row["status"])) {
        std::scoped_lock settled(runner->mutation_lock);
        return row;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "The run did not finish.";
    return shared::record(*runner, rid);
  }

  Json run_task(const Json& request) { return finish(start(request)); }

  fs::path job(const std::string& rid) const { return data / "runs" / rid; }
  Json read(const std::string& rid, const std::string& name) const {
    return platform::parse_json(testing::read_text(job(rid) / name));
  }

  std::vector<std::string> event_types(const std::string& rid) const {
    return store->db([&](platform::sqlite::Connection& c) {
      std::vector<std::string> types;
      for (const auto& row : c.query("SELECT type FROM events WHERE run_id=? ORDER BY sequence", {rid}))
        types.push_back(row.text("type"));
      return types;
    });
  }

  std::vector<Turn> asked() {
    std::scoped_lock hold(mutex);
    return turns;
  }

  testing::TempFolder temp;
  fs::path base = fs::canonical(temp.path()), data = base / "data", site = base / "site";
  std::unique_ptr<service::Store> store;
  std::unique_ptr<service::Runner> runner;
  RunServices services;
  std::optional<Json> browser;
  std::mutex mutex;
  std::deque<Answer> author, reviewer;
  std::vector<Turn> turns;
};

}  // namespace quorvel::project
