/*
 * Carries an approved proposal from its run folder into the world folder and leaves enough on disk
 * to finish or undo the work after a crash. apply_task holds the mutation lock while it checks the
 * run row and the file digests, writes a journal, marks the run as applying and copies the
 * candidate files. The journal turns to committed before the row turns to applied. recover_applies
 * takes rows still marked applying and lets the journal decide: committed is finished, anything
 * else is rolled back. Both paths rely on the atomic replacement in write_json and replace_file.
 */
#include "shared/coding_tasks.h"

#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/review_checkpoint.h"
#include "service/runner.h"
#include "service/store.h"
#include "vault/project_vault.h"

namespace quorvel::shared {

namespace files = platform::files;

namespace {

// The temporary copy of a replaced file is named "<name>" + this + "<UUID>.tmp".
constexpr const char* TEMPORARY_INFIX = ".quorvel-";

// The text without white space at either end, if it holds `low` to `high` code points then.
// The text is valid UTF-8: it comes from a parsed JSON value.
std::optional<std::string> trimmed(const Json& value, std::size_t low, std::size_t high) {
  // A missing member, a wrong type and a wrong length all end as nothing, which lets validate_task
  // use one message per field.
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = platform::text::trim(value.get_ref<const std::string&>());
  const std::size_t length = platform::text::code_points(text);
  if (length < low || length > high) return std::nullopt;
  return std::string(text);
}

// A member that the pilot's own files must hold; its absence is a missing key.
const Json& member(const Json& object, const std::string& key) {
  // The check also guards the lookup below: subscripting a const JSON object requires that the key
  // exists.
  if (!object.is_object() || !object.contains(key)) throw NotFound("'" + key + "'");
  return object[key];
}

std::string text(const Json& value) {
  if (!value.is_string()) throw UserError("The pilot run folder holds a malformed record.");
  return value.get<std::string>();
}


// A missing file or a folder at this path counts as a mismatch, and the digest is taken only of a
// regular file.
bool holds(const fs::path& file, const std::string& sha256) {
  return fs::is_regular_file(file) && service::digest(file) == sha256;
}

// Both routes to the applied status end here: the direct apply and the recovery of a committed
// journal.
void mark_reviewed(service::Runner& runner, const std::string& rid) {
  runner.store.db([&](platform::sqlite::Connection& connection) {
    connection.run("UPDATE runs SET reviewed=1 WHERE id=?", {rid});
  });
}

// awaiting_review is not in the list, so the run about to be applied does not block itself. A row
// left at applying by a restart does block new applies until recovery settles it.
bool other_run_active(service::Runner& runner) {
  return runner.store.db([](platform::sqlite::Connection& connection) {
    return connection
        .query_one("SELECT 1 FROM runs WHERE status IN ('queued','preparing','testing','applying')")
        .has_value();
  });
}

std::vector<std::string> changed_files(const Json& manifest) {
  const Json& names = member(manifest, "changedFiles");
  if (!names.is_array() || names.empty()) throw UserError("The proposal contains unsupported file changes.");
  std::vector<std::string> changed;
  for (const Json& name : names) {
    // The names are later joined to folder paths. Matching them against bare file names refuses
    // subfolders and parent paths such as "../main.mjs".
    if (!name.is_string() || !EDITABLE.contains(name.get<std::string>()))
      throw UserError("The proposal contains unsupported file changes.");
    changed.push_back(name.get<std::string>());
  }
  return changed;
}

// The world files recorded at the run's start and every candidate file must be as reviewed.
void check_evidence(service::Runner& runner, const fs::path& folder, const Json& manifest) {
  // Both loops run before apply_locked writes anything, so a mismatch leaves the world, the
  // journal and the run row as they were.
  for (const Json& entry : member(manifest, "files")) {
    if (!holds(runner.project / text(member(entry, "name")), text(member(entry, "sha256"))))
      throw UserError("The world changed since this proposal was created. Submit the task again to use the latest version.");
  }
  for (const auto& [name, sha256] : member(manifest, "candidateHashes").items()) {
    if (service::digest(folder / "candidate" / name) != text(sha256))
      throw UserError("The preview files changed after testing. Submit a fresh task.");
  }
}

// Each file is replaced atomically, but the set is not: if the second copy throws, the first file
// is already new. That is why the caller keeps a snapshot to copy back.
void copy_all(service::Runner& runner, const std::vector<std::string>& names, const fs::path& from) {
  for (const auto& name : names) replace_file(runner.project / name, from / name);
}

// The caller must hold the runner's mutation lock, because the status checks below are only good
// while no other apply can start.
Json apply_locked(service::Runner& runner, const std::string& rid) {
  const Json run = record(runner, rid);
  const auto field = [&](const char* key) { return run.value(key, Json()); };
  if (field("kind") != "coding") throw UserError("This is a project check, not a change proposal.");
  // A repeated approval gets a success answer and touches no file. This test must come before the
  // next one, which would refuse an applied run.
  if (field("status") == "applied") return {{"id", rid}, {"applied", true}, {"duplicate", true}};
  if (field("status") != "awaiting_review" || field("outcome") != "passed")
    throw UserError("Only a completed proposal that passed checks can be applied.");
  if (other_run_active(runner)) throw UserError("Wait for the running task before applying changes.");

  const fs::path folder = service::folder_for(runner, rid);
  const Json manifest = platform::read_json_file(folder / "manifest.json");
  const auto changed = changed_files(manifest);
  check_evidence(runner, folder, manifest);

  // The review is resumed before the journal is written and the status changed, so a failure here
  // throws before any world file is copied.
  const Json answer = service::checkpoint(runner.node, runner.data, rid, "resume");
  if (member(answer, "status") != "success") throw Unavailable("The saved review could not be completed.");
  write_json(folder / "review-checkpoint.json", answer);
  Json journal = {{"runId", rid}, {"phase", "applying"}, {"files", member(manifest, "changedFiles")},
                  {"approvedAt", service::now()}};
  // The journal must be on disk before the row says applying, because recovery selects rows by
  // that status and then reads this file. A crash between the two steps leaves the row at
  // awaiting_review, which recovery does not select.
  write_json(folder / "apply-result.json", journal);
  runner.store.update(rid, "applying", "Working", "Completed", "proposal.approved", "coding",
                      "You approved this proposal. Applying the reviewed files.");
  try {
    copy_all(runner, changed, folder / "candidate");
    // This is the commit point. A restart before the committed phase is written rolls the files
    // back; a restart after it only completes the run row.
    journal["phase"] = "committed";
    journal["appliedAt"] = service::now();
    write_json(folder / "apply-result.json", journal);
  } catch (const std::exception&) {
    // Copies back every changed file, including those not yet replaced. If this restore throws as
    // well, the row stays at applying, which is the status recover_applies looks for.
    copy_all(runner, changed, folder / "snapshot");
    runner.store.update(rid, "failed", "Needs human", "Completed", "apply.failed", "coding",
                        "Apply failed. Original files were restored.", "error");
    throw Unavailable("Apply failed. Original files were restored.");
  }
  // Outside the try block on purpose of order: the journal is already committed, so a failing
  // store update must not trigger the restore.
  runner.store.update(rid, "applied", "Idle", "Completed", "proposal.applied", "coding",
                      "Approved changes applied. Reload the world to see them.");
  mark_reviewed(runner, rid);
  return {{"id", rid}, {"applied", true}};
}

void recover_apply(service::Runner& runner, const std::string& rid) {
  const fs::path folder = service::folder_for(runner, rid);
  const Json manifest = platform::read_json_file(folder / "manifest.json");
  const Json journal = platform::read_json_file(folder / "apply-result.json");
  if (member(journal, "phase") == "committed") {
    runner.store.update(rid, "applied", "Idle", "Completed", "proposal.applied", "coding",
                        "Approved apply completed before restart.");
    mark_reviewed(runner, rid);
    return;
  }
  // Only files that still hold the proposed content go back; later hand edits stay.
  for (const Json& name : member(manifest, "changedFiles")) {
    // If the crash came after main.mjs was replaced but before style.css, only main.mjs matches
    // its candidate digest and is restored; style.css still has its old content and is left alone.
    const fs::path world = runner.project / text(name);
    if (fs::is_regular_file(world) &&
        service::digest(world) == text(member(member(manifest, "candidateHashes"), text(name))))
      replace_file(world, folder / "snapshot" / text(name));
  }
  runner.store.update(rid, "failed", "Needs human", "Completed", "apply.interrupted", "coding",
                      "Apply was interrupted. Proposed files were rolled back; any separate manual edits were preserved.",
                      "error");
}

}  // namespace

const std::set<std::string> EDITABLE{"index.html", "style.css", "main.mjs"};

void write_json(const fs::path& path, const Json& value) {
  // The text is made whole before any file exists, so a value that cannot be written
  // leaves nothing behind. Journals and state files are read by recovery after a power
  // cut, so the file and then its folder reach the disk before this returns.
  files::atomic_write(path, platform::json_text(value, platform::Style::indented()));
  vault::mirror_artifact(path);
}

// The infix is the same one that remove_interrupted_copies searches for; naming the copies
// differently here would leave them behind.
void replace_file(const fs::path& target, const fs::path& source) {
  files::atomic_copy(target, source, TEMPORARY_INFIX);
}

void remove_interrupted_copies(const fs::path& target) {
  // Only names of the exact form "<name>.quorvel-<random UUID>.tmp" are ours.
  const std::string prefix = target.filename().string() + TEMPORARY_INFIX, ending = ".tmp";
  std::error_code error;
  // An error while opening or advancing the listing ends the loop quietly, so a parent folder that
  // does not exist means nothing to remove.
  for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(ending)) continue;
    // The subtraction cannot wrap below zero: the prefix ends in a hyphen, which ".tmp" does not
    // contain, so prefix and ending never overlap.
    const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
    std::error_code kind;
    // An ID in any spelling but the canonical one is kept. symlink_status does not follow links,
    // so a link with a fitting name is kept as well.
    if (id.size() != 36 || !platform::uuid::valid(id) || platform::uuid::canonical(id) != id ||
        it->symlink_status(kind).type() != fs::file_type::regular)
      continue;
    // remove also returns false when the file has vanished in the meantime; only a real error code
    // is reported.
    if (!fs::remove(it->path(), kind) && kind) throw FolderUnavailable(it->path().string() + ": " + kind.message());
  }
}

Json record(service::Runner& runner, const std::string& rid) {
  auto row = runner.store.db([&](platform::sqlite::Connection& connection) {
    return connection.query_one("SELECT * FROM runs WHERE id=?", {rid});
  });
  if (!row) throw NotFound("Task not found.");
  return row->json();
}

std::pair<std::string, std::string> validate_task(const Json& body) {
  // A body that is not an object makes both fields null, so it ends with the title message.
  const auto field = [&](const char* key) { return body.is_object() ? body.value(key, Json()) : Json(); };
  auto title = trimmed(field("title"), 1, 100);
  if (!title) throw UserError("Enter a task title, up to 100 characters.");
  auto description = trimmed(field("description"), 20, 6000);
  if (!description) throw UserError("Describe the change in 20 to 6,000 characters.");
  return {std::move(*title), std::move(*description)};
}

Json apply_task(service::Runner& runner, const std::string& rid) {
  // Held for the whole apply: a second approval of the same run waits, then finds the row applied
  // and gets the duplicate answer.
  std::lock_guard lock(runner.mutation_lock);
  return apply_locked(runner, rid);
}

void recover_applies(service::Runner& runner) {
  // The IDs are collected first, so each recovery makes its own store calls after this query has
  // ended. No mutation lock is taken, so this must run before apply_task can be called.
  const auto ids = runner.store.db([](platform::sqlite::Connection& connection) {
    return connection.query("SELECT id FROM runs WHERE status='applying' AND kind='coding'");
  });
  for (const auto& row : ids) recover_apply(runner, row.text("id"));
}

}  // namespace quorvel::shared
