// The owner's team command: the gate every act passes, the role-pack acts and what the
// acts share.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

#include "platform/errors.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "team/organization.h"
#include "team/organization_acts.h"
#include "team/role_templates.h"
#include "vault/project_vault.h"

namespace quorvel::team {

namespace {

// A step after a committed save: its failure is reported, never answered, since the
// owner's retry with the old version would only be refused as stale.
void after_save(const std::string& title, const char* step, const std::function<void()>& run) {
  // Catches what derives from std::exception; a throw of another type would still leave `commit`
  // after the document was saved.
  try {
    run();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "Quorvel saved the team change \"%s\" but could not %s: %s\n", title.c_str(), step,
                 failure.what());
  }
}

}  // namespace

// The result refers into `config` and is valid only as long as that configuration; a missing or
// non-text path throws here.
const std::string& Command::project() const { return config.at("path").get_ref<const std::string&>(); }

void check_version(const Json& body, const Json& stored, const char* stale) {
  // A body without a version is refused like an outdated one. The presence test must come first,
  // because indexing a const JSON object by a missing key is undefined.
  if (!body.contains("version") || platform::differ(body["version"], stored)) throw UserError(stale);
}

void Command::check_idle(const char* waiting) const {
  if (busy(runner)) throw UserError(waiting);
}

void Command::check_closed(const std::set<std::string>& agents, const char* open) const {
  if (!sessions) return;
  for (const auto& session : sessions->sessions(project())) {
    // A session whose agent is not text is passed over, since reading it as a string would throw.
    const auto& agent = platform::member(session, "agent");
    if (agent.is_string() && agents.contains(agent.get<std::string>()) && live(session)) throw UserError(open);
  }
}

bool live(const Json& session) {
  const auto& status = platform::member(session, "status");
  // Testing for the two ended statuses makes an unfamiliar status count as running, so
  // `check_closed` refuses rather than lets the act through.
  return status != "closed" && status != "interrupted";
}

bool fits(const Json& text, std::size_t limit) {
  if (!text.is_string()) return false;
  // Trimming comes before counting: "  Ann  " has length 3, and text of white space alone has
  // length 0 and is refused.
  auto length = platform::unicode::length(platform::unicode::trim(text.get<std::string>()));
  return length >= 1 && length <= limit;
}

bool assigned(const Json& value, const Json& id) {
  const auto& assignment = value.at("assignment");
  return std::any_of(assignment.begin(), assignment.end(), [&](const Json& chosen) { return chosen == id; });
}

std::string command_id(const Json& body) {
  const auto& given = platform::required(body, "commandId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(given.get<std::string>());
}

void save_raised(service::Runner& runner, const Json& config, Json& value) {
  // The version rises in memory before the write. If the save throws, the raised number is lost
  // with the document, which is a local of `action`.
  value["version"] = platform::next_version(value.at("version"), "The saved team document is damaged.");
  save(runner, config, value);
}

void commit(service::Runner& runner, const Json& config, Json& value, const std::string& title, const Json& record) {
  // The save must come first: when it throws, neither the registration nor the journal entry
  // happens, so neither tells of a change that was not stored.
  save_raised(runner, config, value);
  after_save(title, "register the team with the hive manager", [&] { register_hive(runner, value); });
  after_save(title, "journal it in the project vault", [&] {
    vault::append(config.at("path").get<std::string>(), "control", "user", title, record);
  });
}

Json action(service::Runner& runner, const Json& body, const SessionLink* sessions) {
  // Held until the act has answered, so no other holder of this lock can change the document
  // between the version check and the save.
  std::lock_guard guard(runner.mutation_lock);
  auto config = service::saved_configuration(runner);
  // The order matters: the configuration is dereferenced and the body indexed only after the tests
  // before them have shown that both exist.
  if (!config || !body.contains("projectPath") || body["projectPath"] != config->at("path")) {
    throw UserError("Select this agent\u2019s project first.");
  }
  auto value = registry(runner, *config, true);
  // A missing action becomes null, matches no branch below and ends in `saved_chat`, which refuses
  // it.
  const auto act = body.value("action", Json());
  if (act == "preview-roles") return role_templates::normalize(platform::required(body, "pack"));
  if (act == "export-roles") return role_templates::export_pack(value);
  // The role-pack acts return before a `Command` is built, so none of its version, idle or session
  // checks has run for them here.
  if (act == "import-roles") return role_templates::apply(runner, *config, value, body);
  Command command{runner, *config, value, body, sessions};
  // Without a session manager these two acts fall through to `saved_chat`; `live_chat`
  // dereferences the link and must not be reached with a null one.
  if ((act == "chat" || act == "cancel") && sessions) return live_chat(command, act.get<std::string>());
  if (act == "edit-department") return edit_department(command);
  if (act == "create-worker" || act == "edit-worker" || act == "retire-worker") {
    return worker(command, act.get<std::string>());
  }
  if (act == "assign") return assign(command);
  return saved_chat(command, act);
}

}  // namespace quorvel::team
