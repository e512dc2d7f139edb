// The owner's private git history of an agent's working copy and its git review,
// through the running service and the real git: POST /api/agent-sessions and GET
// /api/agent-git.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "platform/text.h"
#include "vault/project_vault.h"
#include "support/git_repo.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture's project made a real repository with two branches and a tag.
class WorkingCopyGit : public AgentRoad {
 protected:
  // Replaces whatever .git the base fixture left. Only the two named files are added, and the
  // import test expects exactly these in `includedFiles`. The branch and the tag come after the
  // commit because they need one to point to.
  WorkingCopyGit() {
    fs::remove_all(project_ / ".git");
    test_git(project_, {"init", "-q"});
    test_git(project_, {"add", "README.md", "src/app.js"});
    test_git(project_, {"commit", "-q", "-m", "First"});
    test_git(project_, {"branch", "feature"});
    test_git(project_, {"tag", "v1"});
  }

  // `sid` is joined to the URL as it is. Tests use this to send an empty id or to append a further
  // parameter such as `&inspect=bogus`.
  HttpAnswer git_view(const std::string& sid) { return service_->get("/api/agent-git?sessionId=" + sid); }
  fs::path work(const std::string& sid) { return project_ / ".quorvel" / "workspaces" / sid; }
  // Runs git directly in the copy, past the service, both to prepare states and to check from
  // outside what the service did.
  std::string in_copy(const std::string& sid, const std::vector<std::string>& args) { return test_git(work(sid), args); }

  // One git review view of session `sid`; `query` holds its parameters, already escaped.
  HttpAnswer inspect(const std::string& sid, const std::string& query) {
    return service_->get("/api/agent-git?sessionId=" + sid + "&" + query);
  }

  // rev-parse ends its output with a newline, which would spoil a query or a comparison, hence the
  // trim. Review queries need the full id, since a spelling such as HEAD~1 is refused there.
  std::string oid(const std::string& sid, const std::string& revision) {
    return std::string(platform::text::trim(in_copy(sid, {"rev-parse", revision})));
  }

  // An idle session whose working copy has a history of its own.
  std::string session_with_history() {
    // Failures throw here and in `idle_session` because the ASSERT macros return without a value
    // and so work only in void functions.
    auto sid = idle_session();
    auto init = act("git-init", {{"sessionId", sid}});
    if (init.status != 200) throw std::runtime_error(init.body);
    return sid;
  }

  // Waits for idle because Git changes are refused while the agent is working. Pass another agent
  // to get a second session within one test.
  std::string idle_session(const std::string& agent = "quorvel-coding-ada") {
    auto sid = start(agent);
    if (!eventually([&] { return status(sid) == "idle"; })) throw std::runtime_error("the session did not start");
    return sid;
  }
};

TEST_F(WorkingCopyGit, InitCommitAndBranchThroughTheOwnerRoute) {
  auto sid = idle_session();
  auto before = git_view(sid);
  ASSERT_EQ(before.status, 200) << before.body;
  // No history exists in the copy yet, but the project is the root of a real repository, so an
  // import is possible.
  EXPECT_EQ(before.json()["available"], false);
  EXPECT_EQ(before.json()["canImportHistory"], true);

  auto init = act("git-init", {{"sessionId", sid}});
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(in_copy(sid, {"rev-list", "--count", "HEAD"}), "1\n");
  // The baseline file shows up as ignored and nothing else is listed, so the first commit took in
  // all the other files and the copy starts with no pending change.
  EXPECT_EQ(in_copy(sid, {"status", "--short", "--ignored"}), "!! .quorvel-baseline.json\n");
  EXPECT_EQ(status(sid), "idle");

  platform::files::atomic_write(work(sid) / "README.md", "# Changed\n");
  ASSERT_EQ(act("git-commit", {{"sessionId", sid}, {"message", "Second"}}).status, 200);
  // A name that starts with a dash could be read by git as an option, so it is refused before the
  // valid name is tried.
  EXPECT_EQ(act("git-branch", {{"sessionId", sid}, {"name", "-x"}}).json()["error"], "Provide a branch name.");
  ASSERT_EQ(act("git-branch", {{"sessionId", sid}, {"name", "try"}}).status, 200);
  // This second edit stays uncommitted; without it the status, diff and patch of the view would
  // have nothing to show.
  platform::files::atomic_write(work(sid) / "README.md", "# Changed again\n");

  auto view = git_view(sid).json();
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["branch"], "try");
  // The project's `feature` branch is absent: git-init starts a new history and takes none from
  // the project.
  EXPECT_THAT(view["branches"], ::testing::UnorderedElementsAre("master", "try"));
  EXPECT_EQ(view["status"], " M README.md\n");
  // The expression must match the whole text, so it also proves that there are just two commits,
  // newest first.
  EXPECT_THAT(view["history"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]+ Second\n[0-9a-f]+ Save initial working copy\n"));
  // One replaced line counts as one removal and one insertion, hence 2.
  EXPECT_THAT(view["diff"].get<std::string>(), HasSubstr("README.md | 2 +-"));
  EXPECT_THAT(view["patch"].get<std::string>(), HasSubstr("+# Changed again"));
  EXPECT_EQ(status(sid), "idle");
  EXPECT_EQ(git_view(sid + "&inspect=bogus").json()["error"], "Unknown Git inspection.");
}

TEST_F(WorkingCopyGit, AWorkingSessionKeepsItsHistory) {
  // The scripted turn is held on the file `go`, which the last line of the test writes. Until then
  // the session stays in `working`, so the refusal does not depend on timing.
  script({"hold " + (folder_.path() / "go").string()});
  auto sid = idle_session();
  message(sid, "Work on it.");
  ASSERT_TRUE(eventually([&] { return status(sid) == "working"; }));
  auto refused = act("git-init", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Wait for the agent before changing its Git history.");
  // The refusal must come before anything is created, so not even an empty .git may be left.
  EXPECT_FALSE(fs::exists(work(sid) / ".git"));
  EXPECT_EQ(status(sid), "working");
  platform::files::atomic_write(folder_.path() / "go", "");
}

TEST_F(WorkingCopyGit, GitVariablesAndHooksOfTheServiceSideNeverApply) {
  // The service was started with GIT_DIR pointing at the project's repository.
  ::setenv("GIT_DIR", (project_ / ".git").c_str(), 1);
  // The variable has to be set while the new process starts and is cleared straight after, or the
  // test's own git calls would also be pointed at the project's repository.
  service_.reset();
  service_ = std::make_unique<ServiceProcess>();
  ::unsetenv("GIT_DIR");
  service_->sign_in();
  path_ = service_->connect(project_);
  auto sid = idle_session();
  ASSERT_EQ(act("git-init", {{"sessionId", sid}}).status, 200);
  const auto hook = work(sid) / ".git" / "hooks" / "pre-commit";
  platform::files::atomic_write(hook, "#!/bin/sh\nexit 1\n");
  // Git skips a hook that is not executable, and then the test would prove nothing. This one exits
  // with 1, which would stop an ordinary commit.
  fs::permissions(hook, fs::perms::owner_all);
  platform::files::atomic_write(work(sid) / "README.md", "# Hooked\n");
  auto committed = act("git-commit", {{"sessionId", sid}, {"message", "Past the hook"}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(in_copy(sid, {"log", "-1", "--format=%s"}), "Past the hook\n");
  // The single commit is `First` from the constructor. Had GIT_DIR taken effect, the snapshot or
  // the hooked commit would have raised the count here.
  EXPECT_EQ(test_git(project_, {"rev-list", "--count", "HEAD"}), "1\n") << "the project is never committed to";
}

TEST_F(WorkingCopyGit, ImportHistoryBringsBranchesTagsAndTheOwnBranch) {
  auto sid = idle_session();
  auto imported = act("git-import-history", {{"sessionId", sid}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["branch"], "quorvel/" + sid);
  // The project's branches arrive as remote refs under `source`, apart from the session's own
  // branch. for-each-ref sorts by name, so `feature` comes before `main`.
  EXPECT_EQ(in_copy(sid, {"for-each-ref", "--format=%(refname)", "refs/remotes/source"}),
            "refs/remotes/source/feature\nrefs/remotes/source/main\n");
  EXPECT_EQ(in_copy(sid, {"tag"}), "v1\n");
  // The import record lies inside .git, so it does not appear among the files of the copy.
  auto source = platform::parse_json(platform::files::read_file(work(sid) / ".git" / "quorvel-source.json"));
  EXPECT_EQ(source["head"].get<std::string>(), platform::text::trim(test_git(project_, {"rev-parse", "HEAD"})));
  EXPECT_EQ(source["includedFiles"], (Json{"README.md", "src/app.js"}));
  EXPECT_EQ(status(sid), "idle");
}

TEST_F(WorkingCopyGit, ASubFolderProjectCannotImportHistory) {
  fs::create_directories(project_ / "app");
  platform::files::atomic_write(project_ / "app" / "main.js", "1;\n");
  // The repository root is the parent folder, so `app` belongs to a repository without being its
  // root. `work()` still builds paths below `project_` and would be wrong for sessions of this
  // test.
  service_->connect(project_ / "app");
  path_ = (project_ / "app").string();
  auto sid = idle_session();
  auto refused = act("git-import-history", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Connect the repository root to import its history.");
  EXPECT_EQ(git_view("").status, 409);
  // An absent parameter answers with just its quoted name, whereas the empty id above is checked
  // by its status alone.
  EXPECT_EQ(service_->get("/api/agent-git").json()["error"], "'sessionId'");
}

// The escaped form of `text` as a query value.
std::string escaped(const std::string& text) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and a sign-extended byte
  // would print more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for a percent sign, two digits and the terminator. A slash is 0x2F and becomes %2F,
      // so refs/heads/side turns into refs%2Fheads%2Fside.
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", c);
      out += code;
    }
  }
  return out;
}

// Builds one large history and asks each view about it, so that the page and list limits of 500
// are crossed by known amounts. The counts below depend on the exact number of commits and files
// made here; changing one setup step shifts them.
TEST_F(WorkingCopyGit, ReviewViewsOfAWorkingCopyWithHistory) {
  auto sid = session_with_history();
  const auto copy = work(sid);
  // 500 commits on the current branch: the snapshot, 497 empty ones, many files, a rename.
  auto tip = oid(sid, "HEAD");
  // commit-tree writes a commit on the parent's tree without touching the index or the files, and
  // each new id becomes the next parent. No branch points at the chain until the reset below moves
  // the current one to its end.
  for (int i = 0; i < 497; ++i)
    tip = platform::text::trim(in_copy(sid, {"commit-tree", tip + "^{tree}", "-p", tip, "-m", "Step " + std::to_string(i)}));
  in_copy(sid, {"reset", "-q", "--hard", tip});
  fs::create_directories(copy / "many");
  // 600 files exceed the list limit of 500. The zero-padded numbers keep name order equal to
  // number order, so f599 falls outside the first 500.
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d.md", i);
    platform::files::atomic_write(copy / name, std::string("file ") + name + "\n");
  }
  // The byte 0xE9 followed by a newline is not valid UTF-8. It makes this file count as binary in
  // the revision view and a patch that contains it unusable.
  platform::files::atomic_write(copy / "latin.txt", "caf\xe9\n");
  fs::create_symlink("README.md", copy / "link.md");
  in_copy(sid, {"add", "-A"});
  // Mode 160000 marks a submodule entry, which names a commit and not a file. It goes straight
  // into the index after `add -A`, which works from the disk, where vendor/lib does not exist.
  in_copy(sid, {"update-index", "--add", "--cacheinfo", "160000," + tip + ",vendor/lib"});
  in_copy(sid, {"commit", "-q", "-m", "Files"});
  // The content stays the same, so git reports the commit as one rename and not as a removal and
  // an addition.
  in_copy(sid, {"mv", "README.md", "GUIDE.md"});
  in_copy(sid, {"commit", "-q", "-m", "Rename"});
  in_copy(sid, {"branch", "side", "HEAD~1"});
  // One unrelated history.
  const std::string empty_tree(platform::text::trim(in_copy(sid, {"mktree"})));
  // Without -p the commit has no parent, so it shares no ancestor with the current branch. The ref
  // below gives it a name that the compare view accepts.
  const std::string lone(platform::text::trim(in_copy(sid, {"commit-tree", empty_tree, "-m", "Lone"})));
  in_copy(sid, {"update-ref", "refs/heads/other", lone});
  const auto head = oid(sid, "HEAD");

  auto first = inspect(sid, "inspect=graph&limit=500");
  ASSERT_EQ(first.status, 200) << first.body;
  auto page = first.json();
  // The graph spans all branches: 500 commits on the current one (1 + 497 + 2) and `Lone` make
  // 501. The first page is therefore full with one commit left over, which the page at offset 500
  // returns.
  EXPECT_EQ(page["commits"].size(), 500u);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["nextOffset"], 500);
  EXPECT_EQ(page["head"], head);
  auto last = inspect(sid, "inspect=graph&limit=500&offset=500").json();
  ASSERT_EQ(last["commits"].size(), 1u) << last.dump();
  EXPECT_EQ(last["truncated"], false);
  EXPECT_EQ(last["nextOffset"], nullptr);
  EXPECT_EQ(last["commits"][0]["parents"], Json::array());
  // Without a limit a page holds 100 commits.
  EXPECT_EQ(inspect(sid, "inspect=graph").json()["commits"].size(), 100u);
  EXPECT_EQ(inspect(sid, "inspect=").json()["available"], true) << "an empty inspect asks for the state view";

  // Without a ref the view takes HEAD, here the rename.
  EXPECT_EQ(inspect(sid, "inspect=commit").json()["files"],
            Json::array({{{"status", "R"}, {"oldPath", "README.md"}, {"path", "GUIDE.md"}}}));
  // This commit added 603 paths: 600 in many/, latin.txt, link.md and vendor/lib. The list is cut
  // at 500 and says so.
  auto files = inspect(sid, "inspect=commit&ref=" + escaped(oid(sid, "HEAD~1"))).json();
  EXPECT_EQ(files["files"].size(), 500u);
  EXPECT_EQ(files["truncated"], true);

  // `side` is the direct parent of HEAD, so it is itself the merge base: one commit ahead, none
  // behind, and the rename as the single changed file.
  auto side = inspect(sid, "inspect=compare&base=refs%2Fheads%2Fside&mode=merge-base&path=GUIDE.md").json();
  EXPECT_EQ(side["effectiveBase"], oid(sid, "HEAD~1"));
  EXPECT_EQ(side["mergeBase"], oid(sid, "HEAD~1"));
  EXPECT_EQ(side["ahead"], 1);
  EXPECT_EQ(side["behind"], 0);
  EXPECT_EQ(side["files"].size(), 1u);
  EXPECT_THAT(side["patch"].get<std::string>(), HasSubstr("GUIDE.md"));
  // From HEAD~2 the comparison covers the large commit as well. The file list stays cut at 500,
  // while the patch leaves out latin.txt and can be answered.
  auto narrowed = inspect(sid, "inspect=compare&base=" + escaped(oid(sid, "HEAD~2")) + "&path=GUIDE.md").json();
  EXPECT_EQ(narrowed["files"].size(), 500u);
  EXPECT_EQ(narrowed["filesTruncated"], true) << "the path narrows only the patch";
  EXPECT_THAT(narrowed["patch"].get<std::string>(), Not(HasSubstr("many/")));
  // Direct mode is the default and needs no common ancestor. Only `Lone` is missing from HEAD, so
  // behind is 1, and all 500 commits of the branch are ahead.
  auto lone_direct = inspect(sid, "inspect=compare&base=refs%2Fheads%2Fother&path=GUIDE.md").json();
  EXPECT_EQ(lone_direct["mergeBase"], nullptr);
  EXPECT_EQ(lone_direct["behind"], 1);
  EXPECT_EQ(lone_direct["ahead"], 500);
  auto lone_merge = inspect(sid, "inspect=compare&base=refs%2Fheads%2Fother&mode=merge-base");
  EXPECT_EQ(lone_merge.status, 409);
  EXPECT_EQ(lone_merge.json()["error"], "These revisions have no common ancestor. Use direct comparison.");
  // The same base without a path brings latin.txt into the patch, and its byte cannot go into a
  // JSON answer.
  auto latin_patch = inspect(sid, "inspect=compare&base=" + escaped(oid(sid, "HEAD~2")));
  EXPECT_EQ(latin_patch.status, 409) << "a patch that is not UTF-8 is refused, not garbled";

  auto tree = inspect(sid, "inspect=revision").json();
  EXPECT_EQ(tree["files"].size(), 500u);
  EXPECT_EQ(tree["truncated"], true);
  // Asking for one path does not go through the cut list, so a file beyond the first 500 is still
  // found.
  auto late = inspect(sid, "inspect=revision&path=many%2Ff599.md").json();
  EXPECT_EQ(late["exists"], true);
  EXPECT_EQ(late["content"], "file many/f599.md\n");
  auto latin = inspect(sid, "inspect=revision&path=latin.txt").json();
  EXPECT_EQ(latin["isBinary"], true);
  EXPECT_EQ(latin["content"], "");
  EXPECT_EQ(inspect(sid, "inspect=revision&path=vendor%2Flib").json()["error"], "Choose a regular file in this revision.");
  EXPECT_EQ(status(sid), "idle");
}

TEST_F(WorkingCopyGit, ReviewRefusalsAnswer409WithTheirSentence) {
  auto sid = session_with_history();
  const std::string revision = "Choose a saved revision or branch from this working copy.";
  const std::string path = "Choose a relative file path from the revision.";
  // Short branch names, relative forms and shortened ids are refused, as are ids longer than 64
  // digits and a ref that looks like an option. The escapes decode to a slash, a backslash (%5C)
  // and a zero byte (%00), so `a%2F%2Fb` has an empty path part. `.GIT` shows that letter case
  // does not get round the metadata rule, while `Graph` shows that view names must match exactly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inspect=Graph", "Unknown Git inspection."},
      {"inspect=revision&ref=feature", revision},
      {"inspect=revision&ref=HEAD~1", revision},
      {"inspect=revision&ref=abcdef", revision},
      {"inspect=revision&ref=" + std::string(65, 'a'), revision},
      {"inspect=revision&ref=" + std::string(251, 'a'), revision},
      {"inspect=checkout&ref=--detach", revision},
      {"inspect=revision&path=a%2F%2Fb", path},
      {"inspect=revision&path=..%2Fx", path},
      {"inspect=revision&path=a%5Cb", path},
      {"inspect=revision&path=a%00b", path},
      {"inspect=revision&path=.GIT%2Fconfig", "Internal metadata cannot be inspected as a project file."},
      {"inspect=graph&limit=ten", "Use a numeric history page."},
  };
  // EXPECT with the query as its message lets the remaining cases run and tells which one failed.
  for (const auto& [query, sentence] : cases) {
    auto answer = inspect(sid, query);
    EXPECT_EQ(answer.status, 409) << query;
    EXPECT_EQ(answer.json()["error"], sentence) << query;
  }
  auto missing = service_->get("/api/agent-git?inspect=graph");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.json()["error"], "'sessionId'");

  auto linked = idle_session("quorvel-coding-byte");
  // The second session has no history yet, so the name .git is free. The link leads to a working
  // repository that git itself could read; the refusal is about the link.
  fs::create_directory_symlink(work(sid) / ".git", work(linked) / ".git");
  auto refused = inspect(linked, "inspect=graph");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Use an initialized, isolated working copy.");
}

TEST_F(WorkingCopyGit, ReviewedCheckoutSwitchesOnlyToWhatThePreviewShowed) {
  auto sid = session_with_history();
  const auto copy = work(sid);
  const auto start = oid(sid, "HEAD");
  in_copy(sid, {"switch", "-q", "-c", "feature"});
  fs::create_directories(copy / "docs");
  platform::files::atomic_write(copy / "docs" / "guide.md", "# Guide\n");
  in_copy(sid, {"add", "docs/guide.md"});
  in_copy(sid, {"commit", "-q", "-m", "Guide"});
  in_copy(sid, {"switch", "-q", "master"});

  auto preview = [&](const std::string& ref) { return inspect(sid, "inspect=checkout&ref=" + escaped(ref)); };
  auto plan = preview("refs/heads/feature");
  ASSERT_EQ(plan.status, 200) << plan.body;
  // Two previews of an unchanged state give the same token, so it depends on what was previewed
  // and not on the moment of asking.
  EXPECT_EQ(preview("refs/heads/feature").json()["reviewToken"], plan.json()["reviewToken"]);
  EXPECT_EQ(plan.json()["detached"], false);
  const auto token = plan.json()["reviewToken"].get<std::string>();
  auto checkout = [&](const std::string& ref, const std::string& review) {
    return act("git-checkout", {{"sessionId", sid}, {"ref", ref}, {"reviewToken", review}});
  };
  const std::string changed = "The working copy or target changed. Preview checkout again.";

  // The edit is committed, so the tree has no pending change. HEAD has moved since the preview,
  // and that alone must make the token stale.
  platform::files::atomic_write(copy / "src" / "app.js", "console.log('edited');\n");
  in_copy(sid, {"commit", "-q", "-am", "Edited"});
  auto stale = checkout("refs/heads/feature", token);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], changed) << "an old token after an edit";
  // A token of plausible length that no preview gave gets the same sentence as an outdated one.
  EXPECT_EQ(checkout("refs/heads/feature", std::string(64, '0')).json()["error"], changed);

  const auto fresh = preview("refs/heads/feature").json()["reviewToken"].get<std::string>();
  auto done = checkout("refs/heads/feature", fresh);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["branch"], "feature");
  EXPECT_EQ(in_copy(sid, {"branch", "--show-current"}), "feature\n");
  EXPECT_EQ(status(sid), "idle");
  auto journal = vault::state(project_, "working-copy checkout")["entries"];
  // One switch leaves two entries, and the two refused attempts above left none that this search
  // finds.
  ASSERT_EQ(journal.size(), 2u) << journal.dump();
  EXPECT_EQ(journal[0]["title"], "Completed working-copy checkout");
  EXPECT_EQ(journal[1]["title"], "Reviewed working-copy checkout");

  auto back = preview(start).json();
  // Stops here with the whole answer in the message if the preview was refused, instead of failing
  // later on a missing token.
  ASSERT_TRUE(back.contains("reviewToken")) << back.dump();
  ASSERT_EQ(checkout(start, back["reviewToken"]).status, 200);
  EXPECT_EQ(oid(sid, "HEAD"), start);
  // `branch --show-current` prints nothing when HEAD points at a commit and not at a branch.
  EXPECT_EQ(in_copy(sid, {"branch", "--show-current"}), "") << "a commit id checks out detached";

  // A new untracked file is enough to block the preview, although no tracked file has changed.
  platform::files::atomic_write(copy / "MySecretNotes.md", "x\n");
  EXPECT_EQ(preview("refs/heads/feature").json()["error"],
            "Save or review all uncommitted changes before checkout. No changes are discarded automatically.");
}

TEST_F(WorkingCopyGit, AWorkingSessionKeepsItsCheckout) {
  script({"hold " + (folder_.path() / "go").string()});
  auto sid = session_with_history();
  // The token is taken while the session is idle and nothing in the copy is edited afterwards, so
  // the refusal comes from the running turn and not from a stale preview.
  const auto token = inspect(sid, "inspect=checkout&ref=HEAD").json()["reviewToken"];
  message(sid, "Work on it.");
  ASSERT_TRUE(eventually([&] { return status(sid) == "working"; }));
  auto refused = act("git-checkout", {{"sessionId", sid}, {"ref", "HEAD"}, {"reviewToken", token}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Wait for the agent before changing its Git history.");
  EXPECT_EQ(status(sid), "working");
  platform::files::atomic_write(folder_.path() / "go", "");
}

TEST_F(WorkingCopyGit, AFilterOfTheCopysOwnConfigurationNeverRuns) {
  auto sid = session_with_history();
  const auto copy = work(sid);
  const auto marker = folder_.path() / "filtered";
  const auto program = folder_.path() / "filter.sh";
  // The script passes its input through, so git would succeed if it ran it, and the marker file
  // would be the only trace.
  platform::files::atomic_write(program, "#!/bin/sh\ntouch " + marker.string() + "\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  platform::files::atomic_write(copy / ".gitattributes", "* filter=evil diff=evil\n");
  in_copy(sid, {"add", ".gitattributes"});
  in_copy(sid, {"commit", "-q", "-m", "Attributes"});
  platform::files::atomic_write(copy / "README.md", "# Changed\n");
  in_copy(sid, {"commit", "-q", "-am", "Changed"});
  // The configuration comes after the commits; set earlier, the test's own add and commit would
  // run the program and create the marker.
  in_copy(sid, {"config", "filter.evil.clean", program.string()});
  in_copy(sid, {"config", "diff.evil.textconv", program.string()});
  // A changed file time no longer fits what the index recorded, so git has to read the file again
  // to see whether it differs. That is the moment a clean filter would run.
  fs::last_write_time(copy / "README.md", fs::file_time_type::clock::now() + std::chrono::hours(1));

  // Covers the state view and four review views. The compare query is incomplete here because its
  // base id is known only at run time; the loop appends it.
  for (const auto* query : {"", "inspect=graph", "inspect=compare&base=" , "inspect=commit", "inspect=revision&path=README.md"}) {
    auto full = std::string(query);
    if (full.ends_with("base=")) full += escaped(oid(sid, "HEAD~1"));
    EXPECT_EQ(inspect(sid, full).status, 200) << full;
  }
  EXPECT_EQ(inspect(sid, "inspect=checkout&ref=HEAD").json()["error"],
            "Custom checkout filters are unsupported in this isolated copy.");
  EXPECT_EQ(act("git-checkout", {{"sessionId", sid}, {"ref", "HEAD"}}).status, 409);
  // Checked last, so that it speaks for the views, the checkout preview and the checkout request
  // together.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quorvel::testing
