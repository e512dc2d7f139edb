/*
 * Takes a project task over HTTP from submission to an expected status and lets tests look behind
 * the answers. A test first scripts the fake agent with roles, then calls submit for the run id,
 * then ends to poll the workspace view. events, file and requests_of read the service's databases
 * and run folder directly, so they belong after the stage they ask about.
 */
#pragma once
// Reviewed project tasks through the installed service, the fake agent tool answering
// as author and reviewer.
#include "e2e/agent_fixture.h"

namespace quorvel::testing {

// $REQUEST_ID stays literal here, since no request exists yet when the script is written.
inline const std::string AUTHOR =
    R"(mcp structured_result {"requestId":"$REQUEST_ID","result":{"summary":"Logs two.","files":[{"path":"src/app.js","content":"console.log(2);\n"}],"reviewSteps":["Run src/app.js."]}})";

inline std::string reviewer(bool ready, const std::string& finding) {
  return "mcp structured_result " +
         platform::json_text(Json{{"requestId", "$REQUEST_ID"},
                                  {"result", {{"summary", "Reviewed."}, {"findings", {finding}}, {"readyForHumanReview", ready}}}});
}

class TaskRoad : public AgentRoad {
 protected:
  // The fake agent's answers: the author's department first, then the reviewer's.
  void roles(const std::vector<std::string>& author, const std::vector<std::string>& review) {
    // An "only department" line applies to the lines after it, so order matters: roles({A}, {R})
    // gives coding, A, testing, R.
    std::vector<std::string> lines = {"only department coding"};
    lines.insert(lines.end(), author.begin(), author.end());
    lines.push_back("only department testing");
    lines.insert(lines.end(), review.begin(), review.end());
    script(lines);
  }

  Json task_body(const std::string& command) {
    return {{"title", "Log two"},
            {"description", "Log the number two instead of the greeting."},
            {"commandId", command},
            {"projectPath", path_}};
  }

  // Throws on anything but 202, so no caller goes on with an unusable id. The default makes a
  // fresh command each time; pass an id to repeat one.
  std::string submit(const std::string& command = platform::uuid::v4()) {
    auto answer = service_->post("/api/project/tasks", task_body(command));
    if (answer.status != 202) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    EXPECT_EQ(answer.json()["duplicate"], false);
    return answer.json()["id"];
  }

  // The task as the owner's workspace view shows it.
  Json task(const std::string& rid) {
    const Json tasks = service_->get("/api/project").json()["tasks"];
    for (const auto& entry : tasks)
      if (entry["id"] == rid) return entry;
    return Json();
  }

  bool ends(const std::string& rid, const std::string& status) {
    // A task that settles in another status is not noticed early: the wait runs its full 120
    // seconds.
    return eventually([&] { return task(rid).value("status", "") == status; }, 120s);
  }

  // The run's stage and outcome events (its team receipts left aside).
  std::vector<std::string> events(const std::string& rid) {
    Connection c(service_->data() / "quorvel.sqlite3");
    std::vector<std::string> types;
    for (const auto& row : c.query("SELECT type FROM events WHERE run_id=? ORDER BY sequence", {rid}))
      if (!row.text("type").starts_with("agent.")) types.push_back(row.text("type"));
    return types;
  }

  Json file(const std::string& rid, const std::string& name) {
    return platform::parse_json(platform::files::read_file(service_->data() / "runs" / rid / name));
  }

  std::size_t requests_of(const std::string& agent) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    return c.query("SELECT id FROM structured_requests WHERE agent=?", {agent}).size();
  }
};

}  // namespace quorvel::testing
