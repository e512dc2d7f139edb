// A job's agent turn as a structured request: the agent of the office, the time limit
// and review budget, the live record, cancellation, and the answer in the vault. The
// agent's side is played by a thread that ends the request the way its turn would.
#include <gtest/gtest.h>

#include <thread>

#include "project/project_jobs.h"
#include "work/requests_fixture.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class AgentRequest : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    runner_->agent_sessions = &hub();
    requests().pause = 1ms;
    run_file(RUN, "project.json", Json{{"path", project_.string()}}.dump());
    open_session();
    add_session("s2", "idle", "quorvel-testing-vera");
    configure("s2");
  }
  void TearDown() override {
    if (agent.joinable()) agent.join();
  }

  // Ends the next request that appears with `status`, `result` and `error`; a cancel
  // ends it by the owner's marker instead.
  void agent_ends(const std::string& status, const Json& result = nullptr, const std::string& error = "") {
    agent = std::thread([this, status, result, error] {
      for (int pass = 0; pass < 5000; ++pass) {
        const Json found = row("SELECT id FROM structured_requests WHERE status IN ('queued','running')");
        if (!found.is_null()) {
          if (status == "cancel") {
            std::ofstream(data_ / "runs" / RUN / "cancel.json") << "{}";
          } else {
            sql("UPDATE structured_requests SET status=?, result=?, error=? WHERE id=?",
                {status, result.is_null() ? std::string() : platform::json_text(result), error,
                 found["id"].get<std::string>()});
          }
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  Json ask(const std::string& office, const Json& schema, const std::string& prompt = "Propose the change.") {
    return project::ask(*runner_, &stack().structured, RUN, office, prompt, schema);
  }
  Json progress() { return platform::parse_json(platform::files::read_file(data_ / "runs" / RUN / "command-progress.json")); }

  std::thread agent;
};

TEST_F(AgentRequest, TheAnswerCarriesItsOriginAndIsJournaled) {
  agent_ends("completed", Json{{"summary", "Adds it."}, {"files", Json::array()}, {"reviewSteps", Json::array()}});
  const Json result = ask("coding", files_schema());
  EXPECT_EQ(result["summary"], "Adds it.");
  EXPECT_EQ(result["office"], "coding");
  EXPECT_EQ(result["sessionId"], SID);
  EXPECT_EQ(result["provider"], "Claude Code");  // a session without a provider profile is Claude's
  EXPECT_TRUE(result["vaultRead"].contains("readId"));
  const Json request = row("SELECT * FROM structured_requests WHERE id=?", {result["requestId"].get<std::string>()});
  EXPECT_EQ(request["agent"], AGENT);
  // The vault's read-before block goes with the request, after the prompt.
  EXPECT_TRUE(request["prompt"].get<std::string>().starts_with("Propose the change.\nPROJECT VAULT"));

  const Json record = progress();
  EXPECT_EQ(record["command"], "Persistent quorvel-coding-ada project request");
  EXPECT_EQ(record["running"], false);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["executionLimitSeconds"], 1800);
  EXPECT_EQ(record["output"], "");
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "running", "sessionId", "agentId", "requestId", "started",
                                            "executionLimitSeconds", "status", "output"}));

  const auto saved = vault_rows("SELECT kind, title, status, body FROM records WHERE title='Agent response: coding'");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["kind"], "result");
  EXPECT_EQ(saved[0]["status"], "recorded");
  const Json body = platform::parse_json(saved[0]["body"].get<std::string>());
  EXPECT_EQ(body["requestId"], result["requestId"]);
  EXPECT_FALSE(body.contains("vaultRead"));
}

// A review gets ten minutes and the review budget; an agent id is asked as given.
TEST_F(AgentRequest, AReviewOfANamedAgent) {
  agent_ends("completed", Json{{"readyForHumanReview", true}, {"findings", Json::array()}});
  const Json result = ask("quorvel-testing-vera", review_schema(), "Review it.");
  EXPECT_EQ(result["office"], "quorvel-testing-vera");
  const Json request = row("SELECT * FROM structured_requests WHERE id=?", {result["requestId"].get<std::string>()});
  EXPECT_EQ(request["agent"], "quorvel-testing-vera");
  EXPECT_TRUE(request["prompt"].get<std::string>().starts_with("Review it.\nREVIEW BUDGET: Make one consolidated"));
  EXPECT_EQ(progress()["executionLimitSeconds"], 600);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Agent response: quorvel-testing-vera'").size(), 1u);
}

TEST_F(AgentRequest, AFailedRequestEndsTheRecordAndPassesOn) {
  agent_ends("failed", nullptr, "The agent stopped without a confirmed structured result.");
  EXPECT_THROW(ask("coding", files_schema()), work::RequestStopped);
  EXPECT_EQ(progress()["running"], false);
  EXPECT_EQ(progress()["status"], "failed");
  EXPECT_EQ(progress()["output"], "The agent stopped without a confirmed structured result.");
}

TEST_F(AgentRequest, CancellationBeforeAndDuringTheRequest) {
  agent_ends("cancel");
  EXPECT_THROW(ask("coding", files_schema()), project::Cancelled);
  EXPECT_EQ(progress()["status"], "cancelled");
  EXPECT_EQ(progress()["output"], "You cancelled this project task. Saved drafts are preserved.");
  agent.join();

  // Already cancelled: no second request is placed.
  EXPECT_THROW(ask("coding", files_schema(), "Another."), project::Cancelled);
  EXPECT_TRUE(row("SELECT id FROM structured_requests WHERE prompt='Another.'").is_null());
}

TEST_F(AgentRequest, AJobWithoutAProjectIsRefusedBeforeAnyRequest) {
  fs::remove(data_ / "runs" / RUN / "project.json");
  try {
    ask("coding", files_schema());
    ADD_FAILURE();
  } catch (const UserError& refusal) {
    EXPECT_STREQ(refusal.what(),
                 "Connect a project and start the persistent agent service before requesting a proposal.");
  }
  EXPECT_FALSE(fs::exists(data_ / "runs" / RUN / "command-progress.json"));
}

}  // namespace
}  // namespace quorvel::testing
