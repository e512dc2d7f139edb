/*
 * Gives task-queue tests a temporary data folder with a SQLite store and a runner, while the
 * pipeline's functions are replaced by small local ones. A submission is recorded with its body
 * and pinned configuration and then gets a queued run, so later status lookups find a task in
 * progress. A run has two halves, a row in the runs table and a project.json in its own folder,
 * and the helper writes both. Missions are created through the ordinary action and then rewritten
 * in the store, which lets a test begin from a state that would otherwise take many steps.
 */
#pragma once
// A data folder with its run store, a connected project folder and a task queue whose
// pipeline records what it is asked instead of running tasks.
#include <gtest/gtest.h>

#include <memory>

#include "platform/errors.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "support/project_seed.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "work/local_alpha.h"

namespace quorvel::work {

namespace fs = std::filesystem;

// SetUp runs before each test on a new object, so recorded submissions, missions and runs do not
// carry over between tests.
class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(site);
    // SQLite creates a missing database file but not its folder, so the data folder has to be
    // there first.
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, "node");
    config = {{"path", site.string()}, {"name", "site"}, {"workflow", {{"version", 1}}}, {"workflowHash", "h"}};
    shared::write_json(data / "project.json", config);
    // The file is read on each call, so a test switches the connected project by rewriting
    // project.json, and without the file no project is connected.
    pipeline.configuration = [this](service::Runner&) -> std::optional<Json> {
      if (!fs::exists(data / "project.json")) return std::nullopt;
      return platform::read_json_file(data / "project.json");
    };
    pipeline.submit = [this](service::Runner&, const Json& body, const Json& pinned) {
      // Recorded before the refusal below, so a refused request still shows up in the list but
      // gets no run.
      submitted.push_back({{"body", body}, {"pinned", pinned}});
      if (refuse_submit) throw UserError(*refuse_submit);
      return Json{{"id", run(body["commandId"], "queued")}, {"duplicate", false}};
    };
    pipeline.cancel = [this](service::Runner&, const std::string& rid) {
      cancelled.push_back(rid);
      return Json{{"cancellationRequested", true}};
    };
    pipeline.normalize = [](const Json& workflow) {
      if (!workflow.is_object()) throw UserError("Unsupported workflow version.");
      Json copy = workflow;
      // The mark lets a test tell a normalized workflow from the one it passed in.
      copy["normalized"] = true;
      return copy;
    };
    // The whole text stands in for a hash, so a test can work out the expected value itself.
    pipeline.fingerprint = [](const Json& workflow) { return platform::json_text(workflow); };
    pipeline.provider = [](service::Runner&) { return std::string("claude"); };
    pipeline.connect = [this](service::Runner&, const std::string& path) {
      Json made = {{"path", path}, {"name", fs::path(path).filename().string()}};
      shared::write_json(data / "project.json", made);
      return made;
    };
  }

  // A run row of kind `kind` under command id `command`, with its job configuration.
  std::string run(const std::string& command, const std::string& status, const Json& job = Json::object(),
                  const std::string& kind = "project") {
    const auto rid = platform::uuid::v4();
    store->db([&](platform::sqlite::Connection& c) {
      c.run("INSERT INTO runs (id, command_id, title, status, created, updated, kind, prompt) VALUES (?, ?, ?, ?, ?, ?, "
            "?, ?)",
            {rid, command, "Earlier task", status, service::now(), service::now(), kind, "The earlier task's prompt."});
    });
    Json saved = job;
    // A run belongs to the connected site unless the job names another path.
    if (!saved.contains("path")) saved["path"] = site.string();
    fs::create_directories(data / "runs" / rid);
    shared::write_json(data / "runs" / rid / "project.json", saved);
    return rid;
  }

  std::string rid_of(const std::string& command) {
    // The command must already have a run, because the row is dereferenced at once.
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query_one("SELECT id FROM runs WHERE command_id=?", {command})->text("id");
    });
  }

  void set_status(const std::string& rid, const std::string& status) {
    store->db([&](platform::sqlite::Connection& c) { c.run("UPDATE runs SET status=? WHERE id=?", {status, rid}); });
  }

  Json act(Json body) { return mission_action(*runner, pipeline, body); }

  std::string refused(Json body) {
    return testing::refusal([&] { act(body); });
  }

  // A mission with the given items (each completed to a full item record).
  Json mission(const Json& items = Json::array(), const std::string& mode = "draft") {
    // The command id of the create action becomes the mission's id, so the same value finds it in
    // the store below.
    const auto mid = platform::uuid::v4();
    Json made = act({{"action", "create"}, {"commandId", mid}, {"title", "Ship"}, {"brief", "Brief."},
                     {"projectPath", site.string()}});
    // Items and mode go straight into the store, past the action checks. The version stays as
    // create left it, and attempts or flags can be given freely.
    Json values = missions(*runner);
    Json list = Json::array();
    for (auto item : items) {
      if (!item.contains("id")) item["id"] = platform::uuid::v4();
      for (const char* key : {"title", "description", "criteria"})
        if (!item.contains(key)) item[key] = std::string(key) + " of the task in enough words.";
      if (!item.contains("attempts")) item["attempts"] = Json::array();
      list.push_back(item);
    }
    values[mid]["items"] = list;
    values[mid]["mode"] = mode;
    persist(*runner, values);
    return values[mid];
  }

  Json stored(const std::string& mid) { return missions(*runner).at(mid); }

  // An item whose latest attempt's run has `status`.
  Json attempted(const std::string& status, Json item = Json::object()) {
    const auto command = platform::uuid::v4();
    run(command, status);
    item["attempts"] = {{{"commandId", command}}};
    return item;
  }

  testing::TempFolder temp;
  // The initializers use the members before them, so the declaration order matters. Resolving
  // links gives the one spelling of the path that string comparisons need.
  fs::path base = fs::canonical(temp.path()), data = base / "data", site = base / "site";
  std::unique_ptr<service::Store> store;
  // Declared after the store it is built on, so it is destroyed first.
  std::unique_ptr<service::Runner> runner;
  Json config;
  Pipeline pipeline;
  std::vector<Json> submitted;
  std::vector<std::string> cancelled;
  std::optional<std::string> refuse_submit;
};

}  // namespace quorvel::work
