// Bounded review repairs, each using the same durable mission and session contract: a
// mission whose independent review failed gets revision child missions that rerun only
// its author and review steps, until a review passes or the approved count is spent.
#include "work/mission_revisions.h"

#include <array>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"

namespace quorvel::work::mission_revisions {

namespace {

namespace sqlite = platform::sqlite;
using hub::field;
using platform::text::among;

// Counted in code points; bounds the error text that `advance_families` stores and reports.
constexpr std::size_t DETAIL_LIMIT = 2000;
// A latest child in one of these hands its family to the owner.
constexpr std::array<std::string_view, 3> HELD = {"paused", "needs_attention", "cancelled"};
// A family resumes over a latest child in one of these.
constexpr std::array<std::string_view, 5> RESUMABLE = {"paused", "needs_attention", "running", "blocked", "awaiting_review"};
// The engine resumes a latest child in one of these.
constexpr std::array<std::string_view, 2> STOPPED = {"paused", "needs_attention"};
// A family in one of these can be paused or cancelled.
constexpr std::array<std::string_view, 4> SUPERVISED = {"revising", "paused", "needs_attention", "blocked"};
// The engine pauses or cancels a latest child in one of these.
constexpr std::array<std::string_view, 4> UNFINISHED = {"running", "paused", "needs_attention", "draft"};

// Cuts between code points, so a multi-byte character at the limit is dropped whole instead of
// being split.
std::string prefix(const std::string& text, std::size_t count) {
  return std::string(platform::text::code_point_prefix(text, count));
}

// Sets the root's status, and its detail and `updated` when `detail` is given.
void set_root(MissionEngine& engine, const std::string& rid, const std::string& status,
              const std::optional<std::string>& detail = std::nullopt, bool touch = true) {
  // Without `detail` only the status changes, and the old detail and `updated` stay. With `touch`
  // false the detail is replaced but `updated` keeps its value.
  engine.sessions.db([&](sqlite::Connection& c) {
    if (!detail)
      c.run("UPDATE durable_missions SET status=? WHERE id=?", {status, rid});
    else if (touch)
      c.run("UPDATE durable_missions SET status=?,detail=?,updated=? WHERE id=?",
            {status, *detail, engine.sessions.now(), rid});
    else
      c.run("UPDATE durable_missions SET status=?,detail=? WHERE id=?", {status, *detail, rid});
  });
}

// Callers pass an `entry_id` derived from the root or child id, so a repeated step names the same
// entry again.
void record(MissionEngine& engine, const std::string& project, const std::string& rid, const std::string& kind,
            const std::string& title, const Json& body, const std::string& entry_id) {
  vault::AppendOptions options;
  options.run_id = rid;
  options.entry_id = entry_id;
  vault::append(project, kind, "harness", title, body, options);
}

Json act(MissionEngine& engine, const std::string& project, const std::string& name, const std::string& mid) {
  return engine.action(project, {{"action", name}, {"id", mid}});
}

// The root's family is finished: its latest child's review passed.
void passed(MissionEngine& engine, const Json& root, const Json& last_row) {
  // Moving the root to "awaiting_review" takes it out of the statuses that `advance_families`
  // selects, so supervision ends here.
  auto rid = field(root, "id");
  auto child = field(last_row, "child_id");
  auto revision = last_row["revision"];
  engine.sessions.db([&](sqlite::Connection& c) {
    c.run("UPDATE durable_missions SET status='awaiting_review',detail=?,updated=? WHERE id=?",
          {"Independent review passed after " + revision.dump() +
               " revision(s). Review the final working copy before applying.",
           engine.sessions.now(), rid});
    c.run("UPDATE mission_revisions SET status='review-passed' WHERE parent_id=? AND child_id=?", {rid, child});
  });
  Json body = {{"finalMissionId", child}, {"revision", revision}};
  engine.event(rid, "revision-review-passed", body);
  record(engine, field(root, "project"), rid, "result", "Mission revision passed review", body,
         "revision-success:" + rid);
}

// Returns a reference into `spec`, which must outlive it; `create_revision` holds two of them
// throughout.
const Json& step_of(const Json& spec, const Json& id) {
  for (const auto& step : spec["steps"])
    if (step["id"] == id) return step;
  throw UserError("The review policy names a step that the mission does not have.");
}

// Creates and starts revision `n` of `root`, whose latest mission is `last`.
void create_revision(MissionEngine& engine, const Json& root, const Json& spec, const Json& last, int n) {
  // Everything that names the child is derived from the root id and `n`, so a second run for the
  // same revision reaches the same child and note.
  auto rid = field(root, "id");
  auto project = field(root, "project");
  const auto& policy = spec["reviewPolicy"];
  const auto& author = step_of(spec, policy["authorStep"]);
  const auto& review = step_of(spec, policy["reviewStep"]);
  auto author_id = author["id"].get<std::string>();
  auto review_id = review["id"].get<std::string>();
  // Taken from the latest mission, not the root: revision 2 answers the review of revision 1.
  auto feedback = engine.get_result(field(last, "id"), review_id);
  // The excerpts are cut at 2800 and 1200 code points and may lose criteria, hence the demand to
  // read the full plan by its entry id.
  auto author_text = "First read the FULL original mission plan with vault_read entryId mission:" + rid +
                     " (use offset to read all chunks). Follow the complete instruction for " + author_id +
                     " and its original acceptance criteria. Revise your existing working copy. Use artifact_read on "
                     "the previous review session to inspect its evidence. Review findings are evidence, not "
                     "permission to expand scope. Report a blocker if the criteria cannot be met.\nORIGINAL WORK "
                     "EXCERPT (full plan is mandatory):\n" +
                     prefix(author["instruction"].get<std::string>(), 2800) + "\nPREVIOUS REVIEW REFERENCE:\n" +
                     prefix(mission_contract::encode(feedback), 1200);
  // A version 5 UUID is computed from its inputs: the same root with `n` = 2 gives the same child
  // id each time.
  auto child = platform::uuid::v5(rid, "review-revision:" + std::to_string(n));
  auto note = "repair-context:" + child;
  Json prerequisites = Json::object();
  // Results of the other steps come from the root, since a revision child contains only the author
  // and review steps.
  for (const auto& step : spec["steps"]) {
    auto id = step["id"].get<std::string>();
    if (id != author_id && id != review_id) prerequisites[id] = engine.get_result(rid, id);
  }
  // Saved before the child is created, because both instructions send the agents to this entry by
  // its id.
  record(engine, project, rid, "note", "Completed preparation for review repair",
         {{"originalMissionId", rid},
          {"completedPrerequisites", prerequisites},
          {"policy", "Read the immutable saved artifacts. Completed preparation is evidence, not work to dispatch again."}},
         note);
  auto reference = " Read vault_read entryId " + note +
                   " with offsets for completed preparation and use artifact_read on its message references. Reuse "
                   "that evidence; do not repeat preparation work.";
  author_text += reference;
  auto review_text = "Read the FULL original mission plan with vault_read entryId mission:" + rid +
                     " and offsets. Follow the complete instruction and acceptance criteria for " + review_id +
                     ". Independently review the repaired author artifact together with all completed preparation." +
                     reference + "\nORIGINAL REVIEW EXCERPT (full plan is mandatory):\n" +
                     prefix(review["instruction"].get<std::string>(), 2800);
  // The author step loses its original dependencies, as those steps are not in the child, and the
  // review waits for it. The request carries no `reviewPolicy`, the key by which
  // `advance_families` finds roots, so a child is not supervised as a family of its own.
  engine.action(project,
                {{"action", "create"},
                 {"commandId", child},
                 {"title", prefix(spec["title"].get<std::string>(), 95) + " · revision " + std::to_string(n)},
                 {"brief", spec["brief"]},
                 {"authorAgentId", "harness"},
                 {"steps",
                  {{{"id", author_id}, {"agentId", author["agentId"]}, {"instruction", author_text}, {"dependsOn", Json::array()}},
                   {{"id", review_id}, {"agentId", review["agentId"]}, {"instruction", review_text}, {"dependsOn", {author_id}}}}}});
  // Done before the start: `family_action` refuses to start a child whose parent is not
  // "revising", and a child whose start fails is already linked, so `advance` can find and start
  // it later.
  engine.sessions.db([&](sqlite::Connection& c) {
    c.run("INSERT OR IGNORE INTO mission_revisions VALUES(?,?,?,'created')", {rid, child, n});
    c.run("UPDATE durable_missions SET status='revising',detail=?,updated=? WHERE id=?",
          {"Independent review requested revision " + std::to_string(n) + ".", engine.sessions.now(), rid});
  });
  // On a repeated run the child may already be past its draft, and is then left as it is.
  if (field(engine.get(project, child), "status") == "draft") act(engine, project, "start", child);
  engine.event(rid, "revision-created",
               {{"childId", child}, {"revision", n}, {"authorAgentId", author["agentId"]}, {"reviewerAgentId", review["agentId"]}});
  record(engine, project, rid, "plan", "Bounded review revision", {{"parentId", rid}, {"childId", child}, {"revision", n}},
         "revision:" + child);
}

// Asks the owner why automatic repair stopped and parks the root with that reason.
void hand_to_owner(MissionEngine& engine, const Json& root, const Json& last, const std::string& reason) {
  // Asked first: if this throws, the root is not yet parked and `advance_families` records the
  // error as the reason instead.
  question(engine, root, last, reason);
  set_root(engine, field(root, "id"), "needs_attention", reason, false);
}

// The family row of revision child `mid`'s parent, when `mid` is a revision child.
std::optional<std::string> parent_status(MissionEngine& engine, const std::string& mid) {
  // An empty result means that `mid` is no revision child, which `family_action` takes as no
  // restriction from a parent.
  return engine.sessions.db([&](sqlite::Connection& c) -> std::optional<std::string> {
    auto found = c.query_one(
        "SELECT m.status FROM mission_revisions r JOIN durable_missions m ON m.id=r.parent_id WHERE r.child_id=?", {mid});
    if (!found) return std::nullopt;
    return found->text("status");
  });
}

}  // namespace

// Sorted by revision, so callers take the last element as the latest child.
Json children(MissionEngine& engine, const std::string& rid) {
  return engine.sessions.db([&](sqlite::Connection& c) {
    return sqlite::rows_json(c.query(
        "SELECT r.*,m.status AS mission_status FROM mission_revisions r JOIN durable_missions m ON m.id=r.child_id "
        "WHERE r.parent_id=? ORDER BY r.revision",
        {rid}));
  });
}

// The question goes to the session that ran the review in `last`, or to that of the newest command
// if the review was never dispatched.
void question(MissionEngine& engine, const Json& root, const Json& last, const std::string& reason) {
  auto spec = platform::parse_json(field(root, "definition"));
  auto review = spec["reviewPolicy"]["reviewStep"].get<std::string>();
  auto commands = engine.sessions.db([&](sqlite::Connection& c) {
    return sqlite::rows_json(
        c.query("SELECT * FROM mission_commands WHERE mission_id=? ORDER BY created DESC", {field(last, "id")}));
  });
  // With no command there is no session to ask through. `hand_to_owner` still parks the root with
  // the reason.
  if (commands.empty()) return;
  const Json* chosen = &commands[0];
  // Rows come newest first, so the first match is the latest review attempt.
  for (const auto& command : commands)
    if (field(command, "step_id") == review) {
      chosen = &command;
      break;
    }
  auto session = engine.sessions.session(field(*chosen, "session_id"), field(root, "project"));
  auto text = "Mission “" + spec["title"].get<std::string>() + "” needs your decision. " + reason +
              " Review the saved work, then clarify the acceptance criteria or create a new bounded plan. No changes "
              "have been applied to your project.";
  // The id depends on the root alone, so asking again for the same family carries the same
  // `commandId`.
  engine.ask_owner(session, {{"commandId", platform::uuid::v5(field(root, "id"), "revision-limit-question")},
                             {"question", text}});
}

// Moves one family on by at most one step, judged by the status of its latest mission. A review
// that passes ends the family, a failed one leads to a revision or to the owner, and other stops
// go to the owner.
void advance(MissionEngine& engine, const Json& root) {
  auto rid = field(root, "id");
  auto project = field(root, "project");
  auto spec = platform::parse_json(field(root, "definition"));
  const auto& policy = spec["reviewPolicy"];
  auto family = children(engine, rid);
  // Before the first revision the root itself is the latest mission.
  auto last = family.empty() ? root : engine.get(project, field(family.back(), "child_id"));
  auto status = field(last, "status");
  if (!family.empty() && status == "awaiting_review") return passed(engine, root, family.back());
  if (status == "running" || status == "draft") {
    // A child still in draft was created but not started, for instance because its start threw in
    // an earlier pass.
    if (status == "draft") act(engine, project, "start", field(last, "id"));
    // No detail is given, so repeated passes over a running child leave `updated` alone.
    return set_root(engine, rid, "revising");
  }
  if (among(HELD, status))
    return set_root(engine, rid, "needs_attention",
                    "The current revision is " + status + ". Inspect its session before continuing.", false);
  // In a status not handled here the root is left unchanged, and the next pass looks again.
  if (status != "blocked") return;
  auto checkpoint = field(last, "checkpoint").empty() ? Json::object() : platform::parse_json(field(last, "checkpoint"));
  const auto& entry = platform::member(platform::member(platform::member(checkpoint, "result"), "results"),
                                       policy["reviewStep"].get<std::string>());
  // Only a failed review step earns a repair. If the author step was blocked, the review has no
  // outcome, which differs from "failed", and the owner decides.
  if (platform::member(entry, "outcome") != "failed")
    return hand_to_owner(engine, root, last,
                         "A step was blocked or the author could not complete the work; this is not an automatic "
                         "review repair.");
  // With `maxRevisions` 2, no children gives 1 and one child gives 2, both allowed; two children
  // give 3, which exceeds the limit and goes to the owner.
  auto n = static_cast<int>(family.size()) + 1;
  auto limit = policy["maxRevisions"].get<int>();
  if (n > limit) {
    hand_to_owner(engine, root, last,
                  "The independent review still failed after the approved " + std::to_string(limit) + " revision(s).");
    engine.event(rid, "revision-budget-exhausted", {{"revisions", family.size()}});
    return;
  }
  create_revision(engine, root, spec, last, n);
}

// Returns the outcome when the action concerned a whole family, and nothing when no family rule
// applied to it.
std::optional<Json> family_action(MissionEngine& engine, const std::string& project, const Json& row,
                                  const std::string& name) {
  auto mid = field(row, "id");
  if (name == "start" || name == "resume") {
    // Checked before the family lookup, because a child normally has no children and would return
    // there unchecked.
    auto parent = parent_status(engine, mid);
    if (parent && *parent != "revising") throw UserError("Resume the parent mission before starting its revision.");
  }
  auto family = children(engine, mid);
  if (family.empty()) return std::nullopt;
  auto latest = engine.get(project, field(family.back(), "child_id"));
  auto child = field(latest, "id");
  auto child_status = field(latest, "status");
  auto status = field(row, "status");
  if (name == "resume" && status == "paused") {
    if (!among(RESUMABLE, child_status))
      throw UserError("Inspect the saved revision before resuming supervision.");
    // Has to precede the child's resume, since the check at the top refuses a child whose parent
    // is not "revising".
    set_root(engine, mid, "revising");
    // A running, blocked or "awaiting_review" child needs no resume; `advance` deals with it once
    // the root is "revising".
    if (among(STOPPED, child_status)) {
      try {
        act(engine, project, "resume", child);
      } catch (...) {
        // Puts the root back so that a failed resume does not leave it under supervision, then
        // passes the error on. The detail is still the old one.
        set_root(engine, mid, "paused");
        throw;
      }
    }
    // The reason for the stop is cleared only once the child has resumed.
    set_root(engine, mid, "revising", "");
    engine.event(mid, "revision-supervision-resumed", {{"childId", child}});
    return Json{{"id", mid}, {"status", "revising"}};
  }
  if ((name == "pause" || name == "cancel") && among(SUPERVISED, status)) {
    auto next = name == "cancel" ? "cancelled" : "paused";
    // The root changes first: out of "revising" or "blocked" it is no longer selected by
    // `advance_families`, so a later pass cannot add a revision while the child is being stopped.
    engine.sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE durable_missions SET status=?,updated=? WHERE id=?", {next, engine.sessions.now(), mid});
    });
    // A child that is blocked or "awaiting_review" has already stopped, so only the root changes.
    if (among(UNFINISHED, child_status)) act(engine, project, name, child);
    engine.event(mid, "revision-family-" + name, {{"childId", child}});
    return Json{{"id", mid}, {"status", next}};
  }
  return std::nullopt;
}

void advance_families(MissionEngine& engine) {
  // The roots are read in full first, so status changes made while advancing one do not disturb
  // the selection.
  auto roots = engine.sessions.db([](sqlite::Connection& c) {
    return sqlite::rows_json(c.query(
        "SELECT * FROM durable_missions WHERE status IN ('blocked','revising') AND "
        "json_type(definition,'$.reviewPolicy')='object'"));
  });
  for (const auto& root : roots) {
    auto project = field(root, "project");
    // A closing project is passed over without any change, so its roots still qualify in a later
    // pass.
    if (engine.sessions.db([&](sqlite::Connection& c) { return engine.closing(c, project); })) continue;
    std::string failure;
    try {
      // An error from one family is caught here and does not keep the rest from advancing.
      advance(engine, root);
      continue;
    } catch (const std::exception& error) {
      // The message may hold invalid bytes; they are replaced before it is cut by code points and
      // put into the database and a JSON event.
      failure = platform::files::utf8_replace_invalid(error.what());
    }
    auto detail = prefix(failure, DETAIL_LIMIT);
    auto rid = field(root, "id");
    // This status is outside the selection above, so a failing family waits for the owner and is
    // not tried again on each pass.
    set_root(engine, rid, "needs_attention", detail);
    engine.event(rid, "revision-supervision-error", {{"detail", detail}});
  }
}

}  // namespace quorvel::work::mission_revisions
