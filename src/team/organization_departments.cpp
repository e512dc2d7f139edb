// The owner's edit of one department: its name, its responsibilities and its head. A
// new head takes the head role from the old one, who becomes a specialist.
#include <set>

#include "platform/errors.h"
#include "platform/unicode.h"
#include "team/organization_acts.h"

namespace quorvel::team {

namespace {

constexpr std::size_t NAME_LIMIT = 60;
// Unlike the name, the responsibilities may be empty, and they are measured before trimming, so
// surrounding white space counts towards this limit.
constexpr std::size_t RESPONSIBILITIES_LIMIT = 4000;

Json& department(Command& command) {
  const auto& id = platform::member(command.body, "departmentId");
  for (auto& record : command.value.at("departments")) {
    // The caller gets a reference into the document itself, so its later assignments are the edit;
    // the departments list must not be resized while the reference is held.
    if (record.at("id") == id) return record;
  }
  throw UserError("Choose an existing department.");
}

// The active agent the body names as head must already belong to the department.
void check_head(const Command& command, const Json& department, const Json& head) {
  const auto& id = department.at("id");
  // A null head fails this comparison too, so the command department cannot be left without its
  // chief.
  if (id == "command" && head != CHIEF) throw UserError("Tolvane Chief remains the city orchestrator.");
  if ((id == "coding" || id == "testing") && head.is_null()) {
    throw UserError("Coding and Testing require a head for reviewed project handoffs.");
  }
  // Departments other than command, coding and testing may go without a head.
  if (head.is_null()) return;
  for (const auto& record : command.value.at("agents")) {
    if (record.at("id") != head || record.value("retired", Json()) == true) continue;
    if (record.value("departmentId", Json()) == id) return;
    break;
  }
  throw UserError("Choose an active agent from this department as its head.");
}

}  // namespace

Json edit_department(Command& command) {
  const auto& body = command.body;
  check_version(body, command.value.at("version"), "The team changed. Refresh first.");
  command.check_idle("Wait for the current proposal before changing departments.");
  auto& record = department(command);
  const auto name = body.value("name", Json(""));
  const auto responsibilities = body.value("responsibilities", Json(""));
  if (!fits(name, NAME_LIMIT) || !responsibilities.is_string() ||
      platform::unicode::length(responsibilities.get<std::string>()) > RESPONSIBILITIES_LIMIT) {
    throw UserError("Provide a department name and responsibilities within 4,000 characters.");
  }
  const auto given = body.value("headAgentId", Json());
  // Empty text, null and an absent key all become null, so one value stands for "no head" in the
  // comparisons and in the saved record.
  const Json head = platform::truthy(given) ? given : Json();
  check_head(command, record, head);
  const auto& current = record.value("headAgentId", Json());
  std::set<std::string> changed;
  // Holds the agents whose kind will change. Replacing A by B gives both, filling a vacant post
  // gives B, and an unchanged head gives none, so a mere rename meets no assignment or session
  // check.
  if (current != head) {
    for (const auto* id : {&current, &head}) {
      if (id->is_string()) changed.insert(id->get<std::string>());
    }
  }
  for (const auto& id : changed) {
    // Default authors and reviewers must be specialists; a promoted one would make `select_pair`
    // refuse the saved pair.
    if (assigned(command.value, id)) {
      throw UserError("Choose another default specialist before promoting this agent to department head.");
    }
  }
  command.check_closed(changed, "Close the affected agents\u2019 sessions before changing department heads.");
  // The document changes from here on, so a refusal must be raised above this loop.
  for (auto& agent : command.value.at("agents")) {
    const auto& id = agent.at("id");
    // The chief keeps its kind even when it gains or loses the head post.
    if (!id.is_string() || !changed.contains(id.get<std::string>()) || agent.value("kind", Json()) == "chief") continue;
    agent["kind"] = id == head ? "head" : "specialist";
  }
  record["name"] = platform::unicode::trim(name.get<std::string>());
  record["responsibilities"] = platform::unicode::trim(responsibilities.get<std::string>());
  record["headAgentId"] = head;
  commit(command.runner, command.config, command.value, "Department configuration updated", record);
  // Read after `commit`, so the owner receives the raised version and can send the next edit with
  // it.
  return {{"version", command.value.at("version")}, {"departmentId", record.at("id")}};
}

}  // namespace quorvel::team
