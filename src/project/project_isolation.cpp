/*
 * Keeps each project's choice between host and protected workers, and decides whether an
 * interrupted protected session may be reopened. `setup` must run first: it creates the tables,
 * marks sessions left open as interrupted and removes their old containers. Saving a policy raises
 * its version and stops the project's running workers. Recovery gathers a session's unfinished
 * operations and hashes them into a fingerprint; a review stores a note under that fingerprint,
 * and `resume_guard` refuses a protected session whose current evidence has no such note.
 */
#include "project/project_isolation.h"

#include <mutex>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/runner.h"
#include "vault/project_vault.h"
#include "workers/protected_git.h"
#include "workers/protected_worker.h"
#include "workers/worker_browser.h"

namespace quorvel::project::project_isolation {

namespace {

namespace sqlite = platform::sqlite;
using workers::protected_worker::Worker;

constexpr const char* DETAIL =
    "Protected workers have no direct network or host-home access. Host sessions retain their original access "
    "until closed. Recovery review records your decision; it does not undo or repeat external effects.";
constexpr const char* RESUME_REFUSED =
    "Review interrupted delivery and remote receipts in Project protection before reopening. Nothing will be "
    "replayed automatically.";
// Applied to the list as submitted, before duplicates are merged.
constexpr std::size_t ORIGIN_LIMIT = 16;

// This installation's worker containers that carry the session label of a saved
// protected session; one listing, so a stalled engine costs one time-out, not one per row.
void remove_stale_containers(hub::AgentSessions& manager, const std::set<std::string>& saved) {
  // Without docker or without saved sessions there is nothing to look for, and startup goes on.
  auto docker = platform::process::which("docker");
  if (saved.empty() || !docker) return;
  platform::process::Result listed;
  try {
    // The filter on the installation label keeps workers of another data directory out of the
    // list. Each output line is the container's name, a tab and its session id.
    listed = platform::process::run({docker->string(), "ps", "-a", "--filter",
                                     "label=com.quorvel.worker.installation=" + installation_hash(manager), "--format",
                                     "{{.Names}}\t{{.Label \"com.quorvel.worker.session\"}}"},
                                    "", std::chrono::seconds(15));
  } catch (const std::exception&) {
    return;
  }
  // A failed listing is not an error for the caller; leftover containers simply stay until a later
  // setup.
  if (listed.status != 0) return;
  std::size_t start = 0;
  while (start < listed.out.size()) {
    auto end = listed.out.find('\n', start);
    auto line = listed.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A last line without a newline sets `start` to the end of the text, which ends the loop after
    // that line has been handled.
    start = end == std::string::npos ? listed.out.size() : end + 1;
    auto tab = line.find('\t');
    // A container whose session has no saved row is left running, even though it bears this
    // installation's label.
    if (tab == std::string::npos || !saved.count(line.substr(tab + 1))) continue;
    try {
      // Each removal has its own time-out and its failure is swallowed, so one stuck container
      // does not keep the others from being removed.
      platform::process::run({docker->string(), "rm", "--force", line.substr(0, tab)}, "", std::chrono::seconds(10));
    } catch (const std::exception&) {
    }
  }
}

// The query must take the session id as its one parameter and select both `key` and `status`;
// `key` serves as the column name and as the name in the JSON.
Json items(sqlite::Connection& c, const std::string& sql, const std::string& sid, const char* key) {
  Json list = Json::array();
  for (const auto& row : c.query(sql, {sid})) list.push_back({{key, row.text(key)}, {"status", row.text("status")}});
  return list;
}

// The canonical origin the browser relay compares: "https://" and the lower-case host.
// Refuses (UserError) an origin that is not an exact HTTPS origin.
std::string canonical_origin(const Json& origin) {
  if (!origin.is_string()) throw UserError("Use HTTPS origins.");
  const auto& text = origin.get_ref<const std::string&>();
  auto url = platform::http::split_url(text);
  // The length and digit tests come before `std::stoi`, which would throw on text without digits
  // or on a number too large for an int. "70000" passes both tests and is refused by the
  // comparison with 65535.
  if (url.port && (url.port->empty() || url.port->size() > 5 ||
                   url.port->find_first_not_of("0123456789") != std::string::npos || std::stoi(*url.port) > 65535))
    throw UserError("This browser origin is not a readable URL.");
  auto lower = [](std::string value) {
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which bytes above 127 can have where char is signed.
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
  };
  if (lower(url.scheme) != "https" || url.host.empty() || url.has_user || url.has_password || !url.path.empty() ||
      !url.query.empty() || !url.fragment.empty() || (url.port && *url.port != "443"))
    throw UserError("Use exact HTTPS origins without paths or credentials.");
  return "https://" + lower(url.host);
}

// Records the user's note on an ended session's unfinished work. It changes neither the session
// nor the operations; its effect is that `recovery` then finds a decision for the same evidence.
Json review(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  const auto& sid = platform::required(body, "sessionId");
  auto row = manager.session(sid.is_string() ? sid.get<std::string>() : platform::json_text(sid), project);
  auto record = recovery(manager, row);
  auto status = hub::field(row, "status");
  // Evidence of a session that is still working could change right after the review, so one of the
  // three ended states is required.
  if (status != "closed" && status != "interrupted" && status != "failed")
    throw UserError("Close the worker before reviewing recovery.");
  // The note must refer to the evidence the user saw. If an operation changed its status in the
  // meantime, the fingerprint computed just now differs; a request without one is refused as well.
  if (body.value("fingerprint", Json()) != record["fingerprint"])
    throw UserError("Recovery evidence changed. Refresh before reviewing.");
  auto given = body.value("note", Json(""));
  if (!given.is_string()) throw UserError("Write the recovery note as text.");
  auto note = std::string(platform::text::trim(given.get<std::string>()));
  // Counted after trimming and in code points, so spaces around the text do not help to reach the
  // minimum of ten.
  auto length = platform::text::code_points(note);
  if (length < 10 || length > 2000)
    throw UserError("Describe what you checked and how work should continue (10–2000 characters).");
  auto id = hub::field(row, "id");
  manager.db([&](sqlite::Connection& c) {
    // The key is the session with the fingerprint, so a second review of unchanged evidence keeps
    // the first note and its time.
    c.run("INSERT OR IGNORE INTO recovery_decisions VALUES(?,?,?,?)",
          {id, record["fingerprint"].get<std::string>(), note, vault::now()});
  });
  vault::append(project, "control", "user", "Interrupted worker reviewed",
                Json{{"sessionId", id}, {"fingerprint", record["fingerprint"]}, {"note", note}, {"externalReplay", false}});
  return state(manager, project);
}

// Replaces the whole policy. All checks come before the write, so a refused request leaves the
// saved policy as it was, and the workers are stopped after the locks are released.
Json save(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  std::vector<std::shared_ptr<Worker>> ending;
  Json saved;
  Json submitted;
  {
    // Held from reading the version to writing the next one, so two saves cannot both pass the
    // check with the same version.
    std::lock_guard guard(manager.creation_lock);
    auto current = policy(manager, project);
    // A project without a saved policy counts as version 0, so its first save has to send 0 and
    // stores version 1. A request without a version is refused.
    if (body.value("version", Json()) != current["version"]) throw UserError("Project protection changed. Refresh first.");
    auto mode = body.value("mode", Json());
    if (mode != "host" && mode != "protected") throw UserError("Choose host or protected worker mode.");
    // Checked when the mode is chosen, so a project cannot be switched to protected while the
    // image is unavailable.
    if (mode == "protected" && workers::protected_worker::diagnostics().value("available", false) != true)
      throw UserError("The pinned protected worker image is not ready. No host fallback is allowed.");
    // Leaving the list out saves an empty one; the earlier origins are not kept.
    submitted = body.value("browserOrigins", Json::array());
    if (!submitted.is_array() || submitted.size() > ORIGIN_LIMIT) throw UserError("Choose at most 16 browser origins.");
    std::set<std::string> origins;
    // The set merges spellings of one origin, such as with and without ":443", and gives the
    // stored list a fixed order.
    for (const auto& origin : submitted) origins.insert(canonical_origin(origin));
    saved = {{"version", current["version"].get<long long>() + 1}, {"mode", mode}};
    manager.db([&](sqlite::Connection& c) {
      c.run("INSERT OR REPLACE INTO worker_policies VALUES(?,?,?,?)",
            {project, saved["version"].get<long long>(), mode.get<std::string>(),
             platform::json_text(Json(std::vector<std::string>(origins.begin(), origins.end())))});
    });
    // The new version has ended these workers' access already; their containers go once
    // the lock is released, so that no opening or closing waits for docker.
    std::lock_guard workers(manager.workers_lock);
    // The shared pointers keep these workers alive for the loop below, even if their map entries
    // are removed once the lock is released. Entries of another type or project are passed over.
    for (const auto& [sid, entry] : manager.protected_workers)
      if (auto worker = std::dynamic_pointer_cast<Worker>(entry); worker && worker->project == project)
        ending.push_back(worker);
  }
  for (const auto& worker : ending) worker->stop();
  vault::append(project, "control", "user", "Project protection changed",
                Json{{"version", saved["version"]}, {"mode", saved["mode"]}, {"browserOrigins", submitted}});
  return state(manager, project);
}

}  // namespace

// Depends on the resolved path of the data directory alone, so it stays the same across restarts
// and changes when the directory is moved.
std::string installation_hash(hub::AgentSessions& manager) {
  return platform::crypto::sha256_hex(platform::files::resolved_text(manager.runner.data));
}

// Prepares protection when the manager starts. Session ids and copies are collected inside the
// database call and used after it, so docker commands do not run while the database is in use.
void setup(hub::AgentSessions& manager) {
  {
    std::lock_guard guard(manager.workers_lock);
    manager.protected_workers.clear();
  }
  // The callback holds a reference, so the manager must outlive it. It reads the table on each
  // call, so a saved policy applies without a restart.
  manager.worker_policy = [&manager](const std::string& project) { return policy(manager, project); };
  workers::worker_browser::setup(manager);
  std::set<std::string> saved;
  std::vector<std::pair<std::string, std::string>> copies;
  manager.db([&](sqlite::Connection& c) {
    // Rows are inserted by position in `save` and `review`, so a change to the column order here
    // has to be matched there.
    c.script(
        "CREATE TABLE IF NOT EXISTS worker_policies(project TEXT PRIMARY KEY, version INTEGER, mode TEXT, "
        "browser_origins TEXT);"
        "CREATE TABLE IF NOT EXISTS protected_sessions(session_id TEXT PRIMARY KEY, project TEXT, image TEXT, "
        "policy_version INTEGER, container_name TEXT, status TEXT);"
        "CREATE TABLE IF NOT EXISTS recovery_decisions(session_id TEXT, fingerprint TEXT, note TEXT, created TEXT, "
        "PRIMARY KEY(session_id, fingerprint))");
    // The worker map was emptied above, so a session still marked as open has no worker behind it
    // any more; it is to be resumed or reviewed as an interrupted one.
    c.run("UPDATE protected_sessions SET status='interrupted' WHERE status NOT IN ('closed','interrupted')");
    // Closed sessions are included, so a container that outlived its session's closing is removed
    // too.
    for (const auto& row : c.query("SELECT session_id FROM protected_sessions")) saved.insert(row.text("session_id"));
    for (const auto& row : c.query("SELECT s.workspace, p.image FROM protected_sessions p JOIN sessions s ON "
                                   "s.id=p.session_id"))
      copies.emplace_back(row.text("workspace"), row.text("image"));
  });
  for (const auto& [work, image] : copies) workers::protected_git::register_copy(work, image);
  remove_stale_containers(manager, saved);
}

Json policy(hub::AgentSessions& manager, const std::string& project) {
  return manager.db([&](sqlite::Connection& c) -> Json {
    auto row = c.query_one("SELECT version, mode, browser_origins FROM worker_policies WHERE project=?", {project});
    // A project that never saved a policy uses host workers, and version 0 is what its first save
    // must name.
    if (!row) return {{"version", 0}, {"mode", "host"}, {"browserOrigins", Json::array()}};
    return {{"version", row->integer("version")},
            {"mode", row->text("mode")},
            {"browserOrigins", platform::parse_json(row->text("browser_origins"))}};
  });
}

// The mere presence of a row marks a session as protected, whatever its status; `state` and
// `resume_guard` both rely on that.
std::optional<Json> protected_session(hub::AgentSessions& manager, const std::string& sid) {
  return manager.db([&](sqlite::Connection& c) -> std::optional<Json> {
    auto row = c.query_one("SELECT * FROM protected_sessions WHERE session_id=?", {sid});
    if (!row) return std::nullopt;
    return row->json();
  });
}

// Collects what was left unfinished, hashes it and looks for a decision under that hash. It writes
// nothing, so it can be called as often as needed, and `state` does so for each session it lists.
Json recovery(hub::AgentSessions& manager, const Json& row) {
  auto sid = hub::field(row, "id");
  // The status is part of the hash: a note written while the session was closed no longer counts
  // once the session is interrupted.
  Json evidence = {{"sessionId", sid}, {"status", hub::field(row, "status")}};
  manager.db([&](sqlite::Connection& c) {
    // The fixed order matters in each of these queries, since the same rows in another order would
    // give another fingerprint and lose the decision.
    evidence["messages"] = items(
        c, "SELECT id, status FROM messages WHERE session_id=? AND status IN ('sending','uncertain') ORDER BY id", sid,
        "id");
    evidence["remoteOperations"] =
        items(c,
              "SELECT command_id, status FROM remote_operations WHERE session_id=? AND status IN "
              "('starting','running','cancel_requested','uncertain') ORDER BY command_id",
              sid, "command_id");
    evidence["serviceOperations"] = items(c,
                                          "SELECT command_id, status FROM integration_requests WHERE session_id=? AND "
                                          "status IN ('executing','uncertain') ORDER BY command_id",
                                          sid, "command_id");
    evidence["browserOperations"] = items(c,
                                          "SELECT command_id, status FROM browser_operations WHERE session_id=? AND "
                                          "status IN ('running','uncertain') ORDER BY command_id",
                                          sid, "command_id");
    evidence["commands"] = items(
        c, "SELECT id, status FROM sandbox_runs WHERE session_id=? AND status IN ('running','needs_attention') ORDER BY id",
        sid, "id");
  });
  // With the turn count in the evidence, a session that has run further needs a new review even if
  // its lists look the same.
  evidence["turns"] = static_cast<long long>(hub::number(row, "turns", 0));
  // Sorted keys and compact text make equal evidence hash equally. Adding a field to the evidence
  // changes the fingerprints, so earlier decisions would stop matching.
  auto fingerprint = platform::crypto::sha256_hex(platform::json_text(evidence, platform::Style::sorted_compact()));
  auto decision = manager.db([&](sqlite::Connection& c) -> Json {
    auto found = c.query_one("SELECT created, note FROM recovery_decisions WHERE session_id=? AND fingerprint=?",
                             {sid, fingerprint});
    if (!found) return nullptr;
    return {{"created", found->text("created")}, {"note", found->text("note")}};
  });
  bool outstanding = false;
  // One entry in one of the lists is enough to ask for a review.
  for (const char* list : {"messages", "remoteOperations", "serviceOperations", "browserOperations", "commands"})
    outstanding = outstanding || !evidence[list].empty();
  // The fields below go into a copy made after hashing, so the decision itself cannot alter the
  // fingerprint it is stored under.
  Json record = evidence;
  record["fingerprint"] = fingerprint;
  record["needsReview"] = outstanding;
  record["reviewed"] = !decision.is_null();
  record["decision"] = decision;
  record["automaticReplay"] = false;
  return record;
}

void resume_guard(hub::AgentSessions& manager, const Json& row) {
  // Host sessions are not held back, whatever they left unfinished.
  if (!protected_session(manager, hub::field(row, "id"))) return;
  auto record = recovery(manager, row);
  // `needsReview` stays true after a review, so both fields are needed: one uncertain message
  // without a note refuses the resume, and the same message with a note for this fingerprint lets
  // it through.
  if (record["needsReview"] == true && record["reviewed"] == false) throw UserError(RESUME_REFUSED);
}

// Builds the full view of a project's protection, which both actions also return, so the caller
// gets the new version and fingerprints to send with its next request.
Json state(hub::AgentSessions& manager, const std::string& project) {
  auto rows = manager.db([&](sqlite::Connection& c) {
    return sqlite::rows_json(c.query("SELECT * FROM sessions WHERE project=? ORDER BY created DESC", {project}));
  });
  Json sessions = Json::array();
  for (const auto& row : rows) {
    auto sid = hub::field(row, "id");
    auto operations = manager.db([&](sqlite::Connection& c) {
      Json list = Json::array();
      // Limited to the 20 newest operations per session; the recovery record beside them has no
      // such limit.
      for (const auto& operation :
           c.query("SELECT * FROM browser_operations WHERE session_id=? ORDER BY created DESC LIMIT 20", {sid})) {
        auto entry = workers::worker_browser::receipt(operation.json());
        entry["request"] = platform::parse_json(operation.text("body"));
        list.push_back(entry);
      }
      return list;
    });
    sessions.push_back({{"id", sid},
                        {"agent", hub::field(row, "agent")},
                        {"status", hub::field(row, "status")},
                        {"mode", protected_session(manager, sid) ? "protected" : "host"},
                        {"recovery", recovery(manager, row)},
                        {"browserOperations", operations}});
  }
  // The saved policy forms the base of the view, so its version, mode and origins sit at the top
  // level beside the fields added here.
  auto view = policy(manager, project);
  view["worker"] = workers::protected_worker::diagnostics();
  view["sessions"] = sessions;
  view["detail"] = DETAIL;
  return view;
}

Json action(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  // A missing action reads as null, matches neither name and ends in the error below.
  auto kind = body.value("action", Json());
  if (kind == "review-recovery") return review(manager, project, body);
  if (kind == "save") return save(manager, project, body);
  throw UserError("Unknown project protection action.");
}

}  // namespace quorvel::project::project_isolation
