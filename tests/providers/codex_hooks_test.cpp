// Codex hook events and answers in the common forms, and the tool uses Codex sessions
// may not make.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/errors.h"
#include "providers/codex_provider.h"
#include "support/temp_folder.h"

namespace quorvel::providers::codex_provider {
namespace {

namespace fs = std::filesystem;

const std::string DELEGATION =
    "Use Quorvel delegation and execution tools so agent work retains its vault and approval boundaries.";
const std::string HIDDEN = "Hidden configuration files are outside the agent workspace tools.";
const std::string OUTSIDE = "A patch target is outside the isolated agent workspace.";
const std::string NO_TARGETS = "The patch did not identify its target files.";
const std::string UNREADABLE = "Codex did not provide a readable patch for review.";

TEST(CodexHooks, AnInterruptBecomesAFailedStopOnACopy) {
  const Json event = {{"hook_event_name", "Interrupt"}, {"session_id", "t-1"}, {"error", "old"}};
  auto normal = normalize(event);
  EXPECT_EQ(platform::json_text(normal),
            R"({"hook_event_name": "StopFailure", "session_id": "t-1", "error": "The user interrupted the Codex turn.", )"
            R"("provider_event": "Interrupt"})");
  EXPECT_EQ(event["hook_event_name"], "Interrupt");
  for (const Json& other : {Json{{"hook_event_name", "Stop"}, {"x", 1}}, Json::object(), Json("Interrupt"), Json()})
    EXPECT_EQ(normalize(other), other) << other;
}

TEST(CodexHooks, AnswersToCodex) {
  const Json pre = {{"hook_event_name", "PreToolUse"}};
  struct Case {
    const char* name;
    Json event;
    Json reply;
    Json expected;
  };
  const Case cases[] = {
      {"a stop denies with its reason", pre, {{"continue", false}, {"stopReason", "Held by the owner."}},
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", "Held by the owner."}}}}},
      {"a stop without reason", pre, {{"continue", false}},
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"},
          {"permissionDecision", "deny"},
          {"permissionDecisionReason", "Quorvel blocked this operation."}}}}},
      {"a deny keeps its reason and context", pre,
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"},
          {"permissionDecision", "deny"},
          {"permissionDecisionReason", "Outside the workspace."},
          {"additionalContext", "ctx"}}}},
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"},
          {"permissionDecision", "deny"},
          {"permissionDecisionReason", "Outside the workspace."},
          {"additionalContext", "ctx"}}}}},
      // Codex rejects "allow" as a decision: an allowed call gets its context alone.
      {"an allow keeps only its context", pre,
       {{"continue", true},
        {"hookSpecificOutput",
         {{"permissionDecision", "allow"}, {"permissionDecisionReason", "fine"}, {"additionalContext", "ctx"}}}},
       {{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", "ctx"}}}}},
      {"nothing allows with nothing", pre, Json::object(), Json::object()},
      {"other decisions allow", pre, {{"hookSpecificOutput", {{"permissionDecision", "ask"}, {"additionalContext", ""}}}},
       Json::object()},
      {"only false itself stops", pre, {{"continue", 0}, {"stopReason", "no"}}, Json::object()},
      {"an empty stop reason falls through", pre,
       {{"continue", false}, {"stopReason", ""}, {"hookSpecificOutput", {{"permissionDecisionReason", "detail"}}}},
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", "detail"}}}}},
      {"an interrupt gets nothing", {{"hook_event_name", "Interrupt"}}, {{"continue", false}, {"stopReason", "x"}},
       Json::object()},
      {"a stop event passes unchanged", {{"hook_event_name", "Stop"}}, {{"continue", false}, {"stopReason", "x"}},
       {{"continue", false}, {"stopReason", "x"}}},
      {"an unnamed event passes unchanged", Json::object(), {{"x", 1}}, {{"x", 1}}},
      // Codex's schema takes no event-specific output for compaction.
      {"compaction gets no context", {{"hook_event_name", "PreCompact"}},
       {{"hookSpecificOutput", {{"hookEventName", "PreCompact"}, {"additionalContext", "ctx"}}}}, Json::object()},
      {"compaction keeps a stop", {{"hook_event_name", "PostCompact"}},
       {{"continue", false}, {"stopReason", "x"}, {"hookSpecificOutput", {{"additionalContext", "ctx"}}}},
       {{"continue", false}, {"stopReason", "x"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::json_text(response(c.event, c.reply)), platform::json_text(c.expected)) << c.name;

  EXPECT_THROW(response(Json::array(), Json::object()), UserError);
  EXPECT_THROW(response(pre, Json("stop")), UserError);
  EXPECT_THROW(response(pre, Json{{"hookSpecificOutput", "deny"}}), UserError);
}

class CodexPatches : public ::testing::Test {
 protected:
  CodexPatches() {
    fs::create_directories(workspace / "src");
    fs::create_directories(workspace / ".git");
    std::ofstream(workspace / "src" / "app.js") << "x\n";
    fs::create_directories(folder / "outside");
    fs::create_symlink(folder / "outside", workspace / "linked");
    fs::create_symlink(workspace / "src" / "app.js", workspace / "alias.js");
  }

  std::optional<std::string> reason(const std::string& tool, const Json& input) {
    return tool_reason(Json{{"workspace", workspace.string()}},
                       Json{{"hook_event_name", "PreToolUse"}, {"tool_name", tool}, {"tool_input", input}});
  }
  std::optional<std::string> patch(const std::string& text) { return reason("apply_patch", {{"command", text}}); }

  testing::TempFolder folder;
  fs::path workspace = fs::canonical(folder.path()) / "ws";
};

TEST_F(CodexPatches, NativeAgentToolsAreRefusedAndOthersLeftAlone) {
  for (const char* tool : {"spawn_agent", "send_input", "resume_agent", "close_agent", "wait_agent", "write_stdin",
                           "collaborationspawn_agent", "collaborationwait_agent"})
    EXPECT_EQ(reason(tool, Json("anything")), DELEGATION) << tool;
  for (const char* tool : {"shell", "Spawn_agent", "spawn_agents", "mcp__quorvel__vault_read", ""})
    EXPECT_EQ(reason(tool, Json::object()), std::nullopt) << tool;
  EXPECT_EQ(tool_reason(Json::object(), Json{{"tool_name", nullptr}}), std::nullopt);
}

TEST_F(CodexPatches, TargetsMustBeOrdinaryFilesOfTheWorkingCopy) {
  auto begin = std::string("*** Begin Patch\n");
  auto end = std::string("*** End Patch\n");
  struct Case {
    std::string body;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"*** Add File: src/new.js\n+x\n", std::nullopt},
      {"*** Update File: src/app.js\n@@\n-x\n+y\n*** Delete File: README.md\n", std::nullopt},
      {"*** Update File: src/app.js\n*** Move to: lib/app.js\n", std::nullopt},
      {"*** Add File: .env\n+SECRET=1\n", HIDDEN},
      {"*** Add File: .git/hooks/pre-commit\n+x\n", HIDDEN},
      {"*** Add File: src/ok.js\n*** Add File: src/.hidden/x.js\n", HIDDEN},
      {"*** Update File: src/../src/app.js\n", HIDDEN},
      {"*** Add File: ../escape.js\n", OUTSIDE},
      {"*** Update File: src/app.js\n*** Move to: /etc/passwd\n", OUTSIDE},
      {"*** Add File: linked/x.js\n", OUTSIDE},
      {"*** Update File: alias.js\n", OUTSIDE},
      {std::string("*** Add File: src/a") + '\0' + "/../../../x\n", OUTSIDE},
      {"  *** Add File: indented.js\n", NO_TARGETS},
      {"*** Add File: \n", NO_TARGETS},
      {"", NO_TARGETS},
  };
  for (const auto& c : cases) EXPECT_EQ(patch(begin + c.body + end), c.refused) << c.body;
  // The last header may end the text without a line feed.
  EXPECT_EQ(patch("*** Add File: .npmrc"), HIDDEN);

  for (const Json& input : {Json::object(), Json{{"command", nullptr}}, Json{{"command", Json::array({"x"})}},
                            Json{{"command", 5}}, Json("patch")})
    EXPECT_EQ(reason("apply_patch", input), UNREADABLE) << input;
  EXPECT_EQ(tool_reason(Json{{"workspace", workspace.string()}}, Json{{"tool_name", "apply_patch"}}), UNREADABLE);
}

}  // namespace
}  // namespace quorvel::providers::codex_provider
