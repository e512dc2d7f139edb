// The guarded, journaled apply and rollback of reviewed tasks, and the start-up
// recovery of a write that a crash cut short.
#include <mutex>

#include "platform/errors.h"
#include "platform/uuid.h"
#include "project/framework_checks.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "project/project_resources.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/review_checkpoint.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "shared/preview_server.h"
#include "vault/project_vault.h"
#include "work/local_alpha.h"
#include "work/work_lifecycle.h"

namespace quorvel::project {

namespace {

using Files = std::map<std::string, std::string>;

// Holds the words that differ between the two directions, so that change() and write_files() can
// share one path. A task moves from awaiting_review through applying to applied, and from there
// through rolling_back to rolled_back.
struct Direction {
  std::string target;    // status after success
  std::string before;    // status the action starts from
  std::string writing;   // status while files are written
  std::string operation; // the vault operation and the route action
  std::string starts;    // summaries of the write-start and done events
  std::string done;
};

Direction direction(bool rollback) {
  if (rollback)
    return {"rolled_back", "applied", "rolling_back", "rollback", "Restoring the previous version.",
            "Previous version restored."};
  return {"applied", "awaiting_review", "applying", "apply", "Applying your approved proposal.",
          "Approved changes applied to the connected folder."};
}

// A map makes the later comparisons exact on names and hashes together: an extra name, a missing
// name or another hash makes two sets unequal. A hash that is not a string throws.
Files as_files(const Json& object) {
  Files files;
  for (const auto& [name, hash] : object.items()) files[name] = hash.get<std::string>();
  return files;
}

// Every use comes before write_files, so a refusal leaves the project files as they were.
void refuse_unless(bool condition, const char* sentence) {
  if (!condition) throw UserError(sentence);
}

// Passes when there is no saved review or the review recorded no digest. Once a digest was
// recorded it must match the current read, so a recorded digest against an empty current one is
// refused too.
void check_vault(const fs::path& folder, const Json& read) {
  auto review = folder / "testing-review.json";
  if (!fs::exists(review)) return;
  Json saved = platform::read_json_file(review).value("vaultRead", Json::object());
  auto digest = platform::text_member(saved, "activeDigest");
  refuse_unless(digest.empty() || digest == platform::text_member(read, "activeDigest"),
                "Adopted vault decisions changed after review. Request a revision before applying.");
}

// The apply-only evidence: saved check results, workflow, frozen preview and installed dependencies.
void check_evidence(service::Runner& runner, const std::string& rid, const fs::path& folder, const Json& manifest,
                    const fs::path& root) {
  // Each of the three blocks runs only if the manifest recorded a hash for that evidence; a
  // missing or empty hash skips the block.
  if (auto expected = platform::text_member(manifest, "validationSHA256"); !expected.empty()) {
    auto file = folder / "validation-results.json";
    // The hash is compared first, and the && keeps a file with another hash from being parsed at
    // all.
    refuse_unless(service::digest(file) == expected && platform::read_json_file(file).value("passed", Json(false)) == true,
                  "The configured checks did not pass or their saved results changed.");
    // roles() fills in defaults before the hash is taken, so a workflow saved without its default
    // parts still matches the fingerprint of its full form.
    refuse_unless(fingerprint(roles(manifest["project"])) == platform::text_member(manifest, "workflowHash"),
                  "The saved workflow changed.");
  }
  if (auto expected = platform::text_member(manifest, "previewSHA256"); !expected.empty()) {
    auto file = folder / "static-preview.json";
    refuse_unless(service::digest(file) == expected, "Saved preview evidence changed.");
    const Json frozen = platform::read_json_file(file).value("files", Json::object());
    // The result is dropped, so only an exception from preview_file stops the apply here.
    for (const auto& [name, hash] : frozen.items())
      shared::preview_file(runner, "/built/" + rid + "/" + name);
  }
  if (auto expected = platform::text_member(manifest, "dependencyManifestSHA256"); !expected.empty()) {
    auto file = folder / "dependency-manifest.json";
    refuse_unless(service::digest(file) == expected, "Dependency evidence changed.");
    // Compares the whole listing of node_modules with the saved one, so an entry added, removed or
    // given another hash refuses the apply.
    refuse_unless(dependency_inventory(root / "node_modules").first == as_files(platform::read_json_file(file).value("files", Json::object())),
                  "Installed dependencies changed since review. Run a new check before applying.");
  }
}

// Evidence of both directions: resources and the three source inventories.
void check_copies(const fs::path& folder, const Json& manifest, const fs::path& root, bool rollback) {
  bool editable_svg = manifest.value("editableSvg", Json(false)) == true;
  if (manifest.contains("resources")) {
    // One expected set has to hold in three places: the live project, the candidate and the
    // snapshot.
    auto expected = as_files(manifest["resources"]);
    for (const auto& place : {root, folder / "candidate", folder / "snapshot"})
      refuse_unless(as_files(service::resources(place, editable_svg)) == expected, "Read-only project resources changed since review.");
  }
  auto baseline = as_files(manifest.at("baseline"));
  auto candidate = as_files(manifest.at("candidate"));
  // The live folder must be exactly what the action starts from. If a file has hash 1 in the
  // baseline and 2 in the candidate, apply needs 1 and rollback needs 2; a 3 is refused either
  // way. Whole inventories are compared, so an edit to a file the task never touched also refuses.
  refuse_unless(service::inventory(root, false, !editable_svg) == (rollback ? candidate : baseline),
                "The project has newer edits. Nothing was overwritten; review those changes before applying or "
                "rolling back.");
  // Both copies are checked in both directions, because write_files takes one as its source and
  // needs the other to undo a failed write.
  refuse_unless(service::inventory(folder / "candidate", false, !editable_svg) == candidate &&
                    service::inventory(folder / "snapshot", false, !editable_svg) == baseline,
                "A saved review copy has changed. Nothing was overwritten.");
}

// The same list drives the target checks, the write and the undo. A manifest without changedFiles
// throws here, before anything is written.
std::vector<std::string> changed_files(const Json& manifest) {
  std::vector<std::string> names;
  for (const auto& name : manifest.at("changedFiles")) names.push_back(name.get<std::string>());
  return names;
}

// Any answer other than an object with status success throws, and change() calls this before the
// first project file is written, so an unacknowledged review changes nothing in the project.
void acknowledge(service::Runner& runner, const std::string& rid, const fs::path& folder) {
  Json answer = service::checkpoint(runner.node, runner.data, rid, "resume");
  if (!answer.is_object() || answer.value("status", Json()) != "success")
    throw Unavailable("The review checkpoint could not be acknowledged.");
  shared::write_json(folder / "review-checkpoint.json", answer);
}

Json journal(const std::string& phase, bool rollback, const std::string& started) {
  return {{"phase", phase}, {"rollback", rollback}, {"started", started}};
}

// Writes every named file from the source copy and, if anything throws, puts every name back from
// the undo copy. With files a, b and c and a failure on b, all three are restored, c included,
// which needs no record of how far the loop got. The status then returns to where the action
// started and the exception goes on to the caller.
void write_files(service::Runner& runner, const std::string& rid, const fs::path& folder, const fs::path& root,
                 const std::vector<std::string>& names, bool rollback, const Writer& writer) {
  const auto& way = direction(rollback);
  auto source = folder / (rollback ? "snapshot" : "candidate");
  auto undo = folder / (rollback ? "candidate" : "snapshot");
  auto started = service::now();
  // The journal is written before the status and the first file, so a write cut short leaves the
  // phase "writing" and its direction on disk. These two steps stand outside the try because no
  // project file has changed yet.
  shared::write_json(folder / "project-write.json", journal("writing", rollback, started));
  runner.store.update(rid, way.writing, "Working", "Idle", "project.write", "coding", way.starts);
  try {
    for (const auto& name : names) writer(source / name, root, name);
    // Inside the try on purpose of order: if the committed phase cannot be recorded, the files are
    // put back as well.
    shared::write_json(folder / "project-write.json", journal("committed", rollback, started));
  } catch (...) {
    for (const auto& name : names) writer(undo / name, root, name);
    runner.store.update(rid, way.before, "Needs human", "Idle", "project.write_failed", "coding",
                        "Write failed; previous files restored.");
    throw;
  }
}

}  // namespace

// Makes one name in the project match the source copy. A file the source has replaces the target;
// one the source lacks is deleted, which is how rolling back removes a file that the candidate had
// added.
void put(const fs::path& source, const fs::path& root, const std::string& name) {
  // The target is resolved again at the moment of writing: a folder swapped for a link
  // since the checks would otherwise be followed.
  auto target = service::safe_target(root, name);
  fs::create_directories(target.parent_path());
  if (fs::exists(source)) return shared::replace_file(target, source);
  // Only a file stands for a file the source lacks: a folder of the owner's of that name
  // (fs::remove would take an empty one) or anything else stays.
  if (fs::symlink_status(target).type() == fs::file_type::regular) fs::remove(target);
}

// Runs the checks first and writes only when all have passed. Without services, the follow-up
// pipeline is built from a default RunServices.
Json change(service::Runner& runner, const std::string& rid, bool rollback, const Writer& writer,
            const RunServices* services) {
  // Held until the return, so no other holder of this lock can change things between the checks
  // and the write.
  std::scoped_lock hold(runner.mutation_lock);
  Json task = shared::record(runner, rid);
  auto folder = service::folder_for(runner, rid);
  const auto way = direction(rollback);
  refuse_unless(task.value("kind", Json()) == "project", "Not a connected-project task.");
  // Repeating a finished action is answered as a duplicate and writes nothing. This comes before
  // the next check, which would refuse the repeat because the status has already moved on.
  if (task["status"] == way.target) return {{"status", way.target}, {"duplicate", true}};
  refuse_unless(task["status"] == way.before && task["outcome"] == "passed", "This task is not ready for that action.");
  if (!rollback) work::guard_retired(runner, rid);
  refuse_unless(!runner.store.busy(), "Wait for the active task to finish.");
  Json manifest = platform::read_json_file(folder / "manifest.json");
  fs::path root = manifest.at("project").at("path").get<std::string>();
  // Called in both directions, but only an apply compares the result with the reviewed vault
  // state.
  Json read = vault::before(root, "user", rid, way.operation);
  if (!rollback) {
    check_vault(folder, read);
    work::guard_apply(runner, rid, manifest["project"]);
    check_evidence(runner, rid, folder, manifest, root);
  }
  check_copies(folder, manifest, root, rollback);
  auto names = changed_files(manifest);
  // Resolves all targets before the first write, so a bad last name refuses the whole change
  // instead of failing halfway. The results are dropped because put() resolves each one again.
  for (const auto& name : names) service::safe_target(root, name);
  // Kept as the last step before writing, so the checkpoint is not resumed for an apply that a
  // check above refuses.
  if (!rollback) acknowledge(runner, rid, folder);
  write_files(runner, rid, folder, root, names, rollback, writer);
  // Reached only when write_files returned normally. The final status is stored before the
  // progress file and the follow-up work.
  runner.store.update(rid, way.target, "Idle", "Completed", "project." + way.target, "coding", way.done);
  shared::write_json(folder / "progress.json", {{"stage", way.target}, {"summary", way.done}});
  work::after_change(runner, pipeline(services ? *services : RunServices()), rid, rollback);
  return {{"status", way.target}, {"duplicate", false}};
}

// The leading slash yields an empty first part, so "/a/b/c/ID/apply" splits into six parts with
// the id at index 4 and the action at index 5. A trailing slash makes a seventh part and is
// answered as not found.
Json task_action(service::Runner& runner, const std::string& path, const Json& body, const RunServices& services) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 6) throw NotFound("Unknown project action.");
  auto rid = platform::uuid::canonical(parts[4]);
  // A retry needs its own commandId in the body, a string in UUID form, besides the task id from
  // the path.
  if (parts[5] == "retry") {
    const Json& command = platform::required(body, "commandId");
    if (!command.is_string()) throw UserError(platform::uuid::malformed);
    return work::retry(runner, pipeline(services), rid, platform::uuid::canonical(command.get<std::string>()));
  }
  if (parts[5] == "cancel") return cancel(runner, rid);
  if (parts[5] != "apply" && parts[5] != "rollback") throw NotFound("Unknown project action.");
  return change(runner, rid, parts[5] == "rollback", put, &services);
}

}  // namespace quorvel::project
