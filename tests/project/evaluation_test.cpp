// Evaluation sets and the recorded-output evaluation over the real session database,
// the real vault and the installation's evaluation helper; a fake helper stands in
// only for a helper that fails or hangs.
#include <gtest/gtest.h>

#include "hub/agent_observability.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "project/evaluation_datasets.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

namespace datasets = project::evaluation_datasets;

// The lowercase canonical spelling, so a test can pass an upper-case or braced form of the same id
// and compare what comes back with this.
const std::string SET = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Every test starts with the hub running and session "s1" in place; the saved-answer references
// and recorded evaluations below rely on that session belonging to project().
class Evaluation : public Hub {
 protected:
  void SetUp() override {
    start();
    add_session("s1");
  }
  std::string project() const { return project_.string(); }

  // Without an evaluator the run goes through the installation's real helper; a test passes
  // fake(...) to make the helper fail, hang or interfere.
  Json act(Json body, const std::optional<hub::Evaluator>& evaluator = std::nullopt) {
    return datasets::action(hub(), project(), body, evaluator);
  }
  std::string refused(Json body, const std::optional<hub::Evaluator>& evaluator = std::nullopt) {
    return refusal([&] { act(std::move(body), evaluator); });
  }

  // A null version is left out of the body rather than sent as null. That is the form of a first
  // save; saving over an existing set needs its current version number.
  Json save(const Json& cases, const Json& version = nullptr, const std::string& id = SET) {
    Json body = {{"action", "save-dataset"}, {"id", id}, {"name", "Checks"}, {"cases", cases}};
    if (!version.is_null()) body["version"] = version;
    return act(body);
  }

  // A hook event of session `sid`; returns its `seq`.
  std::int64_t hook_event(const std::string& sid, const Json& body) {
    hub().event(sid, "hook", body);
    // MAX runs over the whole table, not just the events of `sid`, so it gives the new event's seq
    // only while nothing else records an event between these two calls.
    return row("SELECT MAX(seq) AS seq FROM events")["seq"];
  }

  // The program path goes in front of the options, so the vector is the complete command line. The
  // limit is how long the helper may run; only the hang test shortens it.
  static hub::Evaluator fake(std::vector<std::string> options, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    options.insert(options.begin(), std::string(QUORVEL_FAKES_DIR) + "/fake_evaluator");
    return {options, limit};
  }

  std::int64_t receipts(const std::string& operation) {
    return static_cast<std::int64_t>(
        vault_rows("SELECT id FROM reads WHERE operation='" + operation + "'").size());
  }

  // Case "b" stands before "a", so the order of the set can be told from sorted key order: results
  // come back b, a, while the stored inputs are written a, b. Case "a" leaves out `required`, and
  // "note" is a key that the stored definition drops.
  const Json cases = Json::array({{{"id", "b"}, {"required", {"SQLite"}}, {"forbidden", {"TODO"}}, {"note", "x"}},
                                  {{"id", "a"}, {"forbidden", {"rm -rf"}}}});
};

TEST_F(Evaluation, SetsAreVersionedAndRefusedByTheirRules) {
  // Braces and capitals are accepted when saving, and the id is stored and returned in canonical
  // form, so the later saves under SET continue the same set.
  EXPECT_EQ(save(cases, nullptr, "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"), (Json{{"id", SET}, {"version", 1}}));
  EXPECT_EQ(save(cases, 1), (Json{{"id", SET}, {"version", 2}}));
  // A version is compared as a number: 2.0 matches the stored 2 and yields 3. The string "3" below
  // is refused although 3 is then the current version.
  EXPECT_EQ(save(cases, 2.0), (Json{{"id", SET}, {"version", 3}}));
  const std::string changed = "This evaluation set changed or belongs to another project.";
  EXPECT_EQ(refusal([&] { save(cases, 1); }), changed);
  EXPECT_EQ(refusal([&] { save(cases, "3"); }), changed);
  EXPECT_EQ(refusal([&] { save(cases); }), changed);
  // Version 3 is current here, so the project path alone causes this refusal.
  EXPECT_EQ(refusal([&] { datasets::action(hub(), "/elsewhere", {{"action", "save-dataset"}, {"id", SET},
                                                                   {"name", "N"}, {"cases", cases}, {"version", 3}}); }),
            changed);
  struct Case {
    Json body;
    std::string message;
  };
  const std::string names = "Use a name and 1\u201350 evaluation cases.";
  const std::string ids = "Each case needs a unique short ID.";
  const std::string phrases = "Each case needs 1\u201330 required or forbidden phrases, up to 200 characters each.";
  // Starts from a body that would be accepted, under a fresh id, and replaces only the given keys.
  // A refusal therefore comes from the changed field and not from a version conflict with SET.
  auto with = [&](Json changes) {
    Json body = {{"action", "save-dataset"}, {"id", platform::uuid::v4()}, {"name", "N"}, {"cases", cases}};
    for (auto& [key, value] : changes.items()) body[key] = value;
    return body;
  };
  // The 201-character phrase sits one past its limit. An explicit null for `required` is refused
  // even beside a valid `forbidden`, whereas leaving the key out is allowed, as case "a" of the
  // fixture shows.
  const std::vector<Case> table = {
      {with({{"name", std::string(121, 'n')}}), names},
      {with({{"name", ""}}), names},
      {with({{"cases", Json::array()}}), names},
      {with({{"cases", Json::object()}}), names},
      {with({{"cases", Json::array({{{"id", "a"}, {"required", {"x"}}}, {{"id", "a"}, {"required", {"y"}}}})}}), ids},
      {with({{"cases", Json::array({{{"id", 7}, {"required", {"x"}}}})}}), ids},
      {with({{"cases", Json::array({"text"})}}), ids},
      {with({{"cases", Json::array({{{"id", "a"}}})}}), phrases},
      {with({{"cases", Json::array({{{"id", "a"}, {"required", nullptr}, {"forbidden", {"x"}}}})}}), phrases},
      {with({{"cases", Json::array({{{"id", "a"}, {"required", {std::string(201, 'p')}}}})}}), phrases},
      {with({{"cases", Json::array({{{"id", "a"}, {"required", {""}}}})}}), phrases},
      {with({{"action", "Save-Dataset"}}), "Unknown dataset action."},
      {with({{"id", "not-a-uuid"}}), platform::uuid::malformed},
  };
  for (const auto& item : table) EXPECT_EQ(refused(item.body), item.message) << item.body.dump();
  // A body with no action at all ends in NotFound, while an action that is present but unknown is
  // refused with a sentence.
  EXPECT_THROW(act({{"id", SET}}), NotFound);
  // The stored definition keeps only id, required and forbidden, in that order.
  auto view = datasets::state(hub(), project());
  // The three entries are the three saved versions of one set, newest first. The refused saves
  // above left nothing behind.
  ASSERT_EQ(view["datasets"].size(), 3u);
  EXPECT_EQ(view["datasets"][0]["version"], 3);
  EXPECT_EQ(view["datasets"][0]["cases"][0],
            (Json{{"id", "b"}, {"required", {"SQLite"}}, {"forbidden", {"TODO"}}}));
  // A phrase list left out when saving comes back as an empty array, so readers of the view find
  // both keys.
  EXPECT_EQ(view["datasets"][0]["cases"][1], (Json{{"id", "a"}, {"required", Json::array()}, {"forbidden", {"rm -rf"}}}));
  EXPECT_EQ(view["policy"],
            "These are explicit phrase checks, not a correctness judge. Each run saves exact dataset version and output "
            "snapshots. Feedback does not change the measured score.");
}

TEST_F(Evaluation, ARunFreezesTextsAndSavedAnswersAndRunsOnce) {
  save(cases);
  auto seq = hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", "We use SQLite. TODO"}});
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", ""}});
  const std::string run = "00000000-0000-4000-8000-0000000000aa";
  // The command id is sent in upper case, while the run is stored and reported in lower case.
  // Output "b" refers to a saved answer by session and seq; output "a" is given as plain text.
  Json body = {{"action", "evaluate-dataset"},
               {"commandId", "00000000-0000-4000-8000-0000000000AA"},
               {"id", SET},
               {"version", 1},
               {"outputs", {{"b", {{"sessionId", "s1"}, {"eventSeq", seq}}}, {"a", "all clean"}}}};
  auto result = act(body);
  ASSERT_EQ(result["results"].size(), 2u);
  // Results follow the order of the set, not of the outputs, and each runId is the command id, a
  // colon and the case id.
  EXPECT_EQ(result["results"][0], (Json{{"id", "b"},
                                        {"runId", run + ":b"},
                                        {"passed", false},
                                        {"missingRequired", Json::array()},
                                        {"foundForbidden", {"TODO"}}}));
  // Case "a" has no required phrases and "all clean" does not contain "rm -rf", so it passes.
  EXPECT_EQ(result["results"][1]["passed"], true);
  EXPECT_NE(result["detail"].get<std::string>().find("exact, case-sensitive"), std::string::npos);
  auto stored = row("SELECT * FROM eval_batches WHERE id=?", {run});
  // This compares exact text: keys are sorted at each level, with a space after every colon and
  // comma. The referenced answer is copied in as text with its hash and source, while typed text
  // has a null source.
  EXPECT_EQ(stored["inputs"],
            "{\"a\": {\"sha256\": \"" + platform::crypto::sha256_hex("all clean") +
                "\", \"source\": null, \"text\": \"all clean\"}, \"b\": {\"sha256\": \"" +
                platform::crypto::sha256_hex("We use SQLite. TODO") + "\", \"source\": {\"eventSeq\": " +
                std::to_string(seq) + ", \"sessionId\": \"s1\"}, \"text\": \"We use SQLite. TODO\"}}");
  EXPECT_EQ(receipts("evaluate-dataset"), 1);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Evaluation dataset run'").size(), 1u);
  // The repeat answers the stored result without the helper: the fake would fail.
  EXPECT_EQ(act(body, fake({"--fail", "10"})), result);
  EXPECT_EQ(receipts("evaluate-dataset"), 1);
  // The change stays in `body`, so the copies made from it below carry it too. Those that must get
  // past the comparison with the stored run take a fresh command id.
  body["outputs"]["a"] = "changed";
  EXPECT_EQ(refused(body), "This evaluation run ID has different input.");

  // Puts one output in place of case "b" under a new command id, so that output is what gets
  // refused and not a clash with the earlier run.
  auto reference = [&](const Json& output) {
    Json other = body;
    other["commandId"] = platform::uuid::v4();
    other["outputs"]["b"] = output;
    return refused(other);
  };
  // The empty Stop event was recorded directly after the first one, so its seq is the next number.
  // It exists in the right session but holds no answer to evaluate.
  auto empty_stop = seq + 1;
  EXPECT_EQ(reference({{"sessionId", "s1"}, {"eventSeq", empty_stop}}),
            "Choose an exact completed response event from this project.");
  EXPECT_EQ(reference({{"sessionId", "nobody"}, {"eventSeq", seq}}),
            "This agent session belongs to a different project or is unavailable.");
  EXPECT_EQ(reference(std::string(50'001, 'x')),
            "Each output must be text up to 50,000 characters or a saved response reference.");
  Json unnamed = body;
  unnamed["commandId"] = platform::uuid::v4();
  unnamed["outputs"]["b"] = {{"sessionId", "s1"}};
  EXPECT_THROW(act(unnamed), NotFound);
  Json fewer = body;
  // The command id here is still that of the stored run, yet the refusal is about the outputs:
  // their ids are checked before the input is compared with the earlier run.
  fewer["outputs"].erase("a");
  EXPECT_EQ(refused(fewer), "Output IDs must exactly match this dataset version.");
  fewer["outputs"] = Json::array();
  EXPECT_EQ(refused(fewer), "Provide an output for every case.");
  // Saving turns this spelling into SET, but a run looks the id up as given and finds no set. The
  // outputs are still an array, so the set is looked up before the outputs are checked.
  fewer["id"] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  EXPECT_EQ(refused(fewer), "Choose a saved dataset version.");
}

TEST_F(Evaluation, AFailingOrHangingHelperStoresNoRun) {
  save(cases);
  Json body = {{"action", "evaluate-dataset"},
               {"commandId", platform::uuid::v4()},
               {"id", SET},
               {"version", 1},
               {"outputs", {{"a", "x"}, {"b", "y"}}}};
  auto message = refused(body, fake({"--fail", "3000"}));
  const std::string prefix = "Dataset evaluation failed: ";
  // Of the 3000 characters the fake is asked for, 1000 are kept after the prefix. They are the
  // last ones, since the closing "END" survives.
  ASSERT_EQ(message.size(), prefix.size() + 1000);
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_EQ(message.substr(message.size() - 3), "END");
  // The fake sleeps 20 seconds against a limit of 300 ms. The timeout reaches the caller as its
  // own exception and is not turned into a "failed" sentence.
  EXPECT_THROW(act(body, fake({"--sleep-ms", "20000"}, std::chrono::milliseconds(300))), platform::process::Timeout);
  // Both attempts used the same command id, and the second reached the helper again because the
  // first had stored nothing under it.
  EXPECT_TRUE(row("SELECT * FROM eval_batches").is_null());
  EXPECT_EQ(receipts("evaluate-dataset"), 2);  // the receipts stay
}

TEST_F(Evaluation, AJournalFailureAfterTheStoredRunAnswersItAndARepeatJournalsIt) {
  save(cases);
  // The fake gets this path through --link, and what it leaves there makes the journal step fail
  // until the test removes it.
  const fs::path current = project_ / ".quorvel" / "vault" / "CURRENT.md";
  Json body = {{"action", "evaluate-dataset"},
               {"commandId", platform::uuid::v4()},
               {"id", SET},
               {"version", 1},
               {"outputs", {{"a", "x"}, {"b", "y"}}}};
  auto result = act(body, fake({"--link", current.string()}));
  EXPECT_EQ(result, (Json{{"results", Json::array()}}));
  EXPECT_FALSE(row("SELECT id FROM eval_batches").is_null());
  EXPECT_TRUE(vault_rows("SELECT id FROM records WHERE title='Evaluation dataset run'").empty());
  fs::remove(current);
  // This call has the real helper at hand, which would report both cases. Getting the empty list
  // back shows that the stored result was answered, and only the absent journal record was added.
  EXPECT_EQ(act(body), result);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Evaluation dataset run'").size(), 1u);
  EXPECT_EQ(act(body), result);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Evaluation dataset run'").size(), 1u);

  // The same for a session's recorded answer.
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", "Done."}});
  // Recorded evaluations take their helper from this member instead of an argument, so the fake
  // stays set for the repeat too. If the repeat ran it, the path would be blocked again and the
  // record would not appear.
  stack().observability.evaluator = fake({"--link", current.string()});
  Json check = {{"sessionId", "s1"}, {"commandId", platform::uuid::v4()}, {"required", {"Done"}}};
  auto checked = stack().observability.evaluate(project(), check);
  EXPECT_TRUE(vault_rows("SELECT id FROM records WHERE title='Recorded output evaluation'").empty());
  fs::remove(current);
  EXPECT_EQ(stack().observability.evaluate(project(), check), checked);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Recorded output evaluation'").size(), 1u);
}

TEST_F(Evaluation, ARequestWithTheSameIdThatFinishedFirstStands) {
  const std::string database = (data_ / "agent-sessions.sqlite3").string();
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", "Done."}});
  const std::string id = "00000000-0000-4000-8000-0000000000cc";
  // The fake inserts a finished row with the same id while the evaluation is waiting for it, so
  // the evaluation meets that row when it comes to store its own result.
  auto first_finished = [&](const std::string& criteria) {
    return fake({"--sql", database,
                 "INSERT INTO evaluations VALUES('" + id + "','" + project() + "','s1','" + criteria +
                     "','{\"first\": true}','t')"});
  };
  Json check = {{"sessionId", "s1"}, {"commandId", id}, {"required", {"Done"}}};
  // The criteria must match the stored text exactly, including spaces and the empty list for the
  // absent `forbidden`. They do, so the earlier row's result is returned in place of this
  // request's own.
  stack().observability.evaluator = first_finished("{\"required\": [\"Done\"], \"forbidden\": []}");
  EXPECT_EQ(stack().observability.evaluate(project(), check), (Json{{"first", true}}));
  // The row has to go before the next fake can insert one under the same id.
  sql("DELETE FROM evaluations");
  stack().observability.evaluator = first_finished("{\"required\": [\"Other\"], \"forbidden\": []}");
  EXPECT_EQ(refusal([&] { stack().observability.evaluate(project(), check); }),
            "This evaluation request ID contains different input.");

  save(cases);
  const std::string run = platform::uuid::v4();
  Json body = {{"action", "evaluate-dataset"}, {"commandId", run}, {"id", SET}, {"version", 1},
               {"outputs", {{"a", "x"}, {"b", "y"}}}};
  // The stored inputs read 'other', which cannot equal the inputs of this request, so the earlier
  // run is not returned as its answer.
  auto other_run = fake({"--sql", database,
                         "INSERT INTO eval_batches VALUES('" + run + "','" + project() + "','" + SET +
                             "',1,'other','{\"results\": []}','t')"});
  EXPECT_EQ(refused(body, other_run), "Another evaluation used this request ID.");
}

TEST_F(Evaluation, FeedbackLabelsOneCaseResultOnce) {
  save(cases);
  const std::string run = platform::uuid::v4();
  act({{"action", "evaluate-dataset"}, {"commandId", run}, {"id", SET}, {"version", 1},
       {"outputs", {{"a", "x"}, {"b", "y"}}}});
  const std::string id = platform::uuid::v4();
  // Feedback has a command id of its own, apart from the run it labels, so a repeat is recognised
  // by that id and adds no second row.
  Json body = {{"action", "feedback"}, {"commandId", id}, {"runId", run}, {"caseId", "a"}, {"label", "useful"}};
  EXPECT_EQ(act(body), (Json{{"saved", true}}));
  EXPECT_EQ(act(body), (Json{{"saved", true}}));
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM eval_feedback")["n"], 1);
  EXPECT_EQ(row("SELECT note FROM eval_feedback")["note"], "");
  Json changed = body;
  changed["note"] = "more";
  EXPECT_EQ(refused(changed), "Feedback ID already contains different input.");
  const std::string labels = "Choose feedback and a note up to 4,000 characters.";
  // Labels are case-sensitive, and a null note is refused although leaving the note out stores an
  // empty one. The last note is one character too long.
  for (const Json& wrong : {Json{{"label", "Useful"}}, Json{{"note", nullptr}}, Json{{"note", std::string(4001, 'n')}}}) {
    Json other = body;
    other["commandId"] = platform::uuid::v4();
    for (auto& [key, value] : wrong.items()) other[key] = value;
    EXPECT_EQ(refused(other), labels) << wrong.dump();
  }
  Json missing = body;
  missing["commandId"] = platform::uuid::v4();
  missing["caseId"] = "zzz";
  EXPECT_EQ(refused(missing), "Choose a saved case result in this project.");
  auto view = datasets::state(hub(), project());
  EXPECT_EQ(view["runs"].size(), 1u);
  // The run list leaves out the stored inputs, which hold the full output texts.
  EXPECT_FALSE(view["runs"][0].contains("inputs"));
  EXPECT_EQ(view["feedback"][0]["project"], project());
}

TEST_F(Evaluation, TheViewListsCompletedAnswersOfThisProjectOnly) {
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", ""}});
  hook_event("s1", {{"hook_event_name", "StopFailure"}, {"last_assistant_message", "x"}});
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", nullptr}});
  // A payload that is a plain string and not an object must not break the view.
  hook_event("s1", "not json");
  auto view = datasets::state(hub(), project());
  ASSERT_EQ(view["responses"].size(), 1u);
  EXPECT_EQ(view["responses"][0]["sessionId"], "s1");
  EXPECT_EQ(view["responses"][0]["agent"], "coder");
  // The project is matched as exact text, so a trailing slash already names a different project.
  EXPECT_EQ(datasets::state(hub(), project() + "/")["responses"].size(), 0u);
}

class RecordedEvaluation : public Evaluation {
 protected:
  // Fills in session "s1" unless the body names another one, as the wrong-project check below
  // does.
  Json evaluate(Json body) {
    body["sessionId"] = body.value("sessionId", Json("s1"));
    return stack().observability.evaluate(project(), body);
  }
};

TEST_F(RecordedEvaluation, TheNewestNonEmptyAnswerIsCheckedOnce) {
  EXPECT_EQ(refusal([&] { evaluate({{"commandId", platform::uuid::v4()}, {"required", {"x"}}}); }),
            "This session has no completed response to evaluate.");
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", "Tests pass with SQLite."}});
  // The newest event has an empty answer and is passed over; the text checked is the one before
  // it.
  hook_event("s1", {{"hook_event_name", "Stop"}, {"last_assistant_message", ""}});
  const std::string id = "00000000-0000-4000-8000-0000000000bb";
  Json body = {{"commandId", id}, {"forbidden", {"TODO"}}};
  auto result = evaluate(body);
  EXPECT_EQ(result["runId"], id);
  EXPECT_EQ(result["passed"], true);
  EXPECT_EQ(result["forbidden"], (Json::array({{{"phrase", "TODO"}, {"found", false}}})));
  auto stored = row("SELECT * FROM evaluations WHERE id=?", {id});
  // The absent `required` is stored as an empty list, so the repeat below, which spells it out,
  // counts as the same input.
  EXPECT_EQ(stored["criteria"], "{\"required\": [], \"forbidden\": [\"TODO\"]}");
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE id='evaluation:" + id + "'").size(), 1u);
  // A repeat in upper case answers the stored result and runs nothing.
  stack().observability.evaluator = fake({"--fail", "5"});
  Json again = {{"commandId", "00000000-0000-4000-8000-0000000000BB"}, {"required", Json::array()}, {"forbidden", {"TODO"}}};
  EXPECT_EQ(evaluate(again), result);
  again["forbidden"] = {"TODO", "FIXME"};
  EXPECT_EQ(refusal([&] { evaluate(again); }), "This evaluation request ID contains different input.");
  const std::string phrases = "Provide at least one required or forbidden phrase, up to 30 of each.";
  // In turn: no list, null, neither list given, a phrase one character too long, and one phrase
  // more than the 30 allowed.
  for (const Json& wrong : {Json{{"required", "x"}}, Json{{"required", nullptr}}, Json::object(),
                            Json{{"required", Json::array({std::string(201, 'p')})}},
                            Json{{"forbidden", Json(std::vector<std::string>(31, "p"))}}}) {
    Json other = wrong;
    other["commandId"] = platform::uuid::v4();
    EXPECT_EQ(refusal([&] { evaluate(other); }), phrases) << wrong.dump();
  }
  auto message = refusal([&] { evaluate({{"commandId", platform::uuid::v4()}, {"required", {"x"}}}); });
  // The fake set above is still in use. Its five characters of output fit the message whole,
  // unlike the long one cut in the dataset test.
  EXPECT_EQ(message, "The Mastra evaluation did not finish: 01END");
  // The command id 5 is no UUID and there are no phrases, yet the session is what gets refused: it
  // is checked first.
  EXPECT_EQ(refusal([&] { evaluate({{"sessionId", "other"}, {"commandId", 5}}); }),
            "This agent session belongs to a different project or is unavailable.");
  EXPECT_THROW(evaluate({{"required", {"x"}}}), NotFound);
}

}  // namespace
}  // namespace quorvel::testing
