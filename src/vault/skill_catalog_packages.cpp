// Skill packages: the owner's preview, review, installation and removal, and the
// agents' reads of installed packages' text files.
#include <sqlite3.h>

#include <functional>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "vault/project_knowledge.h"
#include "vault/project_vault.h"
#include "vault/skill_catalog.h"
#include "vault/vault_internal.h"

namespace quorvel::vault::skill_catalog {

namespace {

namespace files = platform::files;
using sqlite::Transaction;

// Serves both for an unknown id and for an outdated version, so the caller gets the same advice in
// either case.
constexpr const char* CHANGED = "This skill package changed. Refresh before continuing.";
constexpr const char* ALREADY_INSTALLED =
    "A package from this source is already installed. Remove it before replacing it.";
constexpr const char* RETENTION =
    "Removing a package disables agent access and removes its skill entry. Immutable source files and provenance "
    "remain in the project vault history.";
// Counted in bytes of the file, not in characters. The check uses `>`, so a file of exactly
// 150,000 bytes still passes.
constexpr std::size_t TEXT_BYTES = 150'000;

// The unique index covers only rows whose status is 'installed': previews and removed packages of
// one source may pile up, while a second installed one fails with a constraint error that
// changed_row turns into a message. `IF NOT EXISTS` lets setup run this on every call. The insert
// in preview is positional, so the column order here must match it.
void package_tables(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS skill_packages(id TEXT PRIMARY KEY,source TEXT,manifest TEXT,status TEXT,"
      "version INTEGER,created TEXT);"
      "CREATE UNIQUE INDEX IF NOT EXISTS installed_skill_source ON skill_packages(source) WHERE status='installed'");
}

// `sql` needs exactly one placeholder, which gets `pid`. Callers put their status condition into
// the statement, so a row in the wrong state comes back as nullopt, just like a missing one. The
// row is turned into JSON inside the callback, while the connection is in use.
std::optional<Json> package_row(const fs::path& project, const std::string& sql, const std::string& pid) {
  return database(project, [&](sqlite::Connection& db) -> std::optional<Json> {
    auto row = db.query_one(sql, {pid});
    if (!row) return std::nullopt;
    return row->json();
  });
}

// Flattens the stored manifest text into the row's own fields, giving the same flat shape that
// preview answers with. `source` is not copied from its column because preview fills that column
// from the manifest.
Json view_of(const Json& row) {
  Json view = {{"id", row["id"]}, {"status", row["status"]}, {"version", row["version"]}, {"created", row["created"]}};
  const Json manifest = platform::parse_json(row["manifest"].get<std::string>());
  for (const auto& [key, value] : manifest.items()) view[key] = value;
  return view;
}

// What a read of one listed file says when it fails each of its checks.
struct Refusals {
  const char* unlisted;
  const char* changed;
  const char* too_large;
  const char* binary;
};

// The text of the listed file `name` of package `pid`, checked in this order: listed,
// unchanged since download, at most 150,000 bytes, UTF-8 (and, with `no_nul`, free of NUL).
std::string listed_text(const fs::path& project, const std::string& pid, const Json& manifest,
                        const std::string& name, const Refusals& refusals, bool no_nul) {
  relative(name);
  const Json& listed = manifest.at("files");
  if (!listed.contains(name)) throw UserError(refusals.unlisted);
  const std::string bytes = files::read_file(files::safe_target(package_root(project, pid), "files/" + name));
  // The bytes that were hashed are the ones returned, so there is no second read in which the file
  // could differ. A listed file without a "sha256" yields an empty string here, which no digest
  // equals, and is refused as changed.
  if (platform::crypto::sha256_hex(bytes) != listed[name].value("sha256", "")) throw UserError(refusals.changed);
  // Comes after the hash, so a file that was altered and also grew too large is reported as
  // changed.
  if (bytes.size() > TEXT_BYTES) throw UserError(refusals.too_large);
  // NUL is valid UTF-8, so it needs its own search. The owner's preview asks for that search; the
  // agents' read does not.
  if (!files::valid_utf8(bytes) || (no_nul && bytes.find('\0') != std::string::npos))
    throw UserError(refusals.binary);
  return bytes;
}

// The null test matters because `entry.value("id", Json())` is null for an entry without an id: a
// request lacking "entryId" would otherwise match the first such entry.
Json catalog_entry(const Json& view, const Json& wanted) {
  const Json entries = view.value("entries", Json::array());
  for (const auto& entry : entries)
    if (!wanted.is_null() && entry.is_object() && entry.value("id", Json()) == wanted) return entry;
  throw UserError("Refresh the catalog and select an entry.");
}

// Downloads one catalog entry and stores it as a new package in status 'preview'. The review hash
// is taken after "catalogEntryId" is added and before "reviewHash" is, so it covers the first and
// not itself. It is taken over text with sorted keys, so key order does not alter it, and install
// later demands the same value back.
Json preview(const Settings& settings, const fs::path& data, const fs::path& project, const Json& body) {
  // The request supplies only an id; what gets downloaded is described by the catalog's own entry.
  const Json entry = catalog_entry(catalog(settings, data), body.value("entryId", Json()));
  Download package = download(settings, entry);
  const std::string pid = platform::uuid::v4();
  package.manifest["catalogEntryId"] = entry["id"];
  package.manifest["reviewHash"] =
      platform::crypto::sha256_hex(platform::json_text(package.manifest, platform::Style::sorted_compact()));
  const fs::path root = package_root(project, pid);
  // Files are written first and the row last, so a committed row implies that every file write
  // returned without an error.
  try {
    for (const auto& [name, bytes] : package.files) {
      const fs::path target = files::safe_target(root, "files/" + name);
      files::create_private_folders(target.parent_path());
      // Private to the owner and never executable, whatever mode Git gave the file.
      files::atomic_write(target, bytes);
    }
    auto use = open(project);
    Transaction write(*use, Transaction::Mode::immediate);
    // A new package starts at version 1 as 'preview', and the answer below repeats both values;
    // the two places must agree.
    use->run("INSERT INTO skill_packages VALUES(?,?,?,?,?,?)",
             {pid, package.manifest["source"].get<std::string>(), platform::json_text(package.manifest), "preview", 1,
              now()});
    write.commit();
  } catch (...) {
    // A package folder without its row would never be listed or cleaned up.
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, so the rethrow below
    // still delivers the original exception.
    fs::remove_all(root, ignored);
    throw;
  }
  // Stands outside the try block on purpose of order: by now the row is committed, and a failure
  // here must not delete the files that row refers to.
  append(project, "skill", "user", "Downloaded skill for review",
         Json{{"id", pid},
              {"source", package.manifest["source"]},
              {"commit", package.manifest["commit"]},
              {"files", package.manifest["files"]}});
  Json answer = {{"id", pid}, {"version", 1}, {"status", "preview"}};
  for (auto& [key, value] : package.manifest.items()) answer[key] = value;
  return answer;
}

// The package a command names, once its `version` is the stored one.
Json named_package(const fs::path& project, const Json& body) {
  const std::string pid = uuid_text(body.value("id", Json("")));
  const auto row = package_row(project, "SELECT * FROM skill_packages WHERE id=?", pid);
  // The missing row is tested first, since the comparison dereferences it. This is an early check
  // on a plain read; changed_row repeats the version test inside its transaction, where it is
  // decisive.
  if (!row || platform::differ(body.value("version", Json()), (*row)["version"])) throw UserError(CHANGED);
  return *row;
}

// One compare-and-set of the package's row with the statement `change` (bound to the
// id and the version read), and `then`, in one immediate transaction.
void changed_row(const fs::path& project, const Json& row, const char* change, const char* refused,
                 const std::function<void(sqlite::Connection&)>& then) {
  auto use = open(project);
  Transaction write(*use, Transaction::Mode::immediate);
  int changed = 0;
  try {
    // `change` must take exactly two placeholders, id then version. The try block covers this
    // statement alone, so a uniqueness error raised by `then` is not mistaken for a second install
    // of the source.
    changed = use->run(change, {row["id"].get<std::string>(), row["version"].get<std::int64_t>()});
  } catch (const sqlite::Error& failure) {
    // Two installs of one source that both passed the check before the transaction.
    if (failure.code == SQLITE_CONSTRAINT_UNIQUE) throw UserError(ALREADY_INSTALLED);
    throw;
  }
  // No row matched the id, version and any status condition, so another command got there first.
  // With a row read at version 1 and since raised to 2, the update changes 0 rows and nothing is
  // committed.
  if (changed == 0) throw UserError(refused);
  // Runs before the commit, so the change of status and the matching change in `skills` take
  // effect together; if it throws, the commit is not reached.
  then(*use);
  write.commit();
}

// Turns a preview into an installed package. All checks that can refuse come first, then the call
// to `before`, then the transaction, then the journal record.
Json install(const fs::path& project, const Json& row, const Json& body) {
  if (row["status"] != "preview") throw UserError("This package is already installed or removed.");
  const Json manifest = verify(project, row);
  // The request must repeat the hash that preview returned, which ties the approval to that
  // manifest and not merely to the package id.
  if (platform::differ(body.value("reviewHash", Json()), manifest.value("reviewHash", Json())))
    throw UserError("Review this exact package before installing.");
  const std::string pid = row["id"];
  // Refuses the ordinary case early, before anything is written. It cannot settle a race between
  // two installs; the unique index does that within changed_row.
  const bool taken = database(project, [&](sqlite::Connection& db) {
    return db.query_one("SELECT 1 FROM skill_packages WHERE source=? AND status='installed'",
                        {row["source"].get<std::string>()})
        .has_value();
  });
  if (taken) throw UserError(ALREADY_INSTALLED);
  before(project, "user", pid, "install-reviewed-skill");
  // A preview at version 1 becomes installed at version 2, so a second request still holding
  // version 1 is refused. The skill takes the package id as its own id, which is how
  // remove_package deletes it and resources finds the package again.
  changed_row(project, row,
              "UPDATE skill_packages SET status='installed',version=version+1 WHERE id=? AND version=? AND "
              "status='preview'",
              "This package changed while installing.", [&](sqlite::Connection& db) {
                db.run("INSERT INTO skills VALUES(?,?,?,0,1,'project','')",
                       {pid, manifest.at("name").get<std::string>(), manifest.at("instructions").get<std::string>()});
              });
  // Journaled once the installation has committed, so no record tells of one that failed.
  append(project, "skill", "user", "Approved project skill installation",
         Json{{"id", pid},
              {"source", manifest["source"]},
              {"commit", manifest["commit"]},
              {"reviewHash", manifest["reviewHash"]},
              {"enabled", false}});
  return {{"saved", true}, {"id", pid}};
}

// The statement has no status condition, so a preview can be removed too; it has no `skills` row
// yet, and the DELETE then simply matches nothing. The package folder is left in place, as the
// retention text tells the owner.
Json remove_package(const fs::path& project, const Json& row) {
  const std::string pid = row["id"];
  before(project, "user", pid, "remove-project-skill");
  changed_row(project, row, "UPDATE skill_packages SET status='removed',version=version+1 WHERE id=? AND version=?",
              "This package changed while removing.",
              [&](sqlite::Connection& db) { db.run("DELETE FROM skills WHERE id=?", {pid}); });
  append(project, "skill", "user", "Removed project skill from active inventory",
         Json{{"id", pid}, {"source", row["source"]}, {"retainedVaultArchive", true}});
  return {{"saved", true}, {"id", pid}};
}

}  // namespace

// The other public functions here call this first, so their queries can rely on `skill_packages`
// existing.
void setup(const fs::path& project) {
  project_knowledge::setup(project);
  open_with(project, package_tables);
}

Json state(const Settings& settings, const fs::path& data, const fs::path& project) {
  setup(project);
  const auto rows = database(project, [](sqlite::Connection& db) {
    return sqlite::rows_json(db.query("SELECT * FROM skill_packages WHERE status!='removed' ORDER BY created DESC"));
  });
  Json packages = Json::array();
  // Previews and installed packages share one list, newest first, and are told apart by their
  // "status" field.
  for (const auto& row : rows) packages.push_back(view_of(row));
  return {{"catalog", catalog(settings, data)}, {"packages", packages}, {"retention", RETENTION}};
}

Json preview_resource(const fs::path& project, const std::string& pid, const std::string& name) {
  setup(project);
  const std::string id = platform::uuid::canonical(pid);
  relative(name);
  // Accepts previews as well as installed packages, so the owner can read the files before
  // deciding to install.
  const auto row = package_row(project, "SELECT * FROM skill_packages WHERE id=? AND status!='removed'", id);
  if (!row) throw UserError("This project package is unavailable.");
  const Json manifest = platform::parse_json((*row)["manifest"].get<std::string>());
  const Refusals refusals{"Choose a listed resource.", "This resource changed after download.",
                          "Text previews support files up to 150 KB.",
                          "Binary resource. Its size and hash are shown in the package manifest."};
  // Braced initialisers are evaluated left to right, so listed_text has already refused an
  // unlisted name or a missing hash when the last line indexes the const manifest, where an absent
  // key would be undefined behaviour. Keep "text" ahead of "sha256".
  return {{"path", name},
          {"text", listed_text(project, id, manifest, name, refusals, true)},
          {"sha256", manifest["files"][name]["sha256"]}};
}

Json action(const Settings& settings, const fs::path& data, const fs::path& project, const Json& body) {
  setup(project);
  const Json action = body.value("action", Json());
  // The catalog refresh and the preview are handled before named_package because they name no
  // existing package. Everything after it needs a valid id and the current version, so an unknown
  // action with a stale version gets the version message.
  if (action == "refresh-catalog") return catalog(settings, data, true);
  if (action == "preview") return preview(settings, data, project, body);
  const Json row = named_package(project, body);
  if (action == "install") return install(project, row, body);
  if (action == "remove") return remove_package(project, row);
  throw UserError("Unknown skill catalog action.");
}

Json resources(const fs::path& project, const Json& skill, const std::optional<std::string>& resource) {
  setup(project);
  const std::string id = skill.value("id", "");
  // Access depends on the status in the row, not on the files: once a package is removed its files
  // remain on disk, but this query no longer finds it.
  const auto row = package_row(project, "SELECT * FROM skill_packages WHERE id=? AND status='installed'", id);
  // A skill that did not come from an installed package is returned as it was given, even when a
  // resource was asked for.
  if (!row) return skill;
  const Json manifest = platform::parse_json((*row)["manifest"].get<std::string>());
  Json answer = skill;
  answer["source"] = manifest["source"];
  answer["commit"] = manifest["commit"];
  answer["resources"] = manifest["files"];
  // Without a name, or with an empty one, the caller gets only the list of files, from which it
  // can choose one for a second call.
  if (!resource || resource->empty()) return answer;
  const Refusals refusals{"Choose a resource listed in this skill package.",
                          "This skill resource changed after installation.", "Resource text reads support up to 150 KB.",
                          "This resource is binary; text reading is unavailable."};
  answer["resource"] = {{"path", *resource}, {"text", listed_text(project, id, manifest, *resource, refusals, false)}};
  return answer;
}

}  // namespace quorvel::vault::skill_catalog
