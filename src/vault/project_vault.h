#pragma once
// The per-project vault: journal database, read-before block and readable export.
// The vault lives in <project>/.quorvel/vault: `vault.sqlite3` is the authority and
// `CURRENT.md` a readable export of its governing records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::vault {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;

inline constexpr int SCHEMA = 2;
// The longest context text of a read-before block, in code points.
inline constexpr std::size_t CONTEXT_LIMIT = 65000;

// The vault's clock: UTC ISO-8601 text with microseconds and "+00:00".
std::string now();

// The `vault` folder inside the project's hidden `.quorvel` folder. Refuses a project
// that is not a folder ("The project folder is unavailable.") and a `.quorvel`, vault
// folder, database or export that is a link or resolves outside the project ("The
// project vault cannot use linked paths."); a missing project is FolderUnavailable.
// With `create` the vault folder is made after those tests.
fs::path location(const fs::path& project, bool create = false);

// One use of a vault connection. Each thread keeps its connection to each of the last
// few vault files it used, with their statements prepared; a use takes the thread's
// kept connection when it is free and still names the file at that path, and opens one
// of its own otherwise. Ending the use (or `reset`) rolls back whatever it left open.
// Inside `together` on the same thread, a use of that vault joins its transaction.
class Use {
 public:
  struct Kept;
  Use(std::unique_ptr<sqlite::Connection> own, Kept* kept, sqlite::Connection* joined);
  ~Use();
  Use(Use&& other) noexcept;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use& operator=(Use&&) = delete;
  sqlite::Connection& operator*() const { return *connection_; }
  sqlite::Connection* operator->() const { return connection_; }
  // Ends the use early.
  void reset();

 private:
  std::unique_ptr<sqlite::Connection> own_;
  Kept* kept_ = nullptr;
  sqlite::Connection* connection_ = nullptr;
};

// Opens the project's vault for one scoped use: creates and upgrades the tables when
// the schema changed since this connection last looked, runs the learning
// reconciliation and hands out a connection with no transaction open (see `Use`).
// Nothing is committed for the caller: writers commit their own transaction.
Use open(const fs::path& project);

// `block(connection)` on a vault connection of its own use; see `open`.
template <class Block>
auto database(const fs::path& project, Block&& block) {
  auto connection = open(project);
  return block(*connection);
}

// Runs `block` inside one immediate write transaction of the project's vault: every
// vault use of that project on this thread inside it (`before`, `append`...) joins the
// transaction, so their writes commit together, once, when `block` returns, and none
// of them when it throws. A readable export they ask for is written after the commit.
void together(const fs::path& project, const std::function<void()>& block);

struct AppendOptions {
  std::optional<std::string> run_id;
  std::string status = "recorded";
  std::optional<std::string> source;
  std::optional<std::string> entry_id;
  std::optional<std::int64_t> expected_revision;
  std::string scope = "project";
  std::string scope_key;
  // An active record that would make the context pass CONTEXT_LIMIT is refused.
  bool bounded_context = false;
};

// Stores one journal record (idempotent by entry id) and, for a governing record (an
// active project decision, plan or note) or while an export is owed, refreshes
// CURRENT.md (refresh_export); returns the stored record. A text body is stored unchanged, any other as indented JSON.
// Refuses (UserError, before the vault is touched) an unknown kind or status, a scope
// without a valid owner, an active record outside the project scope, a title of 0 or
// more than 200 code points, a body over 4,000,000 bytes and text that is not UTF-8
// ("A vault entry must be UTF-8 text."); then a reused entry id with
// other content or visibility, a stale `expected_revision`, and with
// `bounded_context` an active record that would pass the context limit.
Json append(const fs::path& project, const std::string& kind, const std::string& agent, const std::string& title,
            const Json& body, const AppendOptions& options = {});

// The body text of the journal record `entry_id` in the project's vault; none when the
// vault holds no such record.
std::optional<std::string> record_body(const fs::path& project, const std::string& entry_id);

// Journals a saved state once per content, under "state:" + title + ":" + digest, as a
// `recorded` record of agent `harness`. Does nothing for an empty or missing project.
void archive_state(const fs::path& project, const std::string& kind, const std::string& title, const Json& value);

// Records one file of a project run's folder (runs/<run id>/<file>) in that project's
// vault as an artifact; any other file is left alone.
void mirror_artifact(const fs::path& path);

// The project folder named by a run folder's project.json, agent-chat-input.json or
// planning-input.json (the first that exists decides); none when they name none.
std::optional<std::string> project_for_run(const fs::path& folder);

// The SQL condition (with its values, bound in order) selecting the vault rows a reader
// may see. `alias` is a fixed name of the calling query, never request data.
struct Visibility {
  std::string clause;
  std::vector<std::string> values;
};
Visibility visible(const std::optional<std::string>& agent = std::nullopt,
                   const std::optional<std::string>& department = std::nullopt, const std::string& alias = "",
                   bool owner = false, const std::optional<std::string>& session = std::nullopt);

// Replaces the vault's agent-to-department map with the team's agents in service.
void sync_principals(const fs::path& project, const Json& agents);

// The governing context a reader may see: {revision, text, digest, activeDigest}.
// Refuses a context text over CONTEXT_LIMIT code points.
Json context(const fs::path& project, const std::optional<std::string>& agent = std::nullopt,
             const std::optional<std::string>& session = std::nullopt);

// Builds the governing context for `agent`, stores a read receipt and returns the
// context with `readId` and `prompt`.
Json before(const fs::path& project, const std::string& agent, const std::optional<std::string>& run_id,
            const std::string& operation);

// `before`, then `use` of its context, in one commit of the vault (see `together`).
// When `use` throws, only its own vault writes are rolled back: the receipt still
// commits, and the exception passes on.
Json before_then(const fs::path& project, const std::string& agent, const std::optional<std::string>& run_id,
                 const std::string& operation, const std::function<Json(const Json&)>& use);

// `before` for the project of run `rid`; none when the run folder names no project.
struct RunRead {
  std::string project;
  Json block;
};
std::optional<RunRead> for_operation(service::Runner& runner, const std::string& rid, const std::string& agent,
                                     const std::string& operation);

// Rewrites CURRENT.md from the active project decisions, plans and notes, under the
// vault's write lock, when its text would change. Call after the change is committed.
// Does nothing when an export that began after the call has rendered the change.
void export_current(const fs::path& project);

// export_current, with a failure written to standard error instead of thrown: the
// change is committed and stays so, and the next change writes the export.
void refresh_export(const fs::path& project);

// Journals the vault policy note once per vault; a note the owner has since forgotten
// stays forgotten and refuses nothing.
void write_policy_note(const fs::path& project);

// At start-up: writes the vault policy note of the connected project and carries its
// saved run files, the chats of its `team` document, its queue and conversations into
// the vault.
void initialize_connected(service::Runner& runner, const Json& team);

// The same for the project of `config` (its `path`), whatever project is connected.
void initialize(service::Runner& runner, const Json& config, const Json& team);

}  // namespace quorvel::vault

namespace quorvel::platform::http {
struct Request;
}

namespace quorvel::vault {

// --- The owner's vault page ---

// The overview: the newest records matching `query` (LIKE, at most `limit`, clamped to
// 1..250), the revision, the 30 newest read receipts, counts by kind and derivation
// links. Without a vault database it answers {path, revision 0, entries, reads,
// available false} and creates nothing.
Json state(const fs::path& project, const std::string& query = "", int limit = 100);

// Paged reading: one record's body in pages of 12,000 code points from `offset` when
// `entry_id` is given (UserError "That note is unavailable." without it), else 50
// records older than `before_seq`, newest first, with 500-code-point previews.
// `before_seq` and `offset` are decimal integer texts.
Json browse(const fs::path& project, const std::string& query = "", bool technical = false,
            const std::optional<std::string>& before_seq = std::nullopt,
            const std::optional<std::string>& entry_id = std::nullopt, const std::string& offset = "0");

// The keys that a note of `project` with visibility `scope` ("agent", "department" or
// "session") may name: the agents in service, their departments, or the project's
// agent sessions. Asked only for a note that names one.
using NoteOwners = std::function<std::set<std::string>(const std::string& project, const std::string& scope)>;

// The owner's vault actions (POST /api/vault) for the connected project: retention and
// lifecycle commands, document indexing, status revisions and owner notes. Refuses a
// request made for another project with "The selected project changed.", and a note
// whose owner `owners` does not name with "Choose an existing agent or department for
// this note.".
Json action(service::Runner& runner, const Json& body, const NoteOwners& owners);

// Adopts, supersedes or rejects a decision, plan or note under the owner's revision and
// leaves a control record of the change; then refreshes CURRENT.md (refresh_export).
void revise(const fs::path& project, const std::string& entry_id, const std::string& status,
            const Json& expected_revision);

// GET /api/vault: the overview of the connected project for `q`, or the fall-back
// {available false, entries [], revision 0} when no project is connected.
Json view(service::Runner& runner, const platform::http::Request& request);

// GET /api/vault/browse: `browse` for `q`, `technical`, `before`, `id` and `offset`,
// after `projectPath` is checked against the connected project.
Json browse_view(service::Runner& runner, const platform::http::Request& request);

}  // namespace quorvel::vault
