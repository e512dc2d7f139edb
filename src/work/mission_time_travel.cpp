// Hypothetical alternative outcomes: what a stopped mission would have done next had one
// of its completed steps reported another outcome, worked out by the workflow helper on
// a copy of the checkpoint store. Nothing is dispatched; the mission and the store are
// only read, and every review stays on record with its copy.
#include "work/mission_time_travel.h"

#include <array>
#include <filesystem>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "service/runner.h"
#include "vault/project_vault.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"

namespace quorvel::work::mission_time_travel {

namespace {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;
using hub::field;

// The limit in bytes, 256 × 1024 × 1024. The test in copy_store is strict, so a store of exactly
// this size is still copied.
constexpr std::uintmax_t STORE_LIMIT = 268'435'456;
// Counted over all rows of a project, failed and unfinished ones included: with 49 rows a new
// review is accepted, with 50 it is refused.
constexpr int PROJECT_LIMIT = 50;
// A mission in one of these dispatches nothing, so an alternative can be explored.
constexpr std::array<std::string_view, 5> STILL = {"blocked", "awaiting_review", "cancelled", "needs_attention", "paused"};

// The messageId that the definition gives step `step`.
Json message_of(const Json& spec, const std::string& step) {
  // The search also proves that the step belongs to the mission, since an unknown id ends in the
  // error below. create relies on this before it looks into the checkpoint.
  for (const auto& entry : spec["steps"])
    if (entry["id"] == step) return entry["messageId"];
  throw UserError("Choose a step from this mission.");
}

// The answer of a replay of review `rid`, or none when it has no row yet (then the
// project must still have room for another review).
std::optional<Json> replay(MissionEngine& engine, const Json& wanted) {
  return engine.sessions.db([&](sqlite::Connection& c) -> std::optional<Json> {
    auto found = c.query_one("SELECT * FROM mission_alternatives WHERE id=?", {wanted["id"].get<std::string>()});
    if (!found) {
      // Counted only for a new review ID, so a finished review can still be replayed when the
      // project is full.
      auto count = c.query_one("SELECT count(*) AS n FROM mission_alternatives WHERE project=?",
                               {wanted["project"].get<std::string>()});
      if (count && count->json()["n"].get<int>() >= PROJECT_LIMIT)
        throw UserError("This project has reached the current 50 saved alternative-review limit.");
      return std::nullopt;
    }
    // A repeated ID must mean the same question on the same evidence. The hash covers definition
    // and checkpoint, so asking again after the mission has moved on is refused and does not
    // return an outdated answer.
    for (const char* column : {"project", "mission_id", "step_id", "outcome", "source_hash"})
      if (found->text(column) != wanted[column].get<std::string>())
        throw UserError("This alternative ID was used for different evidence.");
    // Covers failed rows and those still marked running, including one left behind when the
    // process ended in the middle of a review.
    if (found->text("status") != "completed")
      throw UserError(
          "This review did not finish. Its checkpoint is retained; create a new review instead of replaying it.");
    return Json{{"id", wanted["id"]}, {"duplicate", true}, {"result", platform::parse_json(found->text("result"))}};
  });
}

// The copy of the checkpoint store for review `rid`, made after the path checks.
fs::path copy_store(MissionEngine& engine, const std::string& rid) {
  // Every refusal here comes before create inserts its row, so a failed check leaves no review on
  // record.
  auto data = fs::path(engine.sessions.runner.data);
  auto folder = data / "mission-alternatives";
  auto source = data / "mission-checkpoints.db";
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link counts as existing and is left
  // for the link check below. The error code keeps a missing path from throwing.
  if (!fs::exists(fs::symlink_status(folder, error))) fs::create_directory(folder);
  auto target = folder / (rid + ".db");
  // An existing copy is never overwritten, since it may be the retained evidence of an earlier
  // review.
  if (fs::exists(fs::symlink_status(target, error)))
    throw UserError("This review checkpoint already exists; choose a new review ID.");
  if (fs::is_symlink(fs::symlink_status(folder, error)) || fs::is_symlink(fs::symlink_status(source, error)))
    throw UserError("Checkpoint reviews cannot use linked paths.");
  // This overload throws when the store is missing, so a mission store that was never created ends
  // the review here.
  if (fs::file_size(source) > STORE_LIMIT)
    throw UserError("This checkpoint store exceeds the current 256 MB alternative-review limit.");
  platform::sqlite::backup(fs::canonical(source), target);
  return target;
}

}  // namespace

// create inserts into this table by position, so the order and number of the nine columns must
// match its VALUES list.
void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS mission_alternatives(id TEXT PRIMARY KEY, project TEXT, mission_id TEXT, "
      "step_id TEXT, outcome TEXT, source_hash TEXT, status TEXT, result TEXT, created TEXT)");
}

// Checks the request against the saved mission, answers a replay if there is one, and otherwise
// copies the store, records the review as running, lets the workflow helper work on the copy and
// stores its answer.
Json create(MissionEngine& engine, const std::string& project, const Json& body) {
  auto rid = mission_contract::request_id(body, "commandId");
  auto mid = mission_contract::request_id(body, "id");
  auto mission = engine.get(project, mid);
  auto step = platform::member(body, "stepId");
  auto outcome = platform::member(body, "outcome");
  if (outcome != "succeeded" && outcome != "failed" && outcome != "blocked")
    throw UserError("Choose an alternative reported outcome.");
  if (!platform::text::among(STILL, field(mission, "status")))
    throw UserError("Pause or finish the mission before exploring an alternative.");
  auto spec = platform::parse_json(field(mission, "definition"));
  if (!step.is_string()) throw UserError("Choose a step from this mission.");
  auto sid = step.get<std::string>();
  auto message = message_of(spec, sid);
  auto text = field(mission, "checkpoint");
  // A mission without a checkpoint gets an empty object, which then fails the test for a completed
  // step with the ordinary message.
  auto checkpoint = text.empty() ? Json::object() : platform::parse_json(text);
  const auto& entry = platform::member(platform::member(checkpoint, "steps"), sid);
  if (platform::member(entry, "status") != "success" || !platform::truthy(platform::member(entry, "result")))
    throw UserError("Choose a completed checkpoint with a reported result.");
  // Ties the review to the exact plan and progress it was made from. Anything that changes how
  // these two are encoded changes the hash and makes earlier reviews impossible to replay.
  auto source_hash =
      platform::crypto::sha256_hex(mission_contract::encode({{"definition", spec}, {"checkpoint", checkpoint}}));
  Json wanted = {{"id", rid}, {"project", project}, {"mission_id", mid}, {"step_id", sid}, {"outcome", outcome},
                 {"source_hash", source_hash}};
  // Must come before the vault call and the copy: a repeated request would otherwise hit the
  // existing copy and fail instead of returning its saved result.
  if (auto answer = replay(engine, wanted)) return *answer;
  vault::before(project, "user", rid, "explore-mission-alternative");
  auto copy = copy_store(engine, rid);
  // The row is written before the helper starts, so an interrupted review leaves a trace and its
  // ID cannot be taken for a new one.
  engine.sessions.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO mission_alternatives VALUES(?,?,?,?,?,?,'running',NULL,?)",
          {rid, project, mid, sid, outcome.get<std::string>(), source_hash, engine.sessions.now()});
  });
  try {
    // The database given to the helper is the copy, which keeps the mission's own checkpoints out
    // of its reach. The result carries the step's original messageId but a summary that marks it
    // as hypothetical.
    auto state = engine.workflow(
        {{"database", copy.string()},
         {"definition", spec},
         {"action", "time-travel"},
         {"isolatedReview", true},
         {"stepId", sid},
         {"result",
          {{"messageId", message},
           {"outcome", outcome},
           {"summary", "Owner-selected hypothetical outcome. This is not an agent report or evidence of executed work."},
           {"artifacts", Json::array()}}}},
        "Alternative checkpoint unavailable: ");
    Json result = {{"hypothetical", true},
                   {"agentsStarted", false},
                   {"sourceMissionUnchanged", true},
                   {"checkpoint", state},
                   {"detail",
                    "Mastra time travel ran only in a copied checkpoint database. Waiting steps are prospective; no "
                    "agent received work and no original result was changed."}};
    Json note = {{"reviewId", rid}, {"missionId", mid}, {"stepId", sid}, {"outcome", outcome}, {"sourceHash", source_hash}};
    // Puts the review's identity and the result side by side in one flat note; the two sets of
    // keys do not overlap, so nothing is overwritten.
    for (auto it = result.begin(); it != result.end(); ++it) note[it.key()] = it.value();
    vault::AppendOptions options;
    options.run_id = mid;
    options.entry_id = "mission-alternative:" + rid;
    // Appended before the row is marked completed. If this fails, the handler below marks the
    // review failed, so a completed row has had its note appended.
    vault::append(project, "note", "user", "Hypothetical alternative mission outcome", note, options);
    engine.sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE mission_alternatives SET status='completed',result=? WHERE id=?",
            {mission_contract::encode(result), rid});
    });
    return {{"id", rid}, {"duplicate", false}, {"result", result}};
  } catch (...) {
    // Whatever went wrong, the row leaves the running status and the copy stays on disk. The
    // original exception then goes on to the caller.
    engine.sessions.db(
        [&](sqlite::Connection& c) { c.run("UPDATE mission_alternatives SET status='failed' WHERE id=?", {rid}); });
    throw;
  }
}

}  // namespace quorvel::work::mission_time_travel
