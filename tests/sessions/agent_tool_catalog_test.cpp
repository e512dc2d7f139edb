// The published tool catalogue: what every agent tool is told about the service's
// own tools must match the names the gate accepts and keep its schema rules.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "hub/agent_tool_catalog.h"
#include "sessions/agent_tools.h"

namespace quorvel::testing {
namespace {

using hub::agent_tool_catalog::schema;
using hub::agent_tool_catalog::TOOLS;

// Looks the name up by a linear search and hands out a reference into the catalogue itself, so
// callers see the published definition and not a copy.
const Json& tool(const std::string& name) {
  for (const auto& definition : TOOLS())
    if (definition["name"] == name) return definition;
  // A misspelt name ends the test here instead of letting later checks compare against an empty
  // value.
  throw std::runtime_error("no tool " + name);
}

// The key has to exist: reading an absent key through a const Json is undefined, unlike the
// non-const operator, which would insert a null.
const Json& property(const std::string& name, const std::string& key) {
  return tool(name)["inputSchema"]["properties"][key];
}

// Every object schema made by the builder, nested ones included.
void each_object_schema(const Json& value, const std::function<void(const Json&)>& visit) {
  if (value.is_object()) {
    // An object counts as a builder schema when it has a "properties" member. A free-form {"type":
    // "object"} has none and is passed over. The parent is visited before the walk goes on into
    // its members, which is how schemas below "items" or another "properties" are reached.
    if (value.contains("properties")) visit(value);
    for (const auto& [key, member] : value.items()) each_object_schema(member, visit);
  } else if (value.is_array()) {
    for (const auto& member : value) each_object_schema(member, visit);
  }
}

// A set folds repeated names, so a tool listed twice in place of another would leave the set one
// name short of the gate's list.
TEST(ToolCatalog, HoldsTheGatesToolsOnceEachAndEndsWithTheImageTool) {
  ASSERT_EQ(TOOLS().size(), 28u);
  std::set<std::string> names;
  for (const auto& definition : TOOLS()) {
    names.insert(definition["name"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : definition.items()) keys.push_back(key);
    // Comparing a vector and not a set makes the order of the three keys part of the check; Json
    // keeps keys in the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
  }
  std::set<std::string> known(sessions::agent_tools::KNOWN_TOOLS.begin(), sessions::agent_tools::KNOWN_TOOLS.end());
  EXPECT_EQ(names, known);
  EXPECT_EQ(TOOLS().front()["name"], "browser_context");
  EXPECT_EQ(TOOLS().back()["name"], "generate_image");
}

TEST(ToolCatalog, EveryBuilderSchemaRefusesUnlistedKeysAndListsItsRequiredNames) {
  int schemas = 0;
  each_object_schema(TOOLS(), [&](const Json& object) {
    ++schemas;
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"})) << object;
    EXPECT_EQ(object["additionalProperties"], false);
    EXPECT_TRUE(object["required"].is_array());
    // Unlisted keys are refused, so a required name that is not among the properties would make a
    // schema no call could satisfy.
    for (const auto& name : object["required"]) EXPECT_TRUE(object["properties"].contains(name)) << name;
  });
  // One schema per tool plus the six nested ones gives 34. The count also proves that the walk
  // reached the nested schemas; a new nested object has to raise it.
  EXPECT_EQ(schemas, 28 + 6);  // stageFile, patchFile, reviewPolicy, a step, when, request
  for (const char* name : {"browser_context", "remote_connections", "documents", "integrations", "knowledge", "skills",
                           "team", "vault_read"})
    EXPECT_EQ(tool(name)["inputSchema"]["required"], Json::array()) << name;
  // An empty list must be written out here as well, because the key order checked above includes
  // "required" for every builder schema.
  EXPECT_EQ(property("ask_owner", "request")["required"], Json::array());
  // These members take keys the catalogue cannot know beforehand, so they carry no property list
  // and the count of 34 leaves them out. Headers are open in their names too, but each value must
  // be a string.
  EXPECT_EQ(property("remote_request", "params"), (Json{{"type", "object"}}));
  EXPECT_EQ(property("structured_result", "result"), (Json{{"type", "object"}}));
  EXPECT_EQ(property("integration_request", "headers"),
            (Json{{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}));
}

TEST(ToolCatalog, PropertySchemasKeepTheirBoundsAndKeyOrder) {
  struct Case {
    std::string tool, property;
    Json schema;
  } cases[] = {
      {"ask_owner", "kind", {{"enum", {"question", "blocker", "scope", "budget", "spend"}}}},
      {"vault_write", "scope", {{"enum", {"project", "department", "agent", "session"}}}},
      {"integration_request", "method", {{"enum", {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}}}},
      {"knowledge", "depth", {{"type", "integer"}, {"minimum", 0}, {"maximum", 3}}},
      {"documents", "limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
      {"sandbox_exec", "timeoutSeconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", 120}}},
      {"sandbox_exec", "command", {{"type", "array"}, {"minItems", 1}, {"maxItems", 40}, {"items", {{"type", "string"}}}}},
      {"workflow_result", "artifacts", {{"type", "array"}, {"items", {{"type", "string"}}}}},
      {"generate_image", "prompt", {{"type", "string"}, {"minLength", 3}, {"maxLength", 4000}}},
      {"browser_request", "version", {{"type", "integer"}}},
      {"artifact_read", "manifest", {{"type", "boolean"}}},
  };
  // Dumped texts are compared so that a change in key order shows, and so does a bound written as
  // 3.0 instead of 3.
  for (const auto& c : cases) EXPECT_EQ(property(c.tool, c.property).dump(), c.schema.dump()) << c.tool << "." << c.property;
  auto request = property("ask_owner", "request")["properties"];
  // The lower bound is exclusive and the upper one is not: an amount of 0 is refused, 0.01 and
  // 1000000 are both within the range.
  EXPECT_EQ(request["amount"].dump(), (Json{{"type", "number"}, {"exclusiveMinimum", 0}, {"maximum", 1000000}}).dump());
  EXPECT_EQ(request["maxSeconds"].dump(), (Json{{"type", "integer"}, {"minimum", 30}, {"maximum", 7200}}).dump());
  auto steps = property("plan_mission", "steps");
  EXPECT_EQ(steps["minItems"], 1);
  EXPECT_EQ(steps["maxItems"], 20);
  // Walks from the steps array through one step and its "when" object down to the outcomes, the
  // deepest nesting checked here.
  EXPECT_EQ(steps["items"]["properties"]["when"]["properties"]["outcomes"]["items"],
            (Json{{"enum", {"succeeded", "failed", "blocked"}}}));
}

TEST(ToolCatalog, AppendedSentencesAndLastPropertiesComeInTheirOrder) {
  const std::string image = "Use image:true with a document id to inspect PNG/JPEG/WebP reference pixels.";
  const std::string pagination = "Pagination: stop when nextOffset is null OR absent.";
  auto description = [](const std::string& name) { return tool(name)["description"].get<std::string>(); };
  auto documents = description("documents");
  // Searching for the joined text proves that the image sentence comes straight before the
  // pagination sentence, with one blank at each seam. Two separate searches would accept either
  // order.
  EXPECT_NE(documents.find("originals. " + image + " " + pagination), std::string::npos);
  auto artifact = description("artifact_read");
  EXPECT_NE(artifact.find("working copy. " + pagination), std::string::npos);
  EXPECT_TRUE(artifact.ends_with("Read relevant code for semantic review."));
  EXPECT_NE(artifact.find("retrying unchanged reads. To get platform-computed"), std::string::npos);
  for (const char* name : {"vault_read", "task_context"})
    EXPECT_TRUE(description(name).ends_with("inspect the error instead of retrying unchanged reads.")) << name;
  EXPECT_TRUE(description("generate_image").ends_with("approve designs."));
  EXPECT_EQ(tool("documents")["inputSchema"]["properties"].items().begin().key(), "query");
  // Each pass overwrites the key, so the name left after the loop is that of the property inserted
  // last.
  auto last = [](const std::string& name) {
    std::string key;
    for (const auto& [found, value] : tool(name)["inputSchema"]["properties"].items()) key = found;
    return key;
  };
  EXPECT_EQ(last("documents"), "image");
  EXPECT_EQ(property("documents", "image").dump(),
            R"({"type":"boolean","description":"With id: read original PNG/JPEG/WebP pixels for visual interpretation; otherwise text."})");
  EXPECT_EQ(last("artifact_read"), "manifest");
  // The typographic apostrophe is part of the published text; a plain one in its place would fail
  // these searches.
  EXPECT_NE(description("team").find("project\u2019s"), std::string::npos);
  EXPECT_NE(description("delegate").find("user\u2019s"), std::string::npos);
}

// The copy is a deep one, so erasing from it must not reach the shared catalogue. Erasing by key
// does nothing for the tools that have no "messageId", which is why the loop needs no check.
TEST(ToolCatalog, ACopyChangedByOneConsumerLeavesTheCatalogueWhole) {
  Json copy = TOOLS();
  for (auto& definition : copy) definition["inputSchema"]["properties"].erase("messageId");
  EXPECT_TRUE(property("artifact_read", "messageId").is_object());
  // Even without properties the builder writes all four keys, with an empty object and an empty
  // list instead of leaving them out.
  EXPECT_EQ(schema(Json::object()), (Json{{"type", "object"},
                                          {"properties", Json::object()},
                                          {"required", Json::array()},
                                          {"additionalProperties", false}}));
}

}  // namespace
}  // namespace quorvel::testing
