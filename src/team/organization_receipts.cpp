// Delegation receipts: every handover of a reviewed task between agents is read in
// the vault, sent through the hive manager, written as a run-store event and kept in
// the run folder's agent-handoffs.json, in that order and never undone.
#include "platform/sqlite.h"
#include "service/connected_project.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::team {

namespace {

// The built-in head ids stand for whoever heads that department in this task's team.
Json head_aliases(const Json& meta) {
  Json aliases = Json::object();
  const auto profiles = meta.value("departmentProfiles", Json::object());
  for (const auto& [id, profile] : profiles.items()) {
    if (profile.is_object() && platform::truthy(profile.value("headAgentId", Json()))) {
      // A department "coding" headed by agent "a1" maps "quorvel-coding-head" to "a1". A
      // department without a head gets no alias, and its built-in id then passes through `aliased`
      // unchanged.
      aliases["quorvel-" + id + "-head"] = profile["headAgentId"];
    }
  }
  return aliases;
}

std::string aliased(const Json& aliases, const std::string& id) {
  return aliases.contains(id) ? aliases[id].get<std::string>() : id;
}

std::optional<std::string> specialist(const Json& meta, const std::string& department) {
  // Every department other than "coding" is taken as the reviewer's side.
  const auto& id = meta.value(department == "coding" ? "authorAgentId" : "reviewerAgentId", Json());
  if (!platform::truthy(id)) return std::nullopt;
  return id.get<std::string>();
}

}  // namespace

std::string department_head(const Json& meta, const std::string& phase) {
  const std::string role = phase == "coding" ? "author" : "reviewer";
  const auto& named = meta.value(role + "DepartmentId", Json());
  // The saved department of the role may differ from the phase: a coding phase whose author
  // belongs to "design" looks for the head of "design". Without a saved one, the phase name serves
  // as the department.
  const std::string department = named.is_null() ? phase : named.get<std::string>();
  const auto profiles = meta.value("departmentProfiles", Json::object());
  if (profiles.contains(department)) {
    const auto& head = profiles[department].value("headAgentId", Json());
    // A known department without a head is coordinated by the chief.
    return platform::truthy(head) ? head.get<std::string>() : CHIEF;
  }
  // Reached when the task holds no profile of the department. The id has the same form as the keys
  // built in `head_aliases`.
  if (department == "coding" || department == "testing") return "quorvel-" + department + "-head";
  return CHIEF;
}

fs::path receipts_path(service::Runner& runner, const std::string& rid) {
  return service::folder_for(runner, rid) / "agent-handoffs.json";
}

std::optional<Json> handoff(service::Runner& runner, const std::string& rid, const std::string& sender,
                            const std::string& recipient, const std::string& subject, const fs::path& artifact,
                            const std::string& kind) {
  // Without a hive manager there is no handover: no vault read, no event and no receipt.
  if (!runner.hive) return std::nullopt;
  const auto meta = platform::read_json_file(service::folder_for(runner, rid) / "project.json", Json::object());
  const auto aliases = head_aliases(meta);
  const auto from = aliased(aliases, sender);
  const auto to = aliased(aliases, recipient);
  // Compared after aliasing, so a built-in head id and the agent who really holds that post count
  // as one, and nobody hands work to themselves.
  if (from == to) return std::nullopt;
  // Comes before the send, so a vault read that throws stops the handover before the recipient
  // hears of it.
  vault::for_operation(runner, rid, from, "delegate:" + kind);
  auto reply = runner.hive->send(rid, from, to, subject, artifact);
  const auto path = receipts_path(runner, rid);
  // The first receipt of a run starts from an empty list, since the file does not exist yet.
  auto records = platform::read_json_file(path, Json::array());
  // The event is stored before the receipt because the receipt carries its id. If writing the file
  // fails afterwards, the message and the event remain.
  const auto event_id = runner.store.db([&](platform::sqlite::Connection& c) {
    return service::Store::event(c, rid, "agent." + kind, from, subject);
  });
  Json record = reply;
  // Only the stored copy loses the work order; the caller still gets the full reply.
  record.erase("workOrder");
  record["kind"] = kind;
  record["sourceAgentId"] = from;
  record["targetAgentId"] = to;
  record["eventId"] = event_id;
  records.push_back(record);
  // The whole list is written again with the new receipt at its end, so earlier receipts keep
  // their order.
  shared::write_json(path, records);
  return reply;
}

std::optional<Json> delegate(service::Runner& runner, const std::string& rid, const Json& meta,
                             const std::string& department, const fs::path& artifact) {
  auto worker = specialist(meta, department);
  // A task without a saved specialist for this side is not delegated, and its hive entry stays
  // unpatched.
  if (!worker) return std::nullopt;
  auto reply = handoff(runner, rid, department_head(meta, department), *worker,
                       "Coordinator delegated the saved assignment.", artifact, "delegated");
  // Runs even when `handoff` returned nothing because sender and recipient are the same agent: the
  // task still has to show its assignee.
  if (runner.hive) {
    runner.hive->call("patch", {{"id", rid}, {"patch", {{"assignee", *worker}, {"status", "doing"}}}});
  }
  return reply;
}

std::optional<Json> report(service::Runner& runner, const std::string& rid, const Json& meta,
                           const std::string& department, const fs::path& artifact, bool failed) {
  auto worker = specialist(meta, department);
  if (!worker) return std::nullopt;
  const auto head = department_head(meta, department);
  auto reply = handoff(runner, rid, *worker, head, "Specialist returned work to the saved coordinator.", artifact,
                       failed ? "escalated" : "reported");
  // When the chief is the direct coordinator, the first handoff has already reached it. Otherwise
  // a failure makes two receipts, specialist to head and head to chief.
  if (failed && head != CHIEF) {
    handoff(runner, rid, head, CHIEF, "Department head escalated a blocked task.", artifact, "escalated");
  }
  // The answer is that of the first handoff; the reply to the chief's escalation is dropped.
  return reply;
}

}  // namespace quorvel::team
