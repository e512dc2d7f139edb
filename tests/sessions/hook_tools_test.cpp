// The decision on tool requests: holds and per-turn budgets, restrictions, the
// workspace path rules (against a real working copy with links and hidden files) and
// the owner's approvals of calls that need a decision.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "hub_fixture.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

using ::testing::StartsWith;
using namespace std::string_literals;

constexpr const char* OUTSIDE = "This file is outside the isolated agent workspace.";
constexpr const char* HIDDEN = "Hidden configuration files are outside the agent workspace tools.";
constexpr const char* GLOB = "A glob pattern cannot escape the working copy.";
constexpr const char* ASK =
    "This tool needs a decision in Ask me. Stop and explain the request. After approval, retry exactly the same "
    "operation.";
constexpr const char* TOOL_BUDGET = "The per-turn tool budget was reached.";
constexpr const char* TIME_BUDGET = "The per-turn time budget was reached.";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct QuietWorker : hub::ProtectedWorker {
  void stop() override {}
};

class HookTools : public Hub {
 protected:
  HookTools() {
    write(workspace_ / "README.md", "# Demo\n");
    write(workspace_ / "src" / "app.js", "1;\n");
    write(workspace_ / ".git" / "config", "[core]\n");
    write(workspace_ / ".env", "SECRET=1\n");
    write(workspace_ / ".quorvel-baseline.json", "{}");
    write(workspace_ / ".quorvel-inputs" / ".brief.md", "Attached.\n");
    write(root_ / "outside" / "secret.txt", "secret\n");
    fs::create_directory_symlink(root_ / "outside", workspace_ / "out");
    fs::create_symlink(root_ / "outside" / "secret.txt", workspace_ / "linked.txt");
    add_session("s1", "working");
    sql("UPDATE sessions SET turn_started=?", {wall()});
  }

  // The reply to one tool request of session `sid`; a fresh tool call id each time.
  Json request(const std::string& tool, const Json& input, const std::string& sid = "s1") {
    Json event = {{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_use_id", "toolu_" + std::to_string(++ids_)},
                  {"cwd", workspace_.string()}, {"session_id", session_row(sid)["provider_id"]}};
    if (!input.is_null()) event["tool_input"] = input;
    return hub().hook(sid, event, "tok");
  }
  // The denial reason, or "" for an allowed request.
  std::string reason(const std::string& tool, const Json& input, const std::string& sid = "s1") {
    auto reply = request(tool, input, sid);
    auto specific = reply.value("hookSpecificOutput", Json::object());
    if (specific.value("permissionDecision", "") == "allow") return "";
    return specific.value("permissionDecisionReason", reply.value("stopReason", std::string("no decision")));
  }
  std::vector<Json> approvals() {
    std::vector<Json> rows;
    hub().db([&](Connection& c) {
      for (const auto& found : c.query("SELECT * FROM approvals ORDER BY rowid")) rows.push_back(found.json());
    });
    return rows;
  }

  // A session of its own for one case, in the shared working copy.
  std::string fresh_session() {
    auto sid = "c" + std::to_string(++sessions_);
    add_session(sid, "working");
    sql("UPDATE sessions SET turn_started=? WHERE id=?", {wall(), sid});
    return sid;
  }
  void deny(const std::string& sid, const std::string& text) {
    link_->states[sid] = {{"halted", false}, {"deny", {{"deny", true}, {"reason", text}}}};
  }

  // Saves the project's autonomy policy as version 3 with the members of `definition`.
  void policy(const Json& definition) {
    sql("INSERT OR REPLACE INTO autonomy_policies VALUES(?,3,?)", {project_.string(), platform::json_text(definition)});
  }
  Json event_body(const std::string& kind) {
    auto found = row("SELECT body FROM events WHERE kind=? ORDER BY seq DESC LIMIT 1", {kind});
    return found.is_null() ? Json() : platform::parse_json(found["body"].get<std::string>());
  }

  fs::path workspace_ = root_ / "ws";
  int ids_ = 0;
  int sessions_ = 0;
};

TEST_F(HookTools, EveryRequestCountsAndTheOneOverTheTurnLimitHaltsTheSession) {
  sql("UPDATE sessions SET max_tools=3");
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}), "") << n;
  EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}), TOOL_BUDGET);
  EXPECT_EQ(session_row("s1")["tool_count"], 4);
  EXPECT_TRUE(session_row("s1")["turn_started"].is_null());
  EXPECT_EQ(platform::parse_json(row("SELECT body FROM events WHERE kind='budget'")["body"].get<std::string>()),
            (Json{{"reason", TOOL_BUDGET}}));
  EXPECT_EQ(platform::parse_json(row("SELECT body FROM events WHERE kind='tool-blocked'")["body"].get<std::string>()),
            (Json{{"tool", "Read"}, {"toolUseId", "toolu_4"}, {"reason", TOOL_BUDGET}, {"messageId", nullptr}}));
  // The trip halted the session: the next request stops before it is counted.
  EXPECT_EQ(request("Read", {{"file_path", "README.md"}})["stopReason"], "Stopped at the next operation boundary as requested.");
  EXPECT_EQ(session_row("s1")["tool_count"], 4);
}

TEST_F(HookTools, HoldsReplaceOrKeepTheReasonInTheirOrder) {
  using Setup = std::function<void(const std::string&)>;
  // Sets columns of the case's session; `turn_started` is the one value bound.
  auto set = [this](const std::string& assignments, std::optional<double> turn_started = std::nullopt) {
    return [this, assignments, turn_started](const std::string& sid) {
      auto statement = "UPDATE sessions SET " + assignments + " WHERE id=?";
      hub().db([&](Connection& c) { turn_started ? c.run(statement, {*turn_started, sid}) : c.run(statement, {sid}); });
    };
  };
  struct Case {
    const char* title;
    Setup setup;
    std::string expected;
    bool tripped = false;
  } cases[] = {
      {"owner's denial", [&](const std::string& sid) { deny(sid, "Not now, please."); }, "Not now, please."},
      {"a denial without its reason sets none", [&](const std::string& sid) { deny(sid, ""); }, ""},
      {"maintenance replaces the owner's denial",
       [&](const std::string& sid) {
         deny(sid, "Not now.");
         set("status='maintenance'")(sid);
       },
       "Wait for context maintenance to finish before using tools."},
      {"a tool blocked for this session", set("controls='{\"gatedTools\": [\"Read\"]}'"),
       "This tool is blocked for this session."},
      {"the same name with other capitals is not blocked", set("controls='{\"gatedTools\": [\"read\"]}'"), ""},
      {"exactly at the time limit", set("max_seconds=60, turn_started=?", wall() - 60), ""},
      {"past the time limit", set("max_seconds=60, turn_started=?", wall() - 60.5), TIME_BUDGET},
      {"no turn running", set("max_seconds=30, turn_started=NULL"), ""},
      {"over both budgets: the time text, and the trip", set("max_seconds=60, turn_started=?, tool_count=100", wall() - 61),
       TIME_BUDGET, true},
      {"a blocked tool over the tool budget: the budget text",
       set("controls='{\"gatedTools\": [\"Read\"]}', tool_count=100"), TOOL_BUDGET, true},
  };
  for (const auto& c : cases) {
    auto sid = fresh_session();
    c.setup(sid);
    EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}, sid), c.expected) << c.title;
    EXPECT_EQ(!row("SELECT 1 AS x FROM events WHERE session_id=? AND kind='budget'", {sid}).is_null(), c.tripped) << c.title;
  }
}

TEST_F(HookTools, FileToolsStayInsideTheWorkingCopyAndAwayFromHiddenNames) {
  struct Case {
    const char* tool;
    Json input;
    std::string expected;
  } cases[] = {
      {"Read", {{"file_path", "README.md"}}, ""},
      {"Read", {{"file_path", (root_ / "ws" / "src" / "app.js").string()}}, ""},
      {"Read", {{"file_path", ""}, {"path", "src"}}, ""},
      {"Glob", Json(), ""},
      {"Grep", {{"pattern", "TODO"}}, ""},
      {"Edit", {{"file_path", "src/new.js"}, {"old_string", "a"}, {"new_string", "b"}}, ""},
      {"Read", {{"file_path", "/etc/hostname"}}, OUTSIDE},
      {"Read", {{"file_path", "../outside/secret.txt"}}, OUTSIDE},
      {"Write", {{"file_path", "linked.txt"}, {"content", "x"}}, OUTSIDE},
      {"Read", {{"file_path", "out/secret.txt"}}, OUTSIDE},
      {"Read", {{"file_path", "README.md\0/../../outside/secret.txt"s}}, OUTSIDE},
      {"Read", {{"file_path", ".git/config"}}, HIDDEN},
      {"Read", {{"file_path", ".env"}}, HIDDEN},
      {"Read", {{"file_path", ".quorvel-baseline.json"}}, HIDDEN},
      {"Read", {{"file_path", "src/../README.md"}}, HIDDEN},
      {"Read", {{"file_path", ".quorvel-inputs/.brief.md"}}, ""},
      {"Write", {{"file_path", ".quorvel-inputs/new.md"}, {"content", "x"}}, HIDDEN},
      {"Grep", {{"pattern", "x"}, {"path", ".quorvel-inputs"}}, HIDDEN},
      {"Read", {{"file_path", "src/\x01\x7f odd name.js"}}, ""},
      {"Glob", {{"pattern", "../**/*.js"}}, GLOB},
      {"Glob", {{"pattern", "src\\..\\..\\*"}}, GLOB},
      {"Glob", {{"pattern", "/etc/*"}}, GLOB},
      {"Glob", {{"pattern", "a..b/*.js"}}, ""},
      {"Glob", {{"pattern", "../*"}, {"path", "/etc"}}, GLOB},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason(c.tool, c.input, fresh_session()), c.expected) << c.tool << " " << platform::json_text(c.input);
  // A path that is no text is no tool request the service can judge.
  EXPECT_EQ(refusal([&] { request("Read", {{"file_path", 42}}); }), "A file tool's path must be text.");
}

// The agent tool opens what it is allowed itself: a named pipe would block it, and a
// second hard link may name a file outside the working copy.
TEST_F(HookTools, FileToolsReachOnlyFoldersAndFilesOfTheirOwn) {
  const std::string special = "Named pipes, sockets and devices are unavailable through working-copy tools.";
  const std::string linked = "Files with more than one hard link are unavailable through working-copy tools.";
  ASSERT_EQ(::mkfifo((workspace_ / "pipe.txt").c_str(), 0600), 0);
  fs::create_hard_link(root_ / "outside" / "secret.txt", workspace_ / "copy.txt");
  struct Case {
    const char* tool;
    Json input;
    std::string expected;
  } cases[] = {
      {"Read", {{"file_path", "pipe.txt"}}, special},
      {"Write", {{"file_path", "pipe.txt"}, {"content", "x"}}, special},
      {"Grep", {{"pattern", "x"}, {"path", "pipe.txt"}}, special},
      {"Read", {{"file_path", "copy.txt"}}, linked},
      {"Edit", {{"file_path", "copy.txt"}, {"old_string", "secret"}, {"new_string", "x"}}, linked},
      {"Write", {{"file_path", "copy.txt"}, {"content", "x"}}, linked},
      {"Read", {{"file_path", "README.md"}}, ""},
      {"Grep", {{"pattern", "x"}, {"path", "src"}}, ""},
      {"Write", {{"file_path", "src/new.js"}, {"content", "x"}}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason(c.tool, c.input, fresh_session()), c.expected) << c.tool << " " << platform::json_text(c.input);
}

TEST_F(HookTools, ARowWithoutAWorkingCopyHasNoInside) {
  sql("UPDATE sessions SET workspace=NULL");
  EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}), OUTSIDE);
  EXPECT_EQ(reason("Glob", Json()), OUTSIDE);
}

TEST_F(HookTools, ServiceToolsPassTheirNamesAndNeverWaitForTheOwner) {
  EXPECT_EQ(reason("mcp__quorvel__delegate", {{"agentId", "x"}}), "");
  EXPECT_EQ(reason("mcp__quorvel__vault_read", Json()), "");
  EXPECT_EQ(reason("mcp__quorvel__shell", Json()), "Unknown Quorvel capability.");
  EXPECT_EQ(reason("mcp__other__tool", Json()), ASK);  // another server's tool needs a decision
  EXPECT_EQ(approvals().size(), 1u);
}

TEST_F(HookTools, OffloadedHookContextIsReadableOnlyFromTheSessionsOwnTranscriptFolder) {
  // A protected worker's agent keeps its transcripts under the worker's own profile.
  hub().protected_workers["s1"] = std::make_shared<QuietWorker>();
  sql("UPDATE sessions SET provider_id='conv-1'");
  auto projects = data_ / "protected-workers" / "s1" / "profile" / ".claude" / "projects" / "-ws";
  write(projects / "conv-1.jsonl", "{}\n");
  auto offload = projects / "conv-1" / "tool-results" / "hook-17-additionalContext.txt";
  write(offload, std::string(300'000, 'x'));
  auto transcript = (projects / "conv-1.jsonl").string();
  auto with_transcript = [&](const std::string& tool, const fs::path& file) {
    Json event = {{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_use_id", "t" + std::to_string(++ids_)},
                  {"transcript_path", transcript}, {"tool_input", {{"file_path", file.string()}}}, {"session_id", "conv-1"}};
    auto reply = hub().hook("s1", event, "tok");
    return reply["hookSpecificOutput"].value("permissionDecisionReason", std::string());
  };
  EXPECT_EQ(with_transcript("Read", offload), "");
  EXPECT_EQ(with_transcript("Write", offload), OUTSIDE);
  EXPECT_EQ(reason("Read", {{"file_path", offload.string()}}), OUTSIDE);  // an event without its transcript
  write(offload, std::string(300'001, 'x'));
  EXPECT_EQ(with_transcript("Read", offload), OUTSIDE);
}

TEST_F(HookTools, ACallThatNeedsTheOwnerRunsOnceAfterApproval) {
  sql("UPDATE sessions SET active_message=NULL");
  Json command = {{"command", "npm test"}, {"description", "Caf\u00e9 tests"}};
  auto first = request("Bash", command);
  EXPECT_EQ(first["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_EQ(first["hookSpecificOutput"]["permissionDecisionReason"], ASK);
  EXPECT_THAT(first["hookSpecificOutput"]["additionalContext"].get<std::string>(), StartsWith("Project vault read receipt "));
  auto stored = approvals();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["status"], "pending");
  EXPECT_EQ(stored[0]["tool"], "Bash");
  EXPECT_EQ(stored[0]["tool_id"], "toolu_1");
  EXPECT_EQ(stored[0]["body"], "{\"command\":\"npm test\",\"description\":\"Caf\\u00e9 tests\"}");
  EXPECT_EQ(platform::parse_json(row("SELECT body FROM events WHERE kind='tool-blocked'")["body"].get<std::string>()),
            (Json{{"tool", "Bash"}, {"toolUseId", "toolu_1"}, {"reason", ASK}, {"messageId", nullptr}}));

  // A retry before the owner decides asks again and adds nothing.
  EXPECT_EQ(reason("Bash", {{"description", "Caf\u00e9 tests"}, {"command", "npm test"}}), ASK);
  EXPECT_EQ(approvals().size(), 1u);
  // One character apart is another call.
  EXPECT_EQ(reason("Bash", {{"command", "npm test "}, {"description", "Caf\u00e9 tests"}}), ASK);
  EXPECT_EQ(approvals().size(), 2u);

  sql("UPDATE approvals SET status='approved' WHERE tool_id='toolu_1'");
  // Another rule's refusal does not spend the approval.
  deny("s1", "Hold on.");
  EXPECT_EQ(reason("Bash", command), "Hold on.");
  EXPECT_EQ(approvals()[0]["status"], "approved");
  link_->states.erase("s1");
  auto allowed = request("Bash", command);
  EXPECT_EQ(allowed["hookSpecificOutput"],
            (Json{{"hookEventName", "PreToolUse"},
                  {"permissionDecision", "allow"},
                  {"additionalContext", allowed["hookSpecificOutput"]["additionalContext"]}}));
  EXPECT_EQ(approvals()[0]["status"], "used");
  // Spent: the next identical call waits for the owner again.
  EXPECT_EQ(reason("Bash", command), ASK);
  auto now = approvals();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[2]["status"], "pending");
  EXPECT_EQ(now[2]["body"], now[0]["body"]);
}

TEST_F(HookTools, ACallWhoseSessionClosesMeanwhileAsksTheOwnerNothing) {
  for (const char* status : {"closing", "closed", "interrupted"}) {
    link_->on_call = [&](const std::string& action, const Json&) {
      if (action == "boundary") sql("UPDATE sessions SET status=? WHERE id='s1'", {status});
    };
    EXPECT_EQ(reason("Bash", {{"command", "make"}}), "This session has been closed.") << status;
    EXPECT_TRUE(approvals().empty()) << status;
    sql("UPDATE sessions SET status='working' WHERE id='s1'");
  }
}

TEST_F(HookTools, ACallWhoseToolIdAnotherCallHoldsIsDeniedInASentence) {
  // Agents that send no tool call id, or one id for two calls: the second call's
  // approval would break the one-per-id rule of the approvals table.
  const std::string TAKEN = "This tool call ID already belongs to another operation. Retry the operation as a new tool call.";
  for (const Json& id : {Json("toolu_same"), Json()}) {
    auto sid = fresh_session();
    sql("UPDATE sessions SET active_message='m1' WHERE id=?", {sid});
    auto decide = [&](const std::string& command) {
      Json event = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}},
                    {"session_id", session_row(sid)["provider_id"]}};
      if (!id.is_null()) event["tool_use_id"] = id;
      auto specific = hub().hook(sid, event, "tok")["hookSpecificOutput"];
      return specific.value("permissionDecisionReason", std::string("allowed"));
    };
    EXPECT_EQ(decide("make"), ASK) << id;
    EXPECT_EQ(decide("make"), ASK) << id;  // the same call again: its approval still waits
    EXPECT_EQ(decide("make install"), TAKEN) << id;
    auto rows = row("SELECT COUNT(*) AS n FROM approvals WHERE session_id=?", {sid});
    EXPECT_EQ(rows["n"], 1) << id;
    EXPECT_EQ(row("SELECT COUNT(*) AS n FROM operation_decisions WHERE session_id=?", {sid})["n"], 1) << id;
  }
}

TEST_F(HookTools, OddInputsAreJudgedLikeAnyOther) {
  // A number beyond a double, control bytes and a NUL in the tool's name or input.
  EXPECT_EQ(reason("Bash", platform::parse_json(R"({"command": "sleep", "seconds": 1e400})")), ASK);
  EXPECT_EQ(approvals().back()["body"], "{\"command\":\"sleep\",\"seconds\":Infinity}");
  EXPECT_EQ(reason("Ba\0sh"s, {{"command", "\x01\x1b[31m"}}), ASK);
  EXPECT_EQ(approvals().back()["tool"], "Ba\0sh"s);
  EXPECT_EQ(reason("Read", "not an object"), "");  // addresses the working copy itself
  EXPECT_EQ(reason("Bash", Json::array({"ls"})), ASK);
  EXPECT_EQ(approvals().back()["body"], "[\"ls\"]");
}

TEST_F(HookTools, TheSavedPolicyBlocksNamesAndLimitsEachTurn) {
  policy({{"blockedTools", {"Grep", "mcp__quorvel__team"}}});
  deny("s1", "Not now.");
  EXPECT_EQ(reason("Grep", {{"pattern", "x"}}), "This named tool is blocked by the saved project or agent policy.");
  link_->states.erase("s1");
  EXPECT_EQ(reason("grep", Json()), ASK);  // another name, and no file tool
  EXPECT_EQ(reason("mcp__quorvel__team", Json()), "This named tool is blocked by the saved project or agent policy.");
  // The policy's 2 tools a turn are less than the session's 100: the request made with
  // 2 counted trips the budget.
  policy({{"maxTools", 2}});
  sql("UPDATE sessions SET tool_count=1");
  EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}), "");
  EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}), TOOL_BUDGET);
}

TEST_F(HookTools, InReviewedModeWritesWaitForTheOwner) {
  policy({{"mode", "reviewed"}});
  EXPECT_EQ(reason("Write", {{"file_path", "src/new.js"}, {"content", "1;"}}), ASK);
  EXPECT_EQ(reason("Edit", {{"file_path", "README.md"}, {"old_string", "#"}, {"new_string", "##"}}), ASK);
  EXPECT_EQ(reason("Read", {{"file_path", "README.md"}}), "");
  // An agent's own override of the mode wins over the project's.
  policy({{"mode", "reviewed"}, {"agents", {{"coder", {{"mode", "workspace"}}}}}});
  EXPECT_EQ(reason("Write", {{"file_path", "src/new.js"}, {"content", "2;"}}), "");
}

TEST_F(HookTools, SkippedApprovalsLetTheCallRunAndSpendWaitingApprovals) {
  EXPECT_EQ(reason("Bash", {{"command", "make"}}), ASK);
  sql("UPDATE sessions SET active_message='m4'");
  policy({{"skipToolApprovals", true}});
  EXPECT_EQ(reason("Bash", {{"command", "make"}}), "");
  EXPECT_EQ(approvals()[0]["status"], "used");
  EXPECT_EQ(event_body("tool-auto-approved"),
            (Json{{"tool", "Bash"}, {"toolUseId", "toolu_2"}, {"policyVersion", 3}, {"messageId", "m4"}}));
  // Another rule's refusal still holds, and nothing is approved then.
  deny("s1", "Hold on.");
  EXPECT_EQ(reason("Bash", {{"command", "make"}}), "Hold on.");
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events WHERE kind='tool-auto-approved'")["n"], 1);
  EXPECT_EQ(approvals().size(), 1u);
}

TEST_F(HookTools, ReadsSearchesAndWorkspaceEditsNeverCreateApprovals) {
  for (const char* tool : {"Read", "Glob", "Grep"}) EXPECT_EQ(reason(tool, {{"path", "src"}}), "") << tool;
  EXPECT_EQ(reason("Write", {{"file_path", "src/new.js"}, {"content", "1;"}}), "");
  EXPECT_TRUE(approvals().empty());
}

TEST_F(HookTools, TwoIdenticalCallsAtOnceAskTheOwnerOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> denied = 0;
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([&, n] {
      Json event = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", "par" + std::to_string(n)},
                    {"tool_input", {{"command", "make"}}}, {"session_id", "claude"}};
      auto reply = hub().hook("s1", event, "tok");
      denied += reply["hookSpecificOutput"]["permissionDecisionReason"] == ASK;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(denied, 4);
  EXPECT_EQ(approvals().size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
