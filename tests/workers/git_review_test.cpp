// The git review views and the reviewed checkout of a working copy, against the real git.
#include "workers/git_review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "support/git_repo.h"
#include "support/project_seed.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "vault/project_vault.h"
#include "workers/agent_git.h"

namespace quorvel::testing {
namespace {

namespace git_review = workers::git_review;
using ::testing::HasSubstr;

// One session's working copy with a history of its own under a connected project.
class GitReview : public ::testing::Test {
 protected:
  // Leaves a clean copy on main with one commit and two files, README.md with 7 bytes and
  // src/app.js with 16. The size limits tested for checkout count these 23 bytes and two files as
  // well.
  GitReview() {
    fs::create_directories(work);
    git({"init", "-q"});
    write_text(work / "README.md", "# Demo\n");
    write_text(work / "src" / "app.js", "console.log(1);\n");
    commit("First");
  }

  std::string git(const std::vector<std::string>& args, const std::string& input = "") {
    return test_git(work, args, input);
  }
  // Staging with -A takes in removals and renames, and --allow-empty gives a new commit even when
  // nothing changed. The result is the id of the new head.
  std::string commit(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return head();
  }
  std::string head() { return std::string(platform::text::trim(git({"rev-parse", "HEAD"}))); }
  // Stores the content as a git object without putting a file in the working copy.
  std::string blob(const std::string& content) {
    return std::string(platform::text::trim(git({"hash-object", "-w", "--stdin"}, content)));
  }
  // A commit (no parent) whose tree holds `files`, path to content, written without
  // touching the working copy.
  std::string commit_of(const std::map<std::string, std::string>& files) {
    // A second index outside the working copy, so the real index and the files stay as they are.
    const auto index = folder / "other-index";
    std::vector<std::string> info = {"update-index", "--add", "-z", "--index-info"};
    std::string records;
    std::map<std::string, std::string> blobs;
    for (const auto& [path, content] : files) {
      // Equal contents are hashed once; thousands of files holding "x" need a single git process
      // for their blob.
      if (!blobs.count(content)) blobs[content] = blob(content);
      // One record is the mode, the object id, a tab and the path, ended by a NUL because of -z,
      // so unusual characters in a path need no quoting.
      records += "100644 " + blobs[content] + "\t" + path + '\0';
    }
    in_index(index, info, records);
    const auto tree = std::string(platform::text::trim(in_index(index, {"write-tree"}, "")));
    // Removed so that the next call starts empty; otherwise the paths of this call would stay in
    // the next tree.
    fs::remove(index);
    return std::string(platform::text::trim(git({"commit-tree", tree, "-m", "Made"})));
  }
  // Runs one git command against another index. The variable belongs to the whole process, so it
  // is set just around the command; a later git call would otherwise work on the wrong index.
  std::string in_index(const fs::path& index, const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {"-c", "core.quotePath=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("GIT_INDEX_FILE", index.c_str(), 1);
    auto out = git(argv, input);
    ::unsetenv("GIT_INDEX_FILE");
    return out;
  }

  TempFolder folder;
  fs::path project = fs::canonical(folder.path()) / "project";
  std::string sid = platform::uuid::v4();
  // The folder's name is the session id, and the row below repeats both. That link between id and
  // path is what the check of the workspace relies on.
  fs::path work = project / ".quorvel" / "workspaces" / sid;
  Json row = {{"id", sid}, {"project", project.string()}, {"workspace", work.string()}, {"status", "idle"}};
};

TEST_F(GitReview, OnlyTheSessionsOwnInitializedCopyIsInspected) {
  const auto other = project / ".quorvel" / "workspaces" / "other";
  // This folder has a .git of its own and sits beside the right one, but its name is not the
  // session's id.
  fs::create_directories(other / ".git");
  const auto link = project / "linked";
  fs::create_directory_symlink(work, link);
  auto with = [&](const fs::path& workspace) {
    auto changed = row;
    changed["workspace"] = workspace.string();
    return changed;
  };
  for (const auto& [name, record] : std::vector<std::pair<std::string, Json>>{{"another folder", with(other)},
                                                                              {"a link to the copy", with(link)}})
    EXPECT_EQ(refusal([&] { git_review::workspace(record); }), "Use an initialized, isolated working copy.") << name;

  fs::rename(work / ".git", folder / "moved.git");
  EXPECT_EQ(refusal([&] { git_review::workspace(row); }), "Use an initialized, isolated working copy.") << "no .git";
  // The repository is whole and reachable here, yet a .git that is a link is refused like a
  // missing one.
  fs::create_directory_symlink(folder / "moved.git", work / ".git");
  EXPECT_EQ(refusal([&] { git_review::workspace(row); }), "Use an initialized, isolated working copy.") << ".git link";
  // Removes the link and not what it points to; the real folder is then moved back and the copy is
  // accepted again.
  fs::remove(work / ".git");
  fs::rename(folder / "moved.git", work / ".git");
  EXPECT_EQ(git_review::workspace(row), work);

  // The folders are all in order now, but this setting makes git take the project as its root.
  // Git's own answer therefore has to be checked besides the paths.
  git({"config", "core.worktree", project.string()});
  EXPECT_EQ(refusal([&] { git_review::workspace(row); }), "The Git root is not this isolated workspace.");
}

TEST_F(GitReview, ReferencesStopAtTwoHundredAndOnlyListedNamesResolve) {
  const auto first = head();
  std::string updates;
  // Three digits with leading zeros make the order of the names follow the numbers. All the tags
  // are created by one git process.
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "refs/tags/t%03d", i);
    updates += std::string("create ") + name + " " + first + "\n";
  }
  git({"update-ref", "--stdin"}, updates);
  const auto listed = git_review::refs(work);
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed[0], (Json{{"name", "refs/heads/main"}, {"oid", first}, {"subject", "First"}}));
  // Main takes the first of the 200 places, so the tags t000 to t198 fill the other 199.
  EXPECT_EQ(listed[199]["name"], "refs/tags/t198");
  EXPECT_EQ(git_review::resolve(work, "refs/tags/t198"), first);
  // The tag t199 exists in the repository but lies beyond the listed 200, and a name that is not
  // listed does not resolve.
  EXPECT_EQ(refusal([&] { git_review::resolve(work, "refs/tags/t199"); }),
            "Choose a saved revision or branch from this working copy.");
}

TEST_F(GitReview, RevisionTextsTakeOnlyThreeForms) {
  const auto first = head();
  git({"branch", "feature"});
  // The accepted forms are HEAD, a hexadecimal id from 7 digits up, in either case, and the full
  // name of a listed reference.
  for (const auto& accepted : {std::string("HEAD"), first, first.substr(0, 7), platform::text::replace_all(first, "a", "A"),
                               std::string("refs/heads/feature")})
    EXPECT_EQ(git_review::resolve(work, accepted), first) << accepted;
  // The short name "feature" is refused although the branch exists, and so are git's suffixes for
  // ancestors and past states. Six digits are too few and 65 too many. Texts that git could read
  // as options, a trailing line break and values that are not strings do not reach git either.
  const std::vector<Json> refusals = {"feature", "HEAD~1", "HEAD^", "main@{0}", first.substr(0, 6),
                                      std::string(65, 'a'), std::string(251, 'a'), "--output=/tmp/x", "-h",
                                      "refs/heads/feature\n", 7, nullptr};
  for (const auto& ref : refusals)
    EXPECT_EQ(refusal([&] { git_review::resolve(work, ref); }),
              "Choose a saved revision or branch from this working copy.")
        << ref.dump();
  // Accepted forms that name no commit get git's own sentence.
  EXPECT_THAT(refusal([&] { git_review::resolve(work, std::string(64, 'b')); }), HasSubstr("fatal"));
  EXPECT_THAT(refusal([&] { git_review::resolve(work, "ffffff0"); }), HasSubstr("fatal"));
}

TEST_F(GitReview, FilePathsAreRelativeAndOutsideMetadata) {
  // One link leads out of the project and the other stays inside the working copy; each has a
  // refusal of its own.
  fs::create_directory_symlink(folder.path(), work / "outside");
  fs::create_directory_symlink(work / "src", work / "inner");
  // The shape of the path is judged first, then the metadata names, then links on disk. Metadata
  // names match in any letter case and at any depth, as .GIT/config and src/.git show. The entry
  // with a NUL is given its length, or it would end after the first letter.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"", "Choose a relative file path from the revision."},
      {"/etc/passwd", "Choose a relative file path from the revision."},
      {"a//b", "Choose a relative file path from the revision."},
      {"a/", "Choose a relative file path from the revision."},
      {"../x", "Choose a relative file path from the revision."},
      {"a/./b", "Choose a relative file path from the revision."},
      {"a\\b", "Choose a relative file path from the revision."},
      {"c:x", "Choose a relative file path from the revision."},
      {std::string("a\0b", 3), "Choose a relative file path from the revision."},
      {5, "Choose a relative file path from the revision."},
      {".GIT/config", "Internal metadata cannot be inspected as a project file."},
      {"src/.git", "Internal metadata cannot be inspected as a project file."},
      {".Quorvel-inputs/x.png", "Internal metadata cannot be inspected as a project file."},
      {"outside/x.txt", "A project path now points outside the connected folder."},
      {"inner/app.js", "A project directory was replaced by a link."},
      {"outside", "A project path now points outside the connected folder."},
  };
  for (const auto& [name, sentence] : cases)
    EXPECT_EQ(refusal([&] { git_review::path_name(work, name); }), sentence) << name.dump();
  // The path need not exist on disk, and .github merely begins like .git. The last literal is
  // split because the b of "break" would otherwise be read as another hexadecimal digit.
  for (const auto* fine : {".github/x.yml", "a\tb c.md", "new/not-on-disk.md", "line\x01" "break"})
    EXPECT_EQ(git_review::path_name(work, fine), fine);
}

TEST_F(GitReview, ChangeRecordsParseOrFailWhole) {
  using std::string_literals::operator""s;
  // Fields are separated by NULs, which the s suffix keeps in the literals. Renames and copies
  // take two paths, others one; the score is dropped, so R087 becomes R.
  const std::vector<std::pair<std::string, Json>> parsed = {
      {"", Json::array()},
      {"M\0a.md\0"s, Json::array({{{"status", "M"}, {"path", "a.md"}}})},
      {"R087\0old.md\0new.md\0A\0b\tc.md\0"s,
       Json::array({{{"status", "R"}, {"oldPath", "old.md"}, {"path", "new.md"}}, {{"status", "A"}, {"path", "b\tc.md"}}})},
      {"C100\0x\0y\0"s, Json::array({{{"status", "C"}, {"oldPath", "x"}, {"path", "y"}}})},
  };
  for (const auto& [raw, entries] : parsed) EXPECT_EQ(git_review::changed_files(raw), entries) << raw;
  // A bad record fails the whole list: in the last case the complete first record is not returned
  // either.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"MM\0a\0"s, "Unexpected Git change record."},
      {"m\0a\0"s, "Unexpected Git change record."},
      {"\0a\0"s, "Unexpected Git change record."},
      {"M1x\0a\0"s, "Unexpected Git change record."},
      {"M\0a\0R100\0old\0"s, "Incomplete Git rename record."},
  };
  for (const auto& [raw, sentence] : broken) EXPECT_EQ(refusal([&] { git_review::changed_files(raw); }), sentence);
}

TEST_F(GitReview, TreeListsLinksSubmodulesAndOddNamesAndStopsAtItsBound) {
  const auto first = head();
  write_text(work / "a\tb c.md", "tab\n");
  fs::create_symlink("README.md", work / "link.md");
  git({"add", "-A"});
  // Enters a submodule in the index by mode 160000 and a commit id; no repository is needed at
  // vendor/lib.
  git({"update-index", "--add", "--cacheinfo", "160000," + first + ",vendor/lib"});
  git({"commit", "-q", "-m", "Odd"});
  const auto oid = head();
  const auto entries = git_review::tree(work, oid);
  // Looks an entry up by path and gives null when there is none, so that a missing entry shows up
  // as a failed comparison.
  auto entry = [&](const std::string& path) {
    for (const auto& e : entries)
      if (e["path"] == path) return e;
    return Json();
  };
  EXPECT_EQ(entry("a\tb c.md")["bytes"], 4);
  EXPECT_EQ(entry("link.md")["mode"], "120000");
  EXPECT_EQ(entry("vendor/lib"), (Json{{"path", "vendor/lib"}, {"mode", "160000"}, {"kind", "commit"},
                                       {"oid", first}, {"bytes", nullptr}}));

  // A listing line is 62 characters and the path: 4,000 of 188-character paths fill
  // exactly 1,000,000 characters.
  std::map<std::string, std::string> files;
  // Five digits and 183 letters make 188 characters; with the 62 of the line that is 250, and
  // 4,000 times 250 is 1,000,000.
  for (int i = 0; i < 4000; ++i) files[std::to_string(10000 + i) + std::string(183, 'p')] = "x";
  const auto full = commit_of(files);
  EXPECT_EQ(git_review::tree(work, full).size(), 4000u);
  // One path of 189 characters replaces the first of 188. The number of files stays at 4,000 and
  // the total becomes 1,000,001, so it is the length of the listing that is refused and not the
  // count.
  files[std::to_string(20000) + std::string(184, 'p')] = "x";
  files.erase(files.begin());
  EXPECT_EQ(refusal([&] { git_review::tree(work, commit_of(files)); }),
            "This revision has too many files for the current viewer.");
}

TEST_F(GitReview, CommitFilesStopAtFiveHundred) {
  // The list holds 500 files in both rounds; just the flag tells the complete one from the cut
  // one.
  for (const std::size_t count : {500u, 501u}) {
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < count; ++i) files["f" + std::to_string(i) + ".md"] = "x";
    const auto root = commit_of(files);
    const auto view = git_review::commit_files(row, {{"ref", root}});
    EXPECT_EQ(view["oid"], root);
    EXPECT_EQ(view["files"].size(), 500u);
    EXPECT_EQ(view["files"][0]["status"], "A") << "a root commit lists all its files as added";
    EXPECT_EQ(view["truncated"], count > 500);
  }
  // The commits made above are on no branch, so the working copy is still at its first commit. The
  // content is unchanged, which lets git pair the two names as a rename, and with no reference
  // given the view takes HEAD.
  fs::rename(work / "README.md", work / "GUIDE.md");
  commit("Renamed");
  EXPECT_EQ(git_review::commit_files(row, Json::object())["files"],
            Json::array({{{"status", "R"}, {"oldPath", "README.md"}, {"path", "GUIDE.md"}}}));
}

TEST_F(GitReview, APatchIsCutAtSixtyThousandCharacters) {
  const auto base = head();
  // Two-byte characters: the bound counts characters, not bytes.
  auto patch_of = [&](std::size_t characters) {
    git({"reset", "-q", "--hard", base});
    std::string line;
    for (std::size_t i = 0; i < characters; ++i) line += "\u00e9";
    write_text(work / "long.md", line + "\n");
    const auto tip = commit("Long");
    return std::pair{tip, git({"diff", "--no-ext-diff", "--no-textconv", "-M", base, tip, "--"})};
  };
  auto [tip, patch] = patch_of(59'000);
  // What the patch contains besides the line: headers, markers and line ends. That part does not
  // depend on the length of the line, so the next two calls can aim at exactly 60,000 and 60,001
  // characters.
  const auto overhead = platform::text::code_points(patch) - 59'000;
  std::tie(tip, patch) = patch_of(60'000 - overhead);
  // Confirms the calculation; if the overhead had changed, the checks at the limit would prove
  // nothing.
  ASSERT_EQ(platform::text::code_points(patch), 60'000u);
  auto view = git_review::comparison(row, {{"base", base}, {"head", tip}});
  EXPECT_EQ(view["patch"], patch);
  EXPECT_EQ(view["patchTruncated"], false);
  std::tie(tip, patch) = patch_of(60'001 - overhead);
  view = git_review::comparison(row, {{"base", base}, {"head", tip}});
  // One character too many cuts the patch to its first 60,000 characters, which end between two
  // characters and not inside the bytes of one.
  EXPECT_EQ(view["patch"], std::string(platform::text::code_point_prefix(patch, 60'000)));
  EXPECT_EQ(view["patchTruncated"], true);
}

TEST_F(GitReview, ComparisonChecksRevisionsBeforeModeAndPathAfterCounts) {
  // The second query is wrong in both base and mode and is answered for its base, so revisions are
  // resolved before the mode is read. Mode names are compared with their case.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"mode", "Merge-Base"}}, "Choose direct or merge-base comparison."},
      {{{"base", "nope"}, {"mode", "bad"}}, "Choose a saved revision or branch from this working copy."},
      {{{"path", ".git/config"}}, "Internal metadata cannot be inspected as a project file."},
  };
  for (const auto& [query, sentence] : cases)
    EXPECT_EQ(refusal([&] { git_review::comparison(row, query); }), sentence) << query.dump();
  // An empty query compares HEAD with itself, so the merge base is the head and there is nothing
  // to show.
  const auto self = git_review::comparison(row, Json::object());
  EXPECT_EQ(self["mergeBase"], head());
  EXPECT_EQ(self["ahead"], 0);
  EXPECT_EQ(self["patch"], "");
  EXPECT_EQ(self["files"], Json::array());
}

TEST_F(GitReview, HistoryPagesAreBoundedAndNumeric) {
  // Limit and offset arrive as text. A number too large for 64 bits is still numeric and gets the
  // sentence about the range; the other sentence is for text that is no whole number.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"limit", "0"}}, "Use a history page of 1\u2013500 commits."},
      {{{"limit", "501"}}, "Use a history page of 1\u2013500 commits."},
      {{{"offset", "-1"}}, "Use a history page of 1\u2013500 commits."},
      {{{"offset", "100001"}}, "Use a history page of 1\u2013500 commits."},
      {{{"offset", "99999999999999999999999"}}, "Use a history page of 1\u2013500 commits."},
      {{{"limit", "ten"}}, "Use a numeric history page."},
      {{{"limit", "1.5"}}, "Use a numeric history page."},
      {{{"limit", ""}}, "Use a numeric history page."},
      {{{"limit", "+"}}, "Use a numeric history page."},
  };
  for (const auto& [query, sentence] : cases)
    EXPECT_EQ(refusal([&] { git_review::graph(row, query); }), sentence) << query.dump();
  commit("Second");
  // Exactly `limit` commits left: not truncated.
  const auto page = git_review::graph(row, {{"limit", " +2 "}, {"offset", "100000"}});
  // The limit was written with blanks and a plus sign, and the offset is the highest one allowed.
  // A page past the end is empty and not an error.
  EXPECT_EQ(page["commits"], Json::array());
  const auto whole = git_review::graph(row, {{"limit", "2"}});
  EXPECT_EQ(whole["truncated"], false);
  // Both commits fit on the page, so there is no next offset. With a limit of 1 further down, one
  // commit is left over and the next page starts at 1.
  EXPECT_EQ(whole["nextOffset"], nullptr);
  EXPECT_EQ(whole["commits"][1]["parents"], Json::array());
  EXPECT_EQ(whole["commits"][0]["refs"], (Json{"HEAD -> main"}));
  const auto cut = git_review::graph(row, {{"limit", "1"}});
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["nextOffset"], 1);
}

TEST_F(GitReview, RevisionShowsTextAndFlagsBinaryFiles) {
  // Exactly 2 MiB, 2 * 1024 * 1024 bytes, is still shown; bigger.txt has one byte more.
  const auto big = std::string(2'097'152, 'a');
  write_text(work / "latin.txt", "caf\xe9\n");
  write_text(work / "nul.txt", std::string("a\0b", 3));
  write_text(work / "empty.md", "");
  write_text(work / "big.txt", big);
  write_text(work / "bigger.txt", big + "a");
  fs::create_symlink("README.md", work / "link.md");
  commit("Files");
  // A link on disk is refused by the path check before the revision is looked at.
  fs::remove(work / "link.md");
  auto file = [&](const std::string& path) { return git_review::revision(row, {{"path", path}}); };
  // One file is not valid UTF-8 and the other contains a NUL. Either makes a file binary, and its
  // content is then left empty.
  for (const auto* binary : {"latin.txt", "nul.txt"}) {
    EXPECT_EQ(file(binary)["isBinary"], true) << binary;
    EXPECT_EQ(file(binary)["content"], "") << binary;
  }
  EXPECT_EQ(file("empty.md")["isBinary"], false);
  EXPECT_EQ(file("big.txt")["content"].get<std::string>().size(), big.size());
  EXPECT_EQ(file("README.md")["content"], "# Demo\n");
  // A folder in the revision is answered as not existing, whereas the link and the oversized file
  // below are refused with a sentence.
  EXPECT_EQ(file("src")["exists"], false) << "a folder is no file";
  EXPECT_EQ(refusal([&] { file("bigger.txt"); }), "The revision viewer supports files up to 2 MB.");
  EXPECT_EQ(refusal([&] { file("link.md"); }), "Choose a regular file in this revision.");
  EXPECT_EQ(git_review::revision(row, Json::object()).size(), 3u);
}

TEST_F(GitReview, InspectNamesItsViewsExactly) {
  EXPECT_EQ(git_review::inspect(row, Json::object())["scope"], "Saved local history only; no remote fetch.");
  // View names are matched with their case.
  EXPECT_EQ(refusal([&] { git_review::inspect(row, {{"inspect", "Graph"}}); }), "Unknown Git inspection.");
  // The name "checkout" is known here: what is refused is the missing reference.
  EXPECT_EQ(refusal([&] { git_review::inspect(row, {{"inspect", "checkout"}}); }),
            "Choose a saved revision or branch from this working copy.");
}

// A checkout target beside main: the working copy stays on main and clean.
class Checkout : public GitReview {
 protected:
  // A new branch `name` that holds `files` besides the committed ones.
  std::string target(const std::map<std::string, std::string>& files, const std::string& name = "target") {
    // Starts from main and returns to it below, so one target's files do not end up in the next.
    // Switching back also takes them out of the working copy, which leaves it clean.
    git({"switch", "-q", "-c", name});
    for (const auto& [path, content] : files) write_text(work / path, content);
    commit("Target");
    git({"switch", "-q", "main"});
    return "refs/heads/" + name;
  }
};

TEST_F(Checkout, TheTargetsFilesStayWithinTheirLimits) {
  // Makes the given number of files of equal size; 148 of them with the two committed ones reach
  // the limit of 150.
  auto files_of = [](std::size_t count, std::size_t bytes) {
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < count; ++i) files["f/" + std::to_string(i) + ".md"] = std::string(bytes, 'x');
    return files;
  };
  // The limits are decimal: 150,000 bytes for a file and 700,000 in total. Four files of 150,000,
  // one of 99,977 and the 23 bytes already committed make exactly 700,000. readme.md collides with
  // the committed README.md. An ignore file is accepted at the top but not in a folder, and
  // invalid UTF-8 and a NUL have separate sentences.
  const std::vector<std::tuple<std::string, std::map<std::string, std::string>, std::string>> cases = {
      {"150 files", files_of(148, 1), ""},
      {"151 files", files_of(149, 1), "Checkout currently supports at most 150 text files."},
      {"150,000 bytes", {{"a.md", std::string(150'000, 'x')}}, ""},
      {"150,001 bytes", {{"a.md", std::string(150'001, 'x')}}, "A checkout file exceeds 150 KB: a.md"},
      {"700,000 bytes", {{"a.md", std::string(150'000, 'x')}, {"b.md", std::string(150'000, 'x')},
                         {"c.md", std::string(150'000, 'x')}, {"d.md", std::string(150'000, 'x')},
                         {"e.md", std::string(100'000 - 23, 'x')}}, ""},
      {"700,001 bytes", {{"a.md", std::string(150'000, 'x')}, {"b.md", std::string(150'000, 'x')},
                         {"c.md", std::string(150'000, 'x')}, {"d.md", std::string(150'000, 'x')},
                         {"e.md", std::string(100'000 - 22, 'x')}}, "Checkout exceeds the current 700 KB project limit."},
      {"case collision", {{"readme.md", "x"}}, "Case-colliding paths cannot be checked out on this host."},
      {"no suffix", {{"Makefile", "all:\n"}}, "Checkout contains a file outside the current project scope: Makefile"},
      {"secret-like", {{"MySecretNotes.md", "x"}},
       "Checkout contains a file outside the current project scope: MySecretNotes.md"},
      {"lock file", {{"package-lock.json", "{}"}},
       "Checkout contains a file outside the current project scope: package-lock.json"},
      {"nested ignore file", {{"docs/.gitignore", "x"}},
       "Checkout contains a file outside the current project scope: docs/.gitignore"},
      {"skipped folder", {{"build/x.js", "x"}}, "Checkout contains a file outside the current project scope: build/x.js"},
      {"Latin-1", {{"l.txt", "caf\xe9"}}, "Checkout supports UTF-8 text files only: l.txt"},
      {"NUL", {{"n.txt", std::string("a\0", 2)}}, "Checkout supports text files only: n.txt"},
      {"top ignore file", {{".gitignore", "x\n"}, {".gitattributes", "x\n"}}, ""},
  };
  // Numbers the branches, since creating a branch fails when the name is taken.
  int branch = 0;
  for (const auto& [name, files, sentence] : cases) {
    const auto ref = target(files, "target" + std::to_string(++branch));
    EXPECT_EQ(refusal([&] { git_review::checkout_plan(row, ref); }), sentence) << name;
  }
}

TEST_F(Checkout, TheWorkingCopyMustBeClean) {
  const auto ref = target({{"docs/guide.md", "x"}});
  const auto plan = git_review::checkout_plan(row, ref);
  // The count covers the whole target, the two committed files and the new one, not just what
  // differs.
  EXPECT_EQ(plan["files"], 3);
  EXPECT_EQ(plan["detached"], false);
  EXPECT_EQ(plan["previousHead"], head());
  // The token depends on the state alone: an unchanged copy and target give the same one again.
  EXPECT_EQ(git_review::checkout_plan(row, ref)["reviewToken"], plan["reviewToken"]);

  write_text(work / "notes.md", "untracked\n");
  EXPECT_EQ(refusal([&] { git_review::checkout_plan(row, ref); }),
            "Save or review all uncommitted changes before checkout. No changes are discarded automatically.");
  fs::remove(work / "notes.md");
  // Git treats a merge as unfinished while this file exists, even when no file has changed.
  write_text(work / ".git" / "MERGE_HEAD", head() + "\n");
  EXPECT_EQ(refusal([&] { git_review::checkout_plan(row, ref); }), "Finish the existing Git operation before checkout.");
  fs::remove(work / ".git" / "MERGE_HEAD");
  // An ignored file where the target has one.
  write_text(work / ".git" / "info" / "exclude", "docs/\n");
  // The folder docs/ is now ignored, so git reports a clean copy although the switch would write
  // over this file. The target's paths therefore have to be compared with what is on disk.
  write_text(work / "docs" / "guide.md", "mine\n");
  EXPECT_EQ(refusal([&] { git_review::checkout_plan(row, ref); }),
            "Checkout would replace an untracked or ignored file: docs/guide.md");
}

TEST_F(Checkout, OnlyTheReviewedStateIsSwitchedTo) {
  const auto ref = target({{"docs/guide.md", "x"}});
  const auto token = git_review::checkout_plan(row, ref)["reviewToken"];
  const auto stale = "The working copy or target changed. Preview checkout again.";
  EXPECT_EQ(refusal([&] { git_review::checkout(row, {{"ref", ref}}); }), stale) << "no token";
  // A token is bound to the reference it was made for and cannot be used with another.
  EXPECT_EQ(refusal([&] { git_review::checkout(row, {{"ref", "HEAD"}, {"reviewToken", token}}); }), stale)
      << "another reference";
  // Staging a change and taking it back leaves the files as they were but not the index.
  write_text(work / "README.md", "# Staged\n");
  git({"add", "README.md"});
  git({"reset", "-q", "README.md"});
  git({"checkout", "README.md"});
  EXPECT_EQ(refusal([&] { git_review::checkout(row, {{"ref", ref}, {"reviewToken", token}}); }), stale) << "the index";
  // An ignored source file is no uncommitted change, but its edit is one of the copy.
  write_text(work / ".git" / "info" / "exclude", "notes.md\n");
  write_text(work / "notes.md", "first\n");
  // This token is taken with notes.md already there, so the edit that follows is the one
  // difference.
  const auto before_edit = git_review::checkout_plan(row, ref)["reviewToken"];
  write_text(work / "notes.md", "second\n");
  EXPECT_EQ(refusal([&] { git_review::checkout(row, {{"ref", ref}, {"reviewToken", before_edit}}); }), stale)
      << "an edit";

  const auto previous = head();
  // A new preview after the refusals; its token matches the present state and the switch goes
  // through.
  const auto plan = git_review::checkout_plan(row, ref);
  const auto view = git_review::checkout(row, {{"ref", ref}, {"reviewToken", plan["reviewToken"]}});
  EXPECT_EQ(view["branch"], "target");
  EXPECT_EQ(view["checkout"], plan);
  // Two entries in all, so the refused attempts before left none.
  const auto journal = vault::state(project, "checkout")["entries"];
  ASSERT_EQ(journal.size(), 2u) << journal.dump();
  EXPECT_EQ(journal[0]["title"], "Completed working-copy checkout");
  EXPECT_EQ(journal[1]["title"], "Reviewed working-copy checkout");

  // A commit id in place of a branch name gives a detached head, which the view reports as an
  // empty branch name.
  const auto detached = git_review::checkout_plan(row, previous);
  EXPECT_EQ(git_review::checkout(row, {{"ref", previous}, {"reviewToken", detached["reviewToken"]}})["branch"], "");
  EXPECT_EQ(head(), previous);
}

// The working copy's own configuration names programs: none of them ever runs.
TEST_F(GitReview, ProgramsOfTheCopysOwnConfigurationNeverRun) {
  const auto marker = folder / "ran";
  const auto program = folder / "program.sh";
  // The program leaves the marker and passes its input on, so git can use it as a filter without
  // failing.
  write_text(program, "#!/bin/sh\ntouch " + marker.string() + "\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  // The second filter has a dot in its name and is defined in an included file, so neither reading
  // the main configuration alone nor splitting keys at the first dot would find it.
  write_text(work / ".gitattributes", "*.md filter=evil diff=evil\n*.js filter=in.cluded\n");
  commit("Attributes");
  git({"config", "filter.evil.clean", program.string()});
  git({"config", "filter.evil.smudge", program.string()});
  git({"config", "diff.evil.textconv", program.string()});
  git({"config", "include.path", "more.config"});
  write_text(work / ".git" / "more.config", "[filter \"in.cluded\"]\n\tclean = " + program.string() + "\n");
  git({"config", "log.showSignature", "true"});
  git({"config", "gpg.program", program.string()});
  // A signed commit, so that a signature check would start the gpg program.
  auto object = git({"cat-file", "commit", "HEAD"});
  // A blank line ends the headers of a commit, so the signature goes in front of it. Its further
  // lines begin with a blank, which is how a header is continued.
  object.insert(object.find("\n\n"), "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n -----END PGP SIGNATURE-----");
  // Writes the altered commit as a new object and moves the branch to it.
  git({"update-ref", "HEAD", std::string(platform::text::trim(git({"hash-object", "-t", "commit", "-w", "--stdin"}, object)))});
  write_text(work / "README.md", "# Changed\n");
  write_text(work / "src" / "app.js", "console.log(2);\n");
  commit("Changed");
  // The plain git commands of the preparation may have run the filters, so the marker is cleared
  // before the views are tried.
  fs::remove(marker);
  const auto base = std::string(platform::text::trim(git({"rev-parse", "HEAD~1"})));
  // A file whose stat no longer matches the index, which makes status read it again.
  fs::last_write_time(work / "README.md", fs::file_time_type::clock::now() + std::chrono::hours(1));

  // From here to the check of the marker, the views that read files, logs and differences run one
  // after another; a program started by one of them would leave the marker.
  workers::agent_git::state(row);
  git_review::graph(row, Json::object());
  git_review::comparison(row, {{"base", base}});
  git_review::commit_files(row, Json::object());
  git_review::revision(row, {{"path", "README.md"}});
  // The preview refuses configured filters outright.
  EXPECT_EQ(refusal([&] { git_review::checkout_plan(row, "HEAD"); }),
            "Custom checkout filters are unsupported in this isolated copy.");
  EXPECT_FALSE(fs::exists(marker));
  // The same commands run by plain git do start the program.
  fs::last_write_time(work / "README.md", fs::file_time_type::clock::now() + std::chrono::hours(2));
  // The counter-check: without it, a missing marker could merely mean that the preparation starts
  // nothing. The time was moved once more so that status has to read the file again.
  git({"status"});
  git({"diff", base, "HEAD"});
  EXPECT_TRUE(fs::exists(marker));
}

// A repository inside the copy, linked as a submodule, has a filter of its own: the
// state view and the checkout preview never look into it.
TEST_F(GitReview, ALinkedRepositorysFilterNeverRuns) {
  const auto marker = folder / "ran";
  const auto inner = work / "vendor";
  fs::create_directories(inner);
  test_git(inner, {"init", "-q"});
  write_text(inner / ".gitattributes", "*.md filter=evil\n");
  write_text(inner / "a.md", "inner\n");
  test_git(inner, {"add", "-A"});
  test_git(inner, {"commit", "-q", "-m", "Inner"});
  // Set after the inner commit, so making the repository does not run the filter and the marker
  // does not need clearing.
  test_git(inner, {"config", "filter.evil.clean", "touch " + marker.string() + "; cat"});
  test_git(inner, {"config", "filter.evil.smudge", "touch " + marker.string() + "; cat"});
  // Records the inner head as a submodule entry, which is what leads git's status to look into
  // that folder.
  git({"update-index", "--add", "--cacheinfo",
       "160000," + std::string(platform::text::trim(test_git(inner, {"rev-parse", "HEAD"}))) + ",vendor"});
  git({"commit", "-q", "-m", "Linked"});
  git({"config", "submodule.recurse", "true"});
  // Moves the time of the inner file away from what the inner index recorded. To see whether it
  // changed, git must read it again, and that would run the clean filter.
  auto touch = [&](int hours) {
    fs::last_write_time(inner / "a.md", fs::file_time_type::clock::now() + std::chrono::hours(hours));
  };
  touch(1);
  // The linked folder is not reported as changed, and the preview below refuses it as a submodule.
  EXPECT_EQ(workers::agent_git::state(row)["status"], "");
  EXPECT_EQ(refusal([&] { git_review::checkout_plan(row, "HEAD"); }),
            "Linked files and submodules are unsupported for checkout.");
  EXPECT_FALSE(fs::exists(marker));
  // Another time than before, so that the file again disagrees with the index when plain git looks
  // at it.
  touch(2);
  git({"status"});
  EXPECT_TRUE(fs::exists(marker)) << "plain git does run it";
}

}  // namespace
}  // namespace quorvel::testing
