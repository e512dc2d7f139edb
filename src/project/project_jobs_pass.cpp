// One pass over the candidate: the proposed files are written into the review copy, the
// change is listed and diffed, the manifest and the proposal record are written, and the
// configured checks, the browser evidence and the preview freeze decide whether it passed.
#include <fstream>

#include "platform/diff.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "project/project_jobs_run.h"
#include "project/project_profiles.h"
#include "project/project_resources.h"
#include "service/project_files.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "workers/founder_delivery.h"

namespace quorvel::project {

// Puts a newline between lines and none at the end. The separator depends on the text so far, so
// empty lines at the front vanish: "", "a", "b" gives two lines, while "a", "", "b" keeps its gap.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// A name missing from the snapshot is diffed against empty text and shows as wholly added. The
// candidate side has no such fallback, so each name in the list must exist there.
std::string diff_of(const fs::path& snapshot, const fs::path& candidate, const std::vector<std::string>& changed) {
  std::string text;
  for (const auto& name : changed) {
    const auto before = platform::files::read_file_if_exists(snapshot / name).value_or("");
    text += platform::diff::unified(before, platform::files::read_file(candidate / name), "current/" + name,
                                    "proposed/" + name);
  }
  return text;
}

// Writes or replaces the files named in contents and deletes nothing, so other files in the
// candidate stay as they were.
void TaskRun::write_contents() {
  for (const auto& [name, text] : contents) {
    const auto target = service::safe_target(candidate, name);
    fs::create_directories(target.parent_path());
    // A replaced file keeps its permissions. The new text takes the name's place by a
    // rename, so that whatever a check left there (a pipe, say) is never opened.
    platform::files::WriteOptions options;
    options.sync = false;
    std::error_code error;
    // The status is that of the name itself, without following a link. Only a regular file passes
    // on its permissions; a new name, a link or a pipe gets owner read and write, and read for
    // group and others (0644).
    const auto status = fs::symlink_status(target, error);
    options.mode = status.type() == fs::file_type::regular
                       ? status.permissions()
                       : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    platform::files::atomic_write(target, text, options);
  }
}

// The steps depend on each other: hashes are taken after the files are written, the manifest
// exists before the hand-over cites it, and the validation is saved only after the browser check
// and the freeze have had their say. Returns the final value of passed.
bool TaskRun::check_pass() {
  shared::write_json(file("coding-review.json"), proposal);
  write_contents();
  // Taken before the checks run. The review later compares the copy with these hashes to find out
  // whether the checks altered it.
  candidate_hashes = service::inventory(candidate);
  changed.clear();
  for (const auto& [name, hash] : candidate_hashes) {
    // With a baseline of a=1, b=2 and a candidate of a=1, b=3, c=4, the list becomes b and c: b
    // has another hash and c is new.
    const auto found = hashes.find(name);
    if (found == hashes.end() || found->second != hash) changed.push_back(name);
  }
  // This also ends a repair pass that puts every file back to its baseline content.
  if (changed.empty()) throw UserError("The proposal contains no changes.");
  diff = diff_of(base, candidate, changed);
  platform::files::atomic_write(file("changes.diff"), diff);
  // First version of the manifest, without the digests of the check results, which do not exist
  // yet. It is completed and written again at the end of the pass.
  manifest = {{"editableSvg", true},
              {"resources", resource_hashes},
              {"baseline", to_json(hashes)},
              {"candidate", to_json(candidate_hashes)},
              {"changedFiles", changed},
              {"project", meta},
              {"runId", rid}};
  shared::write_json(file("manifest.json"), manifest);
  std::vector<std::string> names;
  for (const auto& [name, hash] : candidate_hashes) names.push_back(name);
  const auto preview = workers::preview_path(names, rid);
  shared::write_json(file("proposal.json"), {{"summary", proposal.value("summary", Json())},
                                             {"changedFiles", changed},
                                             {"reviewSteps", proposal.value("reviewSteps", Json())},
                                             {"parentId", meta["parentId"]},
                                             {"previewPath", preview ? Json(*preview) : Json()}});
  hand_over();
  stage(runner, rid, "checks", reviewer_name() + " is running the configured checks.", true);
  // Replaces both the validation and the logs, so a second pass does not carry over check results
  // from the first.
  std::tie(validation, logs) =
      validate_candidate(runner, rid, candidate, candidate_hashes, workflow, services.process, cancelled);
  // Needs the validation just filled, and must come before the freeze, since a failed smoke review
  // makes the freeze pointless and skips it.
  browser_evidence();
  if (validation.value("passed", Json()) == true && platform::truthy(meta.value("previewOutput", Json()))) freeze();
  shared::write_json(file("validation-results.json"), validation);
  if (fs::exists(file("dependency-manifest.json")))
    manifest["dependencyManifestSHA256"] = service::digest(file("dependency-manifest.json"));
  // The digest is computed from the file on disk, so the file must be in its final form by now. A
  // later change to the validation would no longer match the manifest.
  manifest["validationSHA256"] = service::digest(file("validation-results.json"));
  manifest["workflowHash"] = fingerprint(workflow);
  shared::write_json(file("manifest.json"), manifest);
  platform::files::atomic_write(file("checks.txt"), joined(logs));
  return validation.value("passed", Json()) == true;
}

// Adds the browser result to the logs, which the reviewer reads, and to the checks, which decide
// the pass. Without any result, both stay untouched.
void TaskRun::browser_evidence() {
  const auto browser = services.inspect(runner, candidate, folder);
  if (!browser) return;
  const auto text = platform::json_text(*browser);
  logs.push_back("ACTUAL BROWSER CHECKS: " + text);
  // An unavailable checker leaves behaviour unverified; it lowers nothing.
  if (browser->value("available", Json()) != true) return;
  // Only a literal true counts. A result that is available but has no passed member fails the
  // smoke review.
  const bool smoke = browser->value("passed", Json()) == true;
  validation["checks"].push_back(
      {{"name", "Chromium desktop and mobile smoke review"}, {"passed", browser->value("passed", Json())}, {"detail", text}});
  // Can lower the outcome but not raise it: failed checks with a good smoke review still give
  // false.
  validation["passed"] = validation.value("passed", Json()) == true && smoke;
}

// Three kinds of failure become a failed check instead of an exception, so the review still takes
// place and sees the reason in the logs. Other exceptions end the pass. On success the preview's
// digest enters the manifest, which is why this runs before the manifest's last write.
void TaskRun::freeze() {
  std::string failure;
  try {
    freeze_preview(folder, meta);
    manifest["previewSHA256"] = service::digest(file("static-preview.json"));
    return;
  } catch (const UserError& refusal) {
    failure = refusal.what();
  } catch (const FolderUnavailable& unavailable) {
    failure = unavailable.what();
  } catch (const fs::filesystem_error& error) {
    failure = platform::files::describe(error);
  }
  validation["passed"] = false;
  validation["checks"].push_back({{"name", "Static build preview"}, {"passed", false}, {"detail", failure}});
  logs.push_back("Static preview failed: " + failure);
}

}  // namespace quorvel::project
