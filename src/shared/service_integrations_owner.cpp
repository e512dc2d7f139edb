// The owner's side of the service registry: save, test and remove, and the state view.
#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include "entry/service_templates.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "shared/integration_broker.h"
#include "shared/service_integrations.h"
#include "shared/service_secrets.h"
#include "vault/project_vault.h"
#include "service/capabilities.h"

namespace quorvel::shared {

namespace {

const std::set<std::string, std::less<>> AUTH_TYPES = {"none", "bearer", "header", "github"};

// The fallback stands in for an absent key only; a key that is present with null yields null,
// which callers must handle.
Json field(const Json& body, const char* key, Json fallback) { return body.contains(key) ? body[key] : fallback; }

// The whole text must match, giving 1 to 40 characters. The ID also becomes part of the context
// that binds a sealed credential, so a credential cannot be carried over to another ID.
std::string service_id(const Json& body) {
  static const std::regex pattern("[a-z][a-z0-9-]{0,39}");
  auto id = field(body, "id", "");
  if (!id.is_string() || !std::regex_match(id.get_ref<const std::string&>(), pattern))
    throw UserError("Choose a short service ID.");
  return id.get<std::string>();
}

// Returns an index, or nothing when no record matches. A record without an ID compares as null and
// is passed over.
std::optional<std::size_t> position(const Json& registry, const std::string& id) {
  const auto& services = registry["services"];
  for (std::size_t i = 0; i < services.size(); ++i)
    if (services[i].value("id", Json()) == Json(id)) return i;
  return std::nullopt;
}

// The set sorts the IDs and drops duplicates: ["b", "a", "b"] is stored as ["a", "b"]. The limit
// of 100 counts the entries as sent, before duplicates go. One unknown ID refuses the whole list,
// and an absent list means no agents.
Json agent_ids(const std::string& project, const Json& body, const TeamAgents& team) {
  const auto known = team(project);
  auto given = field(body, "agentIds", Json::array());
  bool fit = given.is_array() && given.size() <= 100;
  std::set<std::string> chosen;
  for (const auto& id : fit ? given : Json::array()) {
    fit = fit && id.is_string() && known.contains(id.get<std::string>());
    if (fit) chosen.insert(id.get<std::string>());
  }
  if (!fit) throw UserError("Choose agents from this project.");
  return Json(chosen);
}

// A save builds the record anew from the body; only `revision` and, when the
// connection is unchanged, the sealed credential carry over from the stored record.
Json saved_record(service::Runner& runner, const std::string& project, const std::string& id, const Json& body,
                  const Json* stored, const TeamAgents& team) {
  // Absent fields arrive as null and fail the type checks below, so a save must send label and
  // type each time, even when editing an existing record.
  auto label = field(body, "label", nullptr);
  auto type = field(body, "authType", nullptr);
  // Trimmed of Unicode white space, as every owner text is: a label of spaces alone is no label.
  auto name = label.is_string() ? platform::unicode::trim(label.get<std::string>()) : "";
  auto length = platform::text::code_points(name);
  if (length < 1 || length > 60 || !type.is_string() || !AUTH_TYPES.contains(type.get<std::string>()))
    throw UserError("Provide a label and supported authentication type.");
  auto agents = agent_ids(project, body, team);
  // The revision rises with each save, even one that changes nothing: a new record gets 1, a
  // stored 4 becomes 5. A stored revision that is not an integer counts as 0.
  auto revision = stored ? stored->value("revision", Json(0)) : Json(0);
  Json record = {{"id", id},
                 {"label", name},
                 {"baseUrl", base_url(field(body, "baseUrl", nullptr))},
                 {"authType", type},
                 {"agentIds", agents},
                 {"enabled", field(body, "enabled", nullptr) == Json(true)},
                 {"revision", (revision.is_number_integer() ? revision.get<std::int64_t>() : 0) + 1}};
  if (type == "header") record["authHeader"] = header_name(field(body, "authHeader", nullptr));
  // Returning here leaves out any stored credential, so switching a service to "none" discards its
  // secret.
  if (type == "none") return record;
  // A sealed secret is kept only while address, type and header name are all unchanged, so an edit
  // cannot redirect it to another address without the owner entering it again. For types without a
  // header name both sides are null and compare equal.
  bool same = stored && record["baseUrl"] == stored->value("baseUrl", Json()) &&
              record["authType"] == stored->value("authType", Json()) &&
              record.value("authHeader", Json()) == stored->value("authHeader", Json());
  // Null and empty text both mean that no new secret was given, which lets the owner edit a label
  // without retyping it. A new secret takes precedence over clearSecret; other values go to seal,
  // which refuses whatever is not fit text.
  auto secret = field(body, "secret", nullptr);
  if (!secret.is_null() && secret != Json(""))
    record["credential"] = seal(runner, project, id, secret);
  else if (same && platform::truthy(stored->value("credential", Json())) && !platform::truthy(field(body, "clearSecret", nullptr)))
    record["credential"] = (*stored)["credential"];
  if (record["enabled"] == Json(true) && !record.contains("credential"))
    throw UserError("Save a credential before enabling this service.");
  return record;
}

// Works on a reference into `registry`, so setting the check changes the document that is then
// written whole. The version stays as it was, and the caller's copy remains current for its next
// operation. The next save builds a fresh record and so drops the check.
Json test(service::Runner& runner, const std::string& project, Json& registry, const std::string& id,
          const Json& body, std::optional<std::size_t> at) {
  if (!at) throw UserError("This service is unavailable.");
  auto& stored = registry["services"][*at];
  auto path = field(body, "path", "");
  // Only the refusal matters here: a bad path throws before the vault call and before any request
  // is made.
  resolve(stored.value("baseUrl", std::string()), path);
  vault::before(project, "user", std::nullopt, "test-service");
  Json args = {{"commandId", platform::uuid::v4()},
               {"serviceId", id},
               {"configVersion", registry["version"]},
               {"method", "GET"},
               {"path", path}};
  auto receipt = perform(runner, project, stored, args, std::chrono::seconds(15), true);
  auto status = receipt.value("httpStatus", Json());
  // A missing status becomes code 0 and so is not ok. A 404 is not ok either, yet its status is
  // "responded", which separates a service that answered with an error from one that gave no
  // answer.
  auto code = status.is_number_integer() ? status.get<int>() : 0;
  Json check = {{"checkedAt", vault::now()},
                {"httpStatus", status},
                {"ok", code >= 200 && code < 300},
                {"status", status.is_null() ? "unavailable" : "responded"}};
  stored["check"] = check;
  atomic(file(runner, project), registry);
  Json journal = {{"id", id}};
  journal.update(check);
  vault::append(project, "connection", "user", "Service connection checked", journal);
  return check;
}

}  // namespace

// Each record passes through public_view, so the sealed credential is left out of the result.
Json state(service::Runner& runner, const std::string& project) {
  auto registry = read(runner, project);
  Json services = Json::array();
  for (const auto& item : registry["services"]) services.push_back(public_view(item));
  return Json{{"version", registry["version"]},
              {"services", services},
              {"templates", entry::TEMPLATES()},
              {"credentialBroker", service::capabilities::credential_broker},
              {"ownerProbe", service::capabilities::owner_probe},
              {"detail",
               "Credentials are write-only. Each exact agent request requires a decision in Ask me. These REST "
               "services are separate from MCP connections."}};
}

// The lock covers reading, checking and writing, so two operations cannot both build on the same
// version. It is also held while a test waits for its probe.
Json action(service::Runner& runner, const std::string& project, const Json& body, const TeamAgents& team) {
  std::lock_guard mutation(runner.mutation_lock);
  auto registry = read(runner, project);
  auto version = field(body, "version", nullptr);
  // The caller must name the version it last saw. If two callers both hold version 3, the first
  // save writes 4 and the second is refused instead of overwriting it.
  if (!version.is_number_integer() || version != registry["version"])
    throw UserError("Service connections changed. Refresh first.");
  auto id = service_id(body);
  auto at = position(registry, id);
  auto operation = field(body, "action", nullptr);
  if (operation == "test") return test(runner, project, registry, id, body, at);
  auto& services = registry["services"];
  if (operation == "save") {
    // The stored record is passed by pointer and replaced only after the new one is complete, so a
    // refused save leaves it intact. The limit of 40 applies to additions; existing records can
    // still be edited at the limit.
    auto record = saved_record(runner, project, id, body, at ? &services[*at] : nullptr, team);
    if (at) {
      services[*at] = record;
    } else if (services.size() >= 40) {
      throw UserError("Use up to 40 service connections per project.");
    } else {
      services.push_back(record);
    }
  } else if (operation == "remove") {
    if (!at) throw UserError("This service is unavailable.");
    services.erase(services.begin() + static_cast<std::ptrdiff_t>(*at));
  } else {
    throw UserError("Unknown service operation.");
  }
  // Reached only after the operation has been validated and applied in memory. The file is written
  // before the journal entry, which names the ID, action and new version but no credential.
  vault::before(project, "user", std::nullopt, "configure-service");
  registry["version"] = registry["version"].get<std::int64_t>() + 1;
  atomic(file(runner, project), registry);
  vault::append(project, "connection", "user", "Service connection changed",
                Json{{"id", id}, {"action", operation}, {"version", registry["version"]}});
  // Reads the registry back from the file just written, still under the lock, so the view includes
  // the raised version.
  return state(runner, project);
}

// With no connected project the templates are empty too, and the broker fields and the note are
// absent.
Json view(service::Runner& runner) {
  auto config = service::saved_configuration(runner);
  if (!config) return Json{{"version", 0}, {"services", Json::array()}, {"templates", Json::array()}};
  return state(runner, config->at("path").get<std::string>());
}

}  // namespace quorvel::shared
