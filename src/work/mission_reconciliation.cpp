// Owner evidence review permits a new draft; never retries an uncertain delivery. The
// owner inspects a frozen picture of a stopped step's evidence and records a review
// bound to its digest; the review counts only while the evidence still gives that
// digest. A review changes nothing in the mission, its commands, messages or sessions.
#include "work/mission_reconciliation.h"

#include <filesystem>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "service/project_files.h"
#include "vault/project_vault.h"
#include "work/mission_contract.h"
#include "work/mission_effect_evidence.h"
#include "work/mission_engine.h"

namespace quorvel::work::mission_reconciliation {

namespace {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;
using hub::field;

// Travels with each preview and into the vault record but stays out of the digest, so rewording it
// leaves saved reviews valid.
constexpr const char* SCOPE =
    "File hashes cover supported project source files only. Inspect session history, attachments and any external "
    "effects separately. This review cannot prove that an external operation did not occur.";
constexpr const char* INVALID =
    "Describe the evidence and how partial or external effects were checked, then acknowledge that the original "
    "delivery will not be retried.";

// An empty column becomes a JSON null instead of going to the parser, so a step without a result
// shows a null `reportedResult`.
Json decoded(const std::string& text) { return text.empty() ? Json() : platform::parse_json(text); }

// A missing or non-string outcome counts as an empty one, which matches none of the outcomes that
// `preview` compares.
std::string outcome_of(const Json& result) {
  const auto& outcome = platform::member(result, "outcome");
  return outcome.is_string() ? outcome.get<std::string>() : "";
}

// The session's working folder, checked to be its own folder under the project.
fs::path workspace_of(const std::string& project, const Json& session) {
  fs::path given = field(session, "workspace");
  auto expected = fs::path(project) / ".quorvel" / "workspaces" / field(session, "id");
  std::error_code error;
  // Both canonical paths below would follow a link standing at the expected place and still agree,
  // so the folder itself is tested for being a link.
  bool linked = fs::is_symlink(fs::symlink_status(given, error));
  // `weakly_canonical` accepts paths that do not exist, so a deleted folder at the right place
  // passes here and gets the restore message below.
  if (given.empty() || linked || fs::weakly_canonical(fs::absolute(given)) != fs::weakly_canonical(fs::absolute(expected)))
    throw UserError("The agent workspace does not match its saved owner.");
  if (!fs::is_directory(given, error)) throw UserError("Restore the agent workspace before reviewing partial effects.");
  return given;
}

// Any key added to or dropped from the evidence changes the digest, and reviews saved before such
// a change then no longer match in `reviewed`.
std::string digest_of(const Json& evidence) {
  return platform::crypto::sha256_hex(mission_contract::encode(evidence));
}

}  // namespace

// The key is the review's own id, taken from `commandId`. `message_id` is not unique: one delivery
// may collect several reviews, and `reviewed` takes the newest.
void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS mission_reconciliations(message_id TEXT, id TEXT PRIMARY KEY, project TEXT, "
      "snapshot TEXT, decision TEXT, note TEXT, created TEXT)");
}

// Gathers the evidence in two stages, first the saved rows, then the session, files and managed
// effects, and refuses with a `UserError` as soon as one stage shows the step is not ready. `save`
// and `reviewed` both run it again, so each refusal here applies to them too.
Json preview(MissionEngine& engine, const std::string& project, const Json& body) {
  auto mid = mission_contract::request_id(body, "id");
  auto message = mission_contract::request_id(body, "messageId");
  auto status = field(engine.get(project, mid), "status");
  if (status != "cancelled" && status != "needs_attention" && status != "blocked" && status != "awaiting_review")
    throw UserError(
        "Cancel unfinished dispatch or wait for the mission to need attention before inspecting partial execution.");
  Json evidence;
  // The closure fills `evidence` through its reference and returns the command row, which the
  // checks after it use.
  auto command = engine.sessions.db([&](sqlite::Connection& c) {
    // Matching on both ids keeps a message of another mission from being shown under this one.
    auto found = c.query_one("SELECT * FROM mission_commands WHERE mission_id=? AND message_id=?", {mid, message});
    if (!found || found->text("session_id").empty()) throw UserError("Choose an existing assigned step from this mission.");
    auto row = found->json();
    auto delivery = c.query_one("SELECT id,status FROM messages WHERE id=?", {message});
    // Ordered by id so that the same answers give the same digest on each run.
    Json answers = Json::array();
    for (const auto& answer : c.query(
             "SELECT m.id,m.status FROM work_question_links w JOIN messages m ON m.id=w.message_id WHERE "
             "w.original_message=? ORDER BY m.id",
             {message}))
      answers.push_back(answer.json());
    evidence = {{"missionId", mid},
                {"messageId", message},
                {"commandStatus", row["status"]},
                {"reportedResult", decoded(field(row, "result"))},
                {"delivery", delivery ? delivery->json() : Json()},
                {"answerDeliveries", answers}};
    return row;
  });
  auto session = engine.sessions.session(field(command, "session_id"), project);
  auto session_status = field(session, "status");
  // A session in another state could still change files, and the digest would be stale as soon as
  // it was taken.
  if (session_status != "closed" && session_status != "interrupted")
    throw UserError("Close the affected agent session before reviewing its final effects.");
  auto result = decoded(field(command, "result"));
  // A checkpointed step passes only with the outcome failed or blocked; one with no outcome stops
  // here. A step in another status that reports succeeded gets past this test and stops at the
  // next.
  if (field(command, "status") == "checkpointed" && outcome_of(result) != "failed" && outcome_of(result) != "blocked")
    throw UserError("This step already has a saved checkpoint; its execution cannot be reopened.");
  if (outcome_of(result) == "succeeded")
    throw UserError("A reported success needs independent artifact review, not permission to repeat its execution.");
  Json files = Json::object();
  // Path and hash go in together, so an edited, added or removed file in the inventory changes the
  // digest.
  for (const auto& [path, sha] : service::inventory(workspace_of(project, session), true)) files[path] = sha;
  auto effects = engine.sessions.db(
      [&](sqlite::Connection& c) { return mission_effect_evidence::snapshot(c, field(session, "id")); });
  // The receipt still to come would alter the managed effects and with them the digest.
  if (effects["active"] == true)
    throw UserError(
        "A managed operation is still active. Wait for its final or uncertain receipt before reviewing recovery.");
  evidence["sessionId"] = session["id"];
  evidence["sessionStatus"] = session["status"];
  evidence["providerId"] = session["provider_id"];
  evidence["files"] = files;
  evidence["managedEffects"] = effects;
  // Nothing is stored here; the caller hands `snapshot` back to `save` to show which evidence was
  // inspected.
  return {{"snapshot", digest_of(evidence)}, {"evidence", evidence}, {"scope", SCOPE}};
}

// Checks the form, answers a repeated request from its saved row, and otherwise takes the evidence
// again and writes the vault entry, the row and the event in that order.
Json save(MissionEngine& engine, const std::string& project, const Json& body) {
  auto rid = mission_contract::request_id(body, "commandId");
  auto message = mission_contract::request_id(body, "messageId");
  auto mid = mission_contract::request_id(body, "id");
  auto decision = platform::member(body, "decision");
  auto given_note = platform::member(body, "note");
  auto snapshot = platform::member(body, "snapshot");
  std::string note;
  // The trimmed note is what gets measured, stored and compared, so a retry that differs only in
  // outer spaces is still the same request.
  if (given_note.is_string()) note = std::string(platform::text::trim(given_note.get<std::string>()));
  auto length = platform::text::code_points(note);
  // The note may have 20 to 6000 code points, both ends included, and `acknowledge` must be a JSON
  // true, not a string. The comparison also proves that `decision` is a string, which the
  // conversions below depend on.
  if ((decision != "no_effects_observed" && decision != "effects_accounted_for") || !given_note.is_string() ||
      length < 20 || length > 6000 || platform::member(body, "acknowledge") != true)
    throw UserError(INVALID);
  // Held to the end of the function, so two saves with one `commandId` cannot both miss the row
  // and go on to insert it.
  std::lock_guard creation(engine.sessions.creation_lock);
  auto repeated = engine.sessions.db([&](sqlite::Connection& c) -> std::optional<Json> {
    auto found = c.query_one("SELECT * FROM mission_reconciliations WHERE id=?", {rid});
    if (!found) return std::nullopt;
    // Compared with the stored snapshot, not a fresh one: a retry succeeds even when the files
    // have changed since the first save.
    if (found->text("message_id") != message || found->text("project") != project || !snapshot.is_string() ||
        found->text("snapshot") != snapshot.get<std::string>() || found->text("decision") != decision.get<std::string>() ||
        found->text("note") != note)
      throw UserError("A different review already exists for this delivery.");
    return found->json();
  });
  if (repeated) {
    engine.get(project, mid);
    // The review row holds no mission id, so the link to this mission is checked through its
    // commands.
    bool ours = engine.sessions.db([&](sqlite::Connection& c) {
      return c.query_one("SELECT 1 FROM mission_commands WHERE message_id=? AND mission_id=?", {message, mid}).has_value();
    });
    if (!ours) throw UserError("This review belongs to another mission.");
    return {{"saved", true}, {"duplicate", true}, {"messageId", message}};
  }
  auto fresh = preview(engine, project, body);
  // The evidence is taken anew under the lock; a digest that is missing or was seen before a
  // change is refused.
  if (!snapshot.is_string() || snapshot.get<std::string>() != fresh["snapshot"].get<std::string>())
    throw UserError(
        "The saved execution or working files changed. Inspect the latest evidence before recording this review.");
  vault::before(project, "user", rid, "review-uncertain-mission-effects");
  vault::AppendOptions options;
  options.run_id = mid;
  // `reviewed` builds the same id from the row to return `vaultEntryId`, so the two forms must
  // stay alike.
  options.entry_id = "mission-reconciliation:" + rid;
  Json record = {{"missionId", mid}, {"messageId", message}, {"decision", decision}, {"note", note}};
  for (const char* key : {"snapshot", "evidence", "scope"}) record[key] = fresh[key];
  // Written ahead of the row: if this throws, `reviewed` finds no new review to count.
  vault::append(project, "decision", "user", "Partial mission effects reviewed", record, options);
  engine.sessions.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO mission_reconciliations(message_id,id,project,snapshot,decision,note,created) VALUES(?,?,?,?,?,?,?)",
          {message, rid, project, snapshot.get<std::string>(), decision.get<std::string>(), note, engine.sessions.now()});
  });
  engine.event(mid, "effects-reviewed", {{"messageId", message}, {"reviewId", rid}, {"decision", decision}, {"note", note}});
  return {{"saved", true},
          {"duplicate", false},
          {"messageId", message},
          {"detail",
           "Original execution and delivery history are unchanged. Prepare and review a new follow-up draft if more work "
           "is needed."}};
}

Json reviewed(MissionEngine& engine, const std::string& project, const std::string& mid, const std::string& message) {
  auto row = engine.sessions.db([&](sqlite::Connection& c) {
    // Insertion order decides which review is newest, not the `created` text.
    auto found = c.query_one(
        "SELECT * FROM mission_reconciliations WHERE message_id=? AND project=? ORDER BY rowid DESC LIMIT 1",
        {message, project});
    return found ? found->json() : Json();
  });
  if (row.is_null()) return nullptr;
  auto fresh = preview(engine, project, {{"id", mid}, {"messageId", message}});
  // A mismatch is refused outright, with no search for an older review that might still fit.
  if (fresh["snapshot"] != row["snapshot"])
    throw UserError(
        "The reviewed effects changed. Inspect the existing review and current files; the saved permission cannot be "
        "reused.");
  auto id = field(row, "id");
  return {{"reviewId", id},
          {"decision", row["decision"]},
          {"note", row["note"]},
          {"vaultEntryId", "mission-reconciliation:" + id}};
}

}  // namespace quorvel::work::mission_reconciliation
