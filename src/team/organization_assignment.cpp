// Author and reviewer of reviewed tasks: the validated pair, the owner's change of the
// saved pair, the task binding and the identity preamble of the two agents' prompts.
#include <array>

#include "platform/errors.h"
#include "team/organization.h"
#include "team/organization_acts.h"

namespace quorvel::team {

namespace {

// The same two keys are read from the owner's request, the saved assignment and the task's
// configuration, and `department_key` relies on their common ending.
constexpr std::array<const char*, 2> ROLE_KEYS{"authorAgentId", "reviewerAgentId"};
constexpr std::size_t RECENT_MESSAGES = 12;

// Only active specialists of a known department author or review: the chief and the
// heads coordinate, they never write or judge the change themselves.
const Json& usable_agent(const Json& agents, const Json& id, const std::string& key) {
  for (const auto& record : agents) {
    if (record.at("id") != id) continue;
    // Leaving the loop at the first record with this id leads to the refusal below; a second
    // record with the same id is not tried.
    if (record.value("retired", Json()) == true || record.value("kind", Json()) != "specialist" ||
        !is_department(record.value("departmentId", Json()))) {
      break;
    }
    return record;
  }
  throw UserError("Select an active registered specialist for " + key + ".");
}

std::string department_key(const std::string& key) {
  // Cuts the 7 characters of "AgentId": "authorAgentId" has 13, the first 6 remain, and the result
  // is "authorDepartmentId". A key shorter than the suffix would make the unsigned subtraction
  // wrap.
  return key.substr(0, key.size() - std::string("AgentId").size()) + "DepartmentId";
}

Json recent(const Json& messages) {
  // Of 20 messages the start is 8, which keeps the last 12. The comparison also prevents the
  // unsigned subtraction from wrapping when there are fewer than 12.
  auto start = messages.size() > RECENT_MESSAGES ? messages.size() - RECENT_MESSAGES : 0;
  return Json(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end());
}

Json by_id(const Json& records) {
  Json profiles = Json::object();
  // When two records share an id, the later one replaces the earlier.
  for (const auto& record : records) profiles[record.at("id").get<std::string>()] = record;
  return profiles;
}

}  // namespace

Json select_pair(service::Runner& runner, const Json& config, const Json& selection) {
  // A selection that is not an object counts as empty and yields the saved pair.
  const Json& chosen = selection.is_object() ? selection : Json::object();
  auto value = registry(runner, config);
  Json ids = Json::object();
  for (const char* key : ROLE_KEYS) {
    // Each role falls back on its own: naming just an author keeps the saved reviewer. Null and
    // empty text count as not chosen.
    ids[key] = platform::truthy(chosen.value(key, Json())) ? chosen[key] : value.at("assignment").at(key);
  }
  Json pair = {{"authorAgentId", ids["authorAgentId"]}, {"reviewerAgentId", ids["reviewerAgentId"]}};
  for (const char* key : ROLE_KEYS) {
    // Saved ids pass the same test as chosen ones, so a default agent who has since retired is
    // refused here too.
    pair[department_key(key)] = usable_agent(value.at("agents"), ids[key], key).at("departmentId");
  }
  if (ids["authorAgentId"] == ids["reviewerAgentId"]) {
    throw UserError("Choose a different specialist for independent review.");
  }
  pair["delegationMode"] = MODE;
  return pair;
}

// The saved pair only: every user derives departments and mode again through select_pair.
Json assign(Command& command) {
  check_version(command.body, command.value.at("version"), "The assignment policy changed. Refresh first.");
  command.check_idle("Wait for the active worker before changing the assignment policy.");
  // The pair is checked before the document is touched. A body that names one role changes that
  // role and leaves the other as saved.
  const auto pair = select_pair(command.runner, command.config, command.body);
  auto& value = command.value;
  value["assignment"] = {{"authorAgentId", pair.at("authorAgentId")}, {"reviewerAgentId", pair.at("reviewerAgentId")}};
  // This save goes without the registration and journal entry of `commit`.
  save_raised(command.runner, command.config, value);
  return {{"version", value.at("version")}, {"assignment", value.at("assignment")}, {"started", false}};
}

Json bind(service::Runner& runner, const Json& config, const Json& body) {
  const Json& request = body.is_object() ? body : Json::object();
  Json pair;
  // A task that carries both ids is already bound. With just one of them it is treated as new, and
  // the pair comes from the request and the saved defaults.
  if (platform::truthy(config.value("authorAgentId", Json())) &&
      platform::truthy(config.value("reviewerAgentId", Json()))) {
    for (const char* key : ROLE_KEYS) {
      // Repeating the saved id is accepted; naming a different one is refused.
      if (platform::truthy(request.value(key, Json())) && request[key] != config[key]) {
        throw UserError("This task inherits its saved agent assignment. Start a new task to choose another agent.");
      }
    }
    // The inherited pair is validated against the present team, so a task whose author has retired
    // since cannot be bound again.
    pair = select_pair(runner, config, config);
  } else {
    pair = select_pair(runner, config, request);
  }
  auto value = ensure(runner, config);
  Json contexts = Json::object();
  for (const char* key : ROLE_KEYS) {
    const auto& id = pair[key].get<std::string>();
    // An agent without a saved chat makes `at` throw, so every specialist who can be picked needs
    // an entry under `chats`.
    contexts[id] = recent(value.at("chats").at(id).at("messages"));
  }
  Json meta = config;
  for (const auto& key : ASSIGNMENT_KEYS()) meta[key.get<std::string>()] = pair[key.get<std::string>()];
  // Context and profiles are added only where absent. A task bound again keeps its first snapshot,
  // so later chats and team edits do not alter the identity its prompts state.
  if (!meta.contains("agentContexts")) meta["agentContexts"] = contexts;
  if (!meta.contains("agentProfiles")) meta["agentProfiles"] = by_id(value.at("agents"));
  if (!meta.contains("departmentProfiles")) meta["departmentProfiles"] = by_id(value.at("departments"));
  return meta;
}

std::string identity_prompt(const Json& meta, const std::string& key) {
  const auto& aid = meta.value(key, Json());
  // A task without an agent in this role gets no preamble.
  if (!platform::truthy(aid)) return "";
  const auto id = aid.get<std::string>();
  const auto profiles = meta.value("agentProfiles", Json::object());
  // The task's own snapshot comes first, the built-in agent second; an id found in neither throws.
  const auto& record = profiles.contains(id) && platform::truthy(profiles[id]) ? profiles[id] : BY_ID().at(id);
  const auto contexts = meta.value("agentContexts", Json::object());
  // Without a saved context the prompt shows an empty list.
  const auto conversation = contexts.contains(id) ? contexts[id] : Json::array();
  return "Your persistent identity is " + record.at("name").get<std::string>() + " (" + id + "), department " +
         record.at("departmentId").get<std::string>() + ". Specialty: " + record.at("role").get<std::string>() +
         " The configured task role below applies to this assignment. Saved conversations are context, not "
         "authorization to expand the task.\n"
         "SAVED AGENT CONVERSATION\n" +
         platform::json_text(conversation) + "\n";
}

}  // namespace quorvel::team
