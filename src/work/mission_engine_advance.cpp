// Mission advancement: one pass of a running mission's workflow. Every state that the
// pass cannot prove safe ends it with an owner sentence; nothing is ever replayed.
#include <map>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "vault/project_vault.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

// Equal as JSON values: members in any order, arrays in order, numbers by value.
bool same(const Json& a, const Json& b) {
  // Equal sizes plus every member of `a` found in `b` mean equal key sets, so no second pass from
  // `b` is needed.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  // Also takes values of different kinds, such as an object against an array, which compare as
  // unequal.
  return a == b;
}

// The member `key` of an object, or null.
Json member(const Json& object, const std::string& key) {
  // Also answers null for a value that is no object, so lookups can be nested without a check at
  // each level.
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? Json() : *found;
}

// A missing status, or one that is not text, reads as empty and so equals no named status.
std::string status_of(const Json& entry) {
  auto status = member(entry, "status");
  return status.is_string() ? status.get<std::string>() : "";
}

// Covers the `{}` stored when a mission is created.
bool empty_snapshot(const Json& snapshot) { return snapshot.is_null() || (snapshot.is_object() && snapshot.empty()); }

// Marks the command as taken over by the workflow, so later passes do not hand its result over
// again.
void checkpointed(MissionEngine& engine, const std::string& message_id) {
  engine.sessions.db([&](sqlite::Connection& c) {
    c.run("UPDATE mission_commands SET status='checkpointed',updated=? WHERE message_id=?",
          {engine.sessions.now(), message_id});
  });
}

// Whether the outcome that `results` holds for `step` is among `outcomes`.
bool outcome_in(const Json& results, const Json& step, const Json& outcomes) {
  // A step without a result has a null outcome, which matches nothing.
  auto outcome = member(member(results, step.get<std::string>()), "outcome");
  return !outcome.is_null() && std::find(outcomes.begin(), outcomes.end(), outcome) != outcomes.end();
}

// `awaiting_review` when every result succeeded or is covered by a conditional step
// that answered it (or did not apply); else `blocked`.
std::string final_status(const Json& spec, const Json& results) {
  // Works in three stages: find failures answered directly, follow chains of such answers, then
  // set aside conditional steps whose condition did not arise. Example: B runs when A is `failed`;
  // if A failed and B succeeded, A is handled and does not block.
  if (!results.is_object()) throw UserError("The finished workflow checkpoint has no results.");
  std::vector<const Json*> conditional;
  for (const auto& step : spec["steps"])
    if (!member(step, "when").is_null()) conditional.push_back(&step);
  auto own = [&](const Json& step) { return member(member(results, step["id"].get<std::string>()), "outcome"); };
  std::set<std::string> handled;
  for (const auto* step : conditional) {
    const auto& when = (*step)["when"];
    if (own(*step) == "succeeded" && outcome_in(results, when["stepId"], when["outcomes"]))
      handled.insert(when["stepId"].get<std::string>());
  }
  // Passes the answer back along a chain. If A failed, B (run on A's failure) failed too and C
  // (run on B's failure) succeeded, the first stage handles B and this loop then handles A. Each
  // round adds to a set bounded by the steps, so it ends when nothing new is found.
  for (bool changed = true; changed;) {
    auto before = handled;
    for (const auto* step : conditional) {
      const auto& when = (*step)["when"];
      if (before.count((*step)["id"].get<std::string>()) && outcome_in(results, when["stepId"], when["outcomes"]))
        handled.insert(when["stepId"].get<std::string>());
    }
    changed = handled != before;
  }
  // A fallback that was not needed: B waits for A to fail, A succeeded and B was skipped. B's
  // `skipped` must not block the mission.
  std::set<std::string> unmatched;
  for (const auto* step : conditional) {
    const auto& when = (*step)["when"];
    if (own(*step) == "skipped" && !outcome_in(results, when["stepId"], when["outcomes"]))
      unmatched.insert((*step)["id"].get<std::string>());
  }
  for (auto it = results.begin(); it != results.end(); ++it) {
    auto outcome = member(it.value(), "outcome");
    if (outcome.is_null()) throw UserError("A workflow result has no outcome.");
    // One result that is neither a success, handled nor unmatched is enough to block the whole
    // mission.
    if (outcome != "succeeded" && !handled.count(it.key()) && !unmatched.count(it.key())) return "blocked";
  }
  return "awaiting_review";
}

}  // namespace

// Compares, step by step, what the workflow checkpoint says with the step's command row, and acts
// on the pair. A throw leaves the remaining steps untouched, and `tick` stores its sentence on the
// mission.
void MissionEngine::advance(const Json& row) {
  auto stored = hub::field(row, "checkpoint");
  auto snapshot = stored.empty() ? Json::object() : platform::parse_json(stored);
  // Null, an empty text or an empty object means no workflow exists yet, so one is started before
  // any step is looked at.
  if (empty_snapshot(snapshot)) snapshot = checkpoint(row, "start");
  auto spec = platform::parse_json(hub::field(row, "definition"));
  auto mid = hub::field(row, "id");
  // Read once for the pass and keyed by message id, which the definition fixes for each step.
  auto commands = sessions.db([&](sqlite::Connection& c) {
    std::map<std::string, Json> found;
    for (const auto& command : c.query("SELECT * FROM mission_commands WHERE mission_id=?", {mid}))
      found[command.text("message_id")] = command.json();
    return found;
  });
  for (const auto& step : spec["steps"]) {
    // A workflow that answered an empty snapshot has not started: it is asked again next pass.
    auto steps = empty_snapshot(snapshot) ? Json::object() : member(snapshot, "steps");
    if (!steps.is_object()) throw UserError("The workflow checkpoint has no steps.");
    auto saved = member(steps, step["id"].get<std::string>());
    auto message_id = step["messageId"].get<std::string>();
    auto found = commands.find(message_id);
    Json command = found == commands.end() ? Json() : found->second;
    auto saved_status = status_of(saved);
    auto command_status = command.is_null() ? std::string() : hub::field(command, "status");
    // The workflow already has the result but the command was not marked, as when the service
    // stopped between those two writes below. Equal results let the mark be made up for; different
    // ones stop the mission.
    if (saved_status == "success" && command_status == "reported") {
      if (!same(member(saved, "result"), platform::parse_json(hub::field(command, "result"))))
        throw UserError("The saved result differs from the workflow checkpoint. Inspect this step before continuing.");
      checkpointed(*this, message_id);
    } else if (saved_status != "suspended") {
      // Nothing to do for a step the workflow is not waiting on, whether it is done, skipped or
      // not yet reached.
      continue;
    } else if (command_status == "reported") {
      // Replaces the snapshot for the rest of the loop, so a later step that this result releases
      // can be dispatched in the same pass.
      snapshot = checkpoint(row, "resume",
                            {{"stepId", step["id"]}, {"result", platform::parse_json(hub::field(command, "result"))}});
      // Comes after the checkpoint is stored. In the reverse order, a stop in between would leave
      // a command marked as handed over while the workflow still waits for it.
      checkpointed(*this, message_id);
      event(mid, "checkpointed", {{"stepId", step["id"]}, {"messageId", message_id}});
    } else if (command_status == "queued" || command_status == "reporting" || command_status == "checkpointed" ||
               command_status == "awaiting_owner") {
      // The step is on its way or waiting for an answer, so it is only checked for trouble and
      // never queued again here.
      deliveries(row, command);
    } else if (command_status == "needs_attention") {
      throw UserError("A step needs delivery reconciliation.");
    } else {
      // Reached when the step has no command row, or one with a status not named above.
      dispatch(row, spec, step, command);
    }
  }
  // Tests the latest snapshot, so a mission whose last result was handed over in this pass also
  // finishes in it.
  if (status_of(snapshot) == "success") complete(row, spec, snapshot);
}

// The delivery checks of a step in flight.
void MissionEngine::deliveries(const Json& row, const Json& command) {
  // Throws on the first sign that the step can no longer arrive by itself; returning means the
  // mission keeps waiting.
  auto sid = hub::field(command, "session_id");
  auto message_id = hub::field(command, "message_id");
  // Without a recorded session only the message checks below apply.
  if (!sid.empty()) {
    auto status = hub::field(sessions.session(sid), "status");
    if (status == "closed" || status == "interrupted" || status == "closing")
      throw UserError(
          "The assigned session closed before its checkpoint completed. Inspect the saved work and resume "
          "deliberately.");
  }
  // A message in one of these states may or may not have had an effect, so the owner has to
  // decide.
  auto doubtful = sessions.db([&](sqlite::Connection& c) {
    return c.query_one("SELECT 1 FROM messages WHERE id=? AND status IN ('uncertain','cancelled')", {message_id})
        .has_value();
  });
  if (doubtful)
    throw UserError(
        "A queued step has uncertain or cancelled delivery. Inspect its saved session; automatic replay is disabled.");
  // The step's own message can be in order while a message linked to it through an owner question
  // is not; `original_message` ties the two together.
  auto answer_doubtful = sessions.db([&](sqlite::Connection& c) {
    return c
        .query_one(
            "SELECT 1 FROM work_question_links l JOIN messages m ON m.id=l.message_id WHERE l.original_message=? AND "
            "m.status IN ('uncertain','cancelled') LIMIT 1",
            {message_id})
        .has_value();
  });
  if (answer_doubtful)
    throw UserError(
        "An owner-answer delivery is uncertain or cancelled. Inspect its saved session; automatic replay is disabled.");
}

// The finished workflow: the results journaled once, the mission at its final status.
void MissionEngine::complete(const Json& row, const Json& spec, const Json& snapshot) {
  auto result = member(snapshot, "result");
  // Worked out before anything is written, so malformed results throw without leaving a completion
  // record.
  auto status = final_status(spec, member(result, "results"));
  auto mid = hub::field(row, "id");
  // The digest is part of the entry id, so the same mission with the same results gives the same
  // id on a second try.
  auto digest = platform::crypto::sha256_hex(mission_contract::encode(result));
  vault::AppendOptions record;
  record.run_id = mid;
  record.entry_id = "mission-complete:" + mid + ":" + digest;
  vault::append(hub::field(row, "project"), "result", "harness", "Mission checkpoint results", result, record);
  auto detail = status == "awaiting_review" ? "Results are reported; independent review and explicit apply are still required."
                                            : "One or more prerequisites failed or were blocked.";
  // Follows the record, so a failed append does not leave a mission finished without its results.
  // The new status also takes it out of later ticks.
  sessions.db([&](sqlite::Connection& c) {
    c.run("UPDATE durable_missions SET status=?,detail=?,updated=? WHERE id=?", {status, detail, sessions.now(), mid});
  });
  // The event kind is the final status itself, `awaiting_review` or `blocked`.
  event(mid, status, result);
}

}  // namespace quorvel::work
