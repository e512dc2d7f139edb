/*
 * Keeps one policy document per project as a table row and turns it into decisions about sessions.
 * save passes a submission through normalize and stores it as JSON text, and read lays the stored
 * keys over the defaults. effective narrows that record by the agent's override for
 * dispatch_allowed, while capacity works from read alone because open sessions are limited per
 * project. The table holds the policy state and nothing is cached, so setup must have run before
 * the first read.
 */
#include "work/autonomy_policy.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::work::autonomy_policy {

namespace sqlite = platform::sqlite;

namespace {

// check_tool puts this before a bare tool name, so a block list may hold either form.
constexpr const char* TOOL_PREFIX = "mcp__quorvel__";
// COALESCE matters here: NULL NOT IN (...) yields NULL, which would drop the row from the count. A
// session without a status therefore counts as open.
constexpr const char* OPEN = "COALESCE(status,'') NOT IN ('closed','interrupted')";

constexpr const char* DETAIL =
    "Skip tool approvals is a project-wide opt-in for trusted work. It uses Claude Code bypassPermissions for newly "
    "opened Claude sessions. In the TamsoricOS container, Codex keeps its workspace-write sandbox and network "
    "restrictions; only routine runtime tool prompts are skipped. Runtime prompts change at the next tool boundary. "
    "Explicit tool blocks, stop controls, budgets and workflow restrictions remain. Separate plan, source-apply and "
    "external-service decisions remain. Commands inherit the worker account access; host-mode commands are not "
    "confined to the project folder. Existing provider sessions must close and reopen to change their launch mode.";

// The keys an agent override may hold.
const std::set<std::string>& OVERRIDE_KEYS() {
  // maxOpenSessions and the two booleans are absent, so an override that names one of them is
  // refused as an unknown setting.
  static const std::set<std::string> keys = {"mode", "maxTools", "maxSeconds", "maxTurns", "blockedTools"};
  return keys;
}

// A JSON integer (never a boolean or a number with a fraction or exponent) within the bounds.
bool integer_within(const Json& value, std::int64_t lowest, std::int64_t highest) {
  // Unsigned values are tested against the upper bound before the signed cast, since a number
  // beyond the int64 range could turn negative. `highest` must not be negative, because it is cast
  // to unsigned here.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(highest) && static_cast<std::int64_t>(number) >= lowest;
  }
  if (!value.is_number_integer()) return false;
  auto number = value.get<std::int64_t>();
  return number >= lowest && number <= highest;
}

bool distinct_tool_names(const Json& list) {
  if (!list.is_array() || list.size() > 60) return false;
  std::set<std::string> seen;
  // tool_name runs first, so the string conversion meets only strings. insert reports false for a
  // name already seen, which refuses a list holding the same tool twice; an empty list passes.
  for (const auto& name : list)
    if (!tool_name(name) || !seen.insert(name.get<std::string>()).second) return false;
  return true;
}

// The settings check of one object against the allowed `keys`.
void fields(const Json& item, const std::set<std::string>& keys) {
  // The object test comes first because the later lookups need one. Each check below applies only
  // to a key that is present, so an override may set a single limit; completeness is normalize's
  // concern.
  if (!item.is_object() || std::any_of(item.items().begin(), item.items().end(),
                                       [&](const auto& entry) { return !keys.count(entry.key()); }))
    throw UserError("Unknown agent policy setting.");
  if (item.contains("mode") && !(item["mode"].is_string() && MODES().contains(item["mode"].get<std::string>())))
    throw UserError("Choose a supported autonomy mode.");
  // Both bounds are allowed: maxSeconds 30 and 7200 pass, 29 and 7201 are refused.
  for (const auto& limit : LIMITS)
    if (item.contains(limit.key) && !integer_within(item[limit.key], limit.lowest, limit.highest))
      throw UserError(std::string("Choose a valid limit for ") + limit.key + ".");
  if (item.contains("blockedTools") && !distinct_tool_names(item["blockedTools"]))
    throw UserError("List up to 60 distinct named tools to block.");
}

// Anything but a number counts as 0. For a limit that closes the gate, since no turn count of 0 or
// more and no session count lies below 0.
std::int64_t integer(const Json& value) { return value.is_number() ? value.get<std::int64_t>() : 0; }

Json parsed_object(const std::string& text, const char* what) {
  auto value = platform::parse_json(text);
  // Valid JSON of another kind, such as a list, is refused here, because read goes on to overlay
  // the value key by key.
  if (!value.is_object()) throw UserError(std::string("The saved ") + what + " is damaged.");
  return value;
}

}  // namespace

// Doubles as the list of known keys. A key added here becomes mandatory in a submission unless
// normalize exempts it, and read supplies its value for rows that lack it.
const Json& DEFAULT() {
  static const Json value = {{"mode", "workspace"},      {"maxOpenSessions", 6},
                             {"maxTools", 500},          {"maxSeconds", 7200},
                             {"maxTurns", 50},           {"blockedTools", Json::array()},
                             {"agents", Json::object()}, {"skipToolApprovals", false},
                             {"allowLocalTests", false}};
  return value;
}

// fields accepts exactly these keys, and state hands the labels to the form. dispatch_allowed
// compares against "direct" literally, so renaming that key means changing it there too.
const Json& MODES() {
  static const Json value = {{"direct", "Direct messages only"},
                             {"reviewed", "Review file changes"},
                             {"workspace", "Work within the isolated workspace"}};
  return value;
}

bool tool_name(const Json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto rest = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == ':' || c == '-';
  };
  // The empty test must precede name[0] and begin() + 1. Plain ASCII ranges keep the result
  // independent of the locale: "mcp__quorvel__x" passes, "_x" fails on its first character.
  return !name.empty() && name.size() <= 160 && letter(name[0]) && std::all_of(name.begin() + 1, name.end(), rest);
}

void setup(sqlite::Connection& db) {
  // The primary key on project is what save's ON CONFLICT(project) relies on to keep one row per
  // project.
  db.script("CREATE TABLE IF NOT EXISTS autonomy_policies(project TEXT PRIMARY KEY, version INTEGER, definition TEXT)");
}

Json read(sqlite::Connection& db, const std::string& project) {
  Json record = {{"version", 0}};
  for (const auto& [key, value] : DEFAULT().items()) record[key] = value;
  auto row = db.query_one("SELECT version,definition FROM autonomy_policies WHERE project=?", {project});
  // Without a row the version stays 0, which is the number a first save has to send.
  if (!row) return record;
  record["version"] = row->integer("version");
  auto stored = parsed_object(row->text("definition"), "autonomy policy");
  // Stored keys win over the defaults. normalize refuses a "version" key in a document, so a saved
  // definition leaves the column's number in place.
  for (const auto& [key, value] : stored.items()) record[key] = value;
  return record;
}

Json normalize(const Json& body, const std::set<std::string>& agents, bool skip_default, bool tests_default) {
  // A body without a policy becomes null here and fails the completeness test below.
  const Json value = body.is_object() && body.contains("policy") ? body["policy"] : Json();
  auto complete = [&] {
    if (!value.is_object()) return false;
    // Checked in both directions: each default key must be present, except the two booleans that
    // are filled in afterwards, and no other key may appear.
    for (const auto& [key, unused] : DEFAULT().items())
      if (key != "skipToolApprovals" && key != "allowLocalTests" && !value.contains(key)) return false;
    for (const auto& [key, unused] : value.items())
      if (!DEFAULT().contains(key)) return false;
    return true;
  };
  if (!complete()) throw UserError("Save the complete project policy shown in this form.");
  Json result = value;
  if (!result.contains("allowLocalTests")) result["allowLocalTests"] = tests_default;
  if (!result["allowLocalTests"].is_boolean()) throw UserError("Choose whether routine local tests may run.");
  if (!result.contains("skipToolApprovals")) result["skipToolApprovals"] = skip_default;
  if (!result["skipToolApprovals"].is_boolean()) throw UserError("Choose whether to skip tool approvals.");
  // The overrides are taken out because they follow a narrower key set and are checked one by one
  // below.
  Json project_settings = result;
  project_settings.erase("agents");
  std::set<std::string> project_keys;
  for (const auto& [key, unused] : DEFAULT().items())
    if (key != "agents") project_keys.insert(key);
  fields(project_settings, project_keys);
  const auto& overrides = result["agents"];
  if (!overrides.is_object() || overrides.size() > 100) throw UserError("Choose saved project agents for overrides.");
  for (const auto& [agent, settings] : overrides.items()) {
    // One override for an agent outside the given set refuses the whole document, so an entry for
    // a removed agent has to go before the policy can be saved.
    if (!agents.count(agent)) throw UserError("An override refers to an unavailable agent.");
    fields(settings, OVERRIDE_KEYS());
  }
  return result;
}

Json state(hub::AgentSessions& manager, const std::string& project) {
  auto record = manager.db([&](sqlite::Connection& c) { return read(c, project); });
  record["modes"] = MODES();
  record["toolApprovalSettings"] = true;
  const char* codex_home = std::getenv("TAMSORIC_CODEX_HOME");
  // An empty variable counts as unset, so "codex" is listed only when a non-empty value is
  // present.
  record["skipApprovalProviders"] =
      codex_home && *codex_home ? Json::array({"claude", "codex"}) : Json::array({"claude"});
  record["detail"] = DETAIL;
  return record;
}

Json save(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  std::set<std::string> agents;
  auto registry = team::registry(manager.runner, Json{{"path", project}});
  for (const auto& agent : registry.value("agents", Json::array()))
    if (agent.contains("id") && agent["id"].is_string()) agents.insert(agent["id"].get<std::string>());
  {
    // The check and the write are separate database calls with vault work between them. The lock
    // keeps a second save from passing the same version check in that gap.
    std::lock_guard guard(manager.creation_lock);
    Json accepted;
    std::int64_t version = 0;
    manager.db([&](sqlite::Connection& c) {
      auto prior = read(c, project);
      // If two forms were opened at version 3, the first save moves the version on and the second,
      // still sending 3, is refused instead of overwriting it.
      if (!body.contains("version") || !body["version"].is_number() || platform::differ(body["version"], prior["version"]))
        throw UserError("Autonomy settings changed. Refresh before saving.");
      // Booleans missing from the submission keep their current values rather than falling back to
      // false.
      accepted = normalize(body, agents, prior["skipToolApprovals"] == true, prior["allowLocalTests"] == true);
      version = platform::next_version(prior["version"], "The saved autonomy policy is damaged.");
    });
    // Both vault calls precede the row write, so if either throws, the stored policy and its
    // version are unchanged.
    vault::before(project, "user", std::nullopt, "save-autonomy-policy");
    vault::append(project, "control", "user", "Saved autonomy policy",
                  Json{{"version", version}, {"policy", accepted}});
    manager.db([&](sqlite::Connection& c) {
      c.run(
          "INSERT INTO autonomy_policies VALUES(?,?,?) ON CONFLICT(project) DO UPDATE SET "
          "version=excluded.version,definition=excluded.definition",
          {project, version, platform::json_text(accepted, platform::Style::sorted_compact())});
    });
  }
  return state(manager, project);
}

Json effective(sqlite::Connection& db, const Json& row) {
  auto policy = read(db, platform::text_member(row, "project"));
  Json override_ = Json::object();
  auto agent = platform::text_member(row, "agent");
  if (policy["agents"].is_object() && policy["agents"].contains(agent) && policy["agents"][agent].is_object())
    override_ = policy["agents"][agent];
  // An override can only tighten a limit: with a project maxTurns of 20, an override of 50 still
  // gives 20 and one of 5 gives 5. The mode is different, as the override's value replaces the
  // project's outright.
  auto lesser = [&](const char* key) {
    auto value = integer(policy[key]);
    return override_.contains(key) ? std::min(value, integer(override_[key])) : value;
  };
  // The union lets an agent add blocks but never lift one set for the project.
  std::set<std::string> blocked;
  for (const auto& list : {policy["blockedTools"], override_.value("blockedTools", Json::array())})
    for (const auto& name : list)
      if (name.is_string()) blocked.insert(name.get<std::string>());
  return {{"mode", override_.contains("mode") ? override_["mode"] : policy["mode"]},
          {"skipToolApprovals", policy["skipToolApprovals"]},
          {"allowLocalTests", policy["allowLocalTests"]},
          {"maxOpenSessions", policy["maxOpenSessions"]},
          {"maxTools", lesser("maxTools")},
          {"maxSeconds", lesser("maxSeconds")},
          {"maxTurns", lesser("maxTurns")},
          {"blockedTools", Json(blocked)},
          {"version", policy["version"]}};
}

bool dispatch_allowed(sqlite::Connection& db, const Json& row, const std::string& source) {
  auto policy = effective(db, row);
  // The turn limit binds the user's messages too; the source matters only for the mode test below.
  // With maxTurns 50, a session at 49 turns passes and one at 50 does not.
  if (integer(row.value("turns", Json(0))) >= integer(policy["maxTurns"])) return false;
  return source == "user" || policy["mode"] != "direct";
}

bool capacity(sqlite::Connection& db, const std::string& project) {
  auto cap = integer(read(db, project)["maxOpenSessions"]);
  auto total = db.query_one(std::string("SELECT COUNT(*) AS open FROM sessions WHERE ") + OPEN)->integer("open");
  auto local = db.query_one(std::string("SELECT COUNT(*) AS open FROM sessions WHERE project=? AND ") + OPEN, {project})
                   ->integer("open");
  // Strict comparisons leave room for one more session. Six sessions open in other projects refuse
  // a project that has none of its own.
  return total < OVERALL_OPEN_SESSIONS && local < cap;
}

void check_tool(const Json& policy, const std::string& name) {
  // value returns a copy that the reference keeps alive. A policy without the key blocks nothing;
  // pass the effective policy so that the agent's own blocks count.
  const auto& blocked = policy.value("blockedTools", Json::array());
  for (const auto& candidate : {std::string(TOOL_PREFIX) + name, name})
    if (std::find(blocked.begin(), blocked.end(), candidate) != blocked.end())
      throw UserError("This tool is blocked by the saved project or agent policy.");
}

}  // namespace quorvel::work::autonomy_policy
