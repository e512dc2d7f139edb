// The request store and submission: identity, the queued message and its journal
// record, refusals, the restart rule, lookups and the carry-over of staged files.
#include <gmock/gmock.h>

#include "platform/crypto.h"
#include "platform/uuid.h"
#include "work/requests_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts rows in the three places a submission writes to: the queue, the journal and the request
// table. Comparing them shows how far a refused or repeated submission got.
class RequestStore : public Requests {
 protected:
  int messages() { return row("SELECT COUNT(*) AS n FROM messages")["n"]; }
  int journal() {
    // Counts by title, so other records in the vault do not disturb the number.
    return static_cast<int>(vault_rows("SELECT * FROM records WHERE title='Queued structured project operation'").size());
  }
  int requests_stored() { return row("SELECT COUNT(*) AS n FROM structured_requests")["n"]; }
};

TEST_F(RequestStore, SubmissionStoresTheRowQueuesItsMessageAndJournalsIt) {
  open_session();
  auto schema = review_schema();
  auto saved = submit("Review the change.", schema, "\nCONTEXT");
  // The hash covers the agent, the prompt and the schema as canonical JSON with sorted keys. The
  // context "\nCONTEXT" is left out of it, although it is appended to the stored prompt.
  auto hash = platform::crypto::sha256_hex(
      "{\"agent\":\"quorvel-coding-ada\",\"prompt\":\"Review the change.\",\"schema\":" + work::encode(schema) + "}");
  // The run id is the namespace of the UUID, so the same work in the same run always gets the same
  // id, and in another run a different one.
  auto id = platform::uuid::v5(RUN, "structured:" + hash);
  EXPECT_EQ(saved["id"], id);
  EXPECT_EQ(saved["run_id"], RUN);
  EXPECT_EQ(saved["session_id"], SID);
  EXPECT_EQ(saved["project"], project_.string());
  EXPECT_EQ(saved["agent"], AGENT);
  EXPECT_EQ(saved["input_hash"], hash);
  EXPECT_EQ(saved["prompt"], "Review the change.\nCONTEXT");
  EXPECT_EQ(saved["schema_json"], work::encode(schema));
  EXPECT_EQ(saved["status"], "queued");
  EXPECT_TRUE(saved["result"].is_null());
  EXPECT_TRUE(saved["error"].is_null());
  // This holds because the test clock does not move between the submission and this read.
  EXPECT_EQ(saved["created"], hub().now());

  // The message carries the request's own id, which is how a session's active message leads back
  // to its request.
  auto message = row("SELECT * FROM messages WHERE id=?", {id});
  EXPECT_EQ(message["session_id"], SID);
  EXPECT_EQ(message["source"], "structured:" + id);
  EXPECT_EQ(message["status"], "queued");
  EXPECT_THAT(message["body"].get<std::string>(),
              StartsWith("Structured project request " + id + ". Read task_context with this requestId"));
  EXPECT_THAT(message["body"].get<std::string>(), HasSubstr("nothing is applied by this turn."));

  auto records = vault_rows("SELECT * FROM records WHERE title='Queued structured project operation'");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "operation");
  EXPECT_EQ(records[0]["scope"], "agent");
  EXPECT_EQ(records[0]["scope_key"], AGENT);
  EXPECT_EQ(records[0]["run_id"], RUN);
  // The body is parsed before comparing, so its indentation and key order do not matter here.
  EXPECT_EQ(platform::parse_json(records[0]["body"].get<std::string>()),
            (Json{{"requestId", id}, {"runId", RUN}, {"sessionId", SID}, {"inputHash", hash}}));
}

TEST_F(RequestStore, ARepeatReturnsTheSavedRowWhateverItsStatus) {
  open_session();
  auto first = submit("Review.", review_schema(), "first context");
  sql("UPDATE structured_requests SET status='needs_attention'");
  // Only the context differs, and it is not part of the identity. The saved row therefore comes
  // back with its old prompt and its changed status, and nothing new is queued.
  auto again = submit("Review.", review_schema(), "another context");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["status"], "needs_attention");
  EXPECT_EQ(again["prompt"], "Review.first context");
  // Counted at this point because the changed schema and prompt further down are new work and are
  // submitted as requests of their own.
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(journal(), 1);

  Json reordered = platform::parse_json(work::encode(review_schema()));  // keys in sorted order
  EXPECT_EQ(submit("Review.", reordered)["id"], first["id"]);
  auto changed = review_schema();
  // A single changed limit inside the schema is enough to change the hash and so the id.
  changed["properties"]["findings"]["maxItems"] = 3;
  EXPECT_NE(submit("Review.", changed)["id"], first["id"]);
  EXPECT_NE(submit("Review!", review_schema())["id"], first["id"]);
}

TEST_F(RequestStore, TheSameIdentityInAnotherProjectIsRefused) {
  open_session();
  submit("Review.", review_schema());
  auto other = root_ / "other";
  fs::create_directories(other);
  // The project is not part of the id, so this call arrives at the saved row of the first project.
  // Comparing the stored project is what keeps one project from receiving another's request.
  EXPECT_EQ(refusal([&] { requests().submit(other.string(), AGENT, RUN, "Review.", review_schema()); }),
            "This saved request belongs to different work.");
  EXPECT_EQ(requests_stored(), 1);
}

TEST_F(RequestStore, OnlyThePromptIsMeasured) {
  open_session();
  // The prompt is exactly at the limit. With the context the stored text is 3,000,100 bytes long
  // and is still accepted.
  EXPECT_EQ(submit(std::string(3'000'000, 'a'), review_schema(), std::string(100, 'c'))["status"], "queued");
  EXPECT_EQ(refusal([&] { submit(std::string(3'000'001, 'a'), review_schema()); }), "The proposal context exceeds 3 MB.");
  std::string wide;
  // The limit counts bytes: 1,000,001 characters of three bytes make 3,000,003 bytes, though the
  // number of characters is far below three million.
  for (int i = 0; i < 1'000'001; ++i) wide += "\xE2\x82\xAC";  // three bytes each
  EXPECT_EQ(refusal([&] { submit(wide, review_schema()); }), "The proposal context exceeds 3 MB.");
  EXPECT_EQ(requests_stored(), 1);
}

TEST_F(RequestStore, RefusalsBeforeAnyRowIsStored) {
  open_session();
  Json bad = review_schema();
  // JSON has no form for infinity, so the schema cannot be encoded for the hash and the submission
  // stops there.
  bad["properties"]["x"] = {{"maximum", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(submit("Review.", bad), UserError);
  EXPECT_EQ(refusal([&] { submit("Review.", review_schema(), "", "not-a-uuid"); }), platform::uuid::malformed);
  EXPECT_EQ(refusal([&] { requests().submit(project_.string(), "nobody", RUN, "Review.", review_schema()); }),
            "Choose an existing active agent.");
  // The byte 0xFF never occurs in valid UTF-8, so the prompt cannot be stored as text.
  EXPECT_THROW(submit("Review \xff", review_schema()), UserError);
  EXPECT_EQ(requests_stored(), 0);
  EXPECT_EQ(messages(), 0);
}

TEST_F(RequestStore, ASessionWhoseToolsPredateRequestsIsRefused) {
  // The second argument opens the session with a configuration that lacks the request tools. An
  // agent there could receive the message but could not read or answer the request.
  open_session(SID, false);
  EXPECT_EQ(refusal([&] { submit("Review.", review_schema()); }),
            "Reopen this agent session to enable project proposals; its current tools predate this capability.");
  // With the configuration file gone, it cannot be told which tools the session has. That is
  // raised as a different exception type from the refusal above.
  fs::remove(data_ / "agent-configs" / "s1.json");
  EXPECT_THROW(submit("Review.", review_schema()), FolderUnavailable);
  EXPECT_EQ(requests_stored(), 0);
}

TEST_F(RequestStore, AFullQueueLeavesTheRequestNeedingAttention) {
  open_session();
  // Half of the hundred messages are queued and half are sending, so reaching the limit shows that
  // both states count.
  for (int i = 0; i < 100; ++i)
    sql("INSERT INTO messages VALUES(?,?,'work','user',?,'t')", {uuid(i), SID, i % 2 ? "queued" : "sending"});
  EXPECT_EQ(refusal([&] { submit("Review.", review_schema()); }),
            "This agent has 100 queued messages. Review or cancel queued work before adding more.");
  // Unlike the earlier refusals, this one leaves a row behind, because the request is stored
  // before its message is queued. The row is marked so that the owner can see what happened.
  auto stored = row("SELECT * FROM structured_requests");
  EXPECT_EQ(stored["status"], "needs_attention");
  EXPECT_EQ(stored["error"], "The request could not be queued.");
  EXPECT_EQ(stored["updated"], stored["created"]);
  // A repeat finds the stored row and queues nothing.
  sql("UPDATE messages SET status='cancelled'");
  // The queue has room again, yet the repeat still returns the saved row. Identity is checked
  // first, so a failed request is not quietly sent a second time.
  EXPECT_EQ(submit("Review.", review_schema())["status"], "needs_attention");
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM messages WHERE id=?", {stored["id"].get<std::string>()})["n"], 0);
  // The journal record is written after the message has been queued, so a failed submission leaves
  // none.
  EXPECT_EQ(journal(), 0);
}

TEST_F(RequestStore, DeliveryRunsTheRequestOnItsSession) {
  open_session();
  auto id = running(review_schema());
  EXPECT_EQ(request(id)["status"], "running");
  EXPECT_EQ(message_status(id), "delivered");
  EXPECT_EQ(session_row(SID)["active_message"], id);
  // active finds the request through the session's active_message, which delivery has just set to
  // the request's id.
  EXPECT_EQ(requests().active(session_row(SID)).value()["id"], id);
}

TEST_F(RequestStore, RestartSetsUnfinishedRequestsAsideAndCancelsTheirQueuedMessages) {
  open_session();
  // The order matters: the first three are the unfinished statuses, which the check i < 3 below
  // relies on, and the message list further down follows the same positions.
  const char* statuses[] = {"queued", "running", "reporting", "completed", "failed", "cancelled", "needs_attention"};
  for (int i = 0; i < 7; ++i) {
    // Each row gets its own error and time, so an overwritten value can be told from one left
    // alone.
    sql("INSERT INTO structured_requests(id,session_id,status,error,updated) VALUES(?,?,?,?,?)",
        {uuid(i), SID, statuses[i], std::string("old ") + statuses[i], "t" + std::to_string(i)});
    hub().enqueue(SID, "typed", uuid(i), "structured:" + uuid(i));
  }
  // Messages 1 and 2 have already left the queue. They show that the restart cancels messages that
  // are still queued and leaves the other states as they are.
  sql("UPDATE messages SET status='delivered' WHERE id=?", {uuid(1)});
  sql("UPDATE messages SET status='uncertain' WHERE id=?", {uuid(2)});
  hub().enqueue(SID, "owner", uuid(50));
  // Runs the startup again over the same database, as a service restart does.
  start();
  for (int i = 0; i < 7; ++i) {
    auto stored = request(uuid(i));
    bool unfinished = i < 3;
    EXPECT_EQ(stored["status"], unfinished ? "needs_attention" : statuses[i]) << statuses[i];
    EXPECT_EQ(stored["error"], unfinished ? "Service restarted before the result and provider stop were both confirmed."
                                          : std::string("old ") + statuses[i]);
    // The time of the last change is kept even for the requests that are set aside, so it still
    // tells when work on them stopped.
    EXPECT_EQ(stored["updated"], "t" + std::to_string(i));
  }
  // Position 0 is cancelled because its request was unfinished and its message still queued.
  // Position 6 is cancelled too, since its request already needed attention. Positions 3 to 5 keep
  // their queued messages because their requests had ended.
  const char* messages[] = {"cancelled", "delivered", "uncertain", "queued", "queued", "queued", "cancelled"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(message_status(uuid(i)), messages[i]) << statuses[i];
  // The owner's message has no structured source, so the restart does not touch it.
  EXPECT_EQ(message_status(uuid(50)), "queued");
}

TEST_F(RequestStore, Lookups) {
  open_session();
  EXPECT_EQ(refusal([&] { request("missing"); }), "This structured request is unavailable.");
  sql("INSERT INTO structured_requests(id,session_id,status) VALUES('r1',?,'completed'),('r2','s2','running')", {SID});
  EXPECT_FALSE(requests().active({{"id", SID}, {"active_message", ""}}));
  EXPECT_FALSE(requests().active({{"id", SID}, {"active_message", nullptr}}));
  EXPECT_FALSE(requests().active({{"id", SID}, {"active_message", uuid(9)}}));
  EXPECT_FALSE(requests().active({{"id", SID}, {"active_message", "r2"}})) << "a request of another session";
  // active does not filter by status, so a caller that needs an unfinished request has to check
  // the status itself.
  EXPECT_EQ(requests().active({{"id", SID}, {"active_message", "r1"}}).value()["status"], "completed");

  EXPECT_EQ(requests().parts("missing"), Json::array());
  // The rows are inserted in the opposite order to the expected one. Paths sort by byte value, and
  // the capital "B" comes before the small "a".
  sql("INSERT INTO structured_parts VALUES('r1','a.md','x'),('r1','B.md','\u00e9')");
  EXPECT_EQ(requests().parts("r1"), platform::parse_json(R"([{"path":"B.md","content":"é"},{"path":"a.md","content":"x"}])"));
  // The short form replaces the content with its size and digest. The size counts characters, here
  // 1, while the digest is taken over the two UTF-8 bytes of that character.
  EXPECT_EQ(requests().parts("r1", true)[0],
            (Json{{"path", "B.md"}, {"characters", 1}, {"sha256", platform::crypto::sha256_hex("\xC3\xA9")}}));
}

// A run that retries an earlier one, with the same candidate copy, and two earlier
// requests of the agent in that run.
class RestoreParts : public RequestStore {
 protected:
  // Meets all the conditions for a restore, so a test can break them one at a time. Request "mine"
  // already has b.md, the newer request has a.md and b.md, and the older one has a different a.md.
  void SetUp() override {
    RequestStore::SetUp();
    run_file(EARLIER, "candidate/src/app.js", "one");
    run_file(RUN, "candidate/src/app.js", "one");
    retry(Json(EARLIER));
    stored("older", EARLIER, "2030-01-01T00:00:00+00:00", {{"a.md", "old"}});
    stored("newer", EARLIER, "2030-01-02T00:00:00+00:00", {{"a.md", "new a"}, {"b.md", "new b"}});
    sql("INSERT INTO structured_requests(id,run_id,agent,project) VALUES('mine',?,?,?)", {RUN, AGENT, project_.string()});
    sql("INSERT INTO structured_parts VALUES('mine','b.md','my b')");
  }
  // Takes Json so that a test can write null, a number or a malformed id as the run being retried.
  void retry(const Json& earlier) {
    run_file(RUN, "project.json", Json{{"path", project_.string()}, {"retryOf", earlier}}.dump());
  }
  void stored(const std::string& id, const std::string& rid, const std::string& created,
              const std::map<std::string, std::string>& files) {
    sql("INSERT INTO structured_requests(id,run_id,agent,project,created) VALUES(?,?,?,?,?)",
        {id, rid, AGENT, project_.string(), created});
    for (const auto& [path, content] : files) sql("INSERT INTO structured_parts VALUES(?,?,?)", {id, path, content});
  }
  // Returns the parts of "mine" after the attempt, so a restore that copies nothing is seen as an
  // unchanged list.
  Json restore(const Json& schema = files_schema()) {
    requests().restore_parts("mine", RUN, AGENT, schema);
    return requests().parts("mine");
  }
  const Json untouched = platform::parse_json(R"([{"path":"b.md","content":"my b"}])");
  static inline const std::string EARLIER = "0b8a7a5e-1f0e-4c1b-8f5e-0b8a7a5e1f0e";
};

TEST_F(RestoreParts, CopiesTheNewestEarlierRequestKeepingItsOwnParts) {
  // a.md comes from the newer request, not from the older one with "old". b.md keeps "my b",
  // because a restore fills gaps and does not overwrite.
  EXPECT_EQ(restore(), platform::parse_json(R"([{"path":"a.md","content":"new a"},{"path":"b.md","content":"my b"}])"));
}

TEST_F(RestoreParts, TheRetryIdIsReadInAnySpellingButMatchedAsWritten) {
  std::string upper = EARLIER;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  retry(Json(upper));
  EXPECT_EQ(restore(), untouched) << "the earlier requests name the run in lower case";
}

TEST_F(RestoreParts, CopiesNothingWhenTheConditionsFail) {
  // The review schema has no files, so there is nothing for staged parts to belong to. As no
  // attempt in this test copies anything, each check starts from the same rows.
  EXPECT_EQ(restore(review_schema()), untouched);
  for (const Json& earlier : {Json(), Json(""), Json("not-a-uuid"), Json(5)}) {
    retry(earlier);
    EXPECT_EQ(restore(), untouched) << earlier.dump();
  }
  // The valid retry id is put back first, so that the next refusal can come only from the changed
  // candidate copy. The content is likewise put back before a file is added.
  retry(Json(EARLIER));
  run_file(RUN, "candidate/src/app.js", "one!");
  EXPECT_EQ(restore(), untouched) << "one character differs";
  run_file(RUN, "candidate/src/app.js", "one");
  run_file(RUN, "candidate/src/more.js", "x");
  EXPECT_EQ(restore(), untouched) << "one more file";
  fs::remove_all(data_ / "runs" / EARLIER / "candidate");
  EXPECT_EQ(restore(), untouched) << "the earlier candidate copy is missing";
  run_file(RUN, "project.json", "{not json");
  EXPECT_EQ(restore(), untouched);
  fs::remove(data_ / "runs" / RUN / "project.json");
  EXPECT_EQ(restore(), untouched);
}

TEST_F(RestoreParts, ALostRestoreIsReportedOnStandardError) {
  retry(Json("not-a-uuid"));
  ::testing::internal::CaptureStderr();
  // The failure does not reach the caller: a submission must go through even when the earlier
  // files cannot be brought over.
  restore();
  auto written = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(written, HasSubstr(std::string("staged files of request mine were not restored: ") + platform::uuid::malformed));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

TEST_F(RestoreParts, SubmissionRestoresIntoTheNewRequest) {
  open_session();
  // The new request starts without parts of its own, so both files are copied. b.md is "new b" and
  // not "my b", since "mine" belongs to the current run and not to the one being retried.
  auto id = submit("Propose.", files_schema())["id"].get<std::string>();
  EXPECT_EQ(requests().parts(id),
            platform::parse_json(R"([{"path":"a.md","content":"new a"},{"path":"b.md","content":"new b"}])"));
}

// A turn stop reached inside an open write of the session database (the hook's status
// transaction) uses that same transaction; a connection of its own would wait for the
// write to end and fail as locked.
TEST_F(RequestStore, AStopInsideAnOpenWriteDoesNotWaitForIt) {
  open_session();
  auto id = running(review_schema());
  // The row is taken while the request is still the session's active message, as stopped needs it
  // to find the request.
  auto session = session_row(SID);
  sql("UPDATE structured_requests SET status='reporting',result='{}' WHERE id=?", {id});
  hub().db([&](Connection& c) {
    // This update opens the write that stopped must join. The order matters, because before it
    // there would be no lock to wait for.
    c.run("UPDATE sessions SET status='idle' WHERE id=?", {SID});
    requests().stopped(session, false);
  });
  EXPECT_EQ(request(id)["status"], "completed");
  // Both changes are visible after the call, so they were committed together.
  EXPECT_EQ(session_row(SID)["status"], "idle");
}

}  // namespace
}  // namespace quorvel::testing
