/*
 * Role packs are checked into a fixed shape, exported from a team document, or turned into new
 * specialist workers. An import goes through normalize first, so the roles that apply adds have
 * four known members and trimmed text. It then checks version, capacity and derived ids before
 * touching the document, adds workers and chats to the caller's copy in memory, and saves them
 * with one commit.
 */
#include "team/role_templates.h"

#include <algorithm>
#include <set>

#include "platform/errors.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "team/organization.h"
#include "team/organization_acts.h"

namespace quorvel::team::role_templates {

namespace {

// Keys in a JSON object are unique, so equal sizes plus every key being expected mean none is
// missing or extra. Callers rely on this to index members of a const value without testing for
// them first.
bool exactly(const Json& value, std::set<std::string> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  return std::all_of(value.items().begin(), value.items().end(),
                     [&](const auto& member) { return keys.contains(member.key()); });
}

Json normalized_role(const Json& entry) {
  if (!exactly(entry, {"name", "role", "departmentId", "droneType"})) {
    throw UserError("Role packs contain only a name, role description, department and approved drone design.");
  }
  if (!fits(entry["name"], 60) || !fits(entry["role"], 2000)) throw UserError("Invalid role name or description.");
  if (!is_department(entry["departmentId"]) || !is_drone_type(entry["droneType"])) {
    throw UserError("Choose an existing department and approved drone design.");
  }
  Json role = entry;
  role["name"] = platform::unicode::trim(entry["name"].get<std::string>());
  role["role"] = platform::unicode::trim(entry["role"].get<std::string>());
  return role;
}

// Ids derived from the command id make a repeated import find its own workers.
std::vector<std::string> worker_ids(const std::string& space, std::size_t count) {
  std::vector<std::string> ids;
  // The position is hashed under the command id, so roles 0 and 1 get different ids, and the same
  // command gives the same ids whatever the roles say.
  for (std::size_t i = 0; i < count; ++i) ids.push_back("quorvel-worker-" + platform::uuid::v5(space, std::to_string(i)));
  return ids;
}

}  // namespace

Json normalize(const Json& value) {
  if (!exactly(value, {"schema", "roles"}) || !value["schema"].is_number() || value["schema"] != 1) {
    throw UserError("Use a Quorvel role pack with schema 1 and roles.");
  }
  const auto& roles = value["roles"];
  if (!roles.is_array() || roles.empty() || roles.size() > IDENTITY_LIMIT) {
    throw UserError("Import 1\u201340 specialist roles at a time, within the project identity limit.");
  }
  Json normalized = Json::array();
  for (const auto& entry : roles) normalized.push_back(normalized_role(entry));
  return {{"schema", 1}, {"roles", normalized}};
}

// Takes just the four members normalized_role accepts; ids, vehicles and standing goals stay
// behind. A team without current specialists gives an empty list, which normalize would refuse.
Json export_pack(const Json& value) {
  Json roles = Json::array();
  for (const auto& agent : value.at("agents")) {
    if (agent.value("kind", Json()) != "specialist" || agent.value("retired", Json()) == true) continue;
    roles.push_back({{"name", agent.at("name")},
                     {"role", agent.at("role")},
                     {"departmentId", agent.at("departmentId")},
                     {"droneType", agent.at("droneType")}});
  }
  return {{"schema", 1}, {"roles", roles}};
}

Json apply(service::Runner& runner, const Json& config, Json& value, const Json& body) {
  const auto pack = normalize(platform::required(body, "pack"));
  const auto& roles = pack["roles"];
  check_version(body, value.at("version"), "The team changed. Preview the pack against the latest team first.");
  auto& agents = value.at("agents");
  // Retired records count too: 38 records and 3 roles make 41 and are refused, while 38 and 2 make
  // 40 and pass.
  if (agents.size() + roles.size() > IDENTITY_LIMIT) throw UserError("This pack would exceed 40 project identities.");
  const auto ids = worker_ids(command_id(body), roles.size());
  // All existing ids are compared before the first push, so a single match refuses the whole pack
  // with nothing added.
  for (const auto& agent : agents) {
    if (std::find(ids.begin(), ids.end(), agent.value("id", Json()).get<std::string>()) != ids.end()) {
      throw UserError("This role pack was already imported. Refresh to see its workers.");
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json record = {{"id", ids[i]}, {"kind", "specialist"}, {"customized", true}, {"retired", false}};
    // The update cannot replace the id, kind or flags set above, because normalize lets no such
    // members through.
    record.update(roles[i]);
    agents.push_back(record);
    value.at("chats")[ids[i]] = blank_chat();
  }
  commit(runner, config, value, "Imported specialist role pack", pack);
  return {{"agentIds", ids}, {"started", false}, {"version", value["version"]}};
}

}  // namespace quorvel::team::role_templates
