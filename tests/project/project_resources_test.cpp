/*
 * Checks path rules, the listing of a site's assets and the serving of built preview files.
 * `resources` walks a folder and maps each asset's relative path to its SHA-256; `preview_file`
 * gives out a file only while the manifest, the file list and the file agree. Both refuse a badly
 * formed path with the same sentence as `relative`. The tests work on real files and links below
 * the fixture's root.
 */
#include "project/project_resources.h"

#include <gtest/gtest.h>

#include "service/project_files.h"
#include "shared/preview_server.h"
#include "support/refusal.h"

#include "../shared/pilot_fixture.h"
#include "platform/errors.h"

namespace quorvel::testing {
namespace {

using service::relative;
using service::resources;

using quorvel::testing::refusal;

// Dots inside a part are fine, as in `v1.2`, but a part may not start or end with one. A leading
// space is accepted and a trailing one is refused.
TEST(Relative, AcceptsPlainPartsOnly) {
  const std::string message = "Use a relative folder or file path without hidden or parent paths.";
  for (const std::string name : {"img/logo.png", "v1.2/a.css", " lead/a.css", "a"})
    EXPECT_EQ(refusal([&] { relative(name); }), "") << name;
  for (const std::string name : {"", "/abs.png", "a//b.png", "a/", "./a.png", "../a.png", ".hidden.png",
                                 ".git/a.png", "a\\b.png", "c:/a.png", "a.", "a ", "dir./a.png", "a/./b.png"})
    EXPECT_EQ(refusal([&] { relative(name); }), message) << name;
}

class Resources : public PilotFixture {
 public:
  // The walked folder lies one level below `root`, so a link target can sit beside it, outside the
  // walk.
  fs::path site() const { return root / "site"; }
};

TEST_F(Resources, ListsAssetsByWalkRules) {
  write(site() / "LOGO.PNG", "png");
  write(site() / "img" / "icon.svg", "<svg/>");
  write(site() / "img" / "font.woff2", "font");
  write(site() / ".hidden.png", "hidden");
  write(site() / "node_modules" / "x.png", "skipped");
  write(site() / ".git" / "y.png", "skipped");
  write(site() / "app.js", "js");
  write(site() / "png", "no suffix");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", site() / "dist");  // a linked SKIP folder is ignored
  // `LOGO.PNG` is found because the suffix is compared without case, while a file named just `png`
  // has no suffix. The SVG is left out here and appears only when the second argument is false.
  const Json found = resources(site());
  EXPECT_EQ(found, (Json{{"LOGO.PNG", platform::crypto::sha256_hex("png")},
                         {"img/font.woff2", platform::crypto::sha256_hex("font")}}));
  EXPECT_TRUE(resources(site(), false).contains("img/icon.svg"));
  // A folder that does not exist gives an empty list, not a refusal.
  EXPECT_EQ(resources(root / "missing"), Json::object());
}

TEST_F(Resources, RefusesLinksAndBadNames) {
  write(site() / "img" / "a.png", "a");
  // The link is refused although `.txt` is no asset suffix and its target lies inside the site.
  fs::create_symlink(site() / "img" / "a.png", site() / "img" / "b.txt");
  EXPECT_EQ(refusal([&] { resources(site()); }), "Linked project inputs are unsupported: img/b.txt");
  fs::remove(site() / "img" / "b.txt");
  // An asset below a badly named folder stops the whole listing; it is not skipped.
  write(site() / "odd." / "c.png", "c");
  EXPECT_EQ(refusal([&] { resources(site()); }), "Use a relative folder or file path without hidden or parent paths.");
}

TEST_F(Resources, BoundsAreCheckedBeforeReading) {
  const std::string limit = "Read-only assets exceed the 16 MiB/file, 64 MiB total or 500-file limit.";
  // Resizing sets the length without the test having to build megabytes of content.
  const auto sized = [&](const fs::path& path, std::uintmax_t size) {
    write(path, "");
    fs::resize_file(path, size);
  };
  // Exactly 16 MiB, 16777216 bytes, is accepted; one byte more is refused.
  sized(site() / "one.png", 16u << 20);
  EXPECT_EQ(refusal([&] { resources(site()); }), "");
  sized(site() / "one.png", (16u << 20) + 1);
  EXPECT_EQ(refusal([&] { resources(site()); }), limit);
  // The oversized file must go first, or it would cause the refusal in place of the file count.
  fs::remove_all(site());
  for (int i = 0; i < 500; ++i) write(site() / (std::to_string(i) + ".ico"), "i");
  EXPECT_EQ(resources(site()).size(), 500u);
  write(site() / "extra.ico", "i");
  EXPECT_EQ(refusal([&] { resources(site()); }), limit);
}

TEST_F(Resources, PreviewFileRefusals) {
  const std::string rid = platform::uuid::v4();
  const fs::path run = folder(rid);
  write(run / "static-preview" / "index.html", "<p>x</p>");
  // `gone.css` is listed but has no file until the link is made at the end.
  write(run / "static-preview.json",
        platform::json_text({{"files", {{"index.html", platform::crypto::sha256_hex("<p>x</p>")}, {"gone.css", "0"}}}}));
  // This manifest holds no hash of the file list, so even a listed and unchanged page is refused
  // until the hash is written below.
  write(run / "manifest.json", "{}");
  const auto call = [&](const std::string& path) { return refusal([&] { shared::preview_file(runner, path); }); };
  EXPECT_EQ(call("/built/" + rid), "Unknown build preview.");
  EXPECT_EQ(call("/other/" + rid + "/index.html"), "Unknown build preview.");
  EXPECT_EQ(call("/built/" + rid + "/index.html"), "Preview evidence changed.");
  write(run / "manifest.json", platform::json_text({{"previewSHA256", service::digest(run / "static-preview.json")}}));
  // The path also works without its leading slash and with one at the end.
  EXPECT_EQ(shared::preview_file(runner, "built/" + rid + "/index.html/").bytes, "<p>x</p>");
  EXPECT_EQ(call("/built/" + rid + "/other.html"), "Preview file unavailable.");
  EXPECT_EQ(call("/built/" + rid + "/a//b.html"), "Use a relative folder or file path without hidden or parent paths.");
  fs::create_symlink(run / "static-preview" / "index.html", run / "static-preview" / "gone.css");
  EXPECT_EQ(call("/built/" + rid + "/gone.css"), "Preview file changed.");
}

}  // namespace
}  // namespace quorvel::testing
