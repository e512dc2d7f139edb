// The receipts a reviewed task leaves with the team registry, the run store and the
// hive manager: who holds the task at assignment, after the author and after the
// review, and the report of a failure. Records only: no agent is started by them.
#include "platform/errors.h"
#include "project/project_jobs_run.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "team/organization.h"

namespace quorvel::project {

namespace {

// A missing key and a null both count as not pinned. The record must be a JSON object, which is
// why the failure report tests that first.
bool pinned(const Json& meta, const char* key) { return platform::truthy(meta.value(key, Json())); }

// An absent receipt becomes null, so it still takes its place in the saved list.
Json receipt_of(const std::optional<Json>& receipt) { return receipt ? *receipt : Json(); }

}  // namespace

// Unlike the later receipts, a failure here is not caught and reaches the caller. How much is
// recorded depends on two pins: whether an orchestrator conversation planned the task and whether
// an author agent is saved.
void TaskRun::assign() {
  if (!runner.hive) return;
  // The task must exist in the hive before the patch can set its status.
  runner.hive->call("task", {{"id", rid}, {"title", task.value("title", "")}});
  runner.hive->call("patch", {{"id", rid}, {"patch", {{"status", "doing"}}}});
  const bool planned = pinned(meta, "orchestratorConversationId");
  if (!pinned(meta, "authorAgentId")) {
    // With neither pin, the hive's task entry is the whole record.
    if (!planned) return;
    const Json receipt = runner.hive->send(rid, "god", "coding", "Approved mission task assigned", file("project.json"));
    shared::write_json(file("assignment-handoff.json"), receipt);
    // The event comes last, so it is stored only once the message was sent and its receipt saved.
    runner.store.db([&](platform::sqlite::Connection& connection) {
      service::Store::event(connection, rid, "orchestrator.assigned", "god",
                            "Command Tolvane handed the approved task to " + author_name() + ".");
    });
    return;
  }
  // The chief's hand-over to the department head comes before the head delegates, so the chain of
  // receipts reads from the top down. A task without an orchestrator starts at the delegation.
  if (planned)
    team::handoff(runner, rid, team::CHIEF, team::department_head(meta, "coding"),
                  "Tolvane assigned the approved task to its saved coordinator.", file("project.json"), "assigned");
  team::delegate(runner, rid, meta, "coding", file("project.json"));
}

// Runs once in each pass and starts an empty list, so after a repair handoffs.json holds the
// receipts of the second pass only.
void TaskRun::hand_over() {
  receipts = Json::array();
  if (!runner.hive) return;
  const auto artifact = file("manifest.json");
  // The author's work is done: a receipt that fails from here on is recorded as such and
  // never fails the task, whose outcome does not depend on receipts.
  try {
    if (pinned(meta, "authorAgentId")) {
      // The author reports first, then the coding head hands over to the testing head, who
      // delegates to the reviewer. A failure at one step skips the rest, and the receipts gathered
      // so far are still saved.
      team::report(runner, rid, meta, "coding", artifact);
      receipts.push_back(receipt_of(team::handoff(runner, rid, team::department_head(meta, "coding"),
                                                  team::department_head(meta, "testing"),
                                                  "Author proposal transferred for independent review.", artifact,
                                                  "transferred")));
      team::delegate(runner, rid, meta, "testing", artifact);
    } else {
      receipts.push_back(runner.hive->send(rid, "coding", "testing", "Project proposal ready", artifact));
    }
  } catch (const std::exception& failure) {
    receipt_failed(failure);
  }
  shared::write_json(file("handoffs.json"), receipts);
}

// Appends to the list that the hand-over began, so the final handoffs.json shows both directions.
// Without a hive the list is still written, and is then empty.
void TaskRun::hand_back() {
  if (runner.hive) {
    const auto artifact = file("result.json");
    try {
      if (pinned(meta, "reviewerAgentId")) {
        // The last argument marks the report as a failure, so it is the reverse of passed.
        team::report(runner, rid, meta, "testing", artifact, !passed);
        const auto coding_head = team::department_head(meta, "coding");
        receipts.push_back(receipt_of(team::handoff(runner, rid, team::department_head(meta, "testing"), coding_head,
                                                    "Independent review returned to the saved author coordinator.",
                                                    artifact, "transferred")));
        // The closing report to the chief is made for the team registry alone; its receipt is not
        // added to the list.
        team::handoff(runner, rid, coding_head, team::CHIEF,
                      passed ? "Review completed; ready for human review." : "Review completed; findings require revision.",
                      artifact, "completion_reported");
      } else {
        receipts.push_back(runner.hive->send(rid, "testing", "coding", "Project review returned", artifact));
      }
    } catch (const std::exception& failure) {
      receipt_failed(failure);
    }
    // A separate try, so that a failed receipt above does not keep the hive from learning the
    // task's final status.
    try {
      const Json author = meta.value("authorAgentId", Json());
      // The task goes back to the author's side whatever the verdict: to the pinned author, or
      // else to the general coding agent. A review that did not pass leaves it blocked.
      runner.hive->call("patch", {{"id", rid},
                                  {"patch", {{"assignee", pinned(meta, "authorAgentId") ? author : Json("quorvel-coding")},
                                             {"status", passed ? "done" : "blocked"}}}});
    } catch (const std::exception& failure) {
      receipt_failed(failure);
    }
  }
  shared::write_json(file("handoffs.json"), receipts);
}

// Leaves an event on the run and does not touch its status, so the owner can see the gap while the
// task goes on.
void TaskRun::receipt_failed(const std::exception& failure) {
  const std::string detail = platform::failure_text(failure, "The team receipt was malformed.");
  runner.store.db([&](platform::sqlite::Connection& connection) {
    service::Store::event(connection, rid, "team.receipt_failed", "coding",
                          "A team receipt could not be recorded: " + detail + " The task goes on; its outcome does "
                          "not depend on receipts.");
  });
}

// The status the run had before it failed tells whom the report concerns: testing if it was
// testing, coding in every other case.
void TaskRun::report_failure(const std::string& last_status, const std::string& message) {
  if (!runner.hive) return;
  // A failure report that fails itself changes nothing of what was recorded.
  try {
    // A run can fail before its project record is loaded, and reading a pin from anything but an
    // object would throw.
    if (meta.is_object() && pinned(meta, "authorAgentId"))
      team::report(runner, rid, meta, last_status == "testing" ? "testing" : "coding", file("result.json"), true);
  } catch (const std::exception&) {
  }
  try {
    // Tried even when the report above failed, since the two records do not depend on each other.
    runner.hive->call("patch", {{"id", rid}, {"patch", {{"status", "blocked"}, {"result", message}}}});
  } catch (const std::exception&) {
  }
}

}  // namespace quorvel::project
