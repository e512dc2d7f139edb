// The conversation store and its recovery, the planning context, plan validation and
// the schemas of the chief's answer.
#include "team/orchestrator.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::team::orchestrator {

namespace {

// all_conversations puts this text on a record whose run has already ended; RESTARTED is for a
// record still "thinking" when recover runs.
constexpr const char* STOPPED = "Planning stopped. Send a message to continue.";
constexpr const char* RESTARTED = "The runner restarted. Send a message to retry planning; nothing was executed.";

fs::path document(service::Runner& runner) { return runner.data / "orchestrator.json"; }

// A run in any other status leaves its conversation "thinking" in all_conversations.
bool stopped(const std::string& status) { return status == "failed" || status == "cancelled" || status == "interrupted"; }

// The paths ranked for a message without a selection: by the words of `text` found in
// the path, a preferred file name counting three; ties in code-point order.
std::vector<std::string> ranked(const std::map<std::string, std::string>& files, const std::string& text) {
  // A set, so a word repeated in the message still counts once for each path.
  std::set<std::string> words;
  std::string run;
  // The added space closes the last run, so a word at the very end of the text is kept. Anything
  // outside a to z splits words and runs under three letters are dropped: "Fix API2 in docs" gives
  // "api", "docs" and "fix".
  for (char c : platform::unicode::lower(text) + " ") {
    if (c >= 'a' && c <= 'z') {
      run += c;
      continue;
    }
    if (run.size() >= 3) words.insert(run);
    run.clear();
  }
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& [path, digest] : files) {
    const std::string name = platform::unicode::lower(path);
    int score = 0;
    // This is a substring test, not a whole-word match: "api" also scores for "src/rapid.cpp".
    for (const auto& word : words) score += name.find(word) != std::string::npos;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a top-level path is taken
    // whole.
    const std::string last = name.substr(name.rfind('/') + 1);
    if (last == "readme.md" || last == "package.json" || last == "brief.md") score += 3;
    // The score is negated so that an ascending sort puts the best first: 3 becomes -3 and sorts
    // before -1, and equal scores fall back to the path. Files scoring 0 stay in the list, so a
    // message that matches nothing still gets candidates.
    scored.emplace_back(-score, path);
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < scored.size() && i < 20; ++i) paths.push_back(scored[i].second);
  return paths;
}

// The owner's explicit selection: at most 20 distinct paths of the inventory.
std::vector<std::string> selection(const Json& selected, const std::map<std::string, std::string>& files) {
  const char* refused = "Select up to 20 supported project files.";
  // An empty array passes; context then takes it as no selection and ranks files itself.
  if (!selected.is_array() || selected.size() > 20) throw UserError(refused);
  std::vector<std::string> paths;
  for (const auto& entry : selected) {
    // The string test has to come first, because the lookup converts the entry to a string.
    if (!entry.is_string() || !files.contains(entry.get<std::string>())) throw UserError(refused);
    // A repeated path is refused rather than merged, so a file cannot enter the context twice.
    if (std::find(paths.begin(), paths.end(), entry.get<std::string>()) != paths.end()) throw UserError(refused);
    paths.push_back(entry.get<std::string>());
  }
  return paths;
}

// A project file as UTF-8 text with universal line ends; the decoding is strict.
std::string file_text(const fs::path& root, const std::string& name) {
  const std::string raw = platform::files::read_file(service::safe_target(root, name));
  if (!platform::files::valid_utf8(raw)) throw UserError("A selected project file is not UTF-8 text: " + name);
  return platform::text::universal_newlines(raw);
}

// The roster of a plan check: identity id to record.
Json roster_of(const Json& agents) {
  // Null, the default of clean_plan, selects the built-in team. An empty array does not: it gives
  // an empty roster.
  if (!agents.is_array()) return BY_ID();
  Json roster = Json::object();
  for (const auto& agent : agents)
    if (agent.is_object() && agent.value("id", Json()).is_string()) roster[agent["id"].get<std::string>()] = agent;
  return roster;
}

// Accepts 1 to 40 ASCII letters, digits, underscores or hyphens. Counting bytes is enough, since a
// multi-byte character fails the character test anyway.
bool short_id(const Json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// `seen` holds only the ids of tasks earlier in the plan, so accepted dependencies cannot form a
// cycle. With tasks a then b, b may name a, but a naming b is refused because b is not yet in
// `seen`. A missing list counts as empty; a repeated id is refused through the failed insert.
Json dependencies(const Json& task, const std::set<std::string>& seen) {
  const Json deps = task.value("dependsOn", Json::array());
  const char* refused = "Dependencies must refer to earlier tasks; cycles and forward references are unsupported.";
  if (!deps.is_array()) throw UserError(refused);
  std::set<std::string> named;
  for (const auto& dep : deps)
    if (!dep.is_string() || !seen.contains(dep.get<std::string>()) || !named.insert(dep.get<std::string>()).second)
      throw UserError(refused);
  return deps;
}

// Builds a new object from checked values instead of editing `task`, which is how unknown keys
// disappear. The first check that fails ends the whole plan.
Json clean_task(const Services& services, const Json& task, const Json& roster, const std::set<std::string>& seen) {
  if (!task.is_object()) throw UserError("Invalid task.");
  const Json id = task.value("id", Json(""));
  if (!short_id(id) || seen.contains(id.get<std::string>())) throw UserError("Use distinct, short task IDs.");
  Json deps = dependencies(task, seen);
  const Json roles = services.normalize(
      Json{{"author", task.value("author", Json())}, {"reviewer", task.value("reviewer", Json())}});
  Json agents = Json::object();
  for (const char* key : {"authorAgentId", "reviewerAgentId"}) {
    const Json chosen = task.value(key, Json());
    // An unset choice is skipped, and its key stays absent from the cleaned task instead of being
    // stored as null.
    if (!platform::truthy(chosen)) continue;
    // A choice that is not a string becomes null here and so fails the object test that follows.
    const Json& identity = chosen.is_string() ? platform::member(roster, chosen.get<std::string>()) : Json();
    if (!identity.is_object() || platform::truthy(identity.value("retired", Json())) ||
        identity.value("kind", Json()) != "specialist")
      throw UserError("Choose an active registered specialist.");
    agents[key] = chosen;
  }
  // When no reviewer is chosen the comparison is with null, which never equals the author's id, so
  // naming only an author passes.
  if (agents.contains("authorAgentId") && agents.value("reviewerAgentId", Json()) == agents["authorAgentId"])
    throw UserError("Choose a different specialist for independent review.");
  const Json texts = services.item_data(task);
  Json cleaned = {{"id", id},
                  {"title", texts["title"]},
                  {"description", texts["description"]},
                  {"criteria", texts["criteria"]},
                  {"dependsOn", deps},
                  {"author", roles["author"]},
                  {"reviewer", roles["reviewer"]}};
  for (auto& [key, value] : agents.items()) cleaned[key] = value;
  return cleaned;
}

}  // namespace

// ---- Store and recovery ----

Json all_conversations(service::Runner& runner) {
  Json values = platform::read_json_file(document(runner), Json::object());
  // Stop here rather than go on with an empty set, because the next save replaces the whole
  // document.
  if (!values.is_object()) throw UserError("orchestrator.json does not hold a JSON object.");
  for (auto& [id, record] : values.items()) {
    if (platform::text_member(record, "status") != "thinking") continue;
    const std::string rid = platform::text_member(record, "runId");
    if (rid.empty()) continue;
    const auto status = runner.store.db([&](platform::sqlite::Connection& c) -> std::optional<std::string> {
      auto row = c.query_one("SELECT status FROM runs WHERE id=?", {rid});
      return row ? std::optional(row->text("status")) : std::nullopt;
    });
    // A run that is missing from the store, or has not stopped, leaves the record as it is;
    // recover deals with such leftovers at start-up.
    if (!status || !stopped(*status)) continue;
    record["status"] = *status;
    // The change lives only in the returned copy until a caller saves it. Until then each read
    // starts from the stored version again, so a stored 4 reads as 5 every time rather than
    // climbing.
    raise_version(record);
    record["plan"] = nullptr;
    record["error"] = STOPPED;
  }
  return values;
}

// Every record is archived on each call, not just the one that changed, and all of them before the
// document is replaced.
void save(service::Runner& runner, const Json& values) {
  for (const auto& [id, record] : values.items())
    vault::archive_state(platform::text_member(record, "projectPath"), "conversation", "orchestrator.json:" + id, record);
  shared::write_json(document(runner), values);
}

void recover(service::Runner& runner, const Services& services) {
  Json values = all_conversations(runner);
  if (values.empty()) return;
  const Json missions = services.missions(runner);
  for (auto& [id, record] : values.items()) {
    const Json& mission = platform::member(missions, id);
    // Missions made by approve are stored under the conversation's id. The back reference is
    // checked as well, so another mission under the same key is not taken for this one's. This
    // branch completes an approval that was cut off after the mission was saved but before the
    // conversation was.
    if (platform::member(mission, "orchestratorConversationId") == id) {
      record["status"] = "approved";
      record["missionId"] = mission.value("id", Json(id));
      record["plan"] = mission.value("orchestratorPlan", Json());
      raise_version(record);
    } else if (platform::text_member(record, "status") == "thinking") {
      record["status"] = "interrupted";
      record["error"] = RESTARTED;
      raise_version(record);
      record["plan"] = nullptr;
    }
  }
  save(runner, values);
}

bool worker_busy(service::Runner& runner) {
  const Json snapshot = runner.store.snapshot();
  for (const auto& run : snapshot["runs"])
    if (service::active_status(platform::text_member(run, "status"))) return true;
  return false;
}

void raise_version(Json& record) {
  // A record without a version passes null and is reported as damaged, not restarted from zero.
  record["version"] = platform::next_version(record.value("version", Json()), "A saved conversation is damaged.");
}

std::string config_hash(const Json& config) {
  Json fields = Json::object();
  for (const char* key : {"path", "brief", "deliverables", "previewOutput", "workflowHash"})
    fields[key] = platform::member(config, key);
  // The key is added only when present, so a configuration without it hashes differently from one
  // holding null. The comparison in `changed` depends on this.
  if (config.is_object() && config.contains("organizationAssignment"))
    fields["organizationAssignment"] = config["organizationAssignment"];
  // Sorted keys and compact text make the hash independent of the order in which fields were
  // added.
  return platform::crypto::sha256_hex(platform::json_text(fields, platform::Style::sorted_compact()));
}

// ---- Context and plans ----

std::string short_text(const Json& value, std::size_t limit, const std::string& label, std::size_t minimum) {
  if (value.is_string()) {
    // Trimming comes before counting, so "  hi " has length 2 and padding cannot satisfy a
    // minimum. With a minimum of 0 an empty string passes, as the plan brief needs.
    std::string stripped = platform::unicode::trim(value.get<std::string>());
    const auto length = platform::unicode::length(stripped);
    if (length >= minimum && length <= limit) return stripped;
  }
  throw UserError(label + " needs " + std::to_string(minimum) + "\u2013" + std::to_string(limit) + " characters.");
}

std::tuple<std::string, Json, std::map<std::string, std::string>> context(const Json& config, const Json& selected,
                                                                        const std::string& text) {
  const fs::path root = platform::text_member(config, "path");
  auto files = service::inventory(root);
  auto chosen = selection(selected, files);
  // Remembered because it decides what happens at the size limit: a ranked file that does not fit
  // is skipped, while an explicitly selected one makes the call fail.
  const bool automatic = chosen.empty();
  if (automatic) chosen = ranked(files, text);
  std::size_t size = 0;
  std::string blocks;
  Json used = Json::array();
  for (const auto& name : chosen) {
    const std::string body = file_text(root, name);
    // Only file bytes count, not the FILE headings or blank lines. With ranked files of 50,000,
    // 15,000 and 8,000 bytes, the second would reach 65,000 and is skipped, then the third still
    // fits at 58,000.
    if (size + body.size() > 60'000) {
      if (automatic) continue;
      throw UserError("Selected context exceeds 60 KB. Choose fewer files.");
    }
    size += body.size();
    if (!used.empty()) blocks += "\n\n";
    blocks += "FILE " + name + "\n" + body;
    used.push_back(name);
  }
  // `files` is the whole inventory, not just the files used. start_turn saves it as sourceHashes,
  // so a change to any inventoried file later blocks approval.
  return {blocks, used, files};
}

Json clean_plan(const Services& services, const Json& plan, const Json& agents) {
  if (!plan.is_object()) throw UserError("A plan is required.");
  // A missing title is refused, while a missing brief becomes empty text.
  Json cleaned = {{"title", short_text(plan.value("title", Json()), 100, "Plan title")},
                  {"brief", short_text(plan.value("brief", Json("")), 1000, "Plan brief", 0)},
                  {"tasks", Json::array()}};
  const Json tasks = plan.value("tasks", Json());
  if (!tasks.is_array() || tasks.empty() || tasks.size() > 8) throw UserError("Plan between one and eight tasks.");
  const Json roster = roster_of(agents);
  std::set<std::string> seen;
  for (const auto& task : tasks) {
    // A task's own id joins `seen` only after its check, so a task that depends on itself is
    // refused like a forward reference.
    cleaned["tasks"].push_back(clean_task(services, task, roster, seen));
    // Reading the id from the raw task is fine here, because clean_task has already required it to
    // be a string.
    seen.insert(task["id"].get<std::string>());
  }
  return cleaned;
}

Json bounded_text(int low, int high) { return {{"type", "string"}, {"minLength", low}, {"maxLength", high}}; }

namespace {

// Extra properties are ruled out, so a new answer field must be added to `properties` before it
// can be used.
Json object_schema(Json properties, Json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)},
          {"additionalProperties", false}};
}

}  // namespace

const Json& ROLE() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const Json schema = object_schema({{"name", bounded_text(1, 60)}, {"instructions", bounded_text(0, 2000)}},
                                           {"name", "instructions"});
  return schema;
}

const Json& TASK() {
  // The two agent ids are left out of the required list, matching clean_task, which skips an unset
  // choice. A schema cannot express distinct ids or dependencies on earlier tasks only, so
  // clean_plan still has to check the answer. Keep the id, title and task-count limits here in
  // step with the ones there.
  static const Json schema = object_schema(
      {{"id", bounded_text(1, 40)},
       {"title", bounded_text(1, 100)},
       {"description", bounded_text(20, 3500)},
       {"criteria", bounded_text(1, 1000)},
       {"dependsOn", {{"type", "array"}, {"maxItems", 8}, {"items", bounded_text(1, 40)}}},
       {"author", ROLE()},
       {"reviewer", ROLE()},
       {"authorAgentId", bounded_text(1, 100)},
       {"reviewerAgentId", bounded_text(1, 100)}},
      {"id", "title", "description", "criteria", "dependsOn", "author", "reviewer"});
  return schema;
}

const Json& SCHEMA() {
  static const Json schema = [] {
    const Json plan = object_schema(
        {{"title", bounded_text(1, 100)},
         {"brief", bounded_text(0, 1000)},
         {"tasks", {{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", TASK()}}}},
        {"title", "brief", "tasks"});
    return object_schema({{"reply", bounded_text(1, 6000)},
                          {"questions", {{"type", "array"}, {"maxItems", 5}, {"items", bounded_text(1, 600)}}},
                          {"plan", {{"anyOf", Json::array({Json{{"type", "null"}}, plan})}}}},
                         {"reply", "questions", "plan"});
  }();
  return schema;
}

}  // namespace quorvel::team::orchestrator
