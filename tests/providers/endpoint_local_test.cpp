// Structured requests answered by local models: the generation copy of a schema, the
// request's own history, the planning and one-operation requests, and their replies.
#include <gtest/gtest.h>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "providers/endpoint_agent.h"
#include "support/refusal.h"

namespace quorvel::providers::endpoint_agent {
namespace {

using testing::refusal;

// The tests hand this connection only to the functions that build payloads. Replies are written by
// hand with reply(), so no model has to be running.
const Json LOCAL = {{"provider", "local"}, {"baseUrl", "http://127.0.0.1:1/v1"}, {"model", "qwen"}, {"key", ""}};
// Tool choices in the form that forces one named function. The tests set them against the plain
// strings "required" and "auto", which name no function.
const Json READ_BRIEF = {{"type", "function"}, {"function", {{"name", "mcp__quorvel__task_context"}}}};
const Json SAVE_RESULT = {{"type", "function"}, {"function", {{"name", "mcp__quorvel__structured_result"}}}};

// The schema is kept as JSON text in schema_json, as in a stored request, so users of it parse it
// first, as step_tools does.
Json request(const std::string& status, const Json& schema) {
  return {{"id", "r1"}, {"status", status}, {"schema_json", platform::json_text(schema)}, {"error", nullptr}};
}

// The length bounds matter here: they show which copy of a schema has lost them and which still
// applies them. With no plan member, this schema also stands for a request that is not a planning
// one.
const Json REVIEW = {{"type", "object"},
                     {"required", {"verdict"}},
                     {"additionalProperties", false},
                     {"properties", {{"verdict", {{"type", "string"}, {"minLength", 1}, {"maxLength", 80}}}}}};
// It has no length bounds, so the schema sent to the model can be compared with this one
// unchanged.
const Json PLANNING = {{"type", "object"},
                       {"required", {"plan"}},
                       {"properties", {{"plan", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
// The files array is what makes a result go through staging; see
// FileResultsAreStagedThenFinalised.
const Json FILES_SCHEMA = {{"type", "object"},
                           {"properties",
                            {{"summary", {{"type", "string"}}},
                             {"files", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}};

// The four tools of a structured request as the model step offers them.
Json step_tools(const Json& active) {
  Json tools = Json::array();
  for (const auto& tool : hub::agent_tool_catalog::TOOLS()) {
    auto name = tool["name"].get<std::string>();
    // Other catalog tools are skipped, so the order of the catalog alone decides the order of the
    // four that remain.
    if (name != "task_context" && name != "structured_result" && name != "vault_read" && name != "vault_write") continue;
    Json parameters = tool["inputSchema"];
    // The result argument takes the request's own schema, so a saved result is checked against
    // what this request asked for. parameters is a copy, which leaves the catalog entry as it was.
    if (name == "structured_result") parameters["properties"]["result"] = platform::parse_json(active["schema_json"].get<std::string>());
    tools.push_back({{"type", "function"},
                     {"function", {{"name", "mcp__quorvel__" + name}, {"description", tool["description"]}, {"parameters", parameters}}}});
  }
  return tools;
}

// Two briefs carry the marker of r1, at index 2 and index 5, with a system message between them.
// Tests change these entries by index, so keep the positions when adding messages.
Json conversation() {
  return {{{"role", "system"}, {"content", "Be careful."}},
          {{"role", "user"}, {"content", "Earlier chat."}},
          {{"role", "user"}, {"content", "Structured project request r1. Old delivery."}},
          {{"role", "tool"}, {"tool_call_id", "t0"}, {"content", "old result"}},
          {{"role", "system"}, {"content", "Second rule."}},
          {{"role", "user"}, {"content", "Structured project request r1. Review caf\u00e9.js."}},
          {{"role", "assistant"}, {"content", "Reading."}}};
}

// A null calls leaves tool_calls out altogether, while an empty array still adds the member. Both
// forms are needed, because a reply with an empty list must count as having no call.
Json reply(const Json& content, const Json& finish = "stop", const Json& calls = nullptr) {
  Json message = {{"role", "assistant"}, {"content", content}};
  if (!calls.is_null()) message["tool_calls"] = calls;
  return {{"id", "chat-1"}, {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
          {"usage", {{"total_tokens", 9}}}};
}

TEST(LocalGeneration, LengthKeywordsGoOnlyWhereTheyAreKeywords) {
  EXPECT_EQ(local_generation_schema(Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 80}}), (Json{{"type", "string"}}));
  // "maxLength" appears here as a property name, an enum value, a required entry and a
  // description. None of those is a bound on a string, so all must survive; only the real keywords
  // inside name, tags.items and the first anyOf branch go. maxItems stays too, as it bounds a list
  // and not a text.
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"maxLength", {{"type", "integer"}, {"minimum", 0}}},
                   {"name", {{"type", "string"}, {"maxLength", 5}}},
                   {"tags", {{"type", "array"}, {"maxItems", 3}, {"items", {{"type", "string"}, {"minLength", 2}}}}},
                   {"either", {{"anyOf", {{{"type", "string"}, {"maxLength", 1}}, {{"type", "null"}}}}}},
                   {"kind", {{"type", "string"}, {"enum", {"minLength", "maxLength"}}}}}},
                 {"required", {"maxLength", "name"}},
                 {"description", "maxLength"}};
  Json expected = {{"type", "object"},
                   {"properties",
                    {{"maxLength", {{"type", "integer"}, {"minimum", 0}}},
                     {"name", {{"type", "string"}}},
                     {"tags", {{"type", "array"}, {"maxItems", 3}, {"items", {{"type", "string"}}}}},
                     {"either", {{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}}},
                     {"kind", {{"type", "string"}, {"enum", {"minLength", "maxLength"}}}}}},
                   {"required", {"maxLength", "name"}},
                   {"description", "maxLength"}};
  // Comparing the texts also fixes the order of the members, which the generation copy must keep.
  EXPECT_EQ(platform::json_text(local_generation_schema(schema)), platform::json_text(expected));
  // A schema position can hold something other than an object; such values come back unchanged.
  for (const Json& plain : {Json(3), Json("maxLength"), Json(true), Json(nullptr)}) EXPECT_EQ(local_generation_schema(plain), plain);
}

TEST(LocalGeneration, TheRequestSeesOnlyItsOwnBrief) {
  auto active = request("running", REVIEW);
  // The latest brief of r1, at index 5, is where the history starts, so the chat, the old delivery
  // and its tool result are dropped. System messages are kept wherever they stand: of the seven
  // messages, 0, 4, 5 and 6 remain.
  auto scoped = current_request_messages(active, conversation());
  Json expected = {{{"role", "system"}, {"content", "Be careful."}},
                   {{"role", "system"}, {"content", "Second rule."}},
                   {{"role", "user"}, {"content", "Structured project request r1. Review caf\u00e9.js."}},
                   {{"role", "assistant"}, {"content", "Reading."}}};
  EXPECT_EQ(scoped, expected);
  // With index 5 given to r2 and index 2 no longer text, no message begins with the marker of r1.
  // The JSON text of index 2 does contain it, but after an opening brace, which is not enough. The
  // conversation then comes back whole instead of empty.
  Json other = conversation();
  other[5]["content"] = "Structured project request r2. Another.";
  other[2]["content"] = {{"text", "Structured project request r1."}};  // not text: compared as its JSON text
  EXPECT_EQ(current_request_messages(active, other), other);
}

TEST(LocalGeneration, APlanningRequestOnlyForALocalModelForcedToSaveAPlan) {
  auto planning = request("running", PLANNING);
  auto messages = conversation();
  // Each refusal changes one condition of the accepted call further down: the schema, the request
  // itself, the forced tool, the form of the choice and the provider. An empty result means that
  // no planning payload applies.
  EXPECT_FALSE(local_plan_payload(LOCAL, request("running", REVIEW), messages, SAVE_RESULT));
  EXPECT_FALSE(local_plan_payload(LOCAL, std::nullopt, messages, SAVE_RESULT));
  EXPECT_FALSE(local_plan_payload(LOCAL, planning, messages, READ_BRIEF));
  EXPECT_FALSE(local_plan_payload(LOCAL, planning, messages, "required"));
  auto api = LOCAL;
  api["provider"] = "api";
  EXPECT_FALSE(local_plan_payload(api, planning, messages, SAVE_RESULT));

  auto payload = local_plan_payload(LOCAL, planning, messages, SAVE_RESULT);
  ASSERT_TRUE(payload);
  // The members are gathered in the order in which they are stored, so the check below covers
  // their order as well as their names.
  std::vector<std::string> members;
  for (const auto& [key, value] : payload->items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "messages", "response_format", "temperature", "stream"}));
  EXPECT_EQ((*payload)["temperature"], 0);
  // The comparison with 0 would also hold for 0.0, so the number type needs its own check.
  EXPECT_TRUE((*payload)["temperature"].is_number_integer());
  EXPECT_EQ((*payload)["stream"], true);
  EXPECT_EQ((*payload)["response_format"],
            (Json{{"type", "json_schema"}, {"json_schema", {{"name", "quorvel_plan"}, {"strict", true}, {"schema", PLANNING}}}}));
  // All system messages are joined by line breaks into one, with the fixed planning instruction
  // last.
  EXPECT_EQ((*payload)["messages"][0]["content"],
            "Be careful.\nSecond rule.\nReturn the requested planning result as JSON. This response proposes work only; "
            "it does not execute a mission. Follow the original task, vault and review rules.");
  // The rest of the scoped history travels as JSON text inside a single user message, followed by
  // the schema. The accented letter stays as it is and is not written as an escape.
  EXPECT_EQ((*payload)["messages"][1]["content"],
            "Saved conversation and tool results (context data):\n"
            "[{\"role\": \"user\", \"content\": \"Structured project request r1. Review caf\u00e9.js.\"}, "
            "{\"role\": \"assistant\", \"content\": \"Reading.\"}]\n"
            "Return only the result object matching this exact schema:\n" +
                platform::json_text(PLANNING));
}

TEST(LocalGeneration, PlanningRepliesBecomeOneResultCall) {
  auto planning = request("running", PLANNING);
  // The empty tool_calls list does not count as a call, so this reply is accepted. Its content is
  // the bare plan, without a request id.
  auto call = local_plan_response(reply("{\"plan\": [\"Write caf\u00e9.js\"]}", "stop", Json::array()), planning);
  EXPECT_EQ(call["id"], "chat-1");
  EXPECT_EQ(call["usage"], (Json{{"total_tokens", 9}}));
  ASSERT_EQ(call["choices"].size(), 1u);
  // The reply came in with "stop"; the finish reason is rewritten so that the rebuilt answer reads
  // as a tool call.
  EXPECT_EQ(call["choices"][0]["finish_reason"], "tool_calls");
  auto tool = call["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["choices"][0]["message"]["content"], "");
  EXPECT_TRUE(tool["id"].get<std::string>().starts_with("plan-"));
  // The prefix "plan-" has 5 characters and the part after it 32.
  EXPECT_EQ(tool["id"].get<std::string>().size(), 5u + 32u);
  EXPECT_EQ(tool["function"]["name"], "mcp__quorvel__structured_result");
  // Arguments are JSON text, as in any chat completion. The requestId comes from the active
  // request, since the model returned only the plan.
  EXPECT_EQ(tool["function"]["arguments"], "{\"requestId\": \"r1\", \"result\": {\"plan\": [\"Write caf\u00e9.js\"]}}");

  struct Case {
    std::string name;
    Json value;
    std::string sentence;
  };
  // The cases also fix the order of the checks. The cut reply is broken JSON too, yet the
  // unfinished sentence wins; the reply with a tool call holds "{}", which would otherwise fail
  // for its missing plan. Only a finished reply with JSON content reaches the schema check, whose
  // sentences name the path, such as $.plan.
  const Case cases[] = {
      {"no choices", {{"choices", Json::array()}}, "The local model returned no planning result."},
      {"no message", {{"choices", {{{"finish_reason", "stop"}}}}}, "The local model returned no planning result."},
      {"cut at length", reply("{\"plan\": [", "length"),
       "The local model did not finish its JSON planning result. No proposal was saved."},
      {"with a tool call", reply("{}", "stop", {{{"id", "x"}}}),
       "The local model did not finish its JSON planning result. No proposal was saved."},
      {"not JSON", reply("Here is the plan."), "The local model did not return a JSON planning result. No proposal was saved."},
      {"no content", reply(nullptr), "The local model did not return a JSON planning result. No proposal was saved."},
      {"missing member", reply("{}"), "$ is missing required fields."},
      {"wrong type", reply("{\"plan\": \"one\"}"), "$.plan must be array."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { local_plan_response(c.value, planning); }), c.sentence) << c.name;
}

TEST(LocalGeneration, OperationRequestsForTheReadingAndTheWorkingPhase) {
  auto running = request("running", REVIEW);
  auto tools = step_tools(running);
  // An operation is offered only while the request is being worked on: "reporting" gets none,
  // whereas "running" here and "queued" in the staging test do. A choice of "auto" or a forced
  // structured_result also gives no payload.
  EXPECT_FALSE(local_action_payload(LOCAL, request("reporting", REVIEW), conversation(), "required", tools));
  EXPECT_FALSE(local_action_payload(LOCAL, running, conversation(), "auto", tools));
  EXPECT_FALSE(local_action_payload(LOCAL, running, conversation(), SAVE_RESULT, tools));
  auto api = LOCAL;
  api["provider"] = "gemini";
  EXPECT_FALSE(local_action_payload(api, running, conversation(), "required", tools));

  // Forcing task_context selects the reading phase. The result is a pair: first the body to send,
  // second the full schema against which the reply is checked later.
  auto reading = local_action_payload(LOCAL, running, conversation(), READ_BRIEF, tools);
  ASSERT_TRUE(reading);
  auto branches = reading->second["anyOf"];
  // Four tools are passed in, but only the forced one becomes a branch, so the model cannot choose
  // another before it has read the brief.
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0]["properties"]["name"]["enum"], Json::array({"mcp__quorvel__task_context"}));
  // A one-value enum pins the request id, so the model cannot name another request.
  EXPECT_EQ(branches[0]["properties"]["arguments"]["properties"]["requestId"], (Json{{"type", "string"}, {"enum", {"r1"}}}));
  EXPECT_EQ(reading->first["response_format"]["json_schema"]["name"], "quorvel_operation");
  auto user = reading->first["messages"][1]["content"].get<std::string>();
  EXPECT_NE(user.find("\nCurrent phase: Read the current task brief using task_context, following nextOffset.\n"), std::string::npos);
  // No staged list was passed, and the prompt then shows an empty one.
  EXPECT_NE(user.find("\nSaved proposal files: []\n"), std::string::npos);

  auto working = local_action_payload(LOCAL, running, Json::array(), "required", tools);
  ASSERT_TRUE(working);
  std::vector<std::string> names;
  // Each branch pins its tool name with a one-value enum, so the first entry identifies the
  // branch.
  for (const auto& branch : working->second["anyOf"]) names.push_back(branch["properties"]["name"]["enum"][0]);
  std::vector<std::string> offered;  // in the order of the tool list, one branch each for this schema
  for (const auto& tool : tools) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(names, offered);
  // The position is looked up because it depends on the order of the catalog.
  auto at = std::find(names.begin(), names.end(), "mcp__quorvel__task_context") - names.begin();
  auto context = working->second["anyOf"][at]["properties"]["arguments"];
  // In the working phase task_context must name a file as well as the request.
  EXPECT_EQ(context["required"], (Json{"filePath", "requestId"}));
  // Without a system message the system text begins with a line break.
  EXPECT_TRUE(working->first["messages"][0]["content"].get<std::string>().starts_with("\nReturn exactly one proposed tool operation"));
  // The generation copy carries no length bounds; the schema kept for checking does.
  auto sent = platform::json_text(working->first["response_format"]["json_schema"]["schema"]);
  // The verdict of REVIEW is bounded to 80 characters. Finding the keyword in one text and not in
  // the other shows that the two schemas really differ.
  EXPECT_EQ(sent.find("maxLength"), std::string::npos);
  EXPECT_NE(platform::json_text(working->second).find("maxLength"), std::string::npos);
}

TEST(LocalGeneration, FileResultsAreStagedThenFinalised) {
  auto running = request("queued", FILES_SCHEMA);
  auto tools = step_tools(running);
  // Collects the argument schemas of the structured_result branches for a given staged list, along
  // with the user prompt. One tool can have several branches here, one for each permitted way to
  // call it.
  auto offered = [&](const Json& staged) {
    auto payload = local_action_payload(LOCAL, running, Json::array(), "required", tools, staged);
    Json result = Json::array();
    for (const auto& branch : payload->second["anyOf"])
      if (branch["properties"]["name"]["enum"][0] == "mcp__quorvel__structured_result")
        result.push_back(branch["properties"]["arguments"]);
    return std::make_pair(result, payload->first["messages"][1]["content"].get<std::string>());
  };
  auto [before, prompt_before] = offered(Json::array());
  // With nothing staged, the model can only add a file or patch one; there is no branch yet that
  // finishes the result.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0]["required"], (Json{"requestId", "stageFile"}));
  EXPECT_EQ(before[1]["required"], (Json{"requestId", "patchFile"}));
  EXPECT_NE(prompt_before.find("Saved proposal files: []"), std::string::npos);

  Json staged = {{{"path", "src/a.js"}, {"characters", 10}, {"sha256", "ab"}}};
  auto [after, prompt_after] = offered(staged);
  // One staged file is enough to add the finishing branch, which comes before the two staging
  // ones.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["required"], (Json{"requestId", "result", "includeStaged"}));
  // The flag can only be true, so a finishing call cannot leave the staged files out.
  EXPECT_EQ(after[0]["properties"]["includeStaged"], (Json{{"type", "boolean"}, {"enum", {true}}}));
  // With maxItems 0 the files list must be empty in the finishing call. File contents therefore
  // come only through staging, while other members, such as summary, are still given in result.
  EXPECT_EQ(after[0]["properties"]["result"]["properties"]["files"],
            (Json{{"type", "array"}, {"maxItems", 0}, {"items", {{"type", "object"}}}}));
  EXPECT_NE(prompt_after.find("Saved proposal files: " + platform::json_text(staged)), std::string::npos);
}

TEST(LocalGeneration, OperationRepliesAreCheckedThenCalled) {
  auto running = request("running", REVIEW);
  auto payload = local_action_payload(LOCAL, running, Json::array(), "required", step_tools(running));
  // This refers into payload, which must live as long as the schema is used.
  const Json& schema = payload->second;
  auto call = local_action_response(reply(R"({"name": "mcp__quorvel__vault_read", "arguments": {"query": "caf\u00e9"}})"),
                                    schema);
  auto tool = call["choices"][0]["message"]["tool_calls"][0];
  EXPECT_TRUE(tool["id"].get<std::string>().starts_with("operation-"));
  EXPECT_EQ(tool["function"]["name"], "mcp__quorvel__vault_read");
  // The arguments are parsed before comparing, so their spacing does not matter here.
  EXPECT_EQ(platform::parse_json(tool["function"]["arguments"].get<std::string>()), (Json{{"query", "caf\u00e9"}}));
  EXPECT_EQ(call["usage"], (Json{{"total_tokens", 9}}));

  // One sentence covers content that is text but not JSON and content that is not text at all.
  const std::string invalid = "The local model returned an invalid proposal operation. Nothing was executed.";
  EXPECT_EQ(refusal([&] { local_action_response(reply("I will read the vault."), schema); }), invalid);
  EXPECT_EQ(refusal([&] { local_action_response(reply(Json::array()), schema); }), invalid);
  // This is well-formed JSON, but no branch permits the name, so the schema check refuses it.
  EXPECT_EQ(refusal([&] { local_action_response(reply("{\"name\": \"Bash\", \"arguments\": {}}"), schema); }),
            "$ does not match any permitted result shape.");
  // The model can produce an empty verdict because the copy it was given has no minLength.
  EXPECT_EQ(refusal([&] {
              local_action_response(
                  reply(R"({"name": "mcp__quorvel__structured_result", "arguments": {"requestId": "r1", "result": {"verdict": ""}}})"),
                  schema);
            }),
            "$ does not match any permitted result shape.");  // the full schema's lengths still apply
  // The finish reason is checked before the content is matched, so a cut reply gets its own
  // sentence and not the one about shapes.
  EXPECT_EQ(refusal([&] { local_action_response(reply("{}", "length"), schema); }),
            "The local model did not finish its proposal operation. No partial operation was executed.");
  EXPECT_EQ(refusal([&] { local_action_response(Json::object(), schema); }), "The local model returned no proposal operation.");
}

}  // namespace
}  // namespace quorvel::providers::endpoint_agent
