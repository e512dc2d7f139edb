// The public skill catalogue and skill packages against the fake code host, which
// serves a real git repository over HTTPS: the guarded fetch, the cache, the pinned
// download and its refusals, review, installation, removal and the agents' reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "support/fake_github.h"
#include "vault/project_knowledge.h"
#include "vault/skill_catalog.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

namespace catalog = skill_catalog;
using quorvel::testing::FakeGithub;
using quorvel::testing::skill_repository;
using quorvel::testing::test_git;

// A URL that fails the check and a refused redirect both get this text.
constexpr const char* HOSTS_ONLY = "Skill sources must use the supported public HTTPS hosts.";

std::string tree(const std::string& folder) { return "[source](https://github.com/acme/skills/tree/main/" + folder + ")"; }

// The rows cover what the parser must keep and drop. "Site" links to the catalogue's own site and
// is kept, "Other" links to an unsupported host, and the last two rows repeat the folder of the
// first, one of them without its closing bar. The served README and the direct parsing test share
// this text, so a new row changes both.
std::string page() {
  return "# Skill catalogue\n"
         "#### Not a category\n"
         "## Writing\n"
         "| Name | Description | Source |\n"
         "|---|---|---|\n"
         "| **Tidy** | Keeps `code` tidy | " + tree("skills/tidy") + " |\n"
         "| Many | 61 files | " + tree("skills/many") + " |\n"
         "| Deep | six levels | " + tree("skills/deep") + " |\n"
         "| Case | colliding names | " + tree("skills/case") + " |\n"
         "| Link | a linked file | " + tree("skills/link") + " |\n"
         "### _Elsewhere_\n"
         "| Site | on the catalogue site | [page](https://skills.quorvel.dev/entry) |\n"
         "| Other | another host | [page](https://example.com/skill) |\n"
         "| Tidy | listed twice | " + tree("skills/tidy") + " |\n"
         "| Open | no closing bar | " + tree("skills/tidy") + "\n";
}

// exact.txt has 150000 bytes and big.txt one more, on either side of the limit for text reads.
// bin.dat is built from a C string, which ends at its zero byte, so it holds just 0xff 0xfe, which
// is not valid UTF-8; nul.txt passes its length of 3 to keep the zero. The preview test counts the
// seven files of skills/tidy.
std::vector<std::pair<std::string, std::string>> repository_files() {
  std::vector<std::pair<std::string, std::string>> files = {
      {"README.md", page()},
      {"LICENSE", "Test licence text\n"},
      {"skills/tidy/SKILL.md", "Keep functions short.\n"},
      {"skills/tidy/notes.txt", "Read the notes.\n"},
      {"skills/tidy/run.sh", "#!/bin/sh\necho tidy\n"},
      {"skills/tidy/exact.txt", std::string(150000, 'e')},
      {"skills/tidy/big.txt", std::string(150001, 'b')},
      {"skills/tidy/bin.dat", "\xff\xfe\x00"},
      {"skills/tidy/nul.txt", std::string("a\0b", 3)},
      {"skills/deep/SKILL.md", "Deep.\n"},
      {"skills/deep/a/b/c/d/e/f/g.md", "six\n"},
      {"skills/case/SKILL.md", "Case.\n"},
      {"skills/case/Read.md", "one\n"},
      {"skills/case/read.md", "two\n"},
      {"skills/link/SKILL.md", "Link.\n"},
      {"site/entry", "<a href=\"https://github.com/acme/skills/tree/main/skills/tidy\">source</a>."},
  };
  // With SKILL.md the folder has 61 files, one more than the 60 a skill may have.
  files.emplace_back("skills/many/SKILL.md", "Many.\n");
  for (int i = 0; i < 60; ++i) files.emplace_back("skills/many/f" + std::to_string(i) + ".md", "f\n");
  return files;
}

// The repository and its server live for the whole suite, while each test gets its own vault, data
// folder and settings. A misbehaviour or a logged request of one test is therefore visible to the
// next: SetUp clears the first, and tests compare request counts with a starting value.
class SkillCatalogTest : public VaultTest {
 protected:
  static void SetUpTestSuite() {
    repository_ = new quorvel::testing::TempFolder;
    skill_repository(repository_->path(), repository_files(), {{"skills/link/alias", "SKILL.md"}});
    ::chmod((repository_->path() / "skills/tidy/run.sh").c_str(), 0755);
    // Git records the executable bit only when the changed mode is staged and committed. run.sh
    // has to be executable in the repository, or the later check that its stored copy is not would
    // prove nothing.
    test_git(repository_->path(), {"add", "-A"});
    test_git(repository_->path(), {"commit", "-q", "-m", "modes"});
    github_ = new FakeGithub(repository_->path());
  }
  static void TearDownTestSuite() {
    delete github_;
    delete repository_;
  }

  // The URLs keep their public host names, because the host check judges them, while connect_to
  // and ca_file direct the connections to the fake host and its certificate authority. Clearing
  // the misbehaviour matters since some tests, such as the one with the dripping host, end with it
  // still set.
  void SetUp() override {
    catalog::setup(project);
    github_->misbehave("");
    given.connect_to = github_->connect_to();
    given.ca_file = github_->ca_file().string();
    given.catalog = "https://raw.githubusercontent.com/acme/skills/main/README.md";
    given.site_host = quorvel::testing::SKILL_SITE;
  }

  static std::string head() {
    std::string sha = test_git(repository_->path(), {"rev-parse", "HEAD"});
    sha.pop_back();
    return sha;
  }

  // Reads the saved catalogue without a refresh, so a test must have refreshed into the same data
  // folder first; before that there are no entries and this throws.
  std::string entry_id(const std::string& name) const {
    const Json view = catalog::catalog(given, data);
    for (const auto& entry : view["entries"])
      if (entry["name"] == name) return entry["id"];
    throw std::runtime_error("no entry " + name);
  }

  Json act(Json body) const { return catalog::action(given, data, project, body); }

  Json preview(const std::string& name) const { return act({{"action", "preview"}, {"entryId", entry_id(name)}}); }

  // The request repeats the id, version and hash that the given package carried when it was
  // previewed. A package kept from before a change thus serves as an outdated request.
  Json install(const Json& package) const {
    return act({{"action", "install"}, {"id", package["id"]}, {"version", package["version"]},
                {"reviewHash", package["reviewHash"]}});
  }

  std::int64_t packages() const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    return connection.query_one("SELECT COUNT(*) AS n FROM skill_packages")->integer("n");
  }

  std::size_t stored_folders() const {
    const auto folder = vault_folder() / "skill-packages";
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  static inline quorvel::testing::TempFolder* repository_ = nullptr;
  static inline FakeGithub* github_ = nullptr;
  catalog::Settings given = catalog::settings();
  quorvel::testing::TempFolder data_folder;
  // data_folder must be declared first, as members are built in order of declaration. The inner
  // folder is left for the first saved refresh to create.
  fs::path data = data_folder.path() / "data";
};

// Each refused URL breaks one condition: the scheme, the port, a user name, a password without a
// user name, or the host. github.com is refused as well, although catalogue links point there:
// such a link names a source and is not itself a download address.
TEST_F(SkillCatalogTest, OnlyHttpsOnTheFourHostsIsAllowed) {
  for (const std::string refused : {"http://raw.githubusercontent.com/a", "https://raw.githubusercontent.com:8443/a",
                                    "https://user@api.github.com/a", "https://:secret@api.github.com/a",
                                    "https://github.com/acme/skills", "https://evil.example/a", "ftp://api.github.com/"})
    EXPECT_EQ(refusal([&] { catalog::allowed_url(given, refused); }), HOSTS_ONLY) << refused;
  // The default port may be written out and the host's case is ignored, yet the URL comes back
  // exactly as given, so API.GITHUB.COM keeps its capitals.
  for (const std::string allowed : {"https://raw.githubusercontent.com:443/a", "https://API.GITHUB.COM/repos",
                                    "https://www.skills.quorvel.dev/x", "https://skills.quorvel.dev"})
    EXPECT_EQ(catalog::allowed_url(given, allowed), allowed);
}

TEST_F(SkillCatalogTest, ParsingKeepsRowsThatLinkToRepositoriesOnce) {
  const Json entries = catalog::parse_catalog(given, page());
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Tidy", "Many", "Deep", "Case", "Link", "Site"}));
  EXPECT_EQ(entries[0]["description"], "Keeps code tidy");
  EXPECT_EQ(entries[0]["url"], "https://github.com/acme/skills/tree/main/skills/tidy");
  EXPECT_EQ(entries[0]["category"], "Writing");
  EXPECT_EQ(entries[0]["owner"], "acme");
  EXPECT_EQ(entries[0]["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(entries[5]["category"], "Elsewhere");
  EXPECT_EQ(entries[5]["owner"], "Source page");
  // The two rows need different folders; with the same one the second would be dropped as a repeat
  // and index 1 would not exist.
  EXPECT_EQ(catalog::parse_catalog(given, "## Same\n| a | b | " + tree("x") + " |\n### _Same_\n| c | d | " + tree("y") +
                                              " |\n")[1]["category"],
            "Same");
}

TEST_F(SkillCatalogTest, OnlyARefreshReachesTheNetworkAndAFailedOneKeepsTheFile) {
  auto view = catalog::catalog(given, data);
  EXPECT_EQ(view, Json({{"entries", Json::array()}, {"fetchedAt", 0}, {"source", given.catalog}, {"stale", true},
                        {"networkOnOpen", false}}));
  const auto seen = github_->requests().size();
  view = catalog::catalog(given, data, true);
  EXPECT_EQ(github_->requests().size(), seen + 1);
  EXPECT_EQ(view["stale"], false);
  EXPECT_FALSE(view.contains("error"));
  const std::string saved = platform::files::read_file(data / "skill-catalog.json");
  const Json file = platform::parse_json(saved);
  std::vector<std::string> keys;
  for (auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "fetchedAt", "source", "sha256"}));
  EXPECT_EQ(fs::status(data / "skill-catalog.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  catalog::catalog(given, data);
  EXPECT_EQ(github_->requests().size(), seen + 1);

  // The failures differ in kind: a page without usable rows, a refused redirect, and a body over
  // the limit. The view still has the old entries, and the file is compared byte for byte, so not
  // even its timestamp may change.
  for (const std::string word : {"no-rows", "redirect", "oversize 2097152"}) {
    github_->misbehave(word);
    view = catalog::catalog(given, data, true);
    EXPECT_TRUE(view.contains("error")) << word;
    EXPECT_EQ(view["entries"], file["entries"]) << word;
    EXPECT_EQ(platform::files::read_file(data / "skill-catalog.json"), saved) << word;
  }
  github_->misbehave("no-rows");
  EXPECT_EQ(catalog::catalog(given, data, true)["error"], "The catalog format changed; the previous copy is retained.");
  for (const auto& entry : fs::directory_iterator(data)) EXPECT_EQ(entry.path().extension(), ".json");

  // A save that fails shows the fresh entries beside its error, cut to 300 characters.
  github_->misbehave("");
  // Each name has 200 characters, short enough for a single path component, but together they make
  // a path of over 400, so a message that quotes it has to be cut.
  const fs::path blocked = data_folder.path() / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(blocked.parent_path());
  // A plain file in this place means that no data folder can be made beneath it, so the save fails
  // after the fetch has succeeded.
  platform::files::atomic_write(blocked, "x");
  view = catalog::catalog(given, blocked / "data", true);
  EXPECT_EQ(platform::text::code_points(view["error"].get<std::string>()), 300u) << view["error"];
  EXPECT_EQ(view["entries"], file["entries"]);
}

TEST_F(SkillCatalogTest, FetchReadsAtMostTheLimitAndOneByteMore) {
  const std::string url = "https://raw.githubusercontent.com/acme/skills/main/README.md";
  // With 2097151 the body comes out at exactly MAX_BYTES and is accepted; with one more it is
  // refused. Reading one byte past the limit is what lets fetch tell a full body from one that is
  // too long.
  github_->misbehave("oversize 2097151");
  EXPECT_EQ(catalog::fetch(given, url).size(), catalog::MAX_BYTES);
  github_->misbehave("oversize 2097152");
  EXPECT_EQ(refusal([&] { catalog::fetch(given, url); }), "This skill response exceeds the download limit.");
  github_->misbehave("redirect");
  const auto seen = github_->requests().size();
  EXPECT_EQ(refusal([&] { catalog::fetch(given, url); }), HOSTS_ONLY);
  // One request went out and was answered with the redirect; no second one followed it.
  EXPECT_EQ(github_->requests().size(), seen + 1);
  EXPECT_EQ(refusal([&] { catalog::fetch(given, "http://raw.githubusercontent.com/x"); }), HOSTS_ONLY);
  EXPECT_EQ(github_->requests().size(), seen + 1);
}

// A host that sends a byte every 15 s never stalls a read past 20 s: the deadline of
// the whole request ends it.
TEST_F(SkillCatalogTest, ADrippingHostIsCutOffAtTheRequestDeadline) {
  github_->misbehave("drip");
  const auto started = std::chrono::steady_clock::now();
  try {
    catalog::fetch(given, "https://raw.githubusercontent.com/acme/skills/main/README.md");
    ADD_FAILURE() << "the dripping answer was accepted";
  } catch (const platform::http::FetchFailure& failure) {
    EXPECT_EQ(failure.kind, platform::http::FetchFailure::Kind::timeout) << failure.what();
  }
  // An earlier end would mean that something other than the deadline stopped the request. The
  // second of slack allows for imprecise timing, and the test runs for about the whole deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, given.deadline - std::chrono::seconds(1));
}

TEST_F(SkillCatalogTest, PreviewPinsTheCommitAndStoresPrivateFiles) {
  catalog::catalog(given, data, true);
  const Json package = preview("Tidy");
  EXPECT_EQ(package["status"], "preview");
  EXPECT_EQ(package["version"], 1);
  EXPECT_EQ(package["commit"], head());
  EXPECT_EQ(package["name"], "acme/Tidy");
  EXPECT_EQ(package["folder"], "skills/tidy");
  EXPECT_EQ(package["instructions"], "Keep functions short.\n");
  EXPECT_EQ(package["license"]["path"], "LICENSE");
  EXPECT_EQ(package["license"]["text"], "Test licence text\n");
  // These are the files under skills/tidy; the licence comes from the repository root and is
  // reported apart from them.
  EXPECT_EQ(package["files"].size(), 7u);
  EXPECT_EQ(package["reviewHash"].get<std::string>().size(), 64u);
  const fs::path files = vault_folder() / "skill-packages" / package["id"].get<std::string>() / "files";
  EXPECT_EQ(platform::files::read_file(files / "run.sh"), "#!/bin/sh\necho tidy\n");
  // The executable bit committed in the repository is dropped, so a stored script can be read and
  // written by its owner but not run directly.
  EXPECT_EQ(fs::status(files / "run.sh").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(count("title='Downloaded skill for review'"), 1);

  // The owner's file preview.
  const std::string pid = package["id"];
  auto read = catalog::preview_resource(project, pid, "notes.txt");
  EXPECT_EQ(read, Json({{"path", "notes.txt"}, {"text", "Read the notes.\n"}, {"sha256", package["files"]["notes.txt"]["sha256"]}}));
  EXPECT_EQ(catalog::preview_resource(project, pid, "exact.txt")["text"].get<std::string>().size(), 150000u);
  const std::string binary = "Binary resource. Its size and hash are shown in the package manifest.";
  // The path check comes before the lookup in the manifest, so "../x" and ".GIT/x" get a different
  // answer from the merely unlisted missing.txt. nul.txt counts as binary here because of its zero
  // byte, although it is valid UTF-8; the agents' read returns it as text.
  struct Case {
    std::string name, refusal;
  } cases[] = {{"big.txt", "Text previews support files up to 150 KB."}, {"nul.txt", binary}, {"bin.dat", binary},
               {"missing.txt", "Choose a listed resource."},       {"../x", "The skill contains an invalid file path."},
               {".GIT/x", "The skill contains an invalid file path."}};
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(refusal([&] { catalog::preview_resource(project, pid, name); }), expected) << name;
  // The edit goes round the component, so the manifest still holds the old hash. Both the preview
  // of this file and the installation of the whole package must notice the difference.
  platform::files::atomic_write(files / "notes.txt", "edited");
  EXPECT_EQ(refusal([&] { catalog::preview_resource(project, pid, "notes.txt"); }), "This resource changed after download.");
  EXPECT_EQ(refusal([&] { install(package); }), "This downloaded package changed. Preview a fresh copy before installing.");
}

TEST_F(SkillCatalogTest, EveryRefusedPreviewStoresNothing) {
  catalog::catalog(given, data, true);
  // An empty misbehaviour means that the folder's own content is the reason for the refusal.
  struct Case {
    std::string entry, misbehaviour, refusal;
  } cases[] = {
      {"Many", "", "Choose one skill folder with at most 60 files."},
      {"Deep", "", "The skill has excessive nesting or case-colliding paths."},
      {"Case", "", "The skill has excessive nesting or case-colliding paths."},
      {"Link", "", "Linked skill files and submodules are unsupported."},
      {"Tidy", "bad-blob", "A downloaded file does not match the pinned Git blob."},
      {"Tidy", "upper-commit", "The source did not return an immutable commit."},
      {"Tidy", "short-commit", "The source did not return an immutable commit."},
      {"Tidy", "truncated", "This repository listing is incomplete; choose a smaller source."},
      {"Tidy", "redirect", HOSTS_ONLY},
  };
  const auto records = count();
  for (const auto& [entry, misbehaviour, expected] : cases) {
    const std::string id = entry_id(entry);
    github_->misbehave(misbehaviour);
    EXPECT_EQ(refusal([&] { act({{"action", "preview"}, {"entryId", id}}); }), expected) << entry << misbehaviour;
    github_->misbehave("");
  }
  EXPECT_EQ(refusal([&] { act({{"action", "preview"}, {"entryId", "nope"}}); }), "Refresh the catalog and select an entry.");
  EXPECT_EQ(packages(), 0);
  EXPECT_EQ(stored_folders(), 0u);
  EXPECT_EQ(count(), records);

  // A preview whose row cannot be stored takes its files away again.
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // The trigger lets the download succeed and makes just the insert of the package row fail.
    connection.script("CREATE TRIGGER refused BEFORE INSERT ON skill_packages BEGIN SELECT RAISE(FAIL, 'refused'); END");
  }
  EXPECT_NE(refusal([&] { preview("Tidy"); }), "");
  EXPECT_EQ(stored_folders(), 0u);
}

TEST_F(SkillCatalogTest, InstallReviewedPackagesAsDisabledSkillsAndRemoveThem) {
  catalog::catalog(given, data, true);
  // This entry links to a page on the catalogue site. The preview follows the repository link
  // found in that page, so its source is the GitHub folder and not the page.
  const Json package = preview("Site");
  EXPECT_EQ(package["source"], "https://github.com/acme/skills/tree/main/skills/tidy");
  const std::string pid = package["id"];
  const std::string changed = "This skill package changed. Refresh before continuing.";
  EXPECT_EQ(refusal([&] { act({{"action", "install"}, {"id", pid}, {"version", 1}}); }),
            "Review this exact package before installing.");
  // A version given as text does not match the number 1, so it is answered like an outdated one.
  EXPECT_EQ(refusal([&] { act({{"action", "install"}, {"id", pid}, {"version", "1"}, {"reviewHash", package["reviewHash"]}}); }),
            changed);
  EXPECT_EQ(refusal([&] { act({{"action", "drop"}, {"id", pid}, {"version", 1}}); }), "Unknown skill catalog action.");
  EXPECT_EQ(refusal([&] { act({{"action", "drop"}}); }), platform::uuid::malformed);

  // The id is accepted in braces and capitals, but the answer and the stored skill use the plain
  // lower-case form. The cast to unsigned char is needed because toupper is undefined for most
  // negative values.
  std::string braced = "{" + pid + "}";
  for (auto& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(act({{"action", "install"}, {"id", braced}, {"version", 1}, {"reviewHash", package["reviewHash"]}}),
            Json({{"saved", true}, {"id", pid}}));
  EXPECT_EQ(count("title='Approved project skill installation'"), 1);
  auto skills = project_knowledge::state(project)["skills"];
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["id"], pid);
  // Installing is not enabling: the skill is refused to readers until the owner saves it with
  // enabled set, which raises its version from 1 to 2.
  EXPECT_EQ(skills[0]["enabled"], 0);
  EXPECT_EQ(skills[0]["version"], 1);
  EXPECT_EQ(refusal([&] { project_knowledge::skill(project, pid); }), "This skill is unavailable or disabled.");
  project_knowledge::action(project, {{"action", "save-skill"}, {"id", pid}, {"name", skills[0]["name"]},
                                      {"instructions", skills[0]["instructions"]}, {"enabled", true}, {"version", 1}});
  const Json skill = project_knowledge::skill(project, pid);
  EXPECT_EQ(skill["version"], 2);

  // The agents' reads.
  auto answer = catalog::resources(project, skill, std::nullopt);
  EXPECT_EQ(answer["commit"], head());
  EXPECT_EQ(answer["resources"], package["files"]);
  EXPECT_EQ(catalog::resources(project, skill, "nul.txt")["resource"]["text"], std::string("a\0b", 3));
  EXPECT_EQ(catalog::resources(project, skill, "notes.txt")["resource"],
            Json({{"path", "notes.txt"}, {"text", "Read the notes.\n"}}));
  // NOTES.txt is refused because names are matched with their exact case. An absolute path fails
  // the path check instead.
  struct Case {
    std::string name, refusal;
  } cases[] = {{"big.txt", "Resource text reads support up to 150 KB."},
               {"bin.dat", "This resource is binary; text reading is unavailable."},
               {"NOTES.txt", "Choose a resource listed in this skill package."},
               {"/etc/passwd", "The skill contains an invalid file path."}};
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(refusal([&] { catalog::resources(project, skill, name); }), expected) << name;
  const fs::path files = vault_folder() / "skill-packages" / pid / "files";
  platform::files::atomic_write(files / "notes.txt", "edited");
  EXPECT_EQ(refusal([&] { catalog::resources(project, skill, "notes.txt"); }),
            "This skill resource changed after installation.");
  const Json owner_skill = {{"id", platform::uuid::v4()}, {"name", "own"}};
  // A skill the owner wrote has no package behind it, so it comes back unchanged even when a
  // resource is asked for.
  EXPECT_EQ(catalog::resources(project, owner_skill, "notes.txt"), owner_skill);

  // A second package of the same source waits for the first to go.
  const Json second = preview("Tidy");
  // The first package came through Site and this one through Tidy, yet both have the same source.
  // The rule of one installation per source compares the repository folder, not the catalogue
  // entry.
  EXPECT_EQ(second["source"], package["source"]);
  EXPECT_EQ(refusal([&] { install(second); }),
            "A package from this source is already installed. Remove it before replacing it.");
  EXPECT_EQ(act({{"action", "remove"}, {"id", pid}, {"version", 2}}), Json({{"saved", true}, {"id", pid}}));
  EXPECT_TRUE(project_knowledge::state(project)["skills"].empty());
  // Removal takes the skill out of the active inventory but leaves the package's files in the
  // vault.
  EXPECT_TRUE(fs::exists(files / "run.sh"));
  EXPECT_EQ(count("title='Removed project skill from active inventory' AND body LIKE '%retainedVaultArchive%'"), 1);
  EXPECT_EQ(refusal([&] { install(package); }), changed);
  auto listed = catalog::state(given, data, project)["packages"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], second["id"]);
}

TEST_F(SkillCatalogTest, RacingInstallsOfOneSourceLeaveOneInstalledAndTellTheTruth) {
  catalog::catalog(given, data, true);
  const Json first = preview("Tidy"), second = preview("Tidy");
  EXPECT_NE(first["id"], second["id"]);
  // The hash does not depend on the package's id, so two previews of the same commit agree on it.
  EXPECT_EQ(first["reviewHash"], second["reviewHash"]);
  // Each thread writes its own element and both are joined before the reads, so no lock is needed.
  std::string outcomes[2];
  std::thread a([&] { outcomes[0] = refusal([&] { install(first); }); });
  std::thread b([&] { outcomes[1] = refusal([&] { install(second); }); });
  a.join();
  b.join();
  // Either thread may win, so the outcomes are compared without regard to order. The empty text is
  // the successful installation.
  std::multiset<std::string> seen(std::begin(outcomes), std::end(outcomes));
  EXPECT_EQ(seen, (std::multiset<std::string>{
                      "", "A package from this source is already installed. Remove it before replacing it."}));
  EXPECT_EQ(count("title='Approved project skill installation'"), 1);
  EXPECT_EQ(project_knowledge::state(project)["skills"].size(), 1u);
}

}  // namespace
}  // namespace quorvel::vault::testing
