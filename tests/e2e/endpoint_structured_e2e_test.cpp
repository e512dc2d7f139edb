// A structured request answered by a local model through the service's own agent
// loop: the fake chat-completions server answers strict-JSON operations, which run
// as ordinary tool calls through the real hook chain and tool gate. The caller
// submits and waits inside the service's process, as the task pipeline does.
#include <gmock/gmock.h>

#include <future>

#include "e2e/in_process_service.h"
#include "e2e/service_fixture.h"
#include "providers/endpoint_provider.h"
#include "providers/provider_settings.h"
#include "support/fake_endpoint.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Drives one structured request from submission to its end against a scripted model and checks
// both what the model was sent and what was saved. The fixture starts the service, saves a
// connection to the fake endpoint and leaves an idle session with delivery paused. Its ask()
// submits, scripts the answers, waits on a second thread and only then lets delivery go. The tests
// read the outcome from three sides: the caller's result, the endpoint's recorded requests and the
// conversation file named after the session.
const Json VERDICT = {{"type", "object"},
                      {"required", {"verdict"}},
                      {"additionalProperties", false},
                      {"properties", {{"verdict", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}}}}};

class LocalStructuredRoad : public ::testing::Test {
 protected:
  // The order matters: the connection is probed and saved before the session is created, and the
  // pause comes once the session is idle, so a request submitted later stays queued until ask()
  // releases it.
  LocalStructuredRoad() {
    service_ = std::make_unique<InProcessService>(data_, free_port_pair());
    path_ = connect_for_run(*service_, project_, rid_);
    Json connection = {{"provider", "local"}, {"baseUrl", endpoint_.url()}, {"model", "m1"}};
    providers::endpoint_provider::probe(service_->runner(), connection);
    connection.update({{"action", "save"}, {"version", 0}, {"authMode", "none"}});
    providers::save(service_->runner(), connection);
    sid_ = service_->sessions().create(path_, "quorvel-coding-ada")["sessionId"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return status() == "idle"; })) << status();
    service_->sessions().control(sid_, "pause-auto-delivery", true);
  }

  std::string status() { return hub::field(service_->sessions().session(sid_), "status"); }

  // Submits a request whose model answers are `answers(id)`, and waits for its end.
  std::pair<Json, std::string> ask(const std::string& prompt, const std::function<std::vector<Json>(const std::string&)>& answers) {
    // The answers must name the request id, which exists only after the submission. Paused
    // delivery gives the test time to write the script before the model is called.
    auto id = service_->requests().submit(path_, "quorvel-coding-ada", rid_, prompt, VERDICT)["id"].get<std::string>();
    for (const auto& answer : answers(id)) turns_.push_back(answer);
    // The whole list is scripted again, earlier answers included, because turns_ grows over the
    // calls of one test.
    endpoint_.script({{"turns", turns_}});
    // The wait blocks its thread, so it runs beside the test, which still has to lift the pause.
    auto caller = std::async(std::launch::async, [&] { return service_->requests().wait(id, [] {}); });
    service_->sessions().control(sid_, "pause-auto-delivery", false);
    if (caller.wait_for(60s) != std::future_status::ready) return {Json("no end"), id};
    service_->sessions().control(sid_, "pause-auto-delivery", true);
    try {
      return {caller.get().first, id};
    } catch (const work::RequestStopped& stopped) {
      // A stopped request becomes a plain string, so a test can compare the outcome with EXPECT_EQ
      // in either case.
      return {Json(std::string("stopped: ") + stopped.what()), id};
    }
  }

  // The operation travels as the text of an ordinary reply, not as a native tool call; turning it
  // into one is the service's part.
  static Json operation(const std::string& name, const Json& arguments) {
    return reply(platform::json_text(Json{{"name", name}, {"arguments", arguments}}));
  }

  // Members are built in this order and destroyed in reverse: the paths need folder_, and service_
  // ends before the endpoint it calls and the folder it writes to.
  TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  FakeEndpoint endpoint_;
  std::unique_ptr<InProcessService> service_;
  std::string path_;
  std::string sid_;
  Json turns_ = Json::array();
  const std::string rid_ = "5d0c4c2e-7a43-4d0a-9f3b-0d6a1c1f2e3d";
};

TEST_F(LocalStructuredRoad, StrictJsonOperationsCompleteTheRequest) {
  auto [result, id] = ask("Review app.js and give a verdict.", [](const std::string& id) {
    return std::vector<Json>{operation("mcp__quorvel__task_context", {{"requestId", id}}),
                             operation("mcp__quorvel__structured_result",
                                       {{"requestId", id}, {"result", {{"verdict", "It logs hello."}}}}),
                             reply("Reported.")};
  });
  EXPECT_EQ(result, (Json{{"verdict", "It logs hello."}}));
  EXPECT_EQ(service_->requests().get(id)["status"], "completed");

  auto requests = endpoint_.requests();
  std::vector<Json> chats;
  for (const auto& request : requests)
    if (request["body"]["messages"][0]["role"] == "system") chats.push_back(request["body"]);
  // One chat for each scripted answer: two operations and the closing "Reported."
  ASSERT_EQ(chats.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_FALSE(chats[i].contains("tools"));
    EXPECT_EQ(chats[i]["response_format"]["json_schema"]["name"], "quorvel_operation");
    // VERDICT does set minLength, so its absence here shows that the schema sent to the model is
    // not a plain copy of the caller's.
    EXPECT_EQ(platform::json_text(chats[i]["response_format"]).find("minLength"), std::string::npos);
    EXPECT_EQ(chats[i]["stream"], true);
  }
  EXPECT_THAT(chats[0]["messages"][1]["content"].get<std::string>(), ::testing::HasSubstr("Current phase: Read the current task brief"));
  EXPECT_THAT(chats[1]["messages"][1]["content"].get<std::string>(), ::testing::HasSubstr("The complete current brief has already been read."));
  EXPECT_EQ(chats[2]["tool_choice"], "auto");  // the result is saved: an ordinary step ends the turn
  EXPECT_EQ(status(), "idle");

  auto conversation = platform::read_json_file(data_ / "api-conversations" / (sid_ + ".json"));
  EXPECT_EQ(conversation["pending"], false);
  // The model sent only text, yet the saved assistant message holds a tool call with an id made by
  // the service.
  auto calls = conversation["messages"][1]["tool_calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0]["id"].get<std::string>(), ::testing::StartsWith("operation-"));
  EXPECT_EQ(calls[0]["function"]["name"], "mcp__quorvel__task_context");
}

// Prose where an operation is due ends the request as failed. The "stopped: " prefix comes from
// ask(), the rest from the exception.
TEST_F(LocalStructuredRoad, AnInvalidJsonReplyFailsTheTurnAndRunsNothing) {
  auto [result, id] = ask("Review app.js once more.", [](const std::string&) {
    return std::vector<Json>{reply("I have reviewed it; it is fine.")};
  });
  EXPECT_EQ(result, "stopped: The local model returned an invalid proposal operation. Nothing was executed.");
  EXPECT_EQ(service_->requests().get(id)["status"], "failed");
  auto conversation = platform::read_json_file(data_ / "api-conversations" / (sid_ + ".json"));
  EXPECT_EQ(conversation["pending"], true);
  EXPECT_EQ(conversation["messages"].size(), 1u);  // nothing of the reply was kept or executed
}

}  // namespace
}  // namespace quorvel::testing
