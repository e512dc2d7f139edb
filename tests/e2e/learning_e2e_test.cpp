// Project learning and evaluation through the running service: the fake agent files a
// suggestion with vault_write over the real MCP component, the owner reviews it over
// HTTP, CURRENT.md is read from disk, and the evaluation helper is the installation's.
#include "e2e/agent_fixture.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

// The fixture drives both sides of a suggestion: script() and turn() make the fake agent file it,
// while ok() and post() act as the owner. Suggestions, lessons and evaluation results are read
// back through the service, and the vault's files are opened directly where the test wants to see
// what was stored. Owner changes to the vault carry the current revision, so they are made one
// after another.
class Learning : public AgentRoad {
 protected:
  HttpAnswer post(const std::string& route, Json body) {
    body["projectPath"] = path_;
    return service_->post(route, body);
  }
  // For steps that must succeed: another status becomes an exception with the service's answer in
  // it. Tests of refusals use post() instead.
  Json ok(const std::string& route, const Json& body) {
    auto answer = post(route, body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  // Waits until the session is idle, so that a test's first message does not meet one that is
  // still starting.
  std::string open_session() {
    auto sid = start("quorvel-god");
    if (!eventually([&] { return status(sid) == "idle"; }, 60s)) throw std::runtime_error("session not idle: " + status(sid));
    return sid;
  }
  // Read anew for each change to the vault, because a change moves it on and a stored number would
  // soon be refused.
  std::int64_t revision() { return service_->get("/api/vault").json()["revision"]; }

  // An owner note; its record id.
  std::string note(const std::string& title, const std::string& body) {
    auto saved = ok("/api/vault", {{"action", "append"}, {"kind", "note"}, {"title", title}, {"body", body},
                                   {"commandId", platform::uuid::v4()}, {"revision", revision()}});
    // Relies on the answer listing the newly appended note first.
    return saved["entries"][0]["id"];
  }
  void owner_status(const std::string& id, const std::string& status) {
    ok("/api/vault", {{"action", "status"}, {"entryId", id}, {"status", status}, {"revision", revision()}});
  }

  Json learning() { return service_->get("/api/project-learning").json(); }
  Json suggestion(const std::string& id) {
    // The view is kept in a named object because the loop runs over a part of it; looping over
    // learning()["observations"] directly could leave a reference into a destroyed temporary. An
    // unknown id gives null, so the comparisons that follow fail.
    const Json view = learning();
    for (const auto& entry : view["observations"])
      if (entry["id"] == id) return entry;
    return nullptr;
  }

  // `text` must be the cited note's full body, since its digest is what ties the suggestion to
  // that evidence. The quote is passed separately so that a test can give one that does not occur
  // in it.
  static Json observation_body(const std::string& command, const std::string& id, const std::string& text,
                               const std::string& quote) {
    return {{"quorvelObservation", 1},
            {"commandId", command},
            {"summary", "Release on Fridays."},
            {"sources", Json::array({{{"id", id}, {"digest", platform::crypto::sha256_hex(text)}, {"quote", quote}}})}};
  }

  // The mcp answers of the fake agent's vault_write calls so far.
  std::vector<Json> vault_writes() {
    std::vector<Json> found;
    for (const auto& entry : log("mcp"))
      if (entry["name"] == "vault_write") found.push_back(entry);
    return found;
  }
  // `writes` is the total since the start, not the number in this turn: three turns pass 1, 2 and
  // 3. Idle alone would not do, because the session may still be idle just after the message is
  // sent.
  void turn(const std::string& sid, std::size_t writes) {
    message(sid, "Work on the release.");
    if (!eventually([&] { return vault_writes().size() >= writes && status(sid) == "idle"; }, 120s))
      throw std::runtime_error("the turn did not end: " + status(sid));
  }

  fs::path vault() const { return project_ / ".quorvel" / "vault"; }
  std::int64_t records() {
    Connection c(vault() / "vault.sqlite3");
    return c.query_one("SELECT COUNT(*) AS n FROM records")->integer("n");
  }
};

TEST_F(Learning, ASuggestionOverMcpBecomesALessonAndChangedEvidenceRetiresIt) {
  const std::string text = "Releases go out on Fridays after the checks.";
  const std::string cited = note("Ship weekly", text);
  // Chosen by the sender and used as the suggestion's id from here on: suggestion() finds it by
  // this value and the adoption names it.
  const std::string command = platform::uuid::v4();
  const Json args = {{"kind", "note"},
                     {"title", "Fridays"},
                     {"body", platform::json_text(observation_body(command, cited, text, "on Fridays"))}};
  // One script serves the three turns below, so the agent files the identical suggestion each
  // time. What changes between the answers is only the state of the service: disabled, then
  // pending, then duplicate.
  script({"mcp vault_write " + platform::json_text(args), "reply Released."});
  const std::string sid = open_session();

  turn(sid, 1);
  EXPECT_NE(vault_writes()[0].dump().find("Project learning suggestions are disabled."), std::string::npos)
      << vault_writes()[0].dump();
  // Version 0 is refused although the test has saved no settings yet; they start at version 1,
  // which the next request names.
  auto refused = post("/api/project-learning",
                      {{"commandId", platform::uuid::v4()}, {"action", "save-policy"}, {"enabled", true}, {"version", 0}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Learning settings changed. Refresh first.");
  EXPECT_EQ(ok("/api/project-learning", {{"commandId", platform::uuid::v4()}, {"action", "save-policy"},
                                         {"enabled", true}, {"version", 1}}),
            (Json{{"saved", true}, {"enabled", true}}));

  // The refusal while learning was disabled did not use up the command id: the same suggestion is
  // now accepted as new.
  turn(sid, 2);
  EXPECT_EQ(vault_writes()[1]["answer"]["status"], "pending") << vault_writes()[1].dump();
  turn(sid, 3);
  EXPECT_EQ(vault_writes()[2]["answer"]["duplicate"], true) << vault_writes()[2].dump();

  // The refusals of the intake, in the order of their checks, through the tool route.
  const std::string other = note("Other", "A second note.");
  struct Case {
    Json args;
    std::string message;
  };
  auto body = [&](Json payload) { return Json{{"kind", "note"}, {"title", "T"}, {"body", platform::json_text(payload)}}; };
  // A new command id for each call, so that a row fails for its own reason and not as a repeat of
  // an earlier suggestion.
  auto fresh = [&](const std::string& quote) { return observation_body(platform::uuid::v4(), cited, text, quote); };
  Json extra = fresh("Fridays");
  extra["more"] = 1;
  Json twice = fresh("Fridays");
  twice["sources"].push_back(twice["sources"][0]);
  Json wrong_digest = fresh("Fridays");
  // A well-formed digest, but of a different text, as if the note had changed since the agent read
  // it.
  wrong_digest["sources"][0]["digest"] = platform::crypto::sha256_hex("other");
  // Takes the id already filed and changes only the quote, from "on Fridays" to "Fridays". An
  // identical repeat was answered as a duplicate; different content under the same id is refused.
  Json reused = observation_body(command, cited, text, "Fridays");
  // Each row breaks one rule and keeps the others. In the last one "on fridays" differs from the
  // source only in its capital letter, which shows that quotes are compared exactly.
  const std::vector<Case> table = {
      {body(extra), "Use the documented learning suggestion format."},
      {{{"kind", "decision"}, {"title", "T"}, {"body", platform::json_text(fresh("Fridays"))}},
       "Learning suggestions use note kind."},
      {Json{{"kind", "note"}, {"title", ""}, {"body", platform::json_text(fresh("Fridays"))}},
       "Use a short title and a proposed lesson up to 3,000 characters."},
      {body(Json{{"quorvelObservation", 1}, {"commandId", platform::uuid::v4()}, {"summary", "S"}, {"sources", Json::array()}}),
       "Cite 1\u20135 current vault sources."},
      {Json{{"kind", "note"}, {"title", "T"}, {"scope", "team"}, {"body", platform::json_text(fresh("Fridays"))}},
       "Choose a valid suggestion scope."},
      {body(reused), "This suggestion ID already has different content or ownership."},
      {body(twice), "Cite each source once."},
      {body(wrong_digest), "A cited source is unavailable or changed. Read current evidence first."},
      {body(fresh("on fridays")), "The supporting quote must occur exactly in its source."},
  };
  for (const auto& item : table) {
    auto answer = tool(sid, "vault_write", item.args);
    EXPECT_EQ(answer.status, 409) << item.args.dump();
    EXPECT_EQ(answer.json()["error"], item.message) << item.args.dump();
  }

  auto pending = suggestion(command);
  ASSERT_EQ(pending["status"], "pending");
  // Kept in a variable because the very same request is sent again below. The fingerprint comes
  // from the view just read and ties the adoption to the suggestion as the owner saw it.
  auto adopt = Json{{"commandId", platform::uuid::v4()},
                    {"action", "adopt"},
                    {"id", command},
                    {"fingerprint", pending["fingerprint"]},
                    {"title", "Release on Fridays"},
                    {"summary", "Releases go out on Fridays, after the checks pass."}};
  auto adopted = ok("/api/project-learning", adopt);
  const std::string lesson = adopted["recordId"];
  EXPECT_EQ(adopted, (Json{{"id", command}, {"status", "adopted"}, {"recordId", lesson}}));
  // The lesson has the title and summary that the owner sent with the adoption, not the agent's
  // "Fridays" and "Release on Fridays."
  EXPECT_NE(platform::files::read_file(vault() / "CURRENT.md")
                .find("## Release on Fridays\n\nReleases go out on Fridays, after the checks pass."),
            std::string::npos);
  {
    // Reads what the adoption left in the database: a control record under its command id, and a
    // derivation from the cited note to the lesson. That derivation names the evidence the lesson
    // rests on. The block closes the connection before the next request.
    Connection c(vault() / "vault.sqlite3");
    EXPECT_EQ(c.query_one("SELECT kind FROM records WHERE id=?", {adopt["commandId"].get<std::string>()})->text("kind"), "control");
    EXPECT_EQ(c.query_one("SELECT source FROM record_derivations WHERE derived=?", {lesson})->text("source"), cited);
  }
  auto before = records();
  // Repeating the command returns the first answer, and the unchanged record count shows that no
  // second lesson was made.
  EXPECT_EQ(ok("/api/project-learning", adopt), adopted);
  EXPECT_EQ(records(), before);

  // The owner supersedes the cited note: the suggestion is stale, its lesson superseded,
  // and the lesson cannot simply be made active again.
  owner_status(cited, "superseded");
  auto stale = suggestion(command);
  EXPECT_EQ(stale["status"], "stale");
  EXPECT_EQ(stale["adoptedLesson"]["status"], "superseded");
  // The revision is current, so the refusal is about the lesson itself and not about a stale read.
  auto restored = post("/api/vault", {{"action", "status"}, {"entryId", lesson}, {"status", "active"},
                                      {"revision", revision()}});
  EXPECT_EQ(restored.status, 409);
  EXPECT_EQ(restored.json()["error"], "This lesson needs a new suggestion and evidence review before adoption.");

  // A pending suggestion whose cited note is forgotten is wiped.
  const std::string second = platform::uuid::v4();
  // Cites the second note, so the withdrawal of the first has no part in what happens to this
  // suggestion.
  auto filed = tool(sid, "vault_write", body(observation_body(second, other, "A second note.", "second")));
  ASSERT_EQ(filed.status, 200) << filed.body;
  owner_status(other, "superseded");
  ok("/api/vault", {{"action", "forget"}, {"entryId", other}, {"commandId", platform::uuid::v4()},
                    {"revision", revision()}});
  auto wiped = suggestion(second);
  // The suggestion is still listed after the wipe, but its own title and summary are gone, so text
  // drawn from the forgotten note does not live on in it.
  EXPECT_EQ(wiped["status"], "deleted");
  EXPECT_EQ(wiped["title"], "Removed learning suggestion");
  EXPECT_EQ(wiped["summary"], "");
}

TEST_F(Learning, EvaluationSetsRunOverTextsAndSavedAnswersAndSessionsAreChecked) {
  script({"reply We ship with SQLite."});
  const std::string sid = open_session();
  message(sid, "Say how we ship.");
  // Idle alone could be seen before the turn has begun. The test needs the saved response, because
  // its event number goes into the evaluation run below.
  ASSERT_TRUE(eventually([&] { return !log("hook").empty() && status(sid) == "idle" &&
                                      !service_->get("/api/evaluation-datasets").json()["responses"].empty(); },
                         120s));
  const std::string set = platform::uuid::v4();
  const Json cases = Json::array({{{"id", "saved"}, {"required", {"SQLite"}}}, {{"id", "given"}, {"forbidden", {"TODO"}}}});
  // The first save carries no version and creates 1. Each later save names the latest version and
  // makes the next; sending 2 again once 3 exists is refused as stale.
  Json save = {{"action", "save-dataset"}, {"id", set}, {"name", "Shipping"}, {"cases", cases}};
  EXPECT_EQ(ok("/api/evaluation-datasets", save)["version"], 1);
  save["version"] = 1;
  EXPECT_EQ(ok("/api/evaluation-datasets", save)["version"], 2);
  save["version"] = 2;
  EXPECT_EQ(ok("/api/evaluation-datasets", save)["version"], 3);
  auto stale = post("/api/evaluation-datasets", save);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "This evaluation set changed or belongs to another project.");

  auto view = service_->get("/api/evaluation-datasets").json();
  // Three saves give three entries, as earlier versions are kept. That is why the run below can
  // ask for version 2 while 3 is the latest.
  ASSERT_EQ(view["datasets"].size(), 3u);
  const Json response = view["responses"][0];
  // The outputs are keyed by case id. `saved` points to an answer in the session by its event
  // number, `given` is the text itself.
  Json run = {{"action", "evaluate-dataset"},
              {"commandId", platform::uuid::v4()},
              {"id", set},
              {"version", 2},
              {"outputs", {{"saved", {{"sessionId", sid}, {"eventSeq", response["eventSeq"]}}}, {"given", "TODO later"}}}};
  auto result = ok("/api/evaluation-datasets", run);
  ASSERT_EQ(result["results"].size(), 2u);
  EXPECT_EQ(result["results"][0]["passed"], true);
  EXPECT_EQ(result["results"][1]["foundForbidden"], Json::array({"TODO"}));
  // The same command id returns the stored result. The single entry in `runs` further down
  // confirms that nothing was evaluated a second time.
  EXPECT_EQ(ok("/api/evaluation-datasets", run), result);
  // A run is addressed by the command id it was started with, and the label belongs to one case of
  // it.
  auto label = ok("/api/evaluation-datasets", {{"action", "feedback"}, {"commandId", platform::uuid::v4()},
                                               {"runId", run["commandId"]}, {"caseId", "given"}, {"label", "useful"}});
  EXPECT_EQ(label, (Json{{"saved", true}}));
  view = service_->get("/api/evaluation-datasets").json();
  EXPECT_EQ(view["runs"].size(), 1u);
  EXPECT_EQ(view["feedback"].size(), 1u);
  auto missing = post("/api/evaluation-datasets", {{"action", "evaluate-dataset"}, {"id", set}, {"version", 1}});
  EXPECT_EQ(missing.status, 404);

  // Checks the session's answer against phrases given in the request, without an evaluation set. A
  // check with no phrase would have nothing to decide and is refused below.
  auto checked = act("evaluate", {{"sessionId", sid}, {"commandId", platform::uuid::v4()}, {"required", {"SQLite"}}});
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json()["passed"], true);
  auto none = act("evaluate", {{"sessionId", sid}, {"commandId", platform::uuid::v4()}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.json()["error"], "Provide at least one required or forbidden phrase, up to 30 of each.");
}

}  // namespace
}  // namespace quorvel::testing
