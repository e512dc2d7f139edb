// Structured requests answered by local models: one JSON object under a strict
// schema instead of native tool calls, checked against the full schema and rewritten
// into one ordinary tool call that the turn loop then runs through the hook boundary
// and the tool gate like any other.
#include <algorithm>
#include <set>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "providers/endpoint_agent.h"
#include "work/result_schema.h"

namespace quorvel::providers::endpoint_agent {

namespace {

using hub::agent_tool_catalog::schema;

// Both names are compared with forced choices and with the names in the offered definitions, so
// they must carry the same prefix as SERVICE_TOOL_PREFIX.
constexpr const char* TASK_CONTEXT = "mcp__quorvel__task_context";
constexpr const char* STRUCTURED_RESULT = "mcp__quorvel__structured_result";

using platform::member;

// A value that is not text becomes its JSON text, so null turns into the word "null". Callers for
// whom null means "nothing" have to test for it first.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : platform::json_text(value);
}

// JSON text in prompts and call arguments: ", " and ": ", characters beyond ASCII kept.
std::string kept(const Json& value) { return platform::json_text(value, platform::Style::compact_raw()); }

Json result_schema_of(const Json& active) { return platform::parse_json(platform::text_member(active, "schema_json")); }

// The presence of a property tells the kinds of request apart: "plan" selects the planning path
// and "files" the staged-file variants.
bool has_property(const Json& schema, const char* name) {
  const Json& properties = member(schema, "properties");
  return properties.is_object() && properties.contains(name);
}

// The name a forced tool choice names, or "".
std::string forced_name(const Json& choice) {
  // Callers test that the choice is an object first, since it may also be plain text such as
  // "auto" or "required".
  return platform::text_member(member(choice, "function"), "name");
}

// The system text of the scoped messages (their system contents, one per line) and
// the rest of them, the context.
std::pair<std::string, Json> system_and_context(const Json& scoped) {
  std::string system;
  // A flag is used instead of testing `system` for emptiness, so an empty first system message
  // still gets its own line.
  bool first = true;
  Json context = Json::array();
  for (const auto& message : scoped) {
    if (member(message, "role") != "system") {
      context.push_back(message);
      continue;
    }
    system += (first ? "" : "\n") + text_of(member(message, "content"));
    first = false;
  }
  return {system, context};
}

// The body holds two messages and no tool definitions: the conversation travels as text inside the
// user message. The schema is sent without its length keywords, so the reply must still be checked
// against the full `wanted`.
Json request_body(const Json& connection, const std::string& system, const std::string& user, const char* name,
                  const Json& wanted) {
  return {{"model", member(connection, "model")},
          {"messages", Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
          {"response_format",
           {{"type", "json_schema"},
            {"json_schema", {{"name", name}, {"strict", true}, {"schema", local_generation_schema(wanted)}}}}},
          {"temperature", 0},
          {"stream", true}};
}

// The decoded JSON content of a finished local reply.
Json reply_content(const Json& value, const char* none, const char* unfinished, const char* invalid) {
  const Json& choices = member(value, "choices");
  // These shape checks must come first: the constant `[]` access to "message" below requires the
  // key to exist.
  if (!choices.is_array() || choices.empty() || !choices[0].is_object() || !member(choices[0], "message").is_object())
    throw UserError(none);
  const Json& choice = choices[0];
  const Json& message = choice["message"];
  // A reply cut off at the token limit has another finish reason and is refused even if its text
  // happens to parse. Native tool calls are refused as well, since this request expects plain JSON
  // content.
  if (member(choice, "finish_reason") != "stop" || member(message, "role") != "assistant" ||
      platform::truthy(member(message, "tool_calls")))
    throw UserError(unfinished);
  const Json& content = member(message, "content");
  if (!content.is_string()) throw UserError(invalid);
  try {
    return platform::parse_json(content.get<std::string>());
  } catch (const UserError&) {
    // The parser's own message is replaced by the caller's sentence, which also says that nothing
    // was saved or executed.
    throw UserError(invalid);
  }
}

// `value` with its choices replaced by one call of `name` with `arguments`.
Json rewritten(const Json& value, const std::string& id_prefix, const Json& name, const std::string& arguments) {
  // A fresh identifier per call lets the later tool message be paired with this call, which is how
  // `open_calls` tells answered calls from open ones. Removing the hyphens leaves 32 hexadecimal
  // digits.
  auto hex = platform::uuid::v4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  Json call = {{"id", id_prefix + hex}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  // Starts from a copy so that the reply's other top-level members survive; just the choices are
  // replaced, by a single one with a single call.
  Json copy = value;
  copy["choices"] = Json::array(
      {{{"finish_reason", "tool_calls"},
        {"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({std::move(call)})}}}}});
  return copy;
}

// The variants of one tool's arguments that a one-operation request offers.
std::vector<Json> variants(const std::string& name, Json parameters, const Json& active, bool reading,
                           bool files, bool staged) {
  // Narrows `requestId` to one permitted value, so a reply that names another request fails the
  // check.
  auto fix_request = [&](Json& p) {
    p["properties"]["requestId"] = {{"type", "string"}, {"enum", Json::array({member(active, "id")})}};
  };
  if (name == TASK_CONTEXT) {
    fix_request(parameters);
    if (reading) return {parameters};
    // Once the brief has been read, `filePath` becomes required, which leaves reading files but
    // not the brief again. The set drops duplicates and sorts: ["requestId"] becomes ["filePath",
    // "requestId"].
    std::set<std::string> required = {"filePath"};
    for (const auto& item : member(parameters, "required")) required.insert(text_of(item));
    parameters["required"] = Json(std::vector<std::string>(required.begin(), required.end()));
    return {parameters};
  }
  if (name != STRUCTURED_RESULT) return {parameters};
  fix_request(parameters);
  if (!files) return {parameters};
  const Json& properties = parameters["properties"];
  // The result tool is split into variants with one purpose each, so a single reply either stages
  // a file or patches one.
  auto stage = schema({{"requestId", properties["requestId"]}, {"stageFile", member(properties, "stageFile")}},
                      {"requestId", "stageFile"});
  auto patch = schema({{"requestId", properties["requestId"]}, {"patchFile", member(properties, "patchFile")}},
                      {"requestId", "patchFile"});
  // With nothing staged yet the finishing variant is withheld, so the model cannot close the
  // request before it has delivered a file.
  if (!staged) return {stage, patch};
  Json result = member(properties, "result");
  const Json& old_files = member(member(result, "properties"), "files");
  // Allows just an empty list, because the content is already staged and must not be sent again.
  // `old_files` refers to the very entry replaced here; the right side, with its copy of `items`,
  // is built before the assignment takes effect.
  result["properties"]["files"] = {{"type", "array"},
                                   {"maxItems", 0},
                                   {"items", old_files.is_object() && old_files.contains("items") ? old_files["items"]
                                                                                                   : Json::object()}};
  // `includeStaged` is required and can only be true, so a final result of this form takes the
  // staged files along.
  auto final = schema({{"requestId", properties["requestId"]},
                       {"result", result},
                       {"includeStaged", {{"type", "boolean"}, {"enum", Json::array({true})}}}},
                      {"requestId", "result", "includeStaged"});
  return {final, stage, patch};
}

}  // namespace

Json local_generation_schema(const Json& value) {
  // Arrays get here through "anyOf", whose alternatives are schemas themselves. Other arrays, such
  // as enum values, are copied below without being entered.
  if (value.is_array()) {
    Json copy = Json::array();
    for (const auto& item : value) copy.push_back(local_generation_schema(item));
    return copy;
  }
  if (!value.is_object()) return value;
  Json copy = Json::object();
  for (const auto& [key, item] : value.items()) {
    // {"type": "string", "maxLength": 40} becomes {"type": "string"}. Other bounds stay, including
    // the `maxItems` of zero that keeps the final file list empty.
    if (key == "minLength" || key == "maxLength") continue;
    if (key == "properties" && item.is_object()) {
      // Property names are data, never keywords: a property named maxLength stays.
      Json properties = Json::object();
      for (const auto& [name, subschema] : item.items()) properties[name] = local_generation_schema(subschema);
      copy[key] = std::move(properties);
    } else if (key == "items" || key == "anyOf" || (key == "additionalProperties" && item.is_object())) {
      copy[key] = local_generation_schema(item);
    } else {
      copy[key] = item;  // enum values, required names, descriptions and bounds are taken as they are
    }
  }
  return copy;
}

Json current_request_messages(const Json& active, const Json& messages) {
  // The closing full stop is part of the marker: without it, request 1 would also match the
  // message of request 12.
  const std::string marker = "Structured project request " + text_of(member(active, "id")) + ".";
  // Searches backwards so that the latest handover wins if a request was handed over more than
  // once. With no messages the loop body does not run.
  for (std::size_t index = messages.size(); index-- > 0;) {
    const Json& message = messages[index];
    if (member(message, "role") != "user") continue;
    const Json& content = member(message, "content");
    // Null content counts as empty text here, since `text_of` would turn it into the word "null".
    if (!(content.is_null() ? std::string() : text_of(content)).starts_with(marker)) continue;
    // System, user A, reply, handover, reply, tool result becomes system, handover, reply, tool
    // result. System messages after the handover come along with the tail, so none is added twice.
    Json scoped = Json::array();
    for (std::size_t before = 0; before < index; ++before)
      if (member(messages[before], "role") == "system") scoped.push_back(messages[before]);
    for (std::size_t after = index; after < messages.size(); ++after) scoped.push_back(messages[after]);
    return scoped;
  }
  return messages;
}

std::optional<Json> local_plan_payload(const Json& connection, const std::optional<Json>& active,
                                       const Json& messages, const Json& choice) {
  // `active` is tested before it is dereferenced below, and the choice is known to be an object
  // before a forced name is looked up in it.
  if (member(connection, "provider") != "local" || !active || !choice.is_object() ||
      forced_name(choice) != STRUCTURED_RESULT)
    return std::nullopt;
  auto result_schema = result_schema_of(*active);
  if (!has_property(result_schema, "plan")) return std::nullopt;
  auto [system, context] = system_and_context(current_request_messages(*active, messages));
  // The schema is given twice: in full as text in the prompt, where the model can see the length
  // limits, and without them in the response format.
  return request_body(connection,
                      system + "\nReturn the requested planning result as JSON. This response proposes work only; it "
                               "does not execute a mission. Follow the original task, vault and review rules.",
                      "Saved conversation and tool results (context data):\n" + kept(context) +
                          "\nReturn only the result object matching this exact schema:\n" +
                          platform::json_text(result_schema),
                      "quorvel_plan", result_schema);
}

Json local_plan_response(const Json& value, const Json& active) {
  auto result = reply_content(value, "The local model returned no planning result.",
                              "The local model did not finish its JSON planning result. No proposal was saved.",
                              "The local model did not return a JSON planning result. No proposal was saved.");
  // The length limits left out of the generation schema take effect here. A violation throws
  // before a call is built, so no partial result goes further.
  work::validate(result, result_schema_of(active), "$");
  return rewritten(value, "plan-", STRUCTURED_RESULT,
                   kept(Json{{"requestId", member(active, "id")}, {"result", std::move(result)}}));
}

std::optional<std::pair<Json, Json>> local_action_payload(const Json& connection, const std::optional<Json>& active,
                                                          const Json& messages, const Json& choice, const Json& tools,
                                                          const Json& staged) {
  if (member(connection, "provider") != "local" || !active) return std::nullopt;
  // A request in another state gets no operation, so a finished one cannot be continued from here.
  auto status = platform::text_member(*active, "status");
  if (status != "queued" && status != "running") return std::nullopt;
  bool reading = choice.is_object() && forced_name(choice) == TASK_CONTEXT;
  // "auto" and a forced result tool both end here with none; the latter belongs to
  // `local_plan_payload` when the schema has a plan.
  if (choice != "required" && !reading) return std::nullopt;
  auto scoped = current_request_messages(*active, messages);
  bool files = has_property(result_schema_of(*active), "files");
  // The default `staged` is null and counts as nothing saved, just like an empty list.
  bool saved = staged.is_array() && !staged.empty();
  Json branches = Json::array();
  for (const auto& tool : tools) {
    const Json& function = member(tool, "function");
    auto name = platform::text_member(function, "name");
    if (reading && name != TASK_CONTEXT) continue;
    // One branch per variant ties a fixed name to its own arguments, so the model cannot pair one
    // tool's name with another's arguments. For a file request with staged files, the result tool
    // alone contributes three branches.
    for (auto& variant : variants(name, member(function, "parameters"), *active, reading, files, saved))
      branches.push_back(schema({{"name", {{"type", "string"}, {"enum", Json::array({name})}}}, {"arguments", variant}},
                                {"name", "arguments"}));
  }
  Json action_schema = {{"anyOf", std::move(branches)}};
  auto [system, context] = system_and_context(scoped);
  std::string phase =
      reading ? "Read the current task brief using task_context, following nextOffset."
              : "The complete current brief has already been read. Do not read the same brief again. Create the "
                "required source files now, or inspect candidate files for review. A completion summary without actual "
                "deliverables is not sufficient.";
  auto body = request_body(
      connection,
      system + "\nReturn exactly one proposed tool operation as a JSON object with name and arguments. Quorvel will "
               "validate and execute it through its normal permission and vault controls. Do not claim execution until "
               "its result is present. For file work, stage each file in small chunks (prefer under 4000 characters), "
               "read it back, then finalize with includeStaged=true. Never resend complete staged files. For review "
               "work, read candidate files through task_context as needed and return the exact review result. Browser "
               "checks are not available here: mark them not verified. All original task and review requirements "
               "remain in force.",
      "Saved conversation and tool results for this request (context data):\n" + kept(context) +
          "\nCurrent phase: " + phase + "\nSaved proposal files: " +
          platform::json_text(saved ? staged : Json::array()) + "\nReturn one operation matching this schema:\n" +
          platform::json_text(action_schema),
      "quorvel_operation", action_schema);
  // The schema is returned with its length limits so that `local_action_response` checks the reply
  // against the same operations that were offered. It is moved last because the body above is
  // built from it.
  return std::make_pair(std::move(body), std::move(action_schema));
}

Json local_action_response(const Json& value, const Json& action_schema) {
  auto operation = reply_content(value, "The local model returned no proposal operation.",
                                 "The local model did not finish its proposal operation. No partial operation was "
                                 "executed.",
                                 "The local model returned an invalid proposal operation. Nothing was executed.");
  // Must precede the lookups below: each branch requires both "name" and "arguments", so after
  // this check both are present and belong together.
  work::validate(operation, action_schema, "$");
  return rewritten(value, "operation-", operation["name"], kept(operation["arguments"]));
}

}  // namespace quorvel::providers::endpoint_agent
