// The hook component run as agent tools run it (`quorvel-service --component hook
// CONFIG`, the event on standard input) against scripted services: what it sends,
// what it prints, and that no failure ever lets an operation pass.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/service_fixture.h"
#include "support/scripted_server.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Compared with standard output byte for byte, line break included. It comes with exit status 0,
// so the stop is carried by the printed JSON and not by the exit code.
const std::string UNREACHABLE =
    "{\"continue\": false, \"stopReason\": \"Quorvel could not read the project vault or agent controls. Restore the "
    "local service before continuing.\"}\n";
// Compared with the whole of standard error, so it has no line break at its end. It goes with exit
// status 2, which sets it apart from the stop above.
const std::string NO_CONFIGURATION = "Quorvel could not load its hook configuration.";

// A test starts its ScriptedServer first, because the configuration has to name the port that
// server got. It then runs the installed program as a separate process and compares exit status,
// output and error text, so nothing is checked through the component's own C++ interfaces.
class HookComponent : public ::testing::Test {
 protected:
  // The inner block closes the stream before the process starts. Without it the text could still
  // sit in the stream's buffer while the component reads the file. Opening the stream also
  // truncates the file, so a loop can call this again with a shorter configuration.
  platform::process::Result run(const std::string& config_text, const std::string& input = R"({"hook_event_name": "Stop"})") {
    { std::ofstream(config_) << config_text; }
    return run_with(config_, input);
  }
  // Takes any path, so a test can name a file that does not exist or a folder; run() would first
  // write the usual file.
  static platform::process::Result run_with(const fs::path& config, const std::string& input) {
    return platform::process::run({(installation() / "bin" / "quorvel-service").string(), "--component", "hook", config.string()},
                                  input, 30s);
  }
  // A working configuration for a service on this port. Keys in `extra` replace those of the same
  // name at the top level; a null there would be stored as null and would not remove the key.
  static std::string config(int port, Json extra = Json::object()) {
    auto origin = "http://127.0.0.1:" + std::to_string(port);
    // The `ignored` entry puts a setting with an unexpected name and shape into the file, so the
    // runs that succeed also show that it does no harm.
    Json value = {{"url", origin + "/api/agent-hook"}, {"sessionId", "s1"}, {"token", "tok"}, {"origin", origin},
                  {"provider", "claude"}, {"ignored", Json::array({1, 2})}};
    value.update(extra);
    return platform::json_text(value);
  }
  // The lambda copies both strings, since it runs after this call has returned. The reply gives no
  // Content-Length: in HTTP/1.0 the body then ends where the connection does.
  static std::function<void(int)> answer(const std::string& status, const std::string& body) {
    return [=](int fd) { send_text(fd, "HTTP/1.0 " + status + "\r\nContent-Type: application/json\r\n\r\n" + body); };
  }

  // Must stay above config_, whose initializer reads folder_.path(): members are initialized in
  // the order of their declaration.
  TempFolder folder_;
  fs::path config_ = folder_.path() / "agent.json";
};

TEST_F(HookComponent, PostsTheEventAndPrintsTheReplyAsOneAsciiLine) {
  ScriptedServer server(answer("200 OK", "{\"hookSpecificOutput\": {\"hookEventName\": \"UserPromptSubmit\", "
                                         "\"additionalContext\": \"Caf\u00e9 \u2603\"}}"));
  auto result = run(config(server.port()), R"({"hook_event_name": "UserPromptSubmit", "prompt": "Caf)" "\u00e9" R"("})");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "{\"hookSpecificOutput\": {\"hookEventName\": \"UserPromptSubmit\", \"additionalContext\": "
            "\"Caf\\u00e9 \\u2603\"}}\n");
  auto port = std::to_string(server.port());
  // Here the raw literal is wanted: the body must carry the escape as text. The letter therefore
  // counts as 6 bytes in Content-Length, where its UTF-8 form would count as 2.
  auto body = std::string(R"({"sessionId": "s1", "event": {"hook_event_name": "UserPromptSubmit", "prompt": "Caf\u00e9"}})");
  // The whole request is compared, so the order of the headers is part of the expectation too. The
  // token travels in the Authorization header and does not appear in the body.
  EXPECT_EQ(server.request(), "POST /api/agent-hook HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: " +
                                  std::to_string(body.size()) +
                                  "\r\nContent-Type: application/json\r\nAuthorization: Bearer tok\r\nOrigin: "
                                  "http://127.0.0.1:" + port + "\r\n\r\n" + body);
}

TEST_F(HookComponent, AnUnusableAnswerStopsTheTurn) {
  // Only the first row is let through. The 503 and 302 rows send the same `{}` and still stop the
  // turn, so the status decides before the body does. A list and a bare string are valid JSON but
  // no object, and a 409 with an empty error has no sentence to pass on.
  struct Case {
    const char* status;
    const char* body;
    std::string printed;
  } cases[] = {
      {"200 OK", "{}", "{}\n"},
      {"200 OK", "[1, 2]", UNREACHABLE},
      {"200 OK", "\"allow\"", UNREACHABLE},
      {"200 OK", "{\"continue\": tru", UNREACHABLE},
      {"409 Conflict", "{\"error\": \"\"}", UNREACHABLE},
      {"413 Payload Too Large", "Request too large.", UNREACHABLE},
      {"503 Service Unavailable", "{}", UNREACHABLE},
      {"302 Found", "{}", UNREACHABLE},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answer(c.status, c.body));
    auto result = run(config(server.port()));
    EXPECT_EQ(result.status, 0) << c.status << " " << c.body;
    EXPECT_EQ(result.out, c.printed) << c.status << " " << c.body;
    EXPECT_EQ(result.err, "");
  }
}

// A refusal concerns one event: it is answered in that event's own form with the
// service's sentence, never with the stop that an unreachable service gets.
TEST_F(HookComponent, ARefusalAnswersItsEventWithTheServicesSentence) {
  const std::string sentence = "Choose a path text of at most 4,096 characters.";
  const std::string refusal = platform::json_text(Json{{"error", sentence}});
  // The answer's form depends on the event, and for PreToolUse on the provider as well: claude
  // gets an empty additionalContext, codex gets none. The events after a tool and PreCompact carry
  // the sentence as context; the last three rows stop the turn with it.
  struct Case {
    std::string event;
    std::string provider;
    Json printed;
  } cases[] = {
      {"PreToolUse", "claude",
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", sentence},
          {"additionalContext", ""}}}}},
      {"PreToolUse", "codex",
       {{"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", sentence}}}}},
      {"PostToolUse", "claude", {{"hookSpecificOutput", {{"hookEventName", "PostToolUse"}, {"additionalContext", sentence}}}}},
      {"PostToolUseFailure", "claude",
       {{"hookSpecificOutput", {{"hookEventName", "PostToolUseFailure"}, {"additionalContext", sentence}}}}},
      {"PreCompact", "claude", {{"hookSpecificOutput", {{"hookEventName", "PreCompact"}, {"additionalContext", sentence}}}}},
      {"UserPromptSubmit", "claude", {{"continue", false}, {"stopReason", sentence}}},
      {"Stop", "claude", {{"continue", false}, {"stopReason", sentence}}},
      {"Notification", "claude", {{"continue", false}, {"stopReason", sentence}}},
  };
  for (const auto& [name, provider, printed] : cases) {
    SCOPED_TRACE(name + " of " + provider);
    // Eight cases by three statuses make 24 runs. 409 and 413 also occur in the test above, where
    // they end in the general stop; what differs here is a body with a non-empty `error`.
    for (const char* status : {"400 Bad Request", "409 Conflict", "413 Payload Too Large"}) {
      ScriptedServer server(answer(status, refusal));
      auto result = run(config(server.port(), {{"provider", provider}}),
                        platform::json_text(Json{{"hook_event_name", name}, {"tool_name", "Read"}}));
      EXPECT_EQ(result.status, 0) << status;
      EXPECT_EQ(result.out, platform::json_text(printed) + "\n") << status;
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_F(HookComponent, WhatCannotBeSentIsNeverSent) {
  // In `extra` a null means that the key is taken out of the configuration; other values replace
  // the setting. The last two rows leave the configuration whole and break the event instead.
  struct Case {
    const char* title;
    Json extra;
    std::string input;
  } cases[] = {
      {"no token", {{"token", nullptr}}, R"({"hook_event_name": "Stop"})"},
      {"a token that is no text", {{"token", 7}}, R"({"hook_event_name": "Stop"})"},
      {"a line break in the token", {{"token", "tok\r\nX-Evil: 1"}}, R"({"hook_event_name": "Stop"})"},
      {"an address elsewhere", {{"url", "http://192.0.2.1:80/api/agent-hook"}}, R"({"hook_event_name": "Stop"})"},
      {"an event that is no JSON", Json::object(), "{not json"},
      {"an event that is no UTF-8", Json::object(), "{\"prompt\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answer("200 OK", "{}"));
    auto value = platform::parse_json(config(server.port()));
    for (const auto& [key, setting] : c.extra.items()) {
      // Erasing is needed for a truly absent token; assigning the null would test a token that is
      // present but null.
      if (setting.is_null()) value.erase(key);
      else value[key] = setting;
    }
    auto result = run(platform::json_text(value), c.input);
    EXPECT_EQ(result.status, 0) << c.title;
    EXPECT_EQ(result.out, UNREACHABLE) << c.title;
    // The printed stop alone would not prove that nothing left the process. The server stands
    // ready to answer `{}`, so this shows that the component gave up before it opened a
    // connection.
    EXPECT_FALSE(server.connected()) << c.title;
  }
}

TEST_F(HookComponent, AServiceThatIsDownStopsTheTurn) {
  int port = free_port_pair();  // nothing listens there
  auto result = run(config(port));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, UNREACHABLE);
  EXPECT_EQ(result.err, "");
}

TEST_F(HookComponent, AnUnreadableConfigurationPrintsNothingAndExitsTwo) {
  // The rows fail in different ways: valid JSON without the settings, text that is no JSON, JSON
  // of the wrong type, bytes that are not UTF-8, and a byte-order mark ahead of a valid object.
  struct Case {
    const char* title;
    std::string text;
  } cases[] = {{"an empty object", "{}"},        {"no JSON", "url=http://127.0.0.1"}, {"an array", "[1]"},
               {"no UTF-8", "{\"url\": \"\xfe\"}"}, {"a byte-order mark", "\xEF\xBB\xBF{\"token\": \"x\"}"}};
  for (const auto& c : cases) {
    auto result = run(c.text);
    EXPECT_EQ(result.status, 2) << c.title;
    EXPECT_EQ(result.out, "") << c.title;
    EXPECT_EQ(result.err, NO_CONFIGURATION) << c.title;
  }
  // The second path is the folder itself, which exists but cannot be read as a file. Both go
  // through run_with(), as run() would create its own file.
  for (const auto& path : {folder_.path() / "missing.json", folder_.path()}) {
    auto result = run_with(path, "{}");
    EXPECT_EQ(result.status, 2) << path;
    EXPECT_EQ(result.err, NO_CONFIGURATION) << path;
  }
}

TEST_F(HookComponent, CodexReadsItsAnswersInItsOwnForm) {
  const std::string pre = R"({"hook_event_name": "PreToolUse", "tool_name": "shell"})";
  struct Case {
    const char* title;
    std::string input;
    std::string answer;  // the service's; empty: nothing listens
    std::string printed;
  } cases[] = {
      {"a stop denies the tool", pre, R"({"continue": false, "stopReason": "Held by the owner."})",
       R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", )"
       R"("permissionDecisionReason": "Held by the owner."}})" "\n"},
      {"a service that is down denies it", pre, "",
       R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", )"
       R"("permissionDecisionReason": "Quorvel could not read the project vault or agent controls. Restore the local )"
       R"(service before continuing."}})" "\n"},
      // Codex refuses "allow" as a decision: an allowed call gets its context alone.
      {"an allow keeps only its context", pre,
       R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "allow", "additionalContext": "ctx"}})",
       R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "ctx"}})"
       "\n"},
      {"an interrupt gets nothing", R"({"hook_event_name": "Interrupt"})", R"({"continue": false, "stopReason": "x"})",
       "{}\n"},
      {"other events pass unchanged", R"({"hook_event_name": "Stop"})", R"({"continue": false, "stopReason": "x"})",
       R"({"continue": false, "stopReason": "x"})" "\n"},
  };
  for (const auto& c : cases) {
    // Declared outside the `if` so that the server lives until the process has ended. It stays
    // null for the case with an empty answer, and the configuration then names a free port.
    std::unique_ptr<ScriptedServer> server;
    if (!c.answer.empty()) server = std::make_unique<ScriptedServer>(answer("200 OK", c.answer));
    auto result = run(config(server ? server->port() : free_port_pair(), {{"provider", "codex"}}), c.input);
    EXPECT_EQ(result.status, 0) << c.title;
    EXPECT_EQ(result.out, c.printed) << c.title;
    EXPECT_EQ(result.err, "") << c.title;
  }

  // An event that is no object leaves nothing to translate: Codex is told the boundary failed.
  ScriptedServer server(answer("200 OK", "{}"));
  // `[1]` is valid JSON, so parsing succeeds and the failure comes from its type. No event name
  // can be read from it to choose a form of answer, hence exit status 2 and a message on standard
  // error.
  auto result = run(config(server.port(), {{"provider", "codex"}}), "[1]");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Quorvel could not validate the operation boundary.");
}

}  // namespace
}  // namespace quorvel::testing
