// The vault's limit on the governing context through the running service: the owner
// cannot pass it with notes, and a vault past it (written before the limit was
// guarded) holds queued work with its reason and tells the agent the vault's sentence.
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

// Expected word for word in two places: after the prefix "vault: " as the hold of a queued
// message, and alone as the stop reason given to the agent.
constexpr const char* TOO_LARGE =
    "Active vault context is too large. Archive superseded plans or decisions before starting another operation.";

// Adds owner notes and a look at queued messages to the agent fixture, so a test can compare what
// the vault accepts with what happens to the work sent to the agent.
class VaultLimit : public AgentRoad {
 protected:
  // Returns the raw answer so that a refusal can be examined. Each note has a new command id and
  // therefore counts as a new change, and append is accepted with a null revision.
  HttpAnswer note(const std::string& title, const std::string& body) {
    return service_->post("/api/vault", Json{{"projectPath", path_},
                                             {"action", "append"},
                                             {"title", title},
                                             {"body", body},
                                             {"commandId", platform::uuid::v4()},
                                             {"revision", nullptr}});
  }
  std::string message_status(const std::string& id) {
    return column("SELECT status AS value FROM messages WHERE id=?", id);
  }
  // Gives a null value when the message is not listed. Asking a null value whether it contains a
  // key is false, so callers can poll for the hold before the entry appears.
  Json queued(const std::string& sid, const std::string& id) {
    auto state = view(sid);
    for (const auto& entry : state["messages"])
      if (entry["id"] == id) return entry;
    return Json();
  }
};

// Adds notes of 5,000 characters until one is refused, then sends a message to show that the
// refusal has not stopped the agent's work.
TEST_F(VaultLimit, OwnerNotesStopAtTheLimitAndWorkGoesOn) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  const std::string body(5'000, 'n');
  // Lives outside the loop because the answer that ended it is examined afterwards.
  HttpAnswer refused;
  int accepted = 0;
  // Thirteen bodies alone make 65,000 characters, so with anything else counted the last one must
  // pass the limit. The break skips the increment, so a final value of 13 means that no note was
  // refused.
  for (; accepted < 13; ++accepted) {
    refused = note("Note " + std::to_string(accepted), body);
    if (refused.status != 200) break;
  }
  ASSERT_LT(accepted, 13) << "thirteen notes of 5,000 characters passed the limit";
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "The active vault context would pass 65,000 characters. Supersede or reject active decisions, plans or "
            "notes before adding this one.");
  auto id = message(sid, "Still working?")["id"].get<std::string>();
  EXPECT_TRUE(eventually([&] { return message_status(id) == "delivered"; })) << message_status(id);
}

// Puts an oversized record into the vault behind the service, then follows one message from held
// to delivered and asks the agent's hook for its view in between.
TEST_F(VaultLimit, AVaultPastTheLimitHoldsWorkWithItsReasonAndTellsTheAgent) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  // A governing record written before the limit was guarded.
  const std::string big(70'000, 'x');
  {
    // The direct insert goes round the check that append makes, and 70,000 characters are over the
    // limit on their own. The block ends the connection before the message is sent.
    Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    vault.run("INSERT INTO records(id,kind,agent,title,body,status,created,digest) VALUES(?,?,?,?,?,?,?,?)",
              {"big-note", "note", "user", "Everything", big, "active", "2026-01-01T00:00:00+00:00",
               platform::crypto::sha256_hex(big)});
  }
  auto id = message(sid, "Please go on.")["id"].get<std::string>();
  // Polls because the reason appears some time after the message is accepted. The message keeps
  // the status queued; the hold is a field beside it.
  ASSERT_TRUE(eventually([&] { return queued(sid, id).contains("hold"); })) << queued(sid, id);
  EXPECT_EQ(queued(sid, id)["status"], "queued");
  EXPECT_EQ(queued(sid, id)["hold"], std::string("vault: ") + TOO_LARGE);

  // The agent's own boundary hears the vault's sentence, not that the service is gone.
  auto config = service_->data() / "agent-configs" / (sid + ".json");
  // Runs the installed program as the hook, with the event on its standard input. Two ids are
  // involved: the configuration file is named after the service's session id, while the payload
  // carries the provider's id for that session.
  auto prompt = platform::process::run(
      {(installation() / "bin" / "quorvel-service").string(), "--component", "hook", config.string()},
      platform::json_text(Json{{"hook_event_name", "UserPromptSubmit"},
                               {"session_id", column("SELECT provider_id AS value FROM sessions WHERE id=?", sid)},
                               {"prompt", "hi"}}),
      std::chrono::seconds(30));
  // Compares the complete output, final newline included, so the hook may print nothing besides
  // this one JSON line.
  EXPECT_EQ(prompt.out, platform::json_text(Json{{"continue", false}, {"stopReason", TOO_LARGE}}) + "\n");

  // Superseding the record lets the held message through.
  std::int64_t revision = service_->get("/api/vault").json()["revision"];
  // The revision was read just before, so the command is current. It carries no command id, and
  // the service still accepts it.
  auto superseded = service_->post(
      "/api/vault",
      Json{{"projectPath", path_}, {"action", "status"}, {"entryId", "big-note"}, {"status", "superseded"},
           {"revision", revision}});
  ASSERT_EQ(superseded.status, 200) << superseded.body;
  // Nothing is sent again; the held message must go out by itself once the vault is below the
  // limit.
  EXPECT_TRUE(eventually([&] { return message_status(id) == "delivered"; })) << message_status(id);
  EXPECT_FALSE(queued(sid, id).contains("hold"));
}

}  // namespace
}  // namespace quorvel::testing
