// Delegation and reports: who may hand work to whom, the worker session that is
// opened or reused and bound to its supervisor, the queued messages, and the command
// ids that make every retry safe.
#include "platform/uuid.h"
#include "sessions/tool_fixture.h"

namespace quorvel::testing {
namespace {

// Tests compare refusal texts in full, so a reworded refusal in the tools fails here. These two
// are shared because several cases expect them.
constexpr const char* HIERARCHY = "Delegate through the department reporting hierarchy.";
constexpr const char* DIFFERENT_WORK = "This delegation ID was used for different work.";

// The constructor opens the session "chief" before any test body runs, so a test starts with one
// session and not with an empty table. It relies on the Tools base being usable as soon as its own
// constructor has finished.
class Delegation : public Tools {
 protected:
  Delegation() { member("chief", CHIEF); }

  Json delegate(const std::string& sid, const std::string& worker, const std::string& instruction,
                const std::string& command) {
    return use(sid, "delegate", {{"agentId", worker}, {"instruction", instruction}, {"commandId", command}});
  }
  // Insertion order through rowid makes index 0 the oldest message of the session.
  std::vector<Json> messages(const std::string& sid) {
    return hub().db([&](Connection& c) {
      std::vector<Json> found;
      for (const auto& m : c.query("SELECT * FROM messages WHERE session_id=? ORDER BY rowid", {sid}))
        found.push_back(m.json());
      return found;
    });
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the text. Callers pass
  // literals.
  std::size_t count(const std::string& table) {
    return hub().db([&](Connection& c) { return c.query("SELECT * FROM " + table).size(); });
  }
};

// No head session exists beforehand, so the delegation has to spawn one. The command id then ties
// the records together: it is the id of the queued message, the id of the delegation_commands row
// and, after "delegation:", the id of the vault record.
TEST_F(Delegation, TheChiefsDelegationOpensTheHeadsSessionBindsItAndQueuesTheWork) {
  auto command = uuid(1);
  auto answer = delegate("chief", CODING_HEAD, "Build the login page.", command);
  auto worker = answer["sessionId"].get<std::string>();
  // Comparing the whole object also fixes the set of keys. A repeated command answers with a
  // different set, as the next test shows.
  EXPECT_EQ(answer, (Json{{"sessionId", worker},
                          {"id", command},
                          {"duplicate", false},
                          {"detail",
                           "Work is queued. A new working copy may require its initial local trust confirmation in the "
                           "terminal."}}));
  auto session = session_row(worker);
  EXPECT_EQ(session["agent"], CODING_HEAD);
  EXPECT_EQ(session["parent_session"], "chief");
  EXPECT_EQ(link_->actions().back(), "spawn");
  auto queued = messages(worker);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["id"], command);
  // The body carries the supervisor's display name for the worker to read, while the source keeps
  // the agent id that code can compare.
  EXPECT_EQ(queued[0]["body"], "DELEGATED BY Tolvane Chief:\nBuild the login page.");
  EXPECT_EQ(queued[0]["source"], CHIEF);
  EXPECT_EQ(row("SELECT * FROM delegation_commands"),
            (Json{{"id", command}, {"parent", "chief"}, {"child", worker}, {"instruction", "Build the login page."},
                  {"status", "queued"}}));
  auto journal = vault_rows("SELECT * FROM records WHERE id='delegation:" + command + "'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["title"], "Delegated to Coding Head");
  EXPECT_EQ(journal[0]["agent"], CHIEF);
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>()),
            (Json{{"sessionId", worker}, {"instruction", "Build the login page."}}));
  EXPECT_TRUE(row("SELECT * FROM events WHERE kind='handoff'").is_null());  // no hive bridge here
}

TEST_F(Delegation, ARepeatedCommandAddsNothingAndAReusedOneForOtherWorkIsRefused) {
  auto command = uuid(2);
  auto worker = delegate("chief", CODING_HEAD, "Task", command)["sessionId"];
  // The same id in its canonical form and wrapped in braces must still find the first command. The
  // answer then carries the stored status and neither an id nor a detail text.
  auto repeat = delegate("chief", CODING_HEAD, "Task", "{" + platform::uuid::canonical(command) + "}");
  EXPECT_EQ(repeat, (Json{{"sessionId", worker}, {"status", "queued"}, {"duplicate", true}}));
  std::transform(command.begin(), command.end(), command.begin(), ::toupper);
  EXPECT_EQ(delegate("chief", CODING_HEAD, "Task", command)["duplicate"], true);
  // Each of the three refusals changes one thing: the instruction, the worker, then the calling
  // session. The last call comes from the same agent in another session, so a command belongs to a
  // session and not to an agent.
  EXPECT_EQ(refusal([&] { delegate("chief", CODING_HEAD, "Other task", command); }), DIFFERENT_WORK);
  EXPECT_EQ(refusal([&] { delegate("chief", TESTING_HEAD, "Task", command); }), DIFFERENT_WORK);
  member("chief2", CHIEF);
  EXPECT_EQ(refusal([&] { delegate("chief2", CODING_HEAD, "Task", command); }), DIFFERENT_WORK);
  // Six calls were made with this command, yet one message and one command row exist.
  EXPECT_EQ(messages(worker).size(), 1u);
  EXPECT_EQ(count("delegation_commands"), 1u);
}

TEST_F(Delegation, OnlyTheReportingHierarchyMayDelegate) {
  // The callers need sessions of their own, or a refusal could come from an unknown caller and not
  // from the hierarchy.
  member("coding", CODING_HEAD);
  member("ada", ADA);
  struct Case {
    std::string from, to, refusal;
  } cases[] = {
      {"chief", ADA, HIERARCHY},
      {"chief", CHIEF, HIERARCHY},
      {"coding", TESTING_HEAD, HIERARCHY},
      {"coding", SCOUT, HIERARCHY},
      {"coding", CHIEF, HIERARCHY},
      {"ada", "quorvel-coding-byte", HIERARCHY},
      {"ada", CODING_HEAD, HIERARCHY},
      {"chief", "nobody", "This worker is unavailable."},
      {"coding", "", "This worker is unavailable."},
  };
  // The nine cases use the ids 101 to 109, so no refusal can be mistaken for that of a reused
  // command.
  int n = 0;
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { delegate(c.from, c.to, "Work", uuid(100 + ++n)); }), c.refusal) << c.from << " -> " << c.to;
  // A refused delegation is turned away before it stores a command or queues a message.
  EXPECT_EQ(count("delegation_commands"), 0u);
  EXPECT_EQ(count("messages"), 0u);
}

TEST_F(Delegation, InstructionsAreFocusedAndCommandIdsAreUuids) {
  const std::string focused = "Provide a focused delegation up to 9,000 characters.";
  struct Case {
    // Both fields are Json so that a case can pass a number or null where text is expected.
    Json instruction, command;
    std::string refusal;
  } cases[] = {
      {std::string(9001, 'x'), uuid(3), focused},
      {"", uuid(3), focused},
      {5, uuid(3), focused},
      {nullptr, uuid(3), focused},
      {"Work", "not-a-uuid", platform::uuid::malformed},
      {"Work", 42, "Use a UUID commandId."},
      {std::string(9001, 'x'), nullptr, "commandId"},
  };
  for (const auto& c : cases) {
    Json args = {{"agentId", CODING_HEAD}, {"instruction", c.instruction}};
    // A null command stands for an argument left out altogether. That case also has an instruction
    // of 9001 characters, yet the refusal names commandId: the missing argument is reported before
    // the length.
    if (!c.command.is_null()) args["commandId"] = c.command;
    EXPECT_EQ(refused("chief", "delegate", args), c.refusal) << c.instruction.dump().substr(0, 20);
  }
  // The one session is the chief's own, so none of the bad calls opened a session for the worker.
  EXPECT_EQ(count("sessions"), 1u);
  std::string longest;
  // Each of these characters takes two bytes in UTF-8, so 9000 of them are 18,000 bytes. Accepting
  // them shows that the limit counts characters and that 9000 itself is still allowed.
  for (int i = 0; i < 9000; ++i) longest += "\u00e9";
  EXPECT_EQ(delegate("chief", CODING_HEAD, longest, uuid(4))["duplicate"], false);
}

TEST_F(Delegation, ASupervisorKeepsItsWorkerAndAnotherSupervisorIsRefused) {
  // Both sessions run the same head agent, which would pass the hierarchy check either way. What
  // sets them apart is the session that the worker becomes bound to.
  member("coding", CODING_HEAD);
  member("coding2", CODING_HEAD);
  auto first = delegate("coding", ADA, "One", uuid(5))["sessionId"];
  auto second = delegate("coding", ADA, "Two", uuid(6))["sessionId"];
  EXPECT_EQ(first, second);
  EXPECT_EQ(messages(first).size(), 2u);
  EXPECT_EQ(refusal([&] { delegate("coding2", ADA, "Three", uuid(7)); }),
            "This worker is assigned to another supervisor session.");
  // The refused third call must neither move the worker to the other supervisor nor leave a
  // message or a command row.
  EXPECT_EQ(session_row(first)["parent_session"], "coding");
  EXPECT_EQ(messages(first).size(), 2u);
  EXPECT_EQ(count("delegation_commands"), 2u);
}

TEST_F(Delegation, AQueueThatRefusesTheWorkLeavesNoDelegationBehind) {
  member("worker", CODING_HEAD);
  // The rows are written directly to fill the queue to its limit of 100. Their ids, from 1000 to
  // 1099, stay clear of the command's.
  for (int i = 0; i < 100; ++i)
    sql("INSERT INTO messages VALUES(?,?,?,?,?,?)", {uuid(1000 + i), "worker", "old", "user", "queued", "t"});
  auto command = uuid(8);
  EXPECT_EQ(refusal([&] { delegate("chief", CODING_HEAD, "Task", command); }),
            "This agent has 100 queued messages. Review or cancel queued work before adding more.");
  // The refusal comes from the queue, yet the command row and the binding to the supervisor must
  // be gone as well. A command row left behind would make the retry below look like a duplicate.
  EXPECT_EQ(count("delegation_commands"), 0u);
  EXPECT_EQ(session_row("worker")["parent_session"], nullptr);
  // Cancelled messages do not count towards the limit, so the same command can now go through as
  // new work in the existing session.
  sql("UPDATE messages SET status='cancelled'");
  auto retried = delegate("chief", CODING_HEAD, "Task", command);
  EXPECT_EQ(retried["duplicate"], false);
  EXPECT_EQ(retried["sessionId"], "worker");
  EXPECT_EQ(row("SELECT status FROM messages WHERE id=?", {command})["status"], "queued");
}

TEST_F(Delegation, AReportGoesToTheSupervisorOnceAndStaysPrivateToIt) {
  auto command = uuid(9);
  auto worker = delegate("chief", CODING_HEAD, "Task", uuid(10))["sessionId"].get<std::string>();
  const std::string token = session_row(worker)["token"];  // drawn when the session opened
  // The worker's session was opened by the delegation and not by member(), so its own token has to
  // be passed with the call.
  auto answer = use(worker, "report", {{"summary", "Done: login page."}, {"commandId", command}}, token);
  EXPECT_EQ(answer, (Json{{"id", command}, {"duplicate", false}}));
  auto queued = messages("chief");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["body"], "REPORT FROM Coding Head (session " + worker + "):\nDone: login page.");
  EXPECT_EQ(queued[0]["source"], CODING_HEAD);
  auto journal = vault_rows("SELECT * FROM records WHERE id='report:" + command + "'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["kind"], "result");
  // Scope "agent" with the chief's id as its key files the record under the supervisor that
  // receives the report, not under the head that wrote it.
  EXPECT_EQ(journal[0]["scope"], "agent");
  EXPECT_EQ(journal[0]["scope_key"], CHIEF);
  EXPECT_EQ(journal[0]["title"], std::string("Report to ") + CHIEF);

  // An identical retry is answered as a duplicate and adds neither a message nor a vault record.
  // The same id with another summary is refused below, so a report cannot be rewritten under its
  // old id.
  EXPECT_EQ(use(worker, "report", {{"summary", "Done: login page."}, {"commandId", command}}, token),
            (Json{{"id", command}, {"duplicate", true}}));
  EXPECT_EQ(messages("chief").size(), 1u);
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE kind='result'").size(), 1u);
  EXPECT_EQ(refused(worker, "report", {{"summary", "Something else"}, {"commandId", command}}, token),
            "This message ID was used for different input.");
}

TEST_F(Delegation, AReportWithoutASupervisorWritesNothing) {
  member("lone", ADA);
  // Having no supervisor is an ordinary answer and not a refusal: the agent is told to return its
  // result to the user.
  EXPECT_EQ(use("lone", "report", {{"summary", "Done"}, {"commandId", uuid(11)}}),
            (Json{{"reported", false}, {"detail", "This session has no delegating parent; return the result to the user."}}));
  // The command id is checked first, so a malformed one is refused even where no report would be
  // sent.
  EXPECT_EQ(refused("lone", "report", {{"summary", "Done"}, {"commandId", "nope"}}), platform::uuid::malformed);
  EXPECT_EQ(count("messages"), 0u);
  // A parent that is named but does not exist is a different case from having none: the report is
  // refused, and the agent is not told that it has no supervisor.
  sql("UPDATE sessions SET parent_session='vanished' WHERE id='lone'");
  EXPECT_EQ(refused("lone", "report", {{"summary", "Done"}, {"commandId", uuid(12)}}),
            "This agent session belongs to a different project or is unavailable.");
  EXPECT_EQ(count("messages"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
