// The project's committed history given to a protected working copy: host git only reads
// the project's repository, git in containers of the worker image builds the copy's own
// repository, and the copy changes only by the final rename.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/unicode.h"
#include "platform/uuid.h"
#include "support/git_repo.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "workers/protected_fixture.h"
#include "workers/protected_git.h"
#include "workers/protected_history.h"
#include "workers/worker_container.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace protected_git = workers::protected_git;
using workers::protected_history::import_history;

// Every entry below `folder`: its kind and, for a file, its content digest (a file alone: its digest).
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // A .git that is a file, as in the linked worktree case, gives a single entry with an empty
  // name.
  if (!fs::is_directory(folder)) return {{"", platform::crypto::sha256_hex(platform::files::read_file(folder))}};
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    auto name = it->path().lexically_relative(folder).string();
    // Links are tested first because is_regular_file follows them: a hook linked to /bin/true
    // would otherwise be recorded by the digest of its target.
    if (it->is_symlink()) entries[name] = "link " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) entries[name] = platform::crypto::sha256_hex(platform::files::read_file(it->path()));
    else entries[name] = "folder";
  }
  return entries;
}

void write(const fs::path& file, const std::string& text) { platform::files::atomic_write(file, text); }

// A project repository (two branches, a tag, two commits, a file name with a line break)
// and a saved protected working copy holding one of its files.
struct Scene {
  explicit Scene(const std::string& image) {
    // Canonical, because this path is later compared as text with the source recorded in the copy.
    project = fs::canonical(folder.path()) / "project";
    fs::create_directories(project / "src");
    test_git(project, {"init", "-q"});
    write(project / "src" / "app.py", "print(1)\n");
    // The line break in this name breaks any listing that is split by lines, so the import has to
    // carry such names intact.
    write(project / "src" / "line\nbreak.py", "print(2)\n");
    write(project / "README.md", "# Read me\n");
    test_git(project, {"add", "."});
    test_git(project, {"commit", "-q", "-m", "first"});
    test_git(project, {"tag", "v1"});
    // The tag and this branch stay on the first commit while the checked-out branch moves on to
    // the second, so the refs do not all name one commit.
    test_git(project, {"branch", "feature"});
    write(project / "src" / "app.py", "print(3)\n");
    test_git(project, {"commit", "-q", "-am", "second"});
    sid = platform::uuid::v4();
    work = project / ".quorvel" / "workspaces" / sid;
    // The copy lies inside the project but is created after both commits, so it is not part of the
    // history.
    fs::create_directories(work / "src");
    // Same text as the second commit. With the first version, "print(1)", the imported copy would
    // show a modified file and the empty status expected later would fail.
    write(work / "src" / "app.py", "print(3)\n");
    // Ownership passes to the container's user after the last file is written, and registering
    // then pins the image without which the import refuses.
    workers::worker_container::give_to_worker(work);
    protected_git::register_copy(work, image);
    row = {{"id", sid}, {"project", project.string()}, {"workspace", work.string()}};
  }
  // Runs before the members are destroyed, so the copy leaves the registry while its folder still
  // exists. The "unpinned copy" case has already unregistered it by then, so a second call must do
  // no harm.
  ~Scene() { protected_git::unregister(work); }
  // Staging folders are made beside the copy, not in it. Their presence also tells the "changed
  // during import" case when to act.
  bool leftovers() const {
    for (const auto& entry : fs::directory_iterator(work.parent_path()))
      if (entry.path().filename().string().starts_with("quorvel-history-")) return true;
    return false;
  }

  TempFolder folder;
  fs::path project;
  fs::path work;
  std::string sid;
  Json row;
};

class ProtectedHistory : public WorkerImage {
 protected:
  void SetUp() override {
    WorkerImage::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this test a Scene
    // would be built with an empty image id.
    if (HasFatalFailure()) return;
    scene_ = std::make_unique<Scene>(image_);
  }
  // Needs a registered copy: run() answers nullopt for others, and the result is dereferenced
  // unchecked.
  std::string in_copy(const std::vector<std::string>& args) { return *protected_git::run(scene_->work, args); }

  std::unique_ptr<Scene> scene_;
};

TEST_F(ProtectedHistory, the_copy_gets_its_own_branch_the_project_refs_and_tags_and_the_project_stays_as_it_was) {
  // Taken before the import and compared after it, so a changed, added or removed entry in the
  // project's .git shows up.
  const auto source = tree(scene_->project / ".git");
  const auto head = test_git(scene_->project, {"rev-parse", "HEAD"});
  auto result = import_history(scene_->row);
  // rev-parse ends its output with a line break; the first 40 characters are the bare commit id.
  EXPECT_EQ(result, Json({{"sourceHead", head.substr(0, 40)}, {"branch", "quorvel/" + scene_->sid}, {"transport", "staged-bundle"}}));
  EXPECT_EQ(tree(scene_->project / ".git"), source);
  EXPECT_FALSE(scene_->leftovers());

  EXPECT_EQ(in_copy({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(in_copy({"symbolic-ref", "HEAD"}), "refs/heads/quorvel/" + scene_->sid + "\n");
  // The source's branches arrive as remote-tracking refs under "source", which leaves the copy's
  // own branch as the sole local one.
  EXPECT_EQ(in_copy({"for-each-ref", "--format=%(refname)"}),
            "refs/heads/quorvel/" + scene_->sid + "\nrefs/remotes/source/feature\nrefs/remotes/source/main\nrefs/tags/v1\n");
  // The files the copy lacks are hidden, not deleted; nothing of the source's configuration came.
  EXPECT_EQ(in_copy({"status", "--porcelain"}), "");
  // The length is explicit because the text holds NUL bytes: 12 + 13 + 20 = 45, counting the NUL
  // after each name. S marks a skip-worktree entry and H an ordinary one.
  EXPECT_EQ(in_copy({"ls-files", "-v", "-z"}), std::string("S README.md\0H src/app.py\0S src/line\nbreak.py\0", 45));
  EXPECT_EQ(in_copy({"config", "user.name"}), "Quorvel working copy\n");
  EXPECT_EQ(platform::files::read_file(scene_->work / ".git" / "info" / "exclude"), ".quorvel*\nnode_modules/\n");
  EXPECT_EQ(platform::files::read_file(scene_->work / ".git" / "quorvel-source.json"),
            "{\"head\": \"" + head.substr(0, 40) + "\", \"includedFiles\": [\"src/app.py\"], \"source\": \"" +
                scene_->project.string() + "\", \"transport\": \"staged-bundle\"}");
  // The first import left a .git behind, so repeating it is refused and does not replace the
  // history.
  EXPECT_EQ(refusal([&] { import_history(scene_->row); }), "This working copy already has Git metadata.");
}

TEST_F(ProtectedHistory, a_detached_head_is_fetched_even_when_no_branch_holds_it) {
  // Once detached, the next commit moves no branch, and fetching branches and tags alone would
  // miss it.
  test_git(scene_->project, {"checkout", "-q", "--detach"});
  write(scene_->project / "src" / "app.py", "print(4)\n");
  test_git(scene_->project, {"commit", "-q", "-am", "detached"});
  write(scene_->work / "src" / "app.py", "print(4)\n");
  auto row = scene_->row;
  // The id is given in upper case while the workspace path keeps the lower-case spelling; the
  // branch must still come out in lower case.
  row["id"] = platform::unicode::upper(scene_->sid);
  auto result = import_history(row);
  EXPECT_EQ(result["branch"], "quorvel/" + scene_->sid);
  EXPECT_EQ(in_copy({"log", "-1", "--format=%s"}), "detached\n");
}

TEST_F(ProtectedHistory, every_refusal_leaves_the_copy_and_the_project_as_they_were) {
  struct Case {
    std::string name;
    std::function<void(Scene&)> arrange;
    std::string sentence;
  };
  // Each arrange step spoils one condition of an otherwise importable scene. The "another folder"
  // case also uses a folder that was never registered, yet gets the sentence about the saved copy,
  // so the location is judged before the pinned image.
  const std::vector<Case> cases = {
      {"dangling .git link", [](Scene& s) { fs::create_symlink(s.folder / "nowhere", s.work / ".git"); },
       "This working copy already has Git metadata."},
      {"unpinned copy", [](Scene& s) { protected_git::unregister(s.work); },
       "This working copy has no pinned protection image."},
      {"another folder", [](Scene& s) {
         s.row["workspace"] = (s.work.parent_path() / "other").string();
         fs::create_directory(s.row["workspace"].get<std::string>());
       }, "Use the saved isolated working copy."},
      {"linked worktree", [](Scene& s) {
         fs::rename(s.project / ".git", s.folder / "main.git");
         write(s.project / ".git", "gitdir: " + (s.folder / "main.git").string() + "\n");
       }, "Git history import requires ordinary local repository metadata, not a linked worktree."},
      {"linked hook", [](Scene& s) { fs::create_symlink("/bin/true", s.project / ".git" / "hooks" / "post-checkout"); },
       "Linked Git metadata is not supported for history import."},
      {"alternates", [](Scene& s) { write(s.project / ".git" / "objects" / "info" / "alternates", "/tmp\n"); },
       "Shared or alternate Git object stores are not supported for history import."},
      // The copy changes once the import has staged its folder, long before its re-check.
      {"changed during import", [](Scene& s) {
         std::thread([&s] {
           // Waits at most 6000 times 10 ms, about a minute, for the staging folder to appear.
           for (int i = 0; i < 6000 && !s.leftovers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
           write(s.work / "src" / "app.py", "print(5)\n");
         }).detach();
       }, "Project files or history changed during import. Refresh and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, since arrange alters the project, the copy or the row.
    Scene scene(image_);
    c.arrange(scene);
    const bool changes = c.name == "changed during import";
    // Both snapshots follow arrange, so the damage it did belongs to the expected state and only
    // what the import changes can differ.
    const auto copy = tree(scene.work);
    const auto source = tree(scene.project / ".git");
    EXPECT_EQ(refusal([&] { import_history(scene.row); }), c.sentence);
    if (!changes) EXPECT_EQ(tree(scene.work), copy);
    // symlink_status does not follow links, so even a dangling .git would be noticed. The case
    // that plants such a link itself is left out.
    if (c.name != "dangling .git link") EXPECT_FALSE(fs::exists(fs::symlink_status(scene.work / ".git")));
    EXPECT_EQ(tree(scene.project / ".git"), source);
    EXPECT_FALSE(scene.leftovers());
  }
}

TEST_F(ProtectedHistory, the_project_must_be_a_repository_root_with_a_commit) {
  // A project that is a subfolder of a larger repository.
  const auto inner = scene_->project / "src";
  const auto sid = platform::uuid::v4();
  const auto copy = inner / ".quorvel" / "workspaces" / sid;
  fs::create_directories(copy);
  write(copy / "app.py", "print(1)\n");
  // An empty .git folder is not a repository to git, which searches on upwards and finds the outer
  // project, so the top level is not the folder named in the row.
  fs::create_directory(inner / ".git");
  protected_git::register_copy(copy, image_);
  EXPECT_EQ(refusal([&] { import_history({{"id", sid}, {"project", inner.string()}, {"workspace", copy.string()}}); }),
            "Connect the repository root to import its history.");
  protected_git::unregister(copy);
  // A session id that is no UUID is refused before the copy is looked at.
  EXPECT_EQ(refusal([&] { import_history({{"id", "../x"}, {"project", scene_->project.string()}, {"workspace", "/"}}); }),
            platform::uuid::malformed);
  // A repository without commits: git's own refusal.
  fs::remove_all(scene_->project / ".git");
  // HEAD now names a branch without commits, so there is no revision to resolve, while the row and
  // the registered copy are still valid.
  test_git(scene_->project, {"init", "-q"});
  EXPECT_EQ(refusal([&] { import_history(scene_->row); }), "fatal: Needed a single revision");
  EXPECT_FALSE(fs::exists(scene_->work / ".git"));
}

}  // namespace
}  // namespace quorvel::testing
