/*
 * Loads, upgrades and stores one JSON team document per project, starting from a built-in set of
 * agents and departments. registry reads the file or builds a new document, then refreshes roles,
 * vehicles, departments and chats in that order, writing changes back only when asked to. save
 * journals the document in the vault before it replaces the file. At start-up recover first
 * repairs the chats in the stored files and then calls ensure, which loads the connected project's
 * document with persistence and registers its agents with the hive manager.
 */
#include "team/organization.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"

namespace quorvel::team {

namespace {

// Stamped into a document when its default vehicles are set. apply_default_cars asks only whether
// a stamp is there and does not compare it, so raising this number does not reach documents
// already stamped.
constexpr int DEFAULT_CAR_REVISION = 45;
// Shown when registry finds that a chat's run has ended; the text below is for chats found still
// thinking at start-up.
constexpr const char* STOPPED_CHAT = "Conversation stopped. Send a new message to continue.";
constexpr const char* RESTARTED_CHAT = "The runner restarted. Send a message to continue; no work was dispatched.";

// Leaves out vehicleType, which build adds to each record afterwards.
Json agent(const char* id, const char* name, const char* kind, const char* department, const char* drone,
           const char* role) {
  return {{"id", id}, {"name", name}, {"kind", kind}, {"departmentId", department}, {"droneType", drone},
          {"role", role}};
}

// The testing specialists drive two vehicle assets that are not offered as choices.
constexpr const char* CARS[] = {"ultimate-porsche", "ultimate-m8",  "ultimate-urus", "ultimate-p1gtr",
                                "ultimate-gtr",     "landyroamer", "doclorean"};

struct BuiltIns {
  Json agents, default_cars, by_id, city_departments, departments, department_ids, default_assignment,
      assignment_keys;
};

// The steps depend on each other: vehicles are added before the records are copied into by_id, and
// the department ids are collected after the last department is in.
BuiltIns build() {
  BuiltIns b;
  b.agents = Json::array({
      agent(CHIEF, "Tolvane Chief", "chief", "command", "reroute",
            "Clarify goals, plan missions and coordinate department heads."),
      agent("quorvel-coding-head", "Coding Head", "head", "coding", "message",
            "Coordinate Coding specialists and report progress to Tolvane."),
      agent("quorvel-testing-head", "Testing Head", "head", "testing", "approval",
            "Coordinate Testing specialists and report quality findings to Tolvane."),
      agent("quorvel-coding-ada", "Ada", "specialist", "coding", "task",
            "Implement focused features and clear project deliverables."),
      agent("quorvel-coding-byte", "Byte", "specialist", "coding", "cargo",
            "Improve structure, integration and maintainability of project deliverables."),
      agent("quorvel-testing-scout", "Scout", "specialist", "testing", "bug",
            "Find defects, edge cases and gaps in the configured checks."),
      agent("quorvel-testing-vera", "Vera", "specialist", "testing", "approval",
            "Verify acceptance criteria, clarity and readiness for human review."),
  });
  b.default_cars = Json::object();
  // Agents and vehicles are paired by position, so the fourth agent, Ada, gets the fourth entry,
  // ultimate-p1gtr. A new agent needs a new entry in CARS, or this reads past its end; inserting
  // one in the middle shifts the vehicles of those after it.
  for (std::size_t i = 0; i < b.agents.size(); ++i) b.default_cars[b.agents[i]["id"].get<std::string>()] = CARS[i];
  for (auto& record : b.agents) record["vehicleType"] = b.default_cars[record["id"].get<std::string>()];
  b.by_id = Json::object();
  for (const auto& record : b.agents) b.by_id[record["id"].get<std::string>()] = record;
  b.city_departments = Json::array({
      {"mission", "Ruvovoz Azorara"},
      {"vault", "Grand Vault"},
      {"product", "Product HQ"},
      {"experience", "Experience Studio"},
      {"research", "Research Institute"},
      {"data-insights", "Data & Insights"},
      {"brand", "Brand House"},
      {"assets", "Asset Studio"},
      {"content", "Content Studio"},
      {"marketing", "Marketing HQ"},
      {"sales", "Sales HQ"},
      {"support", "Support Center"},
      {"customer-success", "Customer Success"},
      {"legal", "Legal & Compliance"},
      {"finance", "Finance HQ"},
      {"security", "Security HQ"},
      {"people", "People & Operations"},
      {"procurement", "Procurement"},
      {"deployment", "Release Center"},
      {"integrations", "Connections Hub"},
      {"academy", "Skills Academy"},
  });
  // The heads of Coding and Testing are named only in headAgentId and are not among agentIds,
  // while the chief is both head and member of the command department.
  auto department = [](const Json& id, const Json& name, const Json& head, const Json& members) {
    return Json{{"id", id}, {"name", name}, {"headAgentId", head}, {"agentIds", members}};
  };
  b.departments = Json::array({
      department("command", "Command Tolvane", CHIEF, Json::array({CHIEF})),
      department("coding", "Coding HQ", "quorvel-coding-head",
                 Json::array({"quorvel-coding-ada", "quorvel-coding-byte"})),
      department("testing", "Testing HQ", "quorvel-testing-head",
                 Json::array({"quorvel-testing-scout", "quorvel-testing-vera"})),
  });
  // City departments start without staff: a null head and no members. The 3 staffed ones and these
  // 21 make 24.
  for (const auto& pair : b.city_departments) {
    b.departments.push_back(department(pair[0], pair[1], nullptr, Json::array()));
  }
  b.department_ids = Json::array();
  for (const auto& record : b.departments) b.department_ids.push_back(record["id"]);
  b.assignment_keys = Json::array(
      {"authorAgentId", "reviewerAgentId", "authorDepartmentId", "reviewerDepartmentId", "delegationMode"});
  // Holds just the two agent ids; the other three assignment keys are not part of a new document's
  // default.
  b.default_assignment = {{"authorAgentId", "quorvel-coding-ada"}, {"reviewerAgentId", "quorvel-testing-scout"}};
  return b;
}

// The language runs this initialisation once even when several threads arrive together, and the
// references handed out stay valid while the program runs.
const BuiltIns& built_ins() {
  static const BuiltIns constants = build();
  return constants;
}

// Returns the next number without storing it, so the caller must assign it. A version that is not
// a number throws.
std::int64_t raised(const Json& version) { return version.get<std::int64_t>() + 1; }

// Built-in roles follow the program unless the owner made the agent their own.
bool resync_roles(Json& value) {
  bool changed = false;
  for (auto& record : value.at("agents")) {
    const auto& id = record.at("id");
    // Agents the owner added are not in BY_ID and are skipped. The contains test also protects the
    // lookup below, since indexing a constant object needs a key that exists.
    if (!id.is_string() || !BY_ID().contains(id.get<std::string>()) ||
        platform::truthy(record.value("customized", Json()))) {
      continue;
    }
    const auto& role = BY_ID()[id.get<std::string>()]["role"];
    if (record.at("role") != role) {
      record["role"] = role;
      changed = true;
    }
  }
  return changed;
}

// A new document has neither a vehicle stamp nor departments. registry adds both at once, so a
// document created at version 1 is returned at version 2.
Json made(const Json& config) {
  Json chats = Json::object();
  for (const auto& record : AGENTS()) chats[record["id"].get<std::string>()] = blank_chat();
  return {{"schemaVersion", 1}, {"projectPath", config.at("path")}, {"version", 1},
          {"assignment", DEFAULT_ASSIGNMENT()}, {"agents", AGENTS()},     {"chats", chats}};
}

// Runs once per document and then overwrites whatever vehicle a built-in agent had; agents with
// other ids keep theirs. Later choices survive because the stamp stops a second pass.
bool apply_default_cars(Json& value) {
  if (platform::truthy(value.value("defaultCarRevision", Json()))) return false;
  for (auto& record : value.at("agents")) {
    const auto& id = record.at("id");
    if (id.is_string() && DEFAULT_CARS().contains(id.get<std::string>())) {
      record["vehicleType"] = DEFAULT_CARS()[id.get<std::string>()];
    }
  }
  value["defaultCarRevision"] = DEFAULT_CAR_REVISION;
  return true;
}

// Departments added to the built-ins since the document was written join at the end;
// the owner's own records keep their place and content.
void complete_departments(Json& value) {
  // A document without the member gets the full default list, and the loop below then finds
  // nothing to add.
  if (!value.contains("departments")) value["departments"] = DEPARTMENTS();
  auto& departments = value["departments"];
  Json seen = Json::array();
  for (const auto& record : departments) seen.push_back(record.at("id"));
  for (const auto& record : DEPARTMENTS()) {
    // Matched by id alone, so a department the owner renamed is not added a second time.
    if (std::find(seen.begin(), seen.end(), record["id"]) == seen.end()) departments.push_back(record);
  }
  for (auto& record : departments) {
    if (!record.contains("responsibilities")) record["responsibilities"] = "";
  }
}

// Gives a status only for the three ends that cut a run short. A run not in the store and a run
// with another status both give none, and the chat is then left as it is.
std::optional<std::string> ended_run_status(service::Runner& runner, const std::string& run_id) {
  auto row = runner.store.db([&](platform::sqlite::Connection& c) {
    return c.query_one("SELECT status FROM runs WHERE id=?", {run_id});
  });
  if (!row) return std::nullopt;
  auto status = row->text("status");
  if (status == "failed" || status == "cancelled" || status == "interrupted") return status;
  return std::nullopt;
}

// Raises the version of each chat it changes but not that of the document, unlike the role and
// vehicle upgrades.
bool reconcile_chats(service::Runner& runner, Json& value) {
  bool changed = false;
  for (auto& [id, chat] : value.at("chats").items()) {
    const auto& run_id = chat.value("runId", Json());
    // The run id is tested before it is read as a string, because a chat without a run holds null
    // there.
    if (chat.at("status") != "thinking" || !platform::truthy(run_id)) continue;
    if (auto status = ended_run_status(runner, run_id.get<std::string>())) {
      // The chat takes over the run's own status: a thinking chat at version 3 whose run was
      // cancelled becomes cancelled at version 4.
      chat["status"] = *status;
      chat["version"] = raised(chat.at("version"));
      chat["error"] = STOPPED_CHAT;
      changed = true;
    }
  }
  return changed;
}

// Start-up marks every chat a restart cut short, without the upgrades of `registry`.
bool interrupt_chats(Json& value) {
  bool changed = false;
  for (auto& [id, chat] : value.at("chats").items()) {
    // Unlike reconcile_chats this does not ask the run store, so a thinking chat without a run id
    // is ended too.
    if (chat.at("status") != "thinking") continue;
    chat["status"] = "interrupted";
    chat["version"] = raised(chat.at("version"));
    chat["error"] = RESTARTED_CHAT;
    changed = true;
  }
  return changed;
}

// A damaged document of another project must not keep the service from starting:
// it is kept, renamed, for the owner to inspect.
void set_aside(const fs::path& file, const std::exception& damage) {
  auto target = fs::path(file.string() + ".damaged");
  // An earlier damaged copy is not overwritten: the first becomes "x.json.damaged", the next gets
  // a fresh uuid before the ending. Neither name ends in .json, so recover passes them over at the
  // next start.
  if (fs::exists(target)) target = fs::path(file.string() + "." + platform::uuid::v4() + ".damaged");
  std::error_code error;
  fs::rename(file, target, error);
  // If the file cannot be moved away, the exception leaves recover and the start does not go on.
  if (error) throw FolderUnavailable(file.string() + ": " + error.message());
  std::fprintf(stderr, "Quorvel set aside the damaged team document %s as %s: %s\n", file.string().c_str(),
               target.string().c_str(), damage.what());
}

void recover_file(const fs::path& file, bool connected) {
  Json value;
  bool changed = false;
  // Damage here means unreadable JSON and also a missing member that interrupt_chats needs. A
  // half-changed value is discarded with the exception and not written.
  try {
    value = platform::read_json_file(file);
    changed = interrupt_chats(value);
  } catch (const std::exception& damage) {
    // The connected project's document is left in place and the original exception passed on,
    // since replacing it with a new team would hide the owner's data.
    if (connected) throw;
    set_aside(file, damage);
    return;
  }
  // Stands outside the try so that a failed write is not mistaken for damage and a good file
  // renamed. It writes directly, without the vault journal that save keeps.
  if (changed) shared::write_json(file, value);
}

}  // namespace

const Json& AGENTS() { return built_ins().agents; }
const Json& DEFAULT_CARS() { return built_ins().default_cars; }
const Json& BY_ID() { return built_ins().by_id; }
const Json& CITY_DEPARTMENTS() { return built_ins().city_departments; }
const Json& DEPARTMENTS() { return built_ins().departments; }
const Json& DEPARTMENT_IDS() { return built_ins().department_ids; }
const Json& DEFAULT_ASSIGNMENT() { return built_ins().default_assignment; }
const Json& ASSIGNMENT_KEYS() { return built_ins().assignment_keys; }

bool is_department(const Json& id) {
  const auto& ids = DEPARTMENT_IDS();
  // An id that is not a string equals none of the entries, so it gives false without a check of
  // its type.
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_drone_type(const Json& value) {
  static constexpr std::string_view DRONE_TYPES[] = {"task", "message", "bug", "approval", "reroute", "cargo"};
  // The type is tested first because reading any other kind of value as a string throws.
  return value.is_string() && std::find(std::begin(DRONE_TYPES), std::end(DRONE_TYPES), value.get<std::string>()) !=
                                  std::end(DRONE_TYPES);
}

Json blank_chat() {
  return {{"version", 0},      {"status", "idle"},         {"runId", nullptr},
          {"messages", Json::array()}, {"commands", Json::array()}, {"error", nullptr}};
}

fs::path location(service::Runner& runner, const Json& config) {
  return runner.data / "organizations" / (service::key(config.at("path").get<std::string>()) + ".json");
}

Json registry(service::Runner& runner, const Json& config, bool persist) {
  Json project = config;
  // An empty configuration is replaced by the connected project's. From here on the code uses
  // project, as config may hold no path.
  if (!platform::truthy(project)) {
    auto connected = service::saved_configuration(runner);
    if (!connected) return nullptr;
    project = *connected;
  }
  auto keep = [&](const Json& value) {
    if (persist) save(runner, project, value);
  };
  Json value;
  // Only a missing file leads to a new document. One that does not parse throws, so a damaged team
  // is not overwritten with the built-in one.
  if (auto text = platform::files::read_file_if_exists(location(runner, project))) {
    value = platform::parse_json(*text);
    if (!value.is_object()) throw UserError("The team document is not a JSON object.");
    if (resync_roles(value)) {
      value["version"] = raised(value.at("version"));
      keep(value);
    }
  } else {
    value = made(project);
    keep(value);
  }
  // Reached by loaded and new documents alike. An old document that needs both new roles and
  // vehicles is raised twice, for example from 5 to 7, and saved after each step when persist is
  // set.
  if (apply_default_cars(value)) {
    value["version"] = raised(value.at("version"));
    keep(value);
  }
  // Changes the returned value without a save or a new version of its own; the added departments
  // reach the file when the document is next saved after this point.
  complete_departments(value);
  if (reconcile_chats(runner, value)) keep(value);
  return value;
}

std::set<std::string> agent_ids(service::Runner& runner, const std::string& project) {
  std::set<std::string> known;
  // A configuration with just the path is enough for registry, and being non-empty it selects this
  // project rather than the connected one.
  auto team = registry(runner, Json{{"path", project}});
  for (const auto& agent : team.value("agents", Json::array()))
    if (agent.is_object() && agent.value("id", Json()).is_string()) known.insert(agent["id"].get<std::string>());
  return known;
}

void save(service::Runner& runner, const Json& config, const Json& value) {
  // The journal comes first: if it throws, the document file still has its previous content.
  vault::archive_state(config.at("path").get<std::string>(), "artifact", "Organization and agent conversations",
                       value);
  auto path = location(runner, config);
  platform::files::create_private_folders(path.parent_path());
  shared::write_json(path, value);
}

// The document is already stored when the hive manager is called, so an exception from that call
// reaches the caller but does not undo the save.
Json ensure(service::Runner& runner, const Json& config) {
  auto value = registry(runner, config, true);
  if (!value.is_null()) register_hive(runner, value);
  return value;
}

void register_hive(service::Runner& runner, const Json& value) {
  if (!runner.hive) return;
  Json agents = Json::array();
  for (const auto& record : value.at("agents")) {
    agents.push_back({{"id", record.at("id")}, {"name", record.at("name")}, {"role", record.at("role")}});
  }
  runner.hive->call("register", {{"agents", agents}});
}

void recover(service::Runner& runner) {
  auto config = service::saved_configuration(runner);
  auto folder = runner.data / "organizations";
  if (fs::is_directory(folder)) {
    std::optional<fs::path> own;
    // Known before the loop because recover_file treats damage to the connected project's file
    // differently from damage to others.
    if (config) own = location(runner, *config);
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Skips documents set aside earlier, and also one renamed during this loop should the
      // iterator come to it.
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      recover_file(entry.path(), own && *own == entry.path());
    }
  }
  // Done after the loop, so registry loads chats already marked interrupted. It also creates the
  // document when the connected project has none yet.
  if (config) ensure(runner, *config);
}

}  // namespace quorvel::team
