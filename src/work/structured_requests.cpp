// The request store: tables and the restart rule, lookups, staged-file listing and
// carry-over to a retried run, and submission.
#include "work/structured_requests.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "vault/project_vault.h"
#include "work/structured_requests_internal.h"

namespace quorvel::work {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;
using structured_internal::asks_for_files;

namespace {

// The insert in `submit` fills `structured_requests` by position with thirteen values, so a column
// added or moved here must be matched there. IF NOT EXISTS leaves an existing table as it is, so a
// changed column list does not reach older databases. The paired primary keys allow one row per
// path, edit or event within a request; the carry-over in `restore_parts` relies on the first of
// them.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS structured_requests(id TEXT PRIMARY KEY, run_id TEXT, session_id TEXT, project TEXT, "
    "agent TEXT, input_hash TEXT, prompt TEXT, schema_json TEXT, status TEXT, result TEXT, error TEXT, created TEXT, "
    "updated TEXT);"
    "CREATE TABLE IF NOT EXISTS structured_parts(request_id TEXT, path TEXT, content TEXT, "
    "PRIMARY KEY(request_id, path));"
    "CREATE TABLE IF NOT EXISTS structured_edits(request_id TEXT, edit_id TEXT, digest TEXT, "
    "PRIMARY KEY(request_id, edit_id));"
    "CREATE TABLE IF NOT EXISTS structured_failures(request_id TEXT, event_id TEXT, detail TEXT, created TEXT, "
    "PRIMARY KEY(request_id, event_id))";

// Counted in bytes and applied to the prompt alone; the `context` that `submit` appends is not
// measured.
constexpr std::size_t PROMPT_LIMIT = 3'000'000;

// Follows the request id directly in the queued message, hence the leading full stop. The message
// carries only the id and these rules; the task and schema stay in the request row.
constexpr const char* INSTRUCTIONS =
    ". Read task_context with this requestId, following nextOffset until the entire context is read. Follow its task "
    "and JSON result schema. Use read/context/vault and structured_result tools. Exception: when the owner asks for "
    "concept images, Codex agents should use their native image_gen imagegen tool to create project reference images "
    "through the connected ChatGPT account. Native images are saved automatically into the Tamsoric chat gallery. "
    "Other providers can use generate_image through an enabled Higgsfield service. Existing tool permissions still "
    "apply. Read status using the same commandId; never repeat an uncertain generation. This exception never edits "
    "app files or approves a design. Do not write working files, run commands, delegate or send messages. For file "
    "proposals, use structured_result stageFile to save one file in chunks of at most 8000 characters (path, "
    "content, offset), or patchFile for a small exact-text change (path, find, replace, editId). These save private "
    "proposal data only. Read task_context again to inspect stagedFiles if interrupted. Only when the schema defines "
    "files: finish with includeStaged=true and result containing summary, files:[], reviewSteps; do not resend "
    "staged content. For reviews or any schema without files: omit includeStaged, stageFile and patchFile, and "
    "return exactly the fields in that schema. Escape JSON strings correctly. Submit exactly one schema-valid final "
    "result, then finish the turn. The owner reviews any resulting proposal separately; nothing is applied by this "
    "turn.";

}  // namespace

bool terminal(std::string_view status) {
  return std::find(TERMINAL.begin(), TERMINAL.end(), status) != TERMINAL.end();
}

StructuredRequests::StructuredRequests(hub::AgentSessions& sessions, hub::Observability& observability)
    : sessions(sessions), observability(observability), monotonic([] {
        // Steady time does not jump when the system clock is set, so measured waits stay true.
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      }) {
  sessions.db([](sqlite::Connection& c) {
    c.script(TABLES);
    // The list repeats TERMINAL and must change with it, or ended requests would be rewritten at
    // each start. COALESCE is needed because NULL NOT IN (...) is not true in SQL, which would
    // leave a row without a status untouched.
    c.run("UPDATE structured_requests SET status='needs_attention',error=? WHERE COALESCE(status,'') NOT IN "
          "('completed','failed','cancelled','needs_attention')",
          {"Service restarted before the result and provider stop were both confirmed."});
    // Must follow the update above to catch the requests it has just marked. A message shares its
    // request's id; left queued, it could still be delivered for a request that has already ended.
    c.run("UPDATE messages SET status='cancelled' WHERE status='queued' AND id IN "
          "(SELECT id FROM structured_requests WHERE status='needs_attention')");
  });
}

Json StructuredRequests::get(const std::string& request_id) {
  auto row = sessions.db([&](sqlite::Connection& c) {
    return c.query_one("SELECT * FROM structured_requests WHERE id=?", {request_id});
  });
  if (!row) throw UserError("This structured request is unavailable.");
  return row->json();
}

std::optional<Json> StructuredRequests::active(const Json& row) {
  auto message = hub::field(row, "active_message");
  if (message.empty()) return std::nullopt;
  auto found = sessions.db([&](sqlite::Connection& c) {
    // An active message that is no structured request matches no row. Matching the session as well
    // keeps a session from being given another session's request.
    return c.query_one("SELECT * FROM structured_requests WHERE id=? AND session_id=?",
                       {message, hub::field(row, "id")});
  });
  if (!found) return std::nullopt;
  return found->json();
}

Json StructuredRequests::parts(const std::string& request_id, bool summary) {
  auto rows = sessions.db([&](sqlite::Connection& c) {
    // SQLite's default text order compares bytes, so "Z.txt" comes before "a.txt".
    return c.query("SELECT path,content FROM structured_parts WHERE request_id=? ORDER BY path", {request_id});
  });
  Json list = Json::array();
  for (const auto& row : rows) {
    auto content = row.text("content");
    if (summary)
      list.push_back({{"path", row.text("path")},
                      {"characters", platform::text::code_points(content)},
                      {"sha256", platform::crypto::sha256_hex(content)}});
    else
      list.push_back({{"path", row.text("path")}, {"content", std::move(content)}});
  }
  return list;
}

namespace {

// The run that run folder `folder` retries and its project key, when the staged files of
// that run still fit: none without a retry, or when the two candidate copies differ.
// Throws UserError or FolderUnavailable when a file, id or copy cannot be used.
std::optional<std::pair<std::string, std::string>> retried_run(service::Runner& runner, const fs::path& folder) {
  auto config = platform::read_json_file(folder / "project.json");
  auto retry = config.is_object() ? config.value("retryOf", Json()) : Json();
  // A project.json that is not an object, or has no retry id, means an ordinary run with nothing
  // to carry over.
  if (!platform::truthy(retry)) return std::nullopt;
  if (!retry.is_string()) throw UserError("The retried run id is not text.");
  auto previous = service::folder_for(runner, platform::uuid::canonical(retry.get<std::string>()));
  // Staged files were written against the earlier candidate copy, so they are reused only when
  // both inventories are equal.
  if (service::inventory(previous / "candidate") != service::inventory(folder / "candidate")) return std::nullopt;
  // The canonical form serves only the folder lookup. The id is returned as project.json spells
  // it, and `restore_parts` matches it as text against `run_id`.
  return std::pair{retry.get<std::string>(), platform::text_member(config, "path")};
}

}  // namespace

void StructuredRequests::restore_parts(const std::string& request_id, const std::string& rid, const std::string& agent,
                                       const Json& schema) {
  if (!asks_for_files(schema)) return;
  std::optional<std::pair<std::string, std::string>> retried;
  // A run folder, retry id or candidate copy that cannot be used only means that nothing
  // is carried over; the line on standard error lets a lost restore be traced.
  auto report = [&](const std::exception& failure) {
    std::cerr << "quorvel: staged files of request " << request_id << " were not restored: " << failure.what()
              << std::endl;
  };
  // Covers the folder and file work alone. The database step stays outside, so that its failures
  // reach the caller instead of being reported as a skipped restore.
  try {
    retried = retried_run(sessions.runner, service::folder_for(sessions.runner, rid));
  } catch (const UserError& failure) {
    report(failure);
  } catch (const FolderUnavailable& failure) {
    report(failure);
  } catch (const std::system_error& failure) {
    report(failure);
  }
  if (!retried) return;
  sessions.db([&](sqlite::Connection& c) {
    // Takes the same agent's latest request of the retried run. When two share a creation time,
    // the higher rowid wins.
    auto earlier = c.query_one(
        "SELECT id FROM structured_requests WHERE run_id=? AND agent=? AND project=? ORDER BY created DESC, rowid DESC "
        "LIMIT 1",
        {retried->first, agent, retried->second});
    if (!earlier) return;
    // The new request's message is already queued when `submit` gets here, so the agent may have
    // staged files itself. With a.txt staged now and a.txt and b.txt staged earlier, only b.txt is
    // copied.
    c.run("INSERT OR IGNORE INTO structured_parts(request_id,path,content) SELECT ?,path,content FROM "
          "structured_parts WHERE request_id=?",
          {request_id, earlier->text("id")});
  });
}

Json StructuredRequests::submit(const std::string& project, const std::string& agent, const std::string& rid,
                                const std::string& prompt, const Json& schema, const std::string& context) {
  if (prompt.size() > PROMPT_LIMIT) throw UserError("The proposal context exceeds 3 MB.");
  auto schema_text = encode(schema);
  // The digest covers agent, prompt and schema in canonical text, so the member order of a schema
  // does not change it. `context` stays out, so a repeat with other context finds the first row.
  auto input_hash = platform::crypto::sha256_hex(encode(Json{{"agent", agent}, {"prompt", prompt}, {"schema", schema}}));
  // Name-based, so the same run and input give the same id on each call, while another run gives a
  // different one.
  auto id = platform::uuid::v5(rid, "structured:" + input_hash);
  {
    // Held from the lookup to the journal entry, so two identical calls through here cannot both
    // miss the saved row and queue the work twice.
    std::lock_guard guard(sessions.creation_lock);
    auto saved = sessions.db([&](sqlite::Connection& c) {
      return c.query_one("SELECT * FROM structured_requests WHERE id=?", {id});
    });
    if (saved) {
      // The project is not part of the id, so the same run and input under another project lands
      // on this row and is refused here.
      if (saved->text("project") != project || saved->text("input_hash") != input_hash)
        throw UserError("This saved request belongs to different work.");
      return saved->json();
    }
    auto sid = sessions.create(project, agent)["sessionId"].get<std::string>();
    sessions.recover_failed_api(sid);
    auto config = platform::read_json_file(sessions.runner.data / "agent-configs" / (sid + ".json"));
    // Tested before the insert, so a refusal leaves no request row behind and a later call can try
    // again.
    if (!config.is_object() || !platform::truthy(config.value("structuredRequests", Json())))
      throw UserError(
          "Reopen this agent session to enable project proposals; its current tools predate this capability.");
    auto created = sessions.now();
    auto updated = sessions.now();
    // The row is stored before the message is queued, so that a quickly delivered message already
    // finds its request. `prompt` and `context` are joined without a separator.
    sessions.db([&](sqlite::Connection& c) {
      c.run("INSERT INTO structured_requests VALUES(?,?,?,?,?,?,?,?,'queued',NULL,NULL,?,?)",
            {id, rid, sid, project, agent, input_hash, prompt + context, schema_text, created, updated});
    });
    try {
      // Passing the request id as the message id is what lets `active` and the restart rule match
      // messages to requests.
      sessions.enqueue(sid, "Structured project request " + id + INSTRUCTIONS, id, "structured:" + id);
    } catch (...) {
      // The row is already stored, so it is ended here instead of being left `queued` with no
      // message. A repeat of the call then returns this ended row and does not queue again.
      sessions.db([&](sqlite::Connection& c) {
        c.run("UPDATE structured_requests SET status='needs_attention',error=? WHERE id=?",
              {"The request could not be queued.", id});
      });
      throw;
    }
    restore_parts(id, rid, agent, schema);
    vault::AppendOptions record;
    record.run_id = rid;
    record.scope = "agent";
    record.scope_key = agent;
    // Reached only for a newly queued request, since a repeat returns earlier. The entry holds the
    // input digest, not the prompt.
    vault::append(project, "operation", agent, "Queued structured project operation",
                  Json{{"requestId", id}, {"runId", rid}, {"sessionId", sid}, {"inputHash", input_hash}}, record);
  }
  // Read again after the lock is released, so the answer shows the stored row, whose status may
  // have moved on from `queued`.
  return get(id);
}

}  // namespace quorvel::work
