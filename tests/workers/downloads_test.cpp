// The owner's downloads: the deliverable files of a folder, one file as text, the
// archive read back entry by entry, and the candidate copy of a reviewed task.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "platform/zip.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/project_seed.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {
namespace {

using testing::refusal;
using testing::write_text;

// Given for a well-formed path that is not exported, and also for a file that does not exist, so
// the answer does not reveal which of the two it was.
constexpr const char* NOT_DELIVERABLE = "This file is not a supported project deliverable.";
// Given for the form of the path alone, such as a parent step, a leading slash, a hidden name or
// an empty part.
constexpr const char* RELATIVE = "Use a relative folder or file path without hidden or parent paths.";

// Keeps the runner's data and the project's site as neighbours in one temporary folder, so that
// run records do not show up in a listing of the site. Tasks and the connected project are plain
// files on disk, written by the helpers.
class Downloads : public ::testing::Test {
 protected:
  Downloads() {
    // The folder has to exist first, because SQLite creates a database file but not the folder
    // around it.
    fs::create_directories(data);
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, "node");
  }

  // Names are returned in the order of the listing, unsorted, so that tests comparing them check
  // the order too.
  std::vector<std::string> listed(const fs::path& folder) {
    std::vector<std::string> names;
    const Json listing = project_files(folder);
    for (const auto& file : listing["files"]) names.push_back(file["name"]);
    return names;
  }

  // A task of the project at `path` whose candidate copy holds `files`.
  std::string task(const std::string& path, const std::map<std::string, std::string>& files, bool proposal = true) {
    // A task is a folder data/runs/<id> with project.json, the candidate files and proposal.json.
    // Leaving out the last one gives a review copy that is not ready.
    const std::string rid = platform::uuid::v4();
    const fs::path run = data / "runs" / rid;
    write_text(run / "project.json", platform::json_text({{"path", path}}));
    for (const auto& [name, text] : files) write_text(run / "candidate" / name, text);
    if (proposal) write_text(run / "proposal.json", "{}");
    return rid;
  }
  // Writes the path of the selected project; a candidate is handed out only when its own
  // project.json names the same path.
  void connect(const fs::path& path) { write_text(data / "project.json", platform::json_text({{"path", path.string()}})); }

  // The members below are built from this one and in this order, and torn down in reverse: the
  // runner, which was given a reference to the store, goes before it, and the folder goes last.
  testing::TempFolder temp;
  fs::path folder = fs::canonical(temp.path());
  fs::path data = folder / "data", site = folder / "site";
  std::unique_ptr<service::Store> store;
  std::unique_ptr<service::Runner> runner;
};

TEST_F(Downloads, SecretNamedFilesAreNeverExported) {
  write_text(site / "index.html", "<h1>Home</h1>");
  write_text(site / "private" / "notes.md", "kept: only the last part is filtered");
  write_text(site / "img" / "MySecretLogo.png", "png");
  write_text(site / "img" / "privateer.svg", "<svg/>");
  write_text(site / "img" / "logo.png", "png");
  write_text(site / "Credentials.json", "{}");
  // The name filter looks at the last part of the path and ignores case. MySecretLogo.png goes for
  // "secret" and privateer.svg for "private", while private/notes.md stays because its folder is
  // not judged.
  EXPECT_EQ(listed(site), (std::vector<std::string>{"img/logo.png", "index.html", "private/notes.md"}));
  for (const std::string name : {"img/MySecretLogo.png", "img/privateer.svg", "Credentials.json", "missing.md",
                                 "node_modules/x.js"})
    EXPECT_EQ(refusal([&] { project_files(site, name); }), NOT_DELIVERABLE) << name;
  for (const std::string name : {"../site/index.html", "/index.html", ".env", "img//logo.png"})
    EXPECT_EQ(refusal([&] { project_files(site, name); }), RELATIVE) << name;
  // The archive must hold the same names in the same order as the listing, so both have to apply
  // one filter.
  std::vector<std::string> archived;
  for (const auto& entry : platform::zip::read(project_download(site))) archived.push_back(entry.name);
  EXPECT_EQ(archived, listed(site));
}

TEST_F(Downloads, OneFileComesAsTextOrNull) {
  write_text(site / "index.html", "<h1>Home</h1>");
  write_text(site / "icon.svg", "<svg/>");
  // Five bytes that are not valid UTF-8, so there is no text to show.
  write_text(site / "logo.png", "\x89PNG\xff");
  // An SVG is artwork but also text, so its content is returned, unlike that of a PNG.
  const Json page = project_files(site, std::string("icon.svg"));
  EXPECT_EQ(page, (Json{{"name", "icon.svg"}, {"text", "<svg/>"}, {"bytes", 6},
                        {"sha256", platform::crypto::sha256_hex("<svg/>")}}));
  const Json image = project_files(site, std::string("logo.png"));
  EXPECT_TRUE(image["text"].is_null());
  EXPECT_EQ(image["bytes"], 5);
  // Size and hash come from the raw bytes and are given even where the text is null.
  EXPECT_EQ(image["sha256"], platform::crypto::sha256_hex("\x89PNG\xff"));
  EXPECT_EQ(project_files(site)["scope"],
            "Supported source files and artwork; excludes hidden files, credentials, dependencies and build output.");
}

TEST_F(Downloads, ListingAndArchiveFollowCodePointOrder) {
  for (const char* name : {"b.md", "B.md", "a.b.md", "a/b.md", "a.md"}) write_text(site / name, name);
  // Whole paths are compared, not folder by folder: a full stop (0x2E) sorts before a slash
  // (0x2F), which puts a.md ahead of a/b.md, and capitals come before lower case.
  EXPECT_EQ(listed(site), (std::vector<std::string>{"B.md", "a.b.md", "a.md", "a/b.md", "b.md"}));
  fs::remove_all(site);
  fs::create_directories(site);
  // An empty folder gives an empty array, not null, and an archive that can still be read.
  EXPECT_EQ(project_files(site)["files"], Json::array());
  EXPECT_TRUE(platform::zip::read(project_download(site)).empty());
}

// A file name on disk need not be UTF-8: the listing still answers, with those bytes
// replaced, and the archive keeps the name as its bytes.
TEST_F(Downloads, ANameThatIsNotUtf8IsListedReplacedAndArchivedAsItsBytes) {
  write_text(site / "index.html", "<h1>Home</h1>");
  // The byte FE does not occur in UTF-8. In the listing it becomes the replacement character,
  // whose bytes are EF BF BD.
  write_text(site / "p\xFE.md", "# P");
  const Json listing = project_files(site);
  EXPECT_NO_THROW(platform::json_text(listing));
  EXPECT_EQ(listed(site), (std::vector<std::string>{"index.html", "p\xEF\xBF\xBD.md"}));
  const auto entries = platform::zip::read(project_download(site));
  ASSERT_EQ(entries.size(), 2u);
  // The archive keeps the original byte, so for such a file the archived name and the listed name
  // differ.
  EXPECT_EQ(entries[1].name, "p\xFE.md");
  EXPECT_EQ(entries[1].data, "# P");
}

// A file whose name no one could ask for by name once refused every download of its
// folder, the review copy's included, without saying which file: it is left out.
TEST_F(Downloads, NamesTheRelativeCheckRefusesAreLeftOut) {
  connect(site);
  // These names are legal on a Linux disk but fail the relative-path check: a leading dot, a
  // backslash, a colon with a star, and a folder ending in a full stop.
  const std::map<std::string, std::string> files = {{"index.html", "<h1>Home</h1>"},
                                                    {"..js", "1"},
                                                    {"back\\slash.js", "2"},
                                                    {"colon:star*.js", "3"},
                                                    {"notes./a.md", "4"},
                                                    {"app.js", "5"}};
  for (const auto& [name, text] : files) write_text(site / name, text);
  const std::vector<std::string> kept = {"app.js", "index.html"};
  EXPECT_EQ(listed(site), kept);
  std::vector<std::string> archived;
  for (const auto& entry : platform::zip::read(project_download(site))) archived.push_back(entry.name);
  EXPECT_EQ(archived, kept);
  // The candidate copy holds the same files and must come down to the same two.
  EXPECT_EQ(platform::zip::read(candidate_download(*runner, task(site.string(), files))).size(), kept.size());
}

TEST_F(Downloads, FolderRefusalsPassThrough) {
  write_text(site / "index.html", "<h1>Home</h1>");
  write_text(folder / "shared.png", "png");
  // The link has an accepted suffix, but its target lies outside the site. Unlike an odd name it
  // is not left out: the listing and the archive both refuse as a whole and name the link.
  fs::create_symlink(folder / "shared.png", site / "shared.png");
  EXPECT_EQ(refusal([&] { project_download(site); }), "Linked project inputs are unsupported: shared.png");
  EXPECT_EQ(refusal([&] { project_files(site); }), "Linked project inputs are unsupported: shared.png");
}

TEST_F(Downloads, TheCandidateArchiveMatchesTheCandidateListing) {
  connect(site);
  // Five files of which three are delivered; the accented name is valid UTF-8, so listing and
  // archive agree on it.
  const std::string rid = task(site.string(), {{"index.html", "<h1>New</h1>"},
                                               {"docs/R\xC3\xA9sum\xC3\xA9.md", "# CV"},
                                               {"img/logo.png", "png"},
                                               {"api-secret.json", "{\"key\": \"x\"}"},
                                               {".env", "KEY=1"}});
  const auto entries = platform::zip::read(candidate_download(*runner, rid));
  const Json listing = project_files(data / "runs" / rid / "candidate")["files"];
  // Equal sizes are asserted first because the loop below uses one index for both lists.
  ASSERT_EQ(entries.size(), listing.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, listing[i]["name"]);
    EXPECT_EQ(platform::crypto::sha256_hex(entries[i].data), listing[i]["sha256"]);
  }
  EXPECT_EQ(entries.size(), 3u) << "neither the secret-named nor the hidden file";

  // The same id without hyphens and in capitals still finds the run, whose folder carries the
  // hyphenated lower-case form.
  std::string compact = rid;
  std::erase(compact, '-');
  for (auto& c : compact) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(platform::zip::read(candidate_download(*runner, compact)).size(), 3u);
}

TEST_F(Downloads, CandidateRefusals) {
  const std::string open_here = "Open this review from the selected project.";
  // The run is complete, so the first refusal is due only to there being no connected project yet.
  const std::string rid = task(site.string(), {{"index.html", "x"}});
  EXPECT_EQ(refusal([&] { candidate_download(*runner, rid); }), open_here) << "no project connected";
  connect(site);
  const std::string other = task((folder / "other").string(), {{"index.html", "x"}});
  EXPECT_EQ(refusal([&] { candidate_download(*runner, other); }), open_here);
  // A trailing slash is enough for a mismatch, although it names the same folder: the two paths
  // are not normalised before they are compared.
  const std::string slashed = task(site.string() + "/", {{"index.html", "x"}});
  EXPECT_EQ(refusal([&] { candidate_download(*runner, slashed); }), open_here);
  const std::string early = task(site.string(), {{"index.html", "x"}}, false);
  EXPECT_EQ(refusal([&] { candidate_download(*runner, early); }), "The review copy is not ready yet.");
  // A well-formed id without a run folder is an exception of its own type, whereas the empty id
  // below is refused for its form.
  EXPECT_THROW(candidate_download(*runner, platform::uuid::v4()), FolderUnavailable);
  EXPECT_EQ(refusal([&] { candidate_download(*runner, ""); }), platform::uuid::malformed);
}

}  // namespace
}  // namespace quorvel::workers
