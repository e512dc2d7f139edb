// The review workflow: keeps one checkpoint per run in the SQLite file it is given.
// "start" suspends the run for the owner's review; "resume" completes it.
#include <iostream>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "runtime/components.h"

namespace quorvel::runtime {

namespace {

namespace sqlite = platform::sqlite;

// Turns one JSON request from standard input into a change to one row keyed by run id, then prints
// one prefixed answer line. A run must be started before it can be resumed. Errors are thrown past
// the printing, so a failed request leaves no result line and main returns 1.
Json step(const Json& request) {
  sqlite::Connection db(request.at("database").get<std::string>());
  db.script(
      "CREATE TABLE IF NOT EXISTS checkpoints (run_id TEXT PRIMARY KEY, status TEXT NOT NULL, outcome TEXT, "
      "started TEXT NOT NULL, resumed TEXT)");
  auto run_id = request.at("runId").get<std::string>();
  auto action = request.at("action").get<std::string>();
  // Immediate mode takes SQLite's write lock up front, so no other writer can slip between the
  // lookup and the update below.
  sqlite::Transaction transaction(db, sqlite::Transaction::Mode::immediate);
  if (action == "start") {
    // Starting a known run again reuses its row and clears resumed, so the next resume records a
    // new time.
    db.run("INSERT INTO checkpoints (run_id, status, outcome, started) VALUES (?, 'suspended', ?, ?) "
           "ON CONFLICT(run_id) DO UPDATE SET status = 'suspended', outcome = excluded.outcome, "
           "started = excluded.started, resumed = NULL",
           {run_id, platform::json_text(request.value("outcome", Json())), platform::clock::now_text()});
    return Json{{"status", "suspended"}, {"runId", run_id}};
  }
  if (action == "resume") {
    // Without this check, an UPDATE matching no row would still be answered as success.
    if (!db.query_one("SELECT 1 FROM checkpoints WHERE run_id = ?", {run_id}))
      throw UserError("No review checkpoint was saved for this run.");
    // COALESCE keeps the first resume time: resumed at 10:00 and again at 10:05, it stays 10:00.
    db.run("UPDATE checkpoints SET status = 'success', resumed = COALESCE(resumed, ?) WHERE run_id = ?",
           {platform::clock::now_text(), run_id});
    return Json{{"status", "success"}, {"runId", run_id}};
  }
  throw UserError("Unknown review workflow action.");
}

}  // namespace

int review_workflow(const std::vector<std::string>&) {
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  auto result = step(platform::parse_json(input));
  std::cout << "QUORVEL_RESULT:" << platform::json_text(result) << std::endl;
  return 0;
}

}  // namespace quorvel::runtime
