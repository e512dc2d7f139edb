/*
 * Keeps a project's skills and the links between its vault records, and serves both to the owner
 * and to agents. The owner's commands enter through action, which validates the body, commits the
 * change in its own write transaction, journals it and answers a fresh state. Agents look skills
 * up through skill, which sees enabled rows that pass the visibility filter. The three entry
 * points run setup first, since their statements need the tables in their latest form.
 */
#include "vault/project_knowledge.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/errors.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "vault/vault_graph.h"
#include "vault/vault_internal.h"

namespace quorvel::vault::project_knowledge {

namespace {

using platform::text::code_points;
using sqlite::Transaction;

constexpr const char* SKILL_TEXT = "Use a short skill name and instructions up to 30,000 characters.";
constexpr const char* ASSIGNMENT = "Choose a project, department or agent skill assignment.";

// A new vault takes the same path as an old one: the short table is created, then widened. This
// gives both the column order id, name, instructions, enabled, version, scope, scope_key, on which
// the unnamed values in save_skill depend.
void tables(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS skills(id TEXT PRIMARY KEY,name TEXT,instructions TEXT,enabled INTEGER,"
      "version INTEGER);"
      "CREATE TABLE IF NOT EXISTS links(id TEXT PRIMARY KEY,source TEXT,target TEXT,relation TEXT,created TEXT);");
  // Older vaults have skills without an assignment: their rows become project skills.
  auto columns = db.columns("skills");
  auto has = [&](const char* name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
  if (!has("scope")) db.script("ALTER TABLE skills ADD COLUMN scope TEXT NOT NULL DEFAULT 'project'");
  // Added last, so that the presence of this column proves the upgrade is complete; setup tests
  // for it alone.
  if (!has("scope_key")) db.script("ALTER TABLE skills ADD COLUMN scope_key TEXT NOT NULL DEFAULT ''");
}

// The text member `key`, `fallback` when absent; none when present but not text.
std::optional<std::string> text_or(const Json& body, const char* key, const std::string& fallback) {
  if (!body.contains(key)) return fallback;
  if (!body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// Rejects a member that is not text, an empty one and one that is too long in a single test.
// Length is counted in code points, so an accented letter stored as two bytes can count as one.
bool within(const std::optional<std::string>& text, std::size_t most) {
  return text && !text->empty() && code_points(*text) <= most;
}

// The integer reading of `enabled`: false when absent, 1 and 0 for true and false.
std::int64_t enabled_of(const Json& body) {
  // An absent member means disabled, but an explicit null is neither boolean nor integer and is
  // refused.
  const Json enabled = body.value("enabled", Json(false));
  if (enabled.is_boolean()) return enabled.get<bool>() ? 1 : 0;
  // An unsigned value above INT64_MAX would turn negative when converted, so it is refused with
  // the other unusable types.
  if (enabled.is_number_integer() && (enabled.is_number_unsigned() ? enabled.get<std::uint64_t>() <= INT64_MAX : true))
    return enabled.get<std::int64_t>();
  throw UserError("Use true or false for whether the skill is enabled.");
}

// The checked values of one save, in the form they are stored. The version is missing here because
// save_skill decides it under the write lock.
struct Skill {
  std::string id, name, instructions, scope, scope_key;
  std::int64_t enabled = 0;
};

// Turns the body into a Skill or throws before anything is written. An absent name or instructions
// falls back to empty text, which `within` refuses, so both are in effect required.
Skill checked_skill(const fs::path& project, const Json& body) {
  Skill skill;
  skill.id = uuid_text(platform::required(body, "id"));
  const auto name = text_or(body, "name", "");
  const auto instructions = text_or(body, "instructions", "");
  if (!within(name, 100) || !within(instructions, 30000)) throw UserError(SKILL_TEXT);
  const auto scope = text_or(body, "scope", "project");
  const auto key = text_or(body, "scopeKey", "");
  constexpr std::array<std::string_view, 3> scopes = {"project", "department", "agent"};
  // The key must be empty exactly when the scope is "project". Scope "project" with key "ops"
  // compares false with true and is refused; so is "agent" with an empty key, which compares true
  // with false.
  if (!scope || !platform::text::among(scopes, *scope) || !key || key->empty() != (*scope == "project"))
    throw UserError(ASSIGNMENT);
  skill.enabled = enabled_of(body);
  if (*scope != "project") {
    // The column name is one of two literals and the key is bound as a parameter, so no text from
    // the body becomes part of the SQL.
    const char* column = *scope == "agent" ? "agent" : "department";
    auto found = database(project, [&](sqlite::Connection& db) {
      return db.query(std::string("SELECT 1 FROM vault_principals WHERE ") + column + "=? LIMIT 1", {*key});
    });
    if (found.empty()) throw UserError("Choose an active project agent or department.");
  }
  skill.name = *name;
  skill.instructions = *instructions;
  skill.scope = *scope;
  skill.scope_key = *key;
  return skill;
}

void save_skill(const fs::path& project, const Skill& skill, const Json& body) {
  auto use = open(project);
  // The immediate mode takes the write lock before the version is read, so no other writer can
  // change the row between the check and the replacement.
  Transaction write(*use, Transaction::Mode::immediate);
  const auto stored = use->query_one("SELECT version FROM skills WHERE id=?", {skill.id});
  const Json version = body.value("version", Json());
  // An edit must send the version it started from. With version 3 stored, sending 3 writes 4,
  // while sending 2 or nothing is refused so that a newer edit is not overwritten.
  if (stored && platform::differ(version, Json(stored->integer("version"))))
    throw UserError("This skill changed. Refresh first.");
  // A version without a stored row means the sender was editing a skill that has since gone;
  // saving would silently bring it back. A new skill sends no version and starts at 1.
  if (!stored && !version.is_null()) throw UserError("This skill was removed. Refresh before creating another skill.");
  use->run("INSERT OR REPLACE INTO skills VALUES(?,?,?,?,?,?,?)",
           {skill.id, skill.name, skill.instructions, skill.enabled, stored ? stored->integer("version") + 1 : 1,
            skill.scope, skill.scope_key});
  write.commit();
}

void link(const fs::path& project, const Json& body) {
  const Json& source = platform::required(body, "source");
  const Json& target = platform::required(body, "target");
  const auto relation = text_or(body, "relation", "related to");
  if (!within(relation, 80)) throw UserError("Use a short relationship description.");
  // A value that is not text counts as not present, which gives it the same sentence as an unknown
  // or deleted record.
  auto present = [&](const Json& id) {
    if (!id.is_string()) return false;
    return database(project, [&](sqlite::Connection& db) {
      return db.query_one("SELECT 1 FROM records WHERE id=? AND status!='deleted'", {id.get<std::string>()})
          .has_value();
    });
  };
  if (!present(source) || !present(target)) throw UserError("Choose two records from this project vault.");
  // The command's id becomes the primary key of the link, which is how a repeated command is
  // recognised by the insert below.
  const std::string id = uuid_text(platform::required(body, "commandId"));
  auto use = open(project);
  Transaction write(*use, Transaction::Mode::immediate);
  // A repeated command leaves the link it made as it stands.
  use->run("INSERT OR IGNORE INTO links VALUES(?,?,?,?,?)",
           {id, source.get<std::string>(), target.get<std::string>(), *relation, now()});
  write.commit();
}

}  // namespace

void setup(const fs::path& project) {
  // Every query runs this first: a vault that has the tables in their last form needs no write.
  const bool current = database(project, [](sqlite::Connection& db) {
    const auto columns = db.columns("skills");
    return has_table(db, "links") && std::find(columns.begin(), columns.end(), "scope_key") != columns.end();
  });
  if (!current) open_with(project, tables);
}

// Skills are listed whether enabled or not, because the owner must be able to edit both.
Json state(const fs::path& project) {
  setup(project);
  return database(project, [](sqlite::Connection& db) {
    return Json{
        {"skillCatalog", true},
        {"scopedSkills", true},
        {"queryableGraph", true},
        {"skills", sqlite::rows_json(db.query("SELECT * FROM skills ORDER BY name"))},
        {"links", sqlite::rows_json(db.query("SELECT * FROM links ORDER BY created DESC LIMIT 300"))},
        {"nodes", sqlite::rows_json(db.query(
                      "SELECT id,title,kind,status,agent,run_id,scope,scope_key FROM records WHERE kind IN "
                      "('decision','plan','note','result','skill') AND status!='deleted' ORDER BY seq DESC LIMIT 300"))},
    };
  });
}

Json action(const fs::path& project, const Json& body) {
  setup(project);
  const Json& action = platform::required(body, "action");
  // Returns before the journal entry below, so a query leaves no trace in the vault.
  if (action == "query") return vault_graph::query(project, body, std::nullopt, std::nullopt, std::nullopt, true);
  AppendOptions journal;
  std::string title;
  if (action == "save-skill") {
    const Skill skill = checked_skill(project, body);
    save_skill(project, skill, body);
    title = "Project skill saved";
    // The journal entry carries the skill's own assignment, so a skill for one department or agent
    // is not journaled under the default scope.
    journal.scope = skill.scope;
    journal.scope_key = skill.scope_key;
  } else if (action == "link") {
    link(project, body);
    title = "Knowledge relationship added";
  } else {
    throw UserError("Unknown knowledge action.");
  }
  // Reached after the helper has committed. A refused command throws earlier and is not journaled.
  append(project, action == "link" ? "control" : "skill", "user", title, body, journal);
  return state(project);
}

Json skill(const fs::path& project, const std::optional<std::string>& name, const std::optional<std::string>& agent,
           const std::optional<std::string>& department, bool owner) {
  setup(project);
  const auto filter = visible(agent, department, "", owner);
  // The filter's values are bound in the order of its clause. The condition in front of it uses
  // the literal 1, so it takes no parameter and does not shift them.
  std::vector<sqlite::Param> values(filter.values.begin(), filter.values.end());
  const auto found = database(project, [&](sqlite::Connection& db) {
    return db.query("SELECT * FROM skills WHERE enabled=1 AND " + filter.clause, values);
  });
  if (!name) {
    Json listing = Json::array();
    for (const auto& row : found)
      listing.push_back({{"id", row.text("id")}, {"name", row.text("name")}, {"version", row.integer("version")}});
    return listing;
  }
  // Searches the rows that passed the filter, so a skill hidden from the caller gives the same
  // sentence as one that is disabled or does not exist. The first row matching by id or by name
  // wins.
  for (const auto& row : found)
    if (row.text("id") == *name || row.text("name") == *name) return row.json();
  throw UserError("This skill is unavailable or disabled.");
}

}  // namespace quorvel::vault::project_knowledge

namespace quorvel::vault {

// The type is checked first because get_ref throws an exception of its own on a value that is not
// a string.
std::string uuid_text(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

}  // namespace quorvel::vault
