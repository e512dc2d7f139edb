/*
 * Stores sets of phrase checks, scores outputs against one saved version of a set, and attaches
 * labels to scored cases, all in three tables of the agent-session database. `action` creates the
 * tables and passes the request to `save`, `evaluate` or `feedback`; `state` reads the same tables
 * back as one view. An evaluation goes from the stored definition through `freeze`, which turns
 * each output into text with a digest, to the evaluator, and its row is inserted only once the
 * evaluator has answered. Saves and runs are journaled in the project vault after their row is
 * stored.
 */
#include "project/evaluation_datasets.h"

#include <iostream>
#include <set>
#include <vector>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "vault/project_vault.h"

namespace quorvel::project::evaluation_datasets {

namespace {

namespace sqlite = platform::sqlite;
using platform::json_text;

// Applies only when the caller passes no evaluator of its own.
constexpr auto RUN_LIMIT = std::chrono::seconds(90);

// Each statement is IF NOT EXISTS, because `setup` runs the script before every action and every
// view. The key (id, version) lets one set hold many versions and refuses a second row for the
// same version. The inserts below name no columns, so their value lists must follow the column
// order given here.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS eval_datasets(id TEXT,project TEXT,name TEXT,version INTEGER,definition TEXT,"
    "created TEXT,PRIMARY KEY(id,version));"
    "CREATE TABLE IF NOT EXISTS eval_batches(id TEXT PRIMARY KEY,project TEXT,dataset_id TEXT,version INTEGER,"
    "inputs TEXT,result TEXT,created TEXT);"
    "CREATE TABLE IF NOT EXISTS eval_feedback(id TEXT PRIMARY KEY,project TEXT,batch_id TEXT,case_id TEXT,"
    "label TEXT,note TEXT,created TEXT);";

constexpr const char* POLICY =
    "These are explicit phrase checks, not a correctness judge. Each run saves exact dataset version and output "
    "snapshots. Feedback does not change the measured score.";

constexpr const char* PHRASES = "Each case needs 1\u201330 required or forbidden phrases, up to 200 characters each.";
constexpr const char* NO_SESSION = "This agent session belongs to a different project or is unavailable.";
constexpr const char* NO_RESPONSE = "Choose an exact completed response event from this project.";

// The returned form, not the text as sent, is the key in every later query and insert.
std::string canonical_id(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

bool text_within(const Json& value, std::size_t least, std::size_t most) {
  if (!value.is_string()) return false;
  auto length = platform::text::code_points(value.get_ref<const std::string&>());
  return length >= least && length <= most;
}

// A JSON number as an SQL value; anything else matches no stored number.
sqlite::Param number_param(const Json& value) {
  // Integers are tested first because is_number() holds for them too, and a double cannot hold
  // every integer above 2^53. SQLite compares numbers by value, so a version sent as 2.0 still
  // finds the stored version 2.
  if (value.is_number_integer()) return static_cast<long long>(value.get<std::int64_t>());
  if (value.is_number()) return value.get<double>();
  // In SQL, `column = NULL` is not true for any row, so the query simply finds nothing.
  return nullptr;
}

// The journal write after a stored save or run: the row stands whatever happens here.
void journal(const std::string& project, const std::string& agent, const std::string& title, const Json& body,
             const std::optional<std::string>& entry) {
  try {
    // With an entry ID, an entry that is already there is left alone. A repeated run can therefore
    // come through here again: it adds the entry if an earlier attempt failed and does not append
    // a second one.
    if (entry && vault::record_body(project, *entry)) return;
    vault::AppendOptions options;
    options.entry_id = entry;
    vault::append(project, "evaluation", agent, title, body, options);
  } catch (const std::exception& failure) {
    std::cerr << title << " is stored but not journaled: " << failure.what() << "\n";
  }
}

// The normalised case array of a save.
Json normalised_cases(const Json& cases) {
  // Each case is rebuilt from three members, so other members are dropped and an absent list
  // becomes an empty one: {"id":"a","required":["ok"]} is stored with "forbidden":[].
  Json normal = Json::array();
  std::set<std::string> ids;
  for (const auto& item : cases) {
    // An item that is not an object gets a null ID, which the length test then refuses with the
    // ordinary message.
    const Json id = item.is_object() ? item.value("id", Json()) : Json();
    // The length test has to come first, since it also proves that the ID is text before it is
    // read as a string.
    if (!text_within(id, 1, 80) || ids.count(id.get<std::string>())) throw UserError("Each case needs a unique short ID.");
    Json required = item.contains("required") ? item["required"] : Json::array();
    Json forbidden = item.contains("forbidden") ? item["forbidden"] : Json::array();
    // The limit of 30 holds for each list by itself, so 30 required and 30 forbidden phrases pass,
    // while two empty lists are refused. An explicit null is not an array and is refused too,
    // unlike an absent member.
    if (!required.is_array() || !forbidden.is_array() || required.size() > 30 || forbidden.size() > 30 ||
        required.empty() && forbidden.empty())
      throw UserError(PHRASES);
    for (const auto* list : {&required, &forbidden})
      for (const auto& phrase : *list)
        if (!text_within(phrase, 1, 200)) throw UserError(PHRASES);
    ids.insert(id.get<std::string>());
    normal.push_back({{"id", id}, {"required", std::move(required)}, {"forbidden", std::move(forbidden)}});
  }
  return normal;
}

// Adds version 1 of a new set or the next version of an existing one; no stored version is
// altered. The whole request is validated before the database is used, and the version test and
// the insert share one database call.
Json save(hub::AgentSessions& sessions, const std::string& project, const Json& body) {
  const std::string id = canonical_id(platform::required(body, "id"));
  const Json name = body.value("name", Json(""));
  const Json cases = body.value("cases", Json());
  if (!text_within(name, 1, 120) || !cases.is_array() || cases.empty() || cases.size() > 50)
    throw UserError("Use a name and 1\u201350 evaluation cases.");
  Json normal = normalised_cases(cases);
  const Json sent = body.value("version", Json());
  std::int64_t version = sessions.db([&](sqlite::Connection& c) {
    auto newest = c.query_one("SELECT * FROM eval_datasets WHERE id=? ORDER BY version DESC LIMIT 1", {id});
    // The lookup is by ID alone, so a set of another project is found here and refused. The sender
    // must name the newest version: with 3 stored, a save that sends 3 becomes version 4, and one
    // that sends 2 or nothing is refused, so it cannot build on an outdated view.
    if (newest && (newest->text("project") != project || !sent.is_number() ||
                   sent.get<double>() != static_cast<double>(newest->integer("version"))))
      throw UserError("This evaluation set changed or belongs to another project.");
    // For a new ID the `version` sent, if any, is ignored.
    std::int64_t next = newest ? newest->integer("version") + 1 : 1;
    c.run("INSERT INTO eval_datasets VALUES(?,?,?,?,?,?)",
          {id, project, name.get<std::string>(), static_cast<long long>(next), json_text(normal), vault::now()});
    return next;
  });
  // `normal` is moved into the journal body, so this must stay after the insert that serialises
  // it. No entry ID is given because each save is a new version with an entry of its own.
  journal(project, "user", "Evaluation set saved",
          Json{{"id", id}, {"name", name}, {"version", version}, {"cases", std::move(normal)}}, std::nullopt);
  return {{"id", id}, {"version", version}};
}

// The answer a saved response reference names: the `last_assistant_message` of a
// "Stop" hook event of a session of this project.
Json referenced_answer(hub::AgentSessions& sessions, const std::string& project, const Json& reference) {
  const Json& sid = platform::required(reference, "sessionId");
  const Json& seq = platform::required(reference, "eventSeq");
  if (!sid.is_string()) throw UserError(NO_SESSION);
  // The query below ties the event to the session but not to the project, so the session has to be
  // looked up with the project first.
  sessions.session(sid.get<std::string>(), project);
  auto row = sessions.db([&](sqlite::Connection& c) {
    return c.query_one("SELECT body FROM events WHERE seq=? AND session_id=? AND kind='hook'",
                       {number_param(seq), sid.get<std::string>()});
  });
  // When no row is found the object stays empty and fails the test below, so a missing event, an
  // unreadable body and an event of another kind all give the same message.
  Json event = Json::object();
  if (row) {
    try {
      event = platform::parse_json(row->text("body"));
    } catch (const UserError&) {
      throw UserError(NO_RESPONSE);
    }
  }
  if (!event.is_object() || event.value("hook_event_name", Json()) != "Stop" ||
      !platform::truthy(event.value("last_assistant_message", Json())))
    throw UserError(NO_RESPONSE);
  // The answer may still be something other than text here; `freeze` applies the type and length
  // test to it.
  return event["last_assistant_message"];
}

// Two forms of the same outputs, filled in one pass so that the text sent to the evaluator is
// exactly the text stored with the run.
struct Frozen {
  Json snapshots = Json::object();  // case id -> output snapshot
  Json cases = Json::array();       // the helper's request elements, in the version's order
};

// The keys of `outputs` must already match the case IDs of `definition`, which `evaluate` checks
// before the call: the lookup on a const object cannot add a missing key.
Frozen freeze(hub::AgentSessions& sessions, const std::string& project, const std::string& run, const Json& definition,
              const Json& outputs) {
  Frozen frozen;
  for (const auto& item : definition) {
    const std::string case_id = item["id"].get<std::string>();
    const Json& given = outputs[case_id];
    Json output = given;
    Json source = nullptr;
    // An object is a reference to a saved answer and is replaced by that answer's text, with its
    // origin kept in `source`. Plain text is taken as given and has a null `source`.
    if (given.is_object()) {
      output = referenced_answer(sessions, project, given);
      source = {{"eventSeq", given["eventSeq"]}, {"sessionId", given["sessionId"]}};
    }
    // Tested after a reference is resolved, so a saved answer over the limit is refused as well. A
    // directly given empty text passes.
    if (!text_within(output, 0, 50'000))
      throw UserError("Each output must be text up to 50,000 characters or a saved response reference.");
    const auto& text = output.get_ref<const std::string&>();
    frozen.snapshots[case_id] = {{"sha256", platform::crypto::sha256_hex(text)}, {"source", source}, {"text", text}};
    frozen.cases.push_back({{"id", case_id},
                            {"runId", run + ":" + case_id},
                            {"criteria", {{"required", item["required"]}, {"forbidden", item["forbidden"]}}},
                            {"output", text}});
  }
  return frozen;
}

// The entry ID is derived from the run ID, so a fresh run and all its repeats point to one journal
// entry.
void journal_run(const std::string& project, const std::string& run, const std::string& dataset, std::int64_t version,
                 const Json& result) {
  journal(project, "harness", "Evaluation dataset run",
          Json{{"id", run}, {"datasetId", dataset}, {"version", version}, {"result", result}},
          "evaluation-run:" + run);
}

// Validates the request, freezes the outputs, then either answers from the stored run or calls the
// evaluator and stores its result. Outputs are frozen for a repeat too, because the comparison
// needs the same snapshot text; a repeat therefore fails if a response it refers to can no longer
// be read.
Json evaluate(hub::AgentSessions& sessions, const std::string& project, const Json& body,
              const std::optional<hub::Evaluator>& evaluator) {
  const std::string run = canonical_id(platform::required(body, "commandId"));
  const Json outputs = body.value("outputs", Json());
  const Json& dataset_id = platform::required(body, "id");
  const Json& version_sent = platform::required(body, "version");
  std::optional<sqlite::Row> chosen, stored;
  sessions.db([&](sqlite::Connection& c) {
    chosen = c.query_one("SELECT * FROM eval_datasets WHERE id=? AND project=? AND version=?",
                         {dataset_id.is_string() ? sqlite::Param(dataset_id.get<std::string>()) : sqlite::Param(nullptr),
                          project, number_param(version_sent)});
    // Looked up by run ID alone, so an ID already used in another project is found and refused
    // below instead of failing on the primary key after the evaluator has run.
    stored = c.query_one("SELECT * FROM eval_batches WHERE id=?", {run});
  });
  if (!chosen) throw UserError("Choose a saved dataset version.");
  if (!outputs.is_object()) throw UserError("Provide an output for every case.");
  const Json definition = platform::parse_json(chosen->text("definition"));
  std::set<std::string> ids;
  for (const auto& item : definition) ids.insert(item["id"].get<std::string>());
  // Equal counts plus every key being known prove that the two sets are the same, as keys are
  // unique on both sides. For cases a and b, outputs {a} fail on the count and outputs {a, c} fail
  // on c.
  bool same_ids = outputs.size() == ids.size();
  for (const auto& [key, value] : outputs.items()) same_ids = same_ids && ids.count(key);
  if (!same_ids) throw UserError("Output IDs must exactly match this dataset version.");
  const Frozen frozen = freeze(sessions, project, run, definition, outputs);
  // Sorted keys and compact style give the same snapshots the same text whatever order the client
  // sent them in; the comparisons with the stored `inputs` are plain string comparisons and rely
  // on this.
  const std::string inputs = json_text(frozen.snapshots, platform::Style::sorted_compact());
  const std::string dataset = chosen->text("id");
  const std::int64_t version = chosen->integer("version");

  if (stored) {
    if (stored->text("project") != project || stored->text("dataset_id") != dataset ||
        stored->integer("version") != version || stored->text("inputs") != inputs)
      throw UserError("This evaluation run ID has different input.");
    Json result = platform::parse_json(stored->text("result"));
    // Journaled again on a repeat, which fills in the entry if the first attempt stored the run
    // but could not journal it.
    journal_run(project, run, dataset, version, result);
    return result;
  }
  vault::before(project, "harness", run, "evaluate-dataset");
  // Runs between two database calls, not inside one, which is why the run ID is looked up again
  // before the insert.
  Json result = hub::run_evaluator(evaluator ? *evaluator : hub::installed_evaluator(sessions.runner.node, RUN_LIMIT),
                                   json_text(Json{{"cases", frozen.cases}}), "Dataset evaluation failed: ");
  // Another request with this id may have stored its run meanwhile: that one stands.
  sessions.db([&](sqlite::Connection& c) {
    if (auto earlier = c.query_one("SELECT inputs,result FROM eval_batches WHERE id=?", {run})) {
      if (earlier->text("inputs") != inputs) throw UserError("Another evaluation used this request ID.");
      // Replaces the result just computed, so this request answers and journals what is stored.
      result = platform::parse_json(earlier->text("result"));
      return;
    }
    c.run("INSERT INTO eval_batches VALUES(?,?,?,?,?,?,?)",
          {run, project, dataset, static_cast<long long>(version), inputs, json_text(result), vault::now()});
  });
  journal_run(project, run, dataset, version, result);
  return result;
}

// Attaches a label to one case of a stored run. The run, the case and any earlier use of the
// feedback ID are checked in the same database call that inserts the row.
Json feedback(hub::AgentSessions& sessions, const std::string& project, const Json& body) {
  const std::string id = canonical_id(platform::required(body, "commandId"));
  const Json label = body.value("label", Json());
  // An absent note counts as empty, while an explicit null is not text and is refused below.
  const Json note = body.contains("note") ? body["note"] : Json("");
  if (!label.is_string() || !std::set<std::string>{"useful", "incorrect", "needs-review"}.count(label.get<std::string>()) ||
      !text_within(note, 0, 4000))
    throw UserError("Choose feedback and a note up to 4,000 characters.");
  const Json& run = platform::required(body, "runId");
  sessions.db([&](sqlite::Connection& c) {
    auto stored = run.is_string() ? c.query_one("SELECT result FROM eval_batches WHERE id=? AND project=?",
                                                {run.get<std::string>(), project})
                                  : std::nullopt;
    if (!stored) throw UserError("Choose a saved case result in this project.");
    const Json& case_id = platform::required(body, "caseId");
    const Json result = platform::parse_json(stored->text("result"));
    // The case is looked for in the evaluator's stored answer, not in the set's definition, so
    // only a case that has a result can be labelled.
    bool found = false;
    for (const auto& item : platform::required(result, "results"))
      found = found || platform::required(item, "id") == case_id;
    if (!found || !case_id.is_string()) throw UserError("Choose a saved case result in this project.");
    // Follows the order of the table's columns from `project` to `note`, because the same list is
    // compared with an earlier row and bound to the insert.
    const std::vector<std::string> values = {project, run.get<std::string>(), case_id.get<std::string>(),
                                             label.get<std::string>(), note.get<std::string>()};
    // The same ID with the same five values succeeds without a second row; the creation time takes
    // no part in the comparison.
    if (auto earlier = c.query_one("SELECT * FROM eval_feedback WHERE id=?", {id})) {
      const std::vector<std::string> held = {earlier->text("project"), earlier->text("batch_id"),
                                             earlier->text("case_id"), earlier->text("label"), earlier->text("note")};
      if (held != values) throw UserError("Feedback ID already contains different input.");
      return;
    }
    c.run("INSERT INTO eval_feedback VALUES(?,?,?,?,?,?,?)",
          {id, values[0], values[1], values[2], values[3], values[4], vault::now()});
  });
  return {{"saved", true}};
}

std::vector<Json> objects(const std::vector<sqlite::Row>& rows) {
  std::vector<Json> result;
  for (const auto& row : rows) result.push_back(row.json());
  return result;
}

}  // namespace

void setup(hub::AgentSessions& sessions) {
  sessions.db([](sqlite::Connection& c) { c.script(TABLES); });
}

Json state(hub::AgentSessions& sessions, const std::string& project) {
  setup(sessions);
  std::vector<sqlite::Row> sets, runs, labels, responses;
  sessions.db([&](sqlite::Connection& c) {
    sets = c.query("SELECT * FROM eval_datasets WHERE project=? ORDER BY name,version DESC", {project});
    // The stored `inputs` are left out, so the view carries results but not the output snapshots.
    runs = c.query("SELECT id,dataset_id,version,result,created FROM eval_batches WHERE project=? ORDER BY created "
                   "DESC LIMIT 100",
                   {project});
    labels = c.query("SELECT * FROM eval_feedback WHERE project=? ORDER BY created DESC LIMIT 100", {project});
    // json_extract raises an error on malformed text, hence the json_valid test ahead of it. The
    // aliases `eventSeq` and `sessionId` are the names `referenced_answer` reads, so an entry of
    // this list can be sent back as an output.
    responses = c.query(
        "SELECT e.seq AS eventSeq,e.session_id AS sessionId,s.agent,e.time AS created FROM events e JOIN sessions s "
        "ON s.id=e.session_id WHERE s.project=? AND e.kind='hook' AND json_valid(e.body) AND "
        "json_extract(e.body,'$.hook_event_name')='Stop' AND json_extract(e.body,'$.last_assistant_message') IS NOT "
        "NULL ORDER BY e.seq DESC LIMIT 100",
        {project});
  });
  Json datasets = Json::array();
  for (auto entry : objects(sets)) {
    // The column holds JSON text; the view gives it parsed, under the name `cases` that a save
    // also uses.
    auto definition = platform::parse_json(entry["definition"].get<std::string>());
    entry.erase("definition");
    entry["cases"] = std::move(definition);
    datasets.push_back(std::move(entry));
  }
  Json run_views = Json::array();
  for (auto entry : objects(runs)) {
    entry["result"] = platform::parse_json(entry["result"].get<std::string>());
    run_views.push_back(std::move(entry));
  }
  return {{"datasets", std::move(datasets)},
          {"runs", std::move(run_views)},
          {"feedback", objects(labels)},
          {"responses", objects(responses)},
          {"policy", POLICY}};
}

Json action(hub::AgentSessions& sessions, const std::string& project, const Json& body,
            const std::optional<hub::Evaluator>& evaluator) {
  setup(sessions);
  // Compared as JSON, so a name that is not text matches no action and ends in the error below.
  const Json& name = platform::required(body, "action");
  if (name == "save-dataset") return save(sessions, project, body);
  if (name == "evaluate-dataset") return evaluate(sessions, project, body, evaluator);
  if (name == "feedback") return feedback(sessions, project, body);
  throw UserError("Unknown dataset action.");
}

}  // namespace quorvel::project::evaluation_datasets
