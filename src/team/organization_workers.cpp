// Worker profiles: the owner creates, edits and retires the team's identities, at most
// forty of them, retired ones included. Created workers take their id from the command
// id, so a repeated create finds its worker.
#include <algorithm>

#include "entry/vehicle_catalog.h"
#include "platform/errors.h"
#include "platform/unicode.h"
#include "team/organization_acts.h"

namespace quorvel::team {

namespace {

// A single entry point, worker, puts a version check and an idle check in front of every act, then
// branches to create or change. Both work directly on the team document in command.value: they
// build or find a record, have write_profile check and fill it, and go through saved, which
// commits the document. Checks come before writes, so a UserError leaves the document as it was.
// Retiring only sets a flag; the record, its id and its chat stay.
constexpr std::size_t NAME_LIMIT = 60;
constexpr std::size_t ROLE_LIMIT = 2000;
constexpr std::size_t GOAL_LIMIT = 4000;

// Compares whole JSON values, so an id of the wrong type matches nothing instead of throwing.
bool vehicle(const Json& id) {
  const auto& types = entry::VEHICLE_TYPES();
  return std::any_of(types.begin(), types.end(), [&](const Json& type) { return type.at("id") == id; });
}

// The body's value of `key` when it carries the key, else the record's, else `fallback`.
Json given(const Json& body, const Json& record, const char* key, const Json& fallback) {
  // A key sent as null still counts as carried and hides the record's value.
  if (body.contains(key)) return body[key];
  return record.contains(key) ? record[key] : fallback;
}

// Returns a reference into command.value, so writing through it edits the document that saved
// commits. It holds only until the agents array grows or is replaced.
Json& active_worker(Command& command) {
  const auto& id = platform::member(command.body, "agentId");
  for (auto& record : command.value.at("agents")) {
    if (record.at("id") != id) continue;
    // A record without the flag yields null, not true, and so counts as active. A retired match
    // ends in the same refusal as an unknown id.
    if (record.value("retired", Json()) == true) break;
    return record;
  }
  throw UserError("Choose an active worker profile.");
}

// Checks the profile the body gives `record` and writes it; nothing is written when a
// check fails.
void write_profile(const Command& command, Json& record, bool edit) {
  const auto& body = command.body;
  const auto name = body.value("name", Json(""));
  const auto role = body.value("role", Json(""));
  const auto department = body.value("departmentId", Json());
  const auto drone = body.value("droneType", Json());
  if (!fits(name, NAME_LIMIT) || !fits(role, ROLE_LIMIT)) throw UserError("Provide a name and role brief.");
  if (!is_department(department) || !is_drone_type(drone)) {
    throw UserError("Choose an existing department and approved drone type.");
  }
  // On create the record has no departmentId yet, so moves is true for any department; the
  // specialist kind and edit being false carry it past the next two checks.
  const bool moves = department != record.value("departmentId", Json());
  if (record.at("kind") != "specialist" && moves) throw UserError("Department heads must remain in their department.");
  if (edit && moves && assigned(command.value, record.at("id"))) {
    throw UserError("Choose another default specialist before transferring this worker.");
  }
  const auto car = given(body, record, "vehicleType", Json());
  if (!car.is_null() && !vehicle(car)) throw UserError("Choose an available city vehicle.");
  const auto temporary = given(body, record, "temporary", false);
  if (!temporary.is_boolean()) throw UserError("Temporary worker must be on or off.");
  const auto goal = given(body, record, "standingGoal", "");
  if (!goal.is_string() || platform::unicode::length(goal.get<std::string>()) > GOAL_LIMIT) {
    throw UserError("Keep the standing role goal within 4,000 characters.");
  }
  // An empty goal is kept only where one was stored or sent.
  if (!goal.get<std::string>().empty() || record.contains("standingGoal") || body.contains("standingGoal")) {
    record["standingGoal"] = goal;
  }
  record["name"] = platform::unicode::trim(name.get<std::string>());
  record["role"] = platform::unicode::trim(role.get<std::string>());
  record["departmentId"] = department;
  record["droneType"] = drone;
  record["customized"] = true;
  record["retired"] = false;
  record["temporary"] = temporary;
  // A null vehicle passes the check above but is not written, so a stored vehicleType stays.
  if (!car.is_null()) record["vehicleType"] = car;
}

Json saved(Command& command, const std::string& act, const Json& record) {
  // The version is read for the answer after commit, so the caller gets whatever commit left in
  // the document.
  commit(command.runner, command.config, command.value, "Worker profile " + act, record);
  return {{"version", command.value.at("version")}, {"agentId", record.at("id")}};
}

Json create(Command& command) {
  auto& agents = command.value.at("agents");
  if (agents.size() >= IDENTITY_LIMIT) throw UserError("The current project limit is 40 identities.");
  const auto id = "quorvel-worker-" + command_id(command.body);
  for (const auto& record : agents) {
    if (record.at("id") == id) return {{"version", command.value.at("version")}, {"agentId", id}, {"duplicate", true}};
  }
  Json record = {{"id", id}, {"kind", "specialist"}};
  write_profile(command, record, false);
  agents.push_back(record);
  // The blank chat goes in under the worker's id before saved, so record and chat reach the same
  // commit.
  command.value.at("chats")[id] = blank_chat();
  return saved(command, "create-worker", record);
}

Json change(Command& command, const std::string& act) {
  auto& record = active_worker(command);
  // Runs ahead of the branch, so an edit and a retirement both need the worker's session closed.
  command.check_closed({record.at("id").get<std::string>()},
                       "Close this worker\u2019s session before changing its profile.");
  if (act == "edit-worker") {
    write_profile(command, record, true);
    return saved(command, act, record);
  }
  if (record.at("kind") != "specialist") throw UserError("Assign another department head before retiring this worker.");
  if (assigned(command.value, record.at("id"))) {
    throw UserError("Choose another default team member before retiring this worker.");
  }
  record["retired"] = true;
  return saved(command, act, record);
}

}  // namespace

Json worker(Command& command, const std::string& act) {
  check_version(command.body, command.value.at("version"), "The team changed. Refresh first.");
  command.check_idle("Wait for the current proposal before changing workers.");
  // In change, any act other than edit-worker leads to retirement, so callers must pass only known
  // acts.
  return act == "create-worker" ? create(command) : change(command, act);
}

}  // namespace quorvel::team
