/*
 * Copies the files reported for a mission step into the database, checks later that the working
 * copy still holds the same bytes, and serves the stored copy in chunks. `collect` reads and
 * hashes the files, and `save` stores a manifest and the bytes under the message id. At the end of
 * the turn `recollect` reads the manifest's paths again and `confirm` compares the two lists by
 * position, so the order of files must be kept throughout. The tables from `setup` must exist
 * before any of the storing or reading functions runs.
 */
#include "work/mission_artifacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "service/project_files.h"

namespace quorvel::work::mission_artifacts {

namespace {

namespace fs = std::filesystem;

constexpr const char* INVISIBLE = "Report only existing visible working-copy artifacts.";
constexpr const char* UNAVAILABLE = "This saved artifact is unavailable in the selected project.";
// Counted in code points, not bytes, like the offsets in `read`.
constexpr std::size_t CHUNK = 12000;

// At most `budget` bytes of the regular file `path`, opened without following a link
// and without waiting on a pipe. A name that is no regular file is refused as invisible.
std::string read_bounded(const fs::path& path, std::size_t budget) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // These errors mean that the name leads to no reportable file: it is missing, a parent is no
    // folder, or it is a link. Other errors, such as a denied permission, are reported as an
    // unavailable folder.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) throw UserError(INVISIBLE);
    throw FolderUnavailable(path.string() + ": " + std::generic_category().message(errno));
  }
  struct stat info {};
  // The type is checked on the open descriptor, not the path, so the file checked is the file read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw UserError(INVISIBLE);
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < budget) {
    // Asks for no more than the rest of the budget: with a budget of 70,000 the first call asks
    // for 65,536 bytes and, if filled, the next for 4,464.
    auto got = ::read(fd, buffer, std::min(sizeof buffer, budget - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // `close` may overwrite errno, so the cause is kept for the message.
      int saved = errno;
      ::close(fd);
      throw FolderUnavailable(path.string() + ": " + std::generic_category().message(saved));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

fs::path workspace_of(const Json& session) {
  auto workspace = hub::field(session, "workspace");
  // An empty path would resolve to the service's own working folder.
  if (workspace.empty()) throw UserError(INVISIBLE);
  // `weakly_canonical` resolves links in the part of the path that exists and accepts a missing
  // tail instead of failing.
  return fs::weakly_canonical(fs::absolute(workspace));
}

// The place of `name` in the working copy `root`, and its path relative to it.
std::pair<fs::path, std::string> place(const fs::path& root, const std::string& name) {
  auto placed = service::safe_target(root, name);
  return {placed, placed.lexically_relative(root).generic_string()};
}

// Builds the manifest in the order of `files`; `confirm` relies on that order.
Json entries(const std::vector<File>& files) {
  Json list = Json::array();
  for (const auto& file : files) list.push_back({{"path", file.path}, {"sha256", file.sha256}, {"bytes", file.bytes.size()}});
  return list;
}

}  // namespace

void setup(platform::sqlite::Connection& db) {
  // The bytes have their own table, so `manifest` and `describe` can answer without loading them.
  db.script(
      "CREATE TABLE IF NOT EXISTS mission_artifact_receipts(message_id TEXT PRIMARY KEY,manifest TEXT,confirmed INTEGER);"
      "CREATE TABLE IF NOT EXISTS mission_artifact_bytes(message_id TEXT,path TEXT,sha256 TEXT,body BLOB,"
      "PRIMARY KEY(message_id,path))");
}

std::vector<File> collect(const Json& session, const Json& names) {
  std::set<std::string> folded;
  // "Notes.md" and "notes.MD" fold to one entry, so the set is smaller than the list and the
  // report is refused.
  for (const auto& name : names) folded.insert(platform::unicode::fold_case(name.get<std::string>()));
  if (folded.size() < names.size()) throw UserError("Report each artifact once.");
  std::vector<File> files;
  // Returns before the workspace is looked at, so a session without one can still report no files.
  if (names.empty()) return files;
  auto root = workspace_of(session);
  std::size_t total = 0;
  for (const auto& given : names) {
    const auto& name = given.get_ref<const std::string&>();
    // A NUL byte would end the path early in every system call.
    if (name.find('\0') != std::string::npos) throw UserError(INVISIBLE);
    auto [placed, relative] = place(root, name);
    if (name.starts_with(".")) throw UserError(INVISIBLE);
    // The extra byte reveals a file that is too large without reading all of it. With 4,194,300
    // bytes already held the budget is 5: a 4-byte file just fits, while a fifth byte brings the
    // total over LIMIT. Since `total` never exceeds LIMIT here, the unsigned subtraction cannot
    // wrap.
    auto bytes = read_bounded(placed, LIMIT - total + 1);
    total += bytes.size();
    if (total > LIMIT) throw UserError("A mission result can retain up to 4 MB of artifact evidence.");
    auto digest = platform::crypto::sha256_hex(bytes);
    files.push_back({relative, digest, std::move(bytes)});
  }
  return files;
}

void save(platform::sqlite::Connection& db, const std::string& message, const std::vector<File>& files) {
  // The receipt starts unconfirmed; only `confirm` sets the flag.
  db.run("INSERT INTO mission_artifact_receipts VALUES(?,?,0)", {message, platform::json_text(entries(files))});
  for (const auto& file : files)
    db.run("INSERT INTO mission_artifact_bytes VALUES(?,?,?,CAST(? AS BLOB))",
           {message, file.path, file.sha256, file.bytes});
}

std::optional<Json> manifest(platform::sqlite::Connection& db, const std::string& message) {
  auto row = db.query_one("SELECT manifest FROM mission_artifact_receipts WHERE message_id=?", {message});
  if (!row) return std::nullopt;
  return platform::parse_json(row->text("manifest"));
}

// Applies every rule of `collect` again. The three caught kinds of failure become an empty result,
// which `confirm` treats as a mismatch when a receipt exists; other exceptions pass through.
std::optional<std::vector<File>> recollect(const Json& session, const Json& manifest) {
  Json names = Json::array();
  for (const auto& entry : manifest) names.push_back(entry.at("path"));
  try {
    return collect(session, names);
  } catch (const UserError&) {
  } catch (const FolderUnavailable&) {
  } catch (const fs::filesystem_error&) {
  }
  return std::nullopt;
}

bool confirm(platform::sqlite::Connection& db, const Json& session, const std::string& message,
             const std::optional<std::vector<File>>& current) {
  auto saved = manifest(db, message);
  if (!saved) return true;
  // Equal sizes are required before the loop, which uses one index for both lists.
  if (!current || current->size() != saved->size()) return false;
  try {
    auto root = workspace_of(session);
    for (std::size_t i = 0; i < saved->size(); ++i) {
      const auto& entry = (*saved)[i];
      const auto& file = (*current)[i];
      // The saved path is placed again under the session's present workspace, so a path that now
      // leads elsewhere fails even if the digest matches.
      if (place(root, entry.at("path").get<std::string>()).second != file.path || entry.at("sha256") != file.sha256 ||
          entry.at("bytes") != file.bytes.size())
        return false;
    }
  } catch (const UserError&) {
    return false;
  } catch (const fs::filesystem_error&) {
    return false;
  }
  // Reached only after every entry matched, so a mismatch in the last file still leaves the flag
  // untouched.
  db.run("UPDATE mission_artifact_receipts SET confirmed=1 WHERE message_id=?", {message});
  return true;
}

Json describe(platform::sqlite::Connection& db, const std::string& message) {
  auto row = db.query_one("SELECT manifest,confirmed FROM mission_artifact_receipts WHERE message_id=?", {message});
  // No receipt differs from a receipt without files: the latter is available, with an empty list.
  if (!row)
    return {{"available", false},
            {"confirmed", false},
            {"files", Json::array()},
            {"detail", "This historical result predates immutable artifact capture. Its working-copy files may have changed."}};
  return {{"available", true},
          {"confirmed", row->integer("confirmed") != 0},
          {"files", platform::parse_json(row->text("manifest"))},
          {"detail", "Saved bytes at report time; confirmed when the provider turn finished."}};
}

Json final_result(platform::sqlite::Connection& db, const std::string& mid) {
  auto row = db.query_one("SELECT status FROM durable_missions WHERE id=?", {mid});
  if (!row || row->text("status") != "awaiting_review") return nullptr;
  // Both the revision row and the child mission must qualify. If revisions 1 and 2 both do, the
  // child of 2 is taken. Revisions of that child are not followed.
  auto child = db.query_one(
      "SELECT r.child_id FROM mission_revisions r JOIN durable_missions m ON m.id=r.child_id WHERE r.parent_id=? AND "
      "r.status='review-passed' AND m.status='awaiting_review' ORDER BY r.revision DESC LIMIT 1",
      {mid});
  return child ? Json(child->text("child_id")) : Json(mid);
}

Json read(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  // An absent member and an explicit null both count as not given; a value that is no text, such
  // as 7, is used as its JSON text "7".
  auto given = [&](const char* key) -> std::optional<std::string> {
    auto found = body.find(key);
    if (found == body.end() || found->is_null()) return std::nullopt;
    return found->is_string() ? found->get<std::string>() : platform::json_text(*found);
  };
  auto message = given("messageId");
  // Ties the message to a mission of `project` before any path is resolved, and supplies the
  // workspace that the path is resolved against.
  auto workspace = manager.db([&](platform::sqlite::Connection& c) {
    auto row = c.query_one(
        "SELECT s.workspace FROM mission_commands c JOIN sessions s ON s.id=c.session_id JOIN durable_missions m "
        "ON m.id=c.mission_id WHERE c.message_id=? AND m.project=?",
        {message, project});
    if (!row) throw UserError(UNAVAILABLE);
    return row->text("workspace");
  });
  auto path = given("path");
  auto root = workspace_of(Json{{"workspace", workspace}});
  auto [placed, relative] = place(root, path.value_or(""));
  // `collect` stored the relative path, but the caller may send another form, so the text as
  // given, the relative path and the absolute path are all tried.
  auto saved = manager.db([&](platform::sqlite::Connection& c) {
    auto row = c.query_one(
        "SELECT b.body,b.sha256,c.status,c.session_id,r.confirmed FROM mission_artifact_bytes b JOIN mission_commands "
        "c ON c.message_id=b.message_id JOIN durable_missions m ON m.id=c.mission_id JOIN mission_artifact_receipts r "
        "ON r.message_id=c.message_id WHERE b.message_id=? AND b.path IN (?,?,?) AND m.project=?",
        {message, path, relative, placed.string(), project});
    if (!row) throw UserError(UNAVAILABLE);
    return *row;
  });
  auto session = given("sessionId");
  if (session && !session->empty() && *session != saved.text("session_id"))
    throw UserError("This artifact belongs to another session.");
  auto offset = body.value("offset", Json(0));
  // An explicit null and a fraction such as 1.0 are refused here; only an absent offset becomes 0.
  if (!(offset.is_number_unsigned() || (offset.is_number_integer() && offset.get<std::int64_t>() >= 0)))
    throw UserError("Use a non-negative artifact offset.");
  auto bytes = saved.text("body");
  // Hashes the stored bytes again, so a row whose body no longer fits its digest is refused before
  // any content is returned.
  if (platform::crypto::sha256_hex(bytes) != saved.text("sha256"))
    throw UserError("The saved artifact failed its integrity check.");
  bool binary = !platform::files::valid_utf8(bytes) || bytes.find('\0') != std::string::npos;
  Json content = nullptr;
  Json next = nullptr;
  if (!binary) {
    auto start = offset.get<std::uint64_t>();
    auto length = platform::text::code_points(bytes);
    content = std::string(platform::text::code_point_slice(bytes, start, CHUNK));
    // For 30,000 code points, offset 0 gives 12000, then 24000, then null because only 6,000 are
    // left. `length > start` comes first because the unsigned difference would wrap for an offset
    // past the end.
    if (length > start && length - start > CHUNK) next = start + CHUNK;
  }
  return {{"path", body.value("path", Json())},
          {"sha256", saved.text("sha256")},
          {"bytes", bytes.size()},
          {"confirmed", saved.integer("confirmed") != 0},
          {"commandStatus", saved.text("status")},
          {"binary", binary},
          {"content", content},
          {"nextOffset", next},
          {"detail", "Saved artifact evidence, not the current working-copy file."}};
}

}  // namespace quorvel::work::mission_artifacts
