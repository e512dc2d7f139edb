/*
 * Gives each test its own temporary root with a world of four small files, a run store and a
 * runner over both. A test first puts a run into the wanted state with run(), then can build
 * matching files from the current world with pilot_folder(), and afterwards reads the result
 * through row(), last_event() and the world itself. Rows and folders are independent: run()
 * creates no folder and pilot_folder() adds no row. The root is deleted with the fixture.
 */
#pragma once
// A data folder with a run store, a world folder and builders of pilot run folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

// Creates the parent folders first, so tests can write nested paths directly. Syncing is turned
// off because the files need not outlive the test.
inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  platform::files::atomic_write(path, text, {.sync = false});
}

inline std::string read(const fs::path& path) { return platform::files::read_file(path); }

// The names of a folder's entries, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class PilotFixture : public ::testing::Test {
 public:
  // The members are built in the order of their declaration. The comma expression in the store's
  // initializer creates the data folder before the database inside it is opened.
  PilotFixture()
      : root(fs::temp_directory_path() / ("quorvel-" + platform::uuid::v4())),
        store((fs::create_directories(root / "data"), root / "data" / "quorvel.sqlite3")),
        runner(store, root / "data", "node", root / "world") {
    // Each text contains its own file name, so a mix-up between files shows in a comparison.
    for (const char* name : {"index.html", "style.css", "main.mjs", "office-panel.mjs"})
      write(root / "world" / name, std::string("original ") + name + "\n");
  }
  ~PilotFixture() override { fs::remove_all(root); }

  // A run of `kind` left in `status` with `outcome`.
  std::string run(const std::string& kind, const std::string& status, const std::optional<std::string>& outcome) {
    const auto [rid, created] = store.create(platform::uuid::v4(), "Smoother camera", "Make the camera smoother.", kind);
    // Sets the state directly, without the steps that normally lead to it. The "Completed" that
    // later assertions find in the testing column comes from here.
    store.update(rid, status, "Reviewing", "Completed", "test.completed", "testing", "Ready.", outcome);
    return rid;
  }

  // Only computes the path; nothing is created.
  fs::path folder(const std::string& rid) const { return root / "data" / "runs" / rid; }

  // The run folder of a reviewed pilot run that proposes new texts for `changed`.
  void pilot_folder(const std::string& rid, const std::vector<std::string>& changed) {
    Json files = Json::array();
    Json hashes = Json::object();
    // Snapshot and candidate are both copied from the world at this moment. With "style.css" in
    // `changed`, its candidate reads "proposed style.css\n" while the snapshot keeps "original
    // style.css\n". A changed name that the world lacks gets no file but still lands in
    // changedFiles.
    for (const auto& entry : fs::directory_iterator(root / "world")) {
      const std::string name = entry.path().filename().string();
      write(folder(rid) / "snapshot" / name, read(entry.path()));
      const bool edited = std::find(changed.begin(), changed.end(), name) != changed.end();
      write(folder(rid) / "candidate" / name, edited ? "proposed " + name + "\n" : read(entry.path()));
    }
    // names_in sorts the names, so the manifest's order does not depend on how the file system
    // lists a folder.
    for (const auto& name : names_in(folder(rid) / "snapshot"))
      files.push_back({{"name", name}, {"sha256", service::digest(folder(rid) / "snapshot" / name)}});
    // Covers all candidate files, including the unchanged ones.
    for (const auto& name : names_in(folder(rid) / "candidate"))
      hashes[name] = service::digest(folder(rid) / "candidate" / name);
    // Comes last because the manifest holds the digests of the files written above.
    write(folder(rid) / "manifest.json",
          platform::json_text({{"runId", rid}, {"created", service::now()}, {"title", "Smoother camera"},
                               {"description", "Make the camera smoother."}, {"files", files},
                               {"changedFiles", changed}, {"candidateHashes", hashes}},
                              platform::Style::indented()));
  }

  // The run must exist, since the query's result is used without a check.
  Json row(const std::string& rid) {
    return store.db([&](platform::sqlite::Connection& connection) {
      return connection.query_one("SELECT status, outcome, reviewed, coding, testing FROM runs WHERE id=?", {rid})
          ->json();
    });
  }

  // The run's last event as [type, summary].
  Json last_event(const std::string& rid) {
    return store.db([&](platform::sqlite::Connection& connection) {
      // The rowid order puts the newest event last. The run needs at least one event, because
      // back() on an empty result is undefined.
      const auto events = connection.query("SELECT type, summary FROM events WHERE run_id=? ORDER BY rowid", {rid});
      return Json::array({events.back().text("type"), events.back().text("summary")});
    });
  }

  // Must stay before store and runner, whose initializers use it.
  fs::path root;
  service::Store store;
  service::Runner runner;
};

}  // namespace quorvel::testing
