// The capability report and the submission preflight on small fixture folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "project/framework_checks.h"
#include "project/project_profiles.h"
#include "support/project_seed.h"
#include "support/refusal.h"
#include "support/temp_folder.h"

namespace quorvel::project {
namespace {

using testing::refusal;
using testing::write_text;

constexpr const char* CHANGED = "Package commands changed. Save the selected workflow again.";
constexpr const char* INSTALL = "Install the project dependencies before starting build checks.";
constexpr const char* NO_SOURCES = "This folder contains no supported source files.";

class Capabilities : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  // The temporary path is resolved first, since it may itself run through a link. The "site"
  // folder is not created here, which the missing-folder test depends on.
  fs::path root = fs::canonical(temp.path()) / "site";

  // A saved configuration of `root`, with one npm script selected and sealed when `scripts`.
  Json config(bool scripts = false) {
    // Starts from the default workflow. Sealing records the state of package.json in the workflow,
    // so package() has to be called before config(true).
    Json workflow = normalize();
    if (scripts) {
      workflow["checks"]["npmScripts"] = Json::array({{{"name", "build"}}});
      seal(root, workflow);
    }
    return {{"path", root.string()}, {"workflow", workflow}};
  }
  // The extra text goes in just before the closing brace, so it must begin with a comma. A later
  // call overwrites the file, which is how tests make a sealed workflow out of date.
  void package(const std::string& extra = "") {
    write_text(root / "package.json", R"({"scripts": {"build": "node build.js"})" + extra + "}");
  }
};

// Both errors appear together, the missing sources first. Once the folder exists but is empty, the
// folder error goes and the other stays. With nothing to go by, the preset falls back to Software.
TEST_F(Capabilities, AMissingFolderReportsBothFailuresInOrder) {
  const Json report = capabilities(config());
  EXPECT_EQ(report, (Json{{"ready", false},
                          {"errors", {NO_SOURCES, "Project folder is unavailable."}},
                          {"suggestedPreset", "Software"},
                          {"sourceFiles", 0},
                          {"readOnlyAssets", 0},
                          {"ignored", Json::array()},
                          {"limits", "150 text files / 700 KB; read-only assets 64 MiB. Hidden inputs and linked "
                                     "dependencies are unsupported. Review ignored inputs before assigning work."}}));
  fs::create_directories(root);
  EXPECT_EQ(capabilities(config())["errors"], Json::array({NO_SOURCES}));
}

TEST_F(Capabilities, AReadyFolderCountsSourcesAndAssetsAndListsWhatIsIgnored) {
  write_text(root / "index.html", "<h1>Home</h1>");
  write_text(root / "img" / "logo.png", "png");
  write_text(root / ".env", "KEY=1");
  write_text(root / "notes.docx", "binary");
  write_text(root / "node_modules" / "x" / "index.js", "deep");
  write_text(root / ".git" / "HEAD", "ref");
  const Json report = capabilities(config());
  EXPECT_EQ(report["ready"], true) << report.dump();
  EXPECT_EQ(report["errors"], Json::array());
  EXPECT_EQ(report["sourceFiles"], 1);
  EXPECT_EQ(report["readOnlyAssets"], 1);
  // Sorted because the report promises no order. Ignored folders show as one entry with a trailing
  // slash, so x/index.js and HEAD are not listed.
  std::vector<std::string> ignored = report["ignored"];
  std::sort(ignored.begin(), ignored.end());
  EXPECT_EQ(ignored, (std::vector<std::string>{".env", ".git/", "node_modules/", "notes.docx"}));
  // Ignored files alone do not block a submission; preflight refuses on errors.
  EXPECT_NO_THROW(preflight(config()));

  // A linked folder is listed, never entered, and blocks the asset listing.
  write_text(temp / "outside" / "a.md", "# A");
  fs::create_directory_symlink(temp / "outside", root / "linked");
  const Json linked = capabilities(config());
  EXPECT_EQ(linked["errors"], Json::array({"Linked project inputs are unsupported: linked"}));
  EXPECT_NE(std::find(linked["ignored"].begin(), linked["ignored"].end(), "linked/"), linked["ignored"].end());
  EXPECT_EQ(std::find(linked["ignored"].begin(), linked["ignored"].end(), "linked/a.md"), linked["ignored"].end());
}

// Names on disk need not be UTF-8; the report must still be writable as JSON text.
TEST_F(Capabilities, NamesThatAreNotUtf8AreShownWithTheirBytesReplaced) {
  // The bytes FF and FE never occur in valid UTF-8. Each is replaced by U+FFFD, whose encoding is
  // EF BF BD, so "l\xFEnk" is reported as "l\xEF\xBF\xBDnk". The same replacement has to reach the
  // error text and the preflight message, not just the ignored list.
  write_text(root / "index.html", "<h1>Home</h1>");
  write_text(root / "notes\xFF.docx", "binary");
  write_text(temp / "outside" / "a.md", "# A");
  fs::create_directory_symlink(temp / "outside", root / "l\xFEnk");
  const Json report = capabilities(config());
  EXPECT_NO_THROW(platform::json_text(report));
  EXPECT_EQ(report["errors"], Json::array({"Linked project inputs are unsupported: l\xEF\xBF\xBDnk"}));
  std::vector<std::string> ignored = report["ignored"];
  std::sort(ignored.begin(), ignored.end());
  EXPECT_EQ(ignored, (std::vector<std::string>{"l\xEF\xBF\xBDnk/", "notes\xEF\xBF\xBD.docx"}));
  EXPECT_EQ(refusal([&] { preflight(config()); }),
            "Project setup needs attention: Linked project inputs are unsupported: l\xEF\xBF\xBDnk");
}

// A single linked file makes the whole asset listing fail. logo.png, normally an asset, then
// counts as ignored and the asset count is 0, while the source count is not affected.
TEST_F(Capabilities, AFailedAssetListingLeavesTheAssetsAmongTheIgnored) {
  write_text(root / "index.html", "<h1>Home</h1>");
  write_text(root / "img" / "logo.png", "png");
  write_text(temp / "elsewhere.png", "png");
  fs::create_symlink(temp / "elsewhere.png", root / "img" / "shared.png");
  const Json report = capabilities(config());
  EXPECT_EQ(report["errors"], Json::array({"Linked project inputs are unsupported: img/shared.png"}));
  EXPECT_EQ(report["sourceFiles"], 1);
  EXPECT_EQ(report["readOnlyAssets"], 0);
  std::vector<std::string> ignored = report["ignored"];
  std::sort(ignored.begin(), ignored.end());
  EXPECT_EQ(ignored, (std::vector<std::string>{"img/logo.png", "img/shared.png"}));
}

TEST_F(Capabilities, AnOversizedFolderIsRefusedAndItsIgnoredListIsCut) {
  // 160 pages exceed the limit of 150. The source listing then fails as a whole, so the count is 0
  // and not 150, and the ignored list stops at 100 entries. The preset is Software although the
  // pages are Markdown, because no sources were listed to judge by.
  for (int i = 0; i < 160; ++i) write_text(root / ("page" + std::to_string(i) + ".md"), "# page");
  write_text(root / "logo.png", "png");
  const Json report = capabilities(config());
  EXPECT_EQ(report["errors"], Json::array({"Choose a smaller project subfolder (up to 150 source files / 700 KB)."}));
  EXPECT_EQ(report["sourceFiles"], 0);
  EXPECT_EQ(report["readOnlyAssets"], 0);
  EXPECT_EQ(report["ignored"].size(), 100u);
  EXPECT_EQ(report["suggestedPreset"], "Software");
}

TEST_F(Capabilities, NamedPipesAmongTheAssetsAreNeverOpened) {
  write_text(root / "index.html", "<h1>Home</h1>");
  fs::create_directories(root / "img");
  // An ASSERT, because without the pipe the test would say nothing. The pipe has an asset's name
  // but is neither counted nor reported as an error; it simply appears among the ignored.
  ASSERT_EQ(::mkfifo((root / "img" / "logo.png").c_str(), 0600), 0);
  const Json report = capabilities(config());  // would block forever if the pipe were hashed
  EXPECT_EQ(report["ready"], true);
  EXPECT_EQ(report["readOnlyAssets"], 0);
  EXPECT_EQ(report["ignored"], Json::array({"img/logo.png"}));
}

TEST_F(Capabilities, PackageChecksFollowTheSavedScripts) {
  write_text(root / "index.html", "<h1>Home</h1>");
  package();
  // Sealed once against the original package.json. The cases below reuse this configuration after
  // changing the file.
  const Json saved = config(true);
  EXPECT_EQ(capabilities(saved)["ready"], true);
  EXPECT_EQ(capabilities(saved)["suggestedPreset"], "Framework / npm");

  // Adding a name leaves the scripts alone and still counts as a change. Declared dependencies of
  // either kind ask for an install, while empty objects do not. A missing file or an array gives
  // one error in place of the comparison, and the link to itself fails twice, once as a source and
  // once as the package file. Without selected scripts none of this is checked.
  const struct {
    const char* name;
    std::function<void()> change;
    bool scripts_selected;
    Json errors;
  } cases[] = {
      {"package.json edited", [&] { package(R"(, "name": "site")"); }, true, {CHANGED}},
      {"dependencies declared, none installed", [&] { package(R"(, "dependencies": {"a": "1"})"); }, true,
       {CHANGED, INSTALL}},
      {"only devDependencies count", [&] { package(R"(, "dependencies": {}, "devDependencies": {"a": "1"})"); }, true,
       {CHANGED, INSTALL}},
      {"both empty", [&] { package(R"(, "dependencies": {}, "devDependencies": {})"); }, true, {CHANGED}},
      {"package.json removed", [&] { fs::remove(root / "package.json"); }, true, {"No package.json in this project."}},
      {"package.json holds an array", [&] { write_text(root / "package.json", "[1]"); }, true,
       {"package.json must contain a JSON object."}},
      {"package.json is a link to itself",
       [&] {
         fs::remove(root / "package.json");
         fs::create_symlink("package.json", root / "package.json");
       },
       true, {"Linked source files are not supported.", "No package.json in this project."}},
      {"scripts not selected", [&] { package(R"(, "dependencies": {"a": "1"})"); }, false, Json::array()},
  };
  for (const auto& each : cases) {
    // Removed before it is rewritten, because an earlier case may have left a link, and writing
    // would follow it.
    fs::remove(root / "package.json");
    package();
    each.change();
    Json configuration = each.scripts_selected ? saved : config();
    EXPECT_EQ(capabilities(configuration)["errors"], each.errors) << each.name;
  }

  package(R"(, "dependencies": {"a": "1"})");
  // Sealed again with the dependencies in place, so the change error disappears and the missing
  // install stands alone.
  Json installed = config(true);
  EXPECT_EQ(capabilities(installed)["errors"], Json::array({INSTALL}));
  fs::create_directories(temp / "modules");
  // A linked node_modules folder satisfies the install check, even an empty one, and is not
  // reported as a linked input the way other links are.
  fs::create_directory_symlink(temp / "modules", root / "node_modules");
  EXPECT_EQ(capabilities(installed)["errors"], Json::array());

  Json unsealed = saved;
  // Without a stored hash the scripts count as changed, even though package.json is back to its
  // original text.
  unsealed["workflow"]["checks"].erase("npmPackageHash");
  package();
  EXPECT_EQ(capabilities(unsealed)["errors"], Json::array({CHANGED}));
}

TEST_F(Capabilities, PreflightRefusesWithEveryErrorJoined) {
  write_text(root / "index.html", "<h1>Home</h1>");
  package();
  const Json saved = config(true);
  package(R"(, "dependencies": {"a": "1"})");
  // The errors keep the order of the report and are joined with "; ". The message is compared here
  // and the exception type in the next check.
  EXPECT_EQ(refusal([&] { preflight(saved); }),
            std::string("Project setup needs attention: ") + CHANGED + "; " + INSTALL);
  EXPECT_THROW(preflight(saved), UserError);
}

// The order of the rules shows where two could apply: package.json wins over app.py, and one
// Python file wins over documents. Documents needs document files throughout, so data.json turns
// it into Software. Suffixes are case-sensitive, so APP.PY and README.MD fall through to Software
// as well.
TEST_F(Capabilities, PresetsFollowTheFirstRuleThatHolds) {
  const struct {
    std::vector<std::string> files;
    const char* preset;
  } cases[] = {
      {{"package.json", "app.py"}, "Framework / npm"},
      {{"app.py", "README.md"}, "Python"},
      {{"README.md", "notes.txt"}, "Documents"},
      {{"README.md", "data.json"}, "Software"},
      {{"APP.PY", "README.md"}, "Software"},
      {{"README.MD", "notes.txt"}, "Software"},
  };
  for (const auto& each : cases) {
    // The folder is emptied for each row, as a package.json left from the first would decide all
    // the others.
    fs::remove_all(root);
    for (const auto& name : each.files)
      write_text(root / name, name == "package.json" ? R"({"scripts": {"build": "x"}})" : "text");
    EXPECT_EQ(capabilities(config())["suggestedPreset"], each.preset) << each.files[0];
  }
}

TEST_F(Capabilities, OnlyExactlyOneSelectsTheRepositoryLimits) {
  write_text(root / "index.html", "<h1>Home</h1>");
  const std::string standard = capabilities(config())["limits"];
  // Values that resemble 1 but differ by a space, or that merely mean yes, must keep the standard
  // limits; the text is compared exactly and is not parsed as a number.
  for (const char* value : {"0", "true", " 1", "1 "}) {
    ::setenv("TAMSORIC_REPOSITORY_SOURCE", value, 1);
    EXPECT_EQ(capabilities(config())["limits"], standard) << value;
  }
  ::unsetenv("TAMSORIC_REPOSITORY_SOURCE");
  EXPECT_TRUE(standard.starts_with("150 text files / 700 KB"));
}

}  // namespace
}  // namespace quorvel::project
