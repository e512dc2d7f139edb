// The endpoint agent against a session manager on temporary folders and the fake
// chat-completions server: its conversation file, tool list, console, turns,
// failures, cancellation and closing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "providers/endpoint_agent.h"
#include "sessions/hub_fixture.h"
#include "support/fake_endpoint.h"
#include "support/refusal.h"

namespace quorvel::providers {
namespace {

using namespace std::chrono_literals;
using testing::call;
using testing::FakeEndpoint;
using testing::refusal;
using testing::reply;

const std::string SID = "00000000-0000-4000-8000-000000000019";
const std::string CANCELLED =
    "Cancelled. Any request already sent may still count toward provider usage. It will not be retried.";

class Agent : public testing::Hub {
 protected:
  Agent() {
    add_session(SID);
    fs::create_directories(root_ / "ws");
  }
  ~Agent() override {
    if (agent_) agent_->close();
    if (agent_) agent_->join_turn(30s);
  }

  Json connection(const std::string& provider = "api") {
    return {{"provider", provider}, {"baseUrl", endpoint_.url()}, {"model", "m1"}, {"key", "sk-agent"}};
  }
  EndpointAgent& make(const std::string& provider = "api") {
    // The launch saves the session's profile: an endpoint worker's failed turn holds it.
    sql("UPDATE sessions SET provider_profile=? WHERE id=?", {platform::json_text(Json{{"provider", provider}}), SID});
    agent_ = std::make_shared<EndpointAgent>(hub(), stack().structured, SID, connection(provider), "You are a coder.");
    return *agent_;
  }
  fs::path conversation() { return data_ / "api-conversations" / (SID + ".json"); }
  Json saved() { return platform::read_json_file(conversation()); }
  void save(const Json& history) {
    fs::create_directories(conversation().parent_path());
    platform::files::atomic_write(conversation(), platform::json_text(history));
  }
  // The turns the fake answers, in order.
  void turns(const std::vector<Json>& answers) { endpoint_.script({{"turns", answers}}); }
  // One owner message, run to its end.
  void turn(const std::string& text) {
    agent_->send(text);
    ASSERT_TRUE(agent_->join_turn(60s));
  }

  std::vector<Json> events(const std::string& kind) {
    return hub().db([&](testing::Connection& c) {
      std::vector<Json> found;
      for (const auto& row : c.query("SELECT body FROM events WHERE session_id=? AND kind=? ORDER BY seq", {SID, kind}))
        found.push_back(kind == "terminal" ? Json(row.text("body")) : platform::parse_json(row.text("body")));
      return found;
    });
  }
  std::vector<std::string> console() {
    std::vector<std::string> lines;
    for (const auto& body : events("terminal")) lines.push_back(body);
    return lines;
  }
  std::vector<std::string> hook_names() {
    std::vector<std::string> names;
    for (const auto& event : events("hook")) names.push_back(event["hook_event_name"]);
    return names;
  }

  // A structured request that the session is answering, stored as the request store keeps it.
  void answering(const std::string& status, const Json& schema, const Json& error = nullptr) {
    sql("INSERT OR REPLACE INTO structured_requests(id,run_id,session_id,project,agent,input_hash,prompt,schema_json,"
        "status,result,error,created,updated) VALUES('r1','run',?,'/p','coder','h','Review.',?,?,NULL,?,'t','t')",
        {SID, platform::json_text(schema), status,
         error.is_null() ? platform::sqlite::Param(nullptr) : platform::sqlite::Param(error.get<std::string>())});
    sql("UPDATE sessions SET active_message='r1' WHERE id=?", {SID});
  }

  FakeEndpoint endpoint_;
  std::shared_ptr<EndpointAgent> agent_;
};

TEST_F(Agent, ANewSessionStartsEmptyAndWritesNothing) {
  auto& agent = make();
  EXPECT_TRUE(fs::is_directory(data_ / "api-conversations"));
  EXPECT_FALSE(fs::exists(conversation()));
  EXPECT_EQ(agent.messages, Json::array());
  EXPECT_TRUE(agent.system.starts_with("You are a coder.\nTool discipline: Read the brief"));
  EXPECT_EQ(agent.row["token"], "tok");
}

TEST_F(Agent, TheToolListBeginsWithTheFileTools) {
  auto& agent = make();
  std::vector<std::string> names;
  for (const auto& tool : agent.tools) {
    EXPECT_EQ(tool["type"], "function");
    names.push_back(tool["function"]["name"]);
  }
  const auto& catalogue = hub::agent_tool_catalog::TOOLS();
  ASSERT_EQ(names.size(), 5 + catalogue.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"Read", "Write", "Edit", "Glob", "Grep"}));
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(names[5 + i], "mcp__quorvel__" + catalogue[i]["name"].get<std::string>());
    EXPECT_EQ(agent.tools[5 + i]["function"]["parameters"], catalogue[i]["inputSchema"]);
  }
  auto plan = agent.catalog["mcp__quorvel__plan_mission"];
  EXPECT_EQ(plan["name"], "mcp__quorvel__plan_mission");
  EXPECT_TRUE(plan["description"].get<std::string>().starts_with("Tolvane chief: create a mission draft"));
  for (const auto& tool : catalogue)
    // The shared description stays as it is.
    if (tool["name"] == "plan_mission") { EXPECT_NE(tool["description"], plan["description"]); }
}

TEST_F(Agent, AnInterruptedTurnIsRepairedInMemory) {
  Json calls = Json::array();
  for (const char* id : {"a", "b", "c"}) calls.push_back({{"id", id}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}});
  calls.push_back("not a call");
  calls.push_back({{"function", {{"name", "Read"}}}});
  Json history = {{"messages",
                   {{{"role", "user"}, {"content", "go"}},
                    {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}},
                    {{"role", "tool"}, {"tool_call_id", "b"}, {"content", "{}"}}}},
                  {"pending", true}};
  save(history);
  auto before = platform::files::read_file(conversation());
  auto& agent = make();
  ASSERT_EQ(agent.messages.size(), 6u);
  EXPECT_EQ(agent.messages[3]["tool_call_id"], "a");
  EXPECT_EQ(agent.messages[4]["tool_call_id"], "c");
  EXPECT_EQ(agent.messages[4]["content"],
            "Interrupted. Outcome unknown. Inspect saved work; do not automatically repeat this operation.");
  EXPECT_EQ(agent.messages[5]["role"], "system");
  EXPECT_TRUE(agent.messages[5]["content"].get<std::string>().starts_with("Previous turn was interrupted."));
  EXPECT_EQ(platform::files::read_file(conversation()), before);  // nothing written until the next save
}

TEST_F(Agent, OnlyTheNoteWhenNoCallIsOpen) {
  const Json answered_call = {{"role", "assistant"}, {"tool_calls", Json::array({{{"id", "a"}}})}};
  const Json answer = {{"role", "tool"}, {"tool_call_id", "a"}};
  const Json user = {{"role", "user"}, {"content", "x"}};
  const Json prose = {{"role", "assistant"}, {"content", "y"}};
  for (const Json& messages : {Json::array(), Json::array({user, prose}), Json::array({answered_call, answer})}) {
    save({{"messages", messages}, {"pending", true}});
    auto& agent = make();
    ASSERT_EQ(agent.messages.size(), messages.size() + 1);
    EXPECT_EQ(agent.messages.back()["role"], "system");
  }
  save({{"messages", {{{"role", "assistant"}, {"tool_calls", {{{"id", "a"}}}}}}}, {"pending", false}});
  EXPECT_EQ(make().messages.size(), 1u);
}

TEST_F(Agent, UnreadableConversationsStopTheConstruction) {
  for (const std::string& text : {std::string("{\"messages\": [1"), std::string("{\"pending\": true}"),
                                  std::string("{\"messages\": {}}"), std::string("[]")}) {
    save(Json::object());
    std::ofstream(conversation()) << text;
    EXPECT_THROW(make(), UserError) << text;
    EXPECT_EQ(platform::files::read_file(conversation()), text);
  }
  fs::remove(conversation());
  ASSERT_EQ(::mkfifo(conversation().c_str(), 0600), 0);  // must fail, not wait for a writer
  EXPECT_THROW(make(), FolderUnavailable);
  EXPECT_EQ(refusal([&] { EndpointAgent(hub(), stack().structured, "no-such-session", connection(), ""); }),
            "This agent session belongs to a different project or is unavailable.");
}

TEST_F(Agent, StartPostsSessionStartAndTheBanner) {
  make().start();
  EXPECT_EQ(console(), (std::vector<std::string>{"API activity console \u00b7 m1\r\nUse Chat to send messages. Tools and "
                                                 "replies appear here; this is not a shell.\r\n"}));
  auto started = events("hook");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(platform::json_text(started[0]),
            platform::json_text(Json{{"hook_event_name", "SessionStart"},
                                     {"session_id", "claude"},
                                     {"cwd", (root_ / "ws").string()},
                                     {"source", "startup"}}));
  EXPECT_EQ(session_row(SID)["status"], "idle");
  agent_->output("a\nb");
  agent_->output("");
  EXPECT_EQ(console().back(), "\r\n");
  EXPECT_EQ(console()[1], "a\r\nb\r\n");
}

TEST_F(Agent, AClosedSessionHoldsTheAgent) {
  sql("UPDATE sessions SET status='closed' WHERE id=?", {SID});
  EXPECT_EQ(refusal([&] { make().start(); }), "This saved session is closed or interrupted.");
  EXPECT_TRUE(console().empty());
  EXPECT_EQ(refusal([&] { agent_->send("hello"); }), "This saved session is closed or interrupted.");
  EXPECT_FALSE(fs::exists(conversation()));
  agent_->close();
  EXPECT_EQ(refusal([&] { agent_->boundary("Stop", Json::object()); }), "Conversation closed.");
  EXPECT_EQ(refusal([&] { agent_->send("hello"); }), "Wait for this agent to finish or cancel its current turn.");
}

TEST_F(Agent, AnAnswerWithoutToolsEndsTheTurnCleanly) {
  turns({{{"reply", "All done."}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2.5}, {"total_tokens", true}, {"cached", 4}}}}});
  make().start();
  turn("Say done.");
  auto history = saved();
  EXPECT_EQ(history["pending"], false);
  ASSERT_EQ(history["messages"].size(), 2u);
  EXPECT_EQ(history["messages"][0], (Json{{"role", "user"}, {"content", "Say done."}}));
  EXPECT_EQ(history["messages"][1]["content"], "All done.");
  EXPECT_EQ(history.size(), 2u);
  struct stat status {};
  ::stat(conversation().c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(hook_names(), (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Stop"}));
  EXPECT_EQ(events("hook")[2]["last_assistant_message"], "All done.");
  auto lines = console();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Waiting for m1\u2026\r\n");
  EXPECT_EQ(lines[2], "All done.\r\n");
  EXPECT_EQ(events("provider-usage"), (std::vector<Json>{{{"model", "m1"}, {"usage", {{"prompt_tokens", 10}}}}}));
  EXPECT_EQ(session_row(SID)["status"], "idle");

  // The request: the system message first, the conversation after it, every tool offered.
  auto sent = endpoint_.requests().back();
  EXPECT_EQ(sent["authorization"], "Bearer sk-agent");
  auto body = sent["body"];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("You are a coder.\nTool discipline:"));
  EXPECT_EQ(body["messages"][1], history["messages"][0]);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["parallel_tool_calls"], false);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tools"].size(), agent_->tools.size());
  // The key goes to the endpoint only: not into the file, an event or the journal.
  for (const auto& kind : {"terminal", "hook", "provider-usage"})
    for (const auto& event : events(kind)) EXPECT_EQ(platform::json_text(event).find("sk-agent"), std::string::npos);
  EXPECT_EQ(platform::files::read_file(conversation()).find("sk-agent"), std::string::npos);
  // A new agent on the same file goes on from there, without a note.
  agent_->close();
  EXPECT_EQ(make().messages.size(), 2u);
}

TEST_F(Agent, ALocalModelStreamsWithProgress) {
  turns({reply("Streamed.")});
  make("local").start();
  turn("Go.");
  EXPECT_EQ(saved()["messages"][1]["content"], "Streamed.");
  EXPECT_EQ(endpoint_.requests().back()["body"]["stream"], true);
  auto progress = events("provider-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["phase"], "receiving");
  EXPECT_GT(progress[0]["receivedBytes"].get<int>(), 0);
}

TEST_F(Agent, FailuresEndTheTurnWithTheirSentence) {
  auto answer = [](const Json& message, const Json& finish = "stop") {
    return Json{{"json", {{"choices", {{{"message", message}, {"finish_reason", finish}}}}}}};
  };
  Json tool_call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}};
  auto with_call = [&](const Json& change) {
    Json call = tool_call;
    call.merge_patch(change);
    return answer({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}}, "tool_calls");
  };
  struct Case {
    std::string name;
    Json answer;
    std::string sentence;
  };
  const std::string INVALID = "Provider returned an invalid or unknown tool call. No further tools were executed.";
  const std::string MALFORMED = "Provider returned malformed tool arguments.";
  const Case cases[] = {
      {"no choices", {{"json", {{"choices", Json::array()}}}}, "Provider returned no usable assistant message."},
      {"choice without message", {{"json", {{"choices", {{{"finish_reason", "stop"}}}}}}},
       "Provider returned no usable assistant message."},
      {"choices not a list", {{"json", {{"choices", "abc"}}}}, "Provider returned no usable assistant message."},
      {"cut at length", answer({{"role", "assistant"}, {"content", "par"}}, "length"),
       "Provider stopped before completing its response. Review the model limits; work was not marked complete."},
      {"filtered", answer({{"role", "assistant"}, {"content", ""}}, "content_filter"),
       "Provider stopped before completing its response. Review the model limits; work was not marked complete."},
      {"message from the user", answer({{"role", "user"}, {"content", "hi"}}), "Provider returned an invalid assistant message."},
      {"message null", answer(nullptr), "Provider returned an invalid assistant message."},
      {"content in parts", answer({{"role", "assistant"}, {"content", {{{"type", "text"}}}}}),
       "Provider returned unsupported message content."},
      {"calls not a list", answer({{"role", "assistant"}, {"tool_calls", {{"id", "x"}}}}),
       "Provider returned unsupported message content."},
      {"empty", answer({{"role", "assistant"}, {"content", ""}}), "Provider returned an empty response."},
      {"unknown tool", with_call({{"function", {{"name", "Delete"}}}}), INVALID},
      {"lower-case tool", with_call({{"function", {{"name", "read"}}}}), INVALID},
      {"prefixed file tool", with_call({{"function", {{"name", "mcp__quorvel__Read"}}}}), INVALID},
      {"bare service tool", with_call({{"function", {{"name", "vault_read"}}}}), INVALID},
      {"empty id", with_call({{"id", ""}}), INVALID},
      {"id not text", with_call({{"id", 5}}), INVALID},
      {"arguments object", with_call({{"function", {{"arguments", {{"file_path", "a"}}}}}}), MALFORMED},
      {"arguments empty", with_call({{"function", {{"arguments", ""}}}}), MALFORMED},
      {"arguments not JSON", with_call({{"function", {{"arguments", "{file"}}}}), MALFORMED},
      {"arguments a list", with_call({{"function", {{"arguments", "[1]"}}}}), "Tool arguments must be an object."},
      {"rejected key", {{"status", 401}, {"json", Json::object()}}, "API key rejected."},
  };
  make().start();
  std::vector<Json> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  turns(answers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = events("hook").size();
    turn("go");
    EXPECT_EQ(console().back(), "Work stopped: " + c.sentence + "\r\n");
    auto hooks = events("hook");
    ASSERT_EQ(hooks.size(), before + 2);
    EXPECT_EQ(hooks.back(), (Json{{"hook_event_name", "StopFailure"}, {"session_id", "claude"},
                                  {"cwd", (root_ / "ws").string()}, {"error", c.sentence}}));
    EXPECT_EQ(saved()["pending"], true);
    EXPECT_EQ(session_row(SID)["status"], "failed");
    // The owner lets the session go on: three failures in a row would hold it.
    hub().control(SID, "resume");
    sql("UPDATE sessions SET status='idle' WHERE id=?", {SID});
  }
  // Calls left open by a failure are answered as stopped.
  auto messages = saved()["messages"];
  std::size_t stopped = 0;
  for (const auto& message : messages)
    if (message["role"] == "tool" && message["content"].get<std::string>().starts_with("Turn stopped: ")) ++stopped;
  EXPECT_EQ(stopped, 8u);  // the calls refused by their id, name or arguments (an empty id is never open)
}

TEST_F(Agent, AHeldToolEndsTheTurnWithoutRunningIt) {
  turns({call("Write", {{"file_path", ".env"}, {"content", "SECRET=2"}})});
  make().start();
  turn("Write the secret.");
  EXPECT_FALSE(fs::exists(root_ / "ws" / ".env"));
  auto messages = saved()["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2]["role"], "tool");
  EXPECT_EQ(messages[2]["content"],
            "Turn stopped: Hidden configuration files are outside the agent workspace tools. Inspect saved work before "
            "continuing; do not automatically repeat uncertain effects.");
  auto hooks = hook_names();
  EXPECT_EQ(hooks, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "StopFailure"}));
  EXPECT_EQ(events("hook")[2]["tool_input"], (Json{{"file_path", ".env"}, {"content", "SECRET=2"}}));
  EXPECT_EQ(console()[2], "Tool: Write\r\n");
}

TEST_F(Agent, OnlyTheFirstCallOfAResponseRuns) {
  fs::create_directories(root_ / "ws" / "src");
  std::ofstream(root_ / "ws" / "src" / "a.txt") << "alpha\n";
  auto three = Json{{"json",
                     {{"choices",
                       {{{"finish_reason", "tool_calls"},
                         {"message",
                          {{"role", "assistant"},
                           {"content", "Reading."},
                           {"tool_calls",
                            {{{"id", "r1"}, {"function", {{"name", "Read"}, {"arguments", R"({"file_path": "src/a.txt"})"}}}},
                             {{"id", "w2"}, {"function", {{"name", "Write"}, {"arguments", R"({"file_path": "b", "content": "x"})"}}}},
                             {{"id", "g3"}, {"function", {{"name", "Glob"}, {"arguments", R"({"pattern": "*"})"}}}}}}}}}}}}}};
  turns({three, reply("Read it.")});
  make().start();
  turn("Read a.txt.");
  auto messages = saved()["messages"];
  ASSERT_EQ(messages.size(), 6u) << messages;
  EXPECT_EQ(messages[2], (Json{{"role", "tool"}, {"tool_call_id", "r1"}, {"content", R"({"text": "alpha\n", "nextOffset": null})"}}));
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(messages[i]["tool_call_id"], i == 3 ? "w2" : "g3");
    EXPECT_TRUE(messages[i]["content"].get<std::string>().starts_with("Not executed. Quorvel executes one tool per response."));
  }
  EXPECT_FALSE(fs::exists(root_ / "ws" / "b"));
  EXPECT_EQ(hook_names(), (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"}));
  auto post = events("hook")[3];
  EXPECT_EQ(post["tool_response"], (Json{{"text", "alpha\n"}, {"nextOffset", nullptr}}));
  EXPECT_EQ(post["tool_use_id"], "r1");
  EXPECT_EQ(console()[2], "Reading.\r\n");
  EXPECT_EQ(console()[3], "Tool: Read\r\n");
  // The next step's request carried the conversation so far, tool results included.
  auto second = endpoint_.requests().back()["body"]["messages"];
  EXPECT_EQ(second.size(), 6u);
}

TEST_F(Agent, ARepeatedIdStopsTheTurnAfterTheFirstCall) {
  Json calls = {{{"id", "x"}, {"function", {{"name", "Glob"}, {"arguments", R"({"pattern": "*"})"}}}},
                {{"id", "x"}, {"function", {{"name", "Glob"}, {"arguments", R"({"pattern": "*"})"}}}}};
  turns({{{"json", {{"choices", {{{"finish_reason", "tool_calls"}, {"message", {{"role", "assistant"}, {"tool_calls", calls}}}}}}}}}});
  make().start();
  turn("Glob twice.");
  auto messages = saved()["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["tool_call_id"], "x");
  EXPECT_TRUE(messages[2]["content"].get<std::string>().starts_with("{\"matches\""));
  EXPECT_EQ(messages[3]["content"],
            "Turn stopped: Provider returned an invalid or unknown tool call. No further tools were executed. Inspect "
            "saved work before continuing; do not automatically repeat uncertain effects.");
  EXPECT_EQ(hook_names().back(), "StopFailure");
}

TEST_F(Agent, AFailedToolIsTheModelsToKnow) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "abc/";
  turns({call("Read", {{"file_path", deep + "missing.txt"}}), call("mcp__quorvel__vault_read", {{"nothing", 1}}),
         reply("Both failed.")});
  make().start();
  turn("Try.");
  auto messages = saved()["messages"];
  ASSERT_EQ(messages.size(), 6u) << messages;
  auto first = platform::parse_json(messages[2]["content"].get<std::string>());
  EXPECT_EQ(platform::text::code_points(first["error"].get<std::string>()), 800u);  // cut to its first 800 characters
  auto second = platform::parse_json(messages[4]["content"].get<std::string>());
  EXPECT_TRUE(second["error"].is_string());
  EXPECT_EQ(hook_names(), (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUseFailure",
                                                    "PreToolUse", "PostToolUseFailure", "Stop"}));
  auto failure = events("hook")[3];
  EXPECT_EQ(failure["error"], first["error"]);
  EXPECT_FALSE(failure.contains("tool_response"));
  EXPECT_EQ(saved()["pending"], false);
}

TEST_F(Agent, AHundredStepsAtMost) {
  std::vector<Json> answers(100, call("Glob", {{"pattern", "*.none"}}));
  answers.push_back(reply("never asked"));
  turns(answers);
  make().start();
  turn("Loop.");
  EXPECT_EQ(console().back(), "Work stopped: API turn reached its step limit. Inspect progress before continuing.\r\n");
  EXPECT_EQ(endpoint_.requests().size(), 100u);
  auto messages = saved()["messages"];
  EXPECT_EQ(messages.size(), 201u);  // the user's message, then a call and its result per step
  EXPECT_EQ(messages.back()["role"], "tool");
}

TEST_F(Agent, TheHistoryIsBoundedBeforeAnyRequest) {
  std::string filler(1'500'000 - std::string(R"([{"role": "user", "content": ""}, {"role": "user", "content": "go"}])").size(), 'x');
  save({{"messages", {{{"role", "user"}, {"content", filler}}}}, {"pending", false}});
  turns({reply("fits")});
  make().start();
  turn("go");  // exactly 1,500,000 characters
  EXPECT_EQ(saved()["pending"], false);
  save({{"messages", {{{"role", "user"}, {"content", filler + "\u00e9"}}}}, {"pending", false}});  // one \u escape more
  auto requests = endpoint_.requests().size();
  agent_->close();
  make().start();
  turn("go");
  EXPECT_EQ(console().back(),
            "Work stopped: Conversation reached the supported history size. Start a new conversation with the vault.\r\n");
  EXPECT_EQ(endpoint_.requests().size(), requests);
}

TEST_F(Agent, OneTurnAtATimeAndCancelStopsIt) {
  turns({{{"json", Json::object()}, {"delay", 120'000}}, reply("after")});
  make().start();
  agent_->send("slow");
  EXPECT_EQ(refusal([&] { agent_->send("again"); }), "Wait for this agent to finish or cancel its current turn.");
  EXPECT_FALSE(agent_->join_turn(200ms));
  agent_->cancel();
  ASSERT_TRUE(agent_->join_turn(60s));  // the abandoned request ended with its transfer
  EXPECT_EQ(console().back(), "Work stopped: " + CANCELLED + "\r\n");
  EXPECT_EQ(hook_names().back(), "StopFailure");
  sql("UPDATE sessions SET status='idle' WHERE id=?", {SID});
  turn("again");
  EXPECT_EQ(saved()["messages"].back()["content"], "after");
}

TEST_F(Agent, CloseDuringARequestEndsTheTurnSilently) {
  turns({{{"events", {{{"choices", {{{"delta", {{"content", "x"}}}}}}}}}, {"done", false}, {"stall", true}}});
  make("local").start();
  agent_->send("hang");
  while (endpoint_.requests().empty()) std::this_thread::sleep_for(10ms);
  auto saved_before = platform::files::read_file(conversation());
  auto lines = console().size();
  agent_->close();
  ASSERT_TRUE(agent_->join_turn(60s));
  EXPECT_EQ(console().size(), lines);
  EXPECT_EQ(hook_names().back(), "UserPromptSubmit");
  EXPECT_EQ(platform::files::read_file(conversation()), saved_before);
  agent_->persist(false);
  EXPECT_EQ(platform::files::read_file(conversation()), saved_before);
}

TEST_F(Agent, ShutdownEndsATurnInFlight) {
  turns({{{"json", Json::object()}, {"delay", 120'000}}});
  auto worker = start_endpoint_agent(hub(), stack().structured, SID, connection(), "You are a coder.");
  {
    std::lock_guard guard(hub().workers_lock);
    hub().api_workers[SID] = worker;
  }
  worker->send("slow");
  while (endpoint_.requests().empty()) std::this_thread::sleep_for(10ms);
  road().close();  // closes the worker and waits for its turn
  EXPECT_TRUE(worker->join_turn(0ms));
}

const Json VERDICT = {{"type", "object"}, {"properties", {{"verdict", {{"type", "string"}}}}}, {"required", {"verdict"}}};

TEST_F(Agent, AStructuredTurnOffersItsFourToolsAndOneCorrection) {
  turns({reply("Looks fine to me."), reply("Still fine.")});
  make().start();
  answering("running", VERDICT, "Expected verdict text.");
  turn("Structured project request r1. Review.");
  auto body = endpoint_.requests()[0]["body"];
  std::vector<std::string> names;
  for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"mcp__quorvel__task_context", "mcp__quorvel__structured_result",
                                   "mcp__quorvel__vault_read", "mcp__quorvel__vault_write"}));
  for (const auto& tool : body["tools"])
    if (tool["function"]["name"] == "mcp__quorvel__structured_result") {
      EXPECT_EQ(tool["function"]["parameters"],
                hub::agent_tool_catalog::schema({{"requestId", {{"type", "string"}, {"enum", {"r1"}}}}, {"result", VERDICT}},
                                                     {"requestId", "result"}));
    }
  EXPECT_EQ(body["tool_choice"], (Json{{"type", "function"}, {"function", {{"name", "mcp__quorvel__task_context"}}}}));
  EXPECT_EQ(agent_->tools.size(), 5 + hub::agent_tool_catalog::TOOLS().size());  // its own list is unchanged

  auto messages = saved()["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages;
  EXPECT_EQ(messages[2]["content"],
            "The required result has not been saved. Expected verdict text. Read the current task context if needed, "
            "then call structured_result with the exact requestId and schema. Correct the rejected field types; an "
            "empty array is [] and is not null. Do not repeat prose instead of the tool call. This is a format "
            "correction only; all original limits still apply.");
  EXPECT_EQ(console().back(),
            "Work stopped: The model did not save a valid plan or review after a format correction. Expected verdict "
            "text.\r\n");
  EXPECT_EQ(endpoint_.requests().size(), 2u);
}

TEST_F(Agent, AnEndedRequestStillLimitsTheTools) {
  turns({reply("Done."), {{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", ""}}}, {"finish_reason", "stop"}}}}}}}});
  make().start();
  answering("completed", VERDICT);
  turn("Go.");
  auto body = endpoint_.requests()[0]["body"];
  EXPECT_EQ(body["tools"].size(), 4u);
  EXPECT_EQ(body["tool_choice"], "auto");
  // A saved result waits for the end of the turn: an empty answer that stops ends it cleanly.
  answering("reporting", VERDICT);
  turn("Go on.");
  EXPECT_EQ(events("hook").back()["hook_event_name"], "Stop");
  EXPECT_EQ(events("hook").back()["last_assistant_message"], "");
  EXPECT_EQ(saved()["pending"], false);
}

}  // namespace

namespace endpoint_agent {
namespace {

Json brief(const std::string& request, int offset, const std::string& context, const Json& total) {
  return {{"requestId", request}, {"context", context}, {"offset", offset}, {"totalCharacters", total}};
}

// A conversation in which the brief reader answered with each of `pages`.
Json reading(const std::vector<Json>& pages, const std::string& tool = "mcp__quorvel__task_context") {
  Json messages = Json::array({{{"role", "user"}, {"content", "Structured project request r1."}}});
  int n = 0;
  for (const auto& page : pages) {
    auto id = "t" + std::to_string(++n);
    messages.push_back({{"role", "assistant"},
                        {"tool_calls", {{{"id", id}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", "{}"}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", page.is_string() ? page : Json(platform::json_text(page))}});
  }
  return messages;
}

TEST(StructuredChoice, TheBriefIsReadBeforeTheResult) {
  Json active = {{"id", "r1"}, {"status", "running"}, {"schema_json", R"({"type": "object", "properties": {"ok": {}}})"}};
  Json planning = active;
  planning["schema_json"] = R"({"type": "object", "properties": {"plan": {"type": "array"}}})";
  const Json read_brief = {{"type", "function"}, {"function", {{"name", "mcp__quorvel__task_context"}}}};
  const Json save_result = {{"type", "function"}, {"function", {{"name", "mcp__quorvel__structured_result"}}}};
  std::string page1(1000, 'a'), page2(1500, 'b'), page3(1000, 'c');
  struct Case {
    std::string name;
    std::optional<Json> active;
    Json messages;
    Json choice;
  };
  auto done = active;
  done["status"] = "completed";
  const Case cases[] = {
      {"no request", std::nullopt, reading({}), "auto"},
      {"request ended", done, reading({}), "auto"},
      {"nothing read", active, reading({}), read_brief},
      {"whole brief", active, reading({brief("r1", 0, page1, 2500), brief("r1", 1000, page2, 2500)}), "required"},
      {"pages in any order", active, reading({brief("r1", 1000, page2, 2500), brief("r1", 0, page1, 2500)}), "required"},
      {"a gap", active, reading({brief("r1", 0, page1, 2500), brief("r1", 1500, page3, 2500)}), read_brief},
      {"total as float", active, reading({brief("r1", 0, std::string(2500, 'a'), 2500.0)}), read_brief},
      {"total as boolean", active, reading({brief("r1", 0, "a", true)}), read_brief},
      {"no total", active, reading({brief("r1", 0, "a", nullptr)}), read_brief},
      {"another request", active, reading({brief("r2", 0, std::string(2500, 'a'), 2500)}), read_brief},
      {"another tool", active, reading({brief("r1", 0, std::string(2500, 'a'), 2500)}, "mcp__quorvel__vault_read"),
       read_brief},
      {"not JSON", active, reading({Json("{page")}), read_brief},
      {"characters, not bytes", active, reading({brief("r1", 0, "\xc3\xa9\xc3\xa9", 2)}), "required"},
      {"planning result", planning, reading({brief("r1", 0, "abc", 3)}), save_result},
  };
  for (const auto& c : cases) EXPECT_EQ(structured_choice(c.active, c.messages), c.choice) << c.name;

  // A result counts only when its call came before it.
  Json early = reading({});
  early.push_back({{"role", "tool"}, {"tool_call_id", "t9"}, {"content", platform::json_text(brief("r1", 0, "abc", 3))}});
  early.push_back({{"role", "assistant"},
                   {"tool_calls", {{{"id", "t9"}, {"function", {{"name", "mcp__quorvel__task_context"}}}}}}});
  EXPECT_EQ(structured_choice(active, early), read_brief);
}

}  // namespace
}  // namespace endpoint_agent
}  // namespace quorvel::providers
