// The mission workflow: keeps the reported result of each step of a mission in the
// SQLite file it is given and answers the workflow snapshot. The snapshot follows from
// the definition and the saved results alone: a step waits ("suspended") once all its
// prerequisites are settled and each succeeded (the prerequisite named by its
// condition must instead have one of the condition's outcomes); otherwise it is
// skipped. The workflow has finished ("success") when every step is settled. On an
// isolated copy, "time-travel" replaces one finished step's result and works out again
// what would follow from it.
#include <iostream>
#include <iterator>
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "runtime/components.h"

namespace quorvel::runtime {

namespace {

namespace sqlite = platform::sqlite;

const std::set<std::string> OUTCOMES = {"blocked", "failed", "succeeded"};

std::string canonical(const Json& value) { return platform::json_text(value, platform::Style::sorted_tight_raw()); }

const Json& member(const Json& object, const char* key, const char* what) {
  if (!object.is_object() || !object.contains(key)) throw UserError(std::string("The request has no ") + what + ".");
  return object[key];
}

// Each step's state ("success", "suspended", "skipped"; pending steps are absent).
std::map<std::string, std::string> states(const Json& steps, const Json& results) {
  std::map<std::string, std::string> state;
  auto outcome = [&](const std::string& id) {
    return state.at(id) == "skipped" ? std::string("skipped") : results.at(id).at("outcome").get<std::string>();
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& step : steps) {
      auto id = step.at("id").get<std::string>();
      if (state.count(id)) continue;
      if (results.contains(id)) {
        state[id] = "success";
        changed = true;
        continue;
      }
      const auto& deps = step.at("dependsOn");
      bool settled = std::all_of(deps.begin(), deps.end(), [&](const Json& d) {
        auto found = state.find(d.get<std::string>());
        return found != state.end() && found->second != "suspended";
      });
      if (!settled) continue;
      auto when = step.value("when", Json());
      bool runs = std::all_of(deps.begin(), deps.end(), [&](const Json& d) {
        auto got = outcome(d.get<std::string>());
        if (when.is_object() && when["stepId"] == d)
          return std::find(when["outcomes"].begin(), when["outcomes"].end(), got) != when["outcomes"].end();
        return got == "succeeded";
      });
      state[id] = runs ? "suspended" : "skipped";
      changed = true;
    }
  }
  return state;
}

Json snapshot(const Json& definition, const Json& results) {
  const auto& steps = member(definition, "steps", "definition steps");
  auto state = states(steps, results);
  Json entries = Json::object();
  Json finished = Json::object();
  bool done = true;
  for (const auto& step : steps) {
    auto id = step["id"].get<std::string>();
    auto found = state.find(id);
    if (found == state.end() || found->second == "suspended") done = false;
    if (found == state.end()) continue;
    Json entry = {{"status", found->second}};
    if (found->second == "success") entry["result"] = results[id];
    if (found->second == "skipped") entry["result"] = {{"outcome", "skipped"}};
    if (entry.contains("result")) finished[id] = entry["result"];
    entries[id] = entry;
  }
  Json answer = {{"runId", definition.value("id", Json())}, {"status", done ? "success" : "suspended"}, {"steps", entries}};
  if (done) answer["result"] = {{"results", finished}};
  return answer;
}

// Saves `result` for the waiting step `stepId`; repeating the saved result changes nothing.
void resume(const Json& request, const Json& definition, Json& results) {
  const auto& step = member(request, "stepId", "step id");
  const auto& result = member(request, "result", "step result");
  if (!step.is_string()) throw UserError("The step id must be text.");
  auto id = step.get<std::string>();
  if (!result.is_object() || !result.contains("outcome") || !result["outcome"].is_string() ||
      !OUTCOMES.count(result["outcome"].get<std::string>()))
    throw UserError("A step result needs the outcome succeeded, failed or blocked.");
  auto state = states(member(definition, "steps", "definition steps"), results);
  auto found = state.find(id);
  if (found != state.end() && found->second == "success" && canonical(results[id]) == canonical(result)) return;
  if (found == state.end() || found->second != "suspended")
    throw UserError("The step " + id + " is not waiting for a result.");
  results[id] = result;
}

// The steps that depend on `id`, directly or through others.
std::set<std::string> later_than(const Json& steps, const std::string& id) {
  std::set<std::string> later;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& step : steps) {
      auto name = step.at("id").get<std::string>();
      if (later.count(name)) continue;
      for (const auto& d : step.at("dependsOn"))
        if (d == id || later.count(d.get<std::string>())) {
          later.insert(name);
          changed = true;
          break;
        }
    }
  }
  return later;
}

// On a copied store only: puts the substitute `result` in the place of the finished step
// `stepId` and drops the results of every later step, which are then worked out again
// as the workflow would: waiting, skipped or pending.
void travel(const Json& request, const Json& definition, Json& results) {
  if (request.value("isolatedReview", Json(false)) != true)
    throw UserError("Time travel runs only on an isolated copy of the checkpoints.");
  const auto& step = member(request, "stepId", "step id");
  const auto& result = member(request, "result", "step result");
  if (!step.is_string() || !results.contains(step.get<std::string>()))
    throw UserError("Choose a finished step of this mission.");
  if (!result.is_object() || !result.contains("outcome") || !result["outcome"].is_string() ||
      !OUTCOMES.count(result["outcome"].get<std::string>()))
    throw UserError("A step result needs the outcome succeeded, failed or blocked.");
  auto id = step.get<std::string>();
  for (const auto& later : later_than(member(definition, "steps", "definition steps"), id)) results.erase(later);
  results[id] = result;
}

Json step(const Json& request) {
  sqlite::Connection db(member(request, "database", "database").get<std::string>());
  db.script(
      "CREATE TABLE IF NOT EXISTS workflows(mission_id TEXT PRIMARY KEY, definition TEXT NOT NULL, results TEXT NOT "
      "NULL, created TEXT NOT NULL, updated TEXT NOT NULL)");
  const auto& definition = member(request, "definition", "definition");
  const auto& mission = member(definition, "id", "mission id");
  if (!mission.is_string()) throw UserError("The mission id must be text.");
  const auto& action = member(request, "action", "action");
  sqlite::Transaction transaction(db, sqlite::Transaction::Mode::immediate);
  auto stored = db.query_one("SELECT definition,results FROM workflows WHERE mission_id=?", {mission.get<std::string>()});
  if (stored && stored->text("definition") != canonical(definition))
    throw UserError("This mission's saved workflow has a different definition.");
  if (action == "start") {
    if (!stored)
      db.run("INSERT INTO workflows VALUES(?,?,'{}',?,?)",
             {mission.get<std::string>(), canonical(definition), platform::clock::now_text(), platform::clock::now_text()});
    return snapshot(definition, stored ? platform::parse_json(stored->text("results")) : Json::object());
  }
  if (action != "resume" && action != "state" && action != "time-travel")
    throw UserError("Unknown mission workflow action.");
  if (!stored) throw UserError("No workflow checkpoint is saved for this mission.");
  auto results = platform::parse_json(stored->text("results"));
  if (action == "resume" || action == "time-travel") {
    if (action == "resume") resume(request, definition, results);
    else travel(request, definition, results);
    db.run("UPDATE workflows SET results=?,updated=? WHERE mission_id=?",
           {canonical(results), platform::clock::now_text(), mission.get<std::string>()});
  }
  return snapshot(definition, results);
}

}  // namespace

int mission_workflow(const std::vector<std::string>&) {
  std::string input(std::istreambuf_iterator<char>(std::cin), {});
  auto result = step(platform::parse_json(input));
  std::cout << "QUORVEL_RESULT:" << canonical(result) << std::endl;
  return 0;
}

}  // namespace quorvel::runtime
