// Freezing a task's static build output and serving it back only while every digest
// still holds; copying read-only assets with their proof.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "project/project_resources.h"
#include "service/project_files.h"
#include "service/store.h"
#include "shared/preview_server.h"
#include "support/full_disk.h"
#include "support/refusal.h"

#include "../shared/pilot_fixture.h"

namespace quorvel::testing {
namespace {

using project::freeze_preview;
using shared::preview_file;

constexpr const char* RELATIVE = "Use a relative folder or file path without hidden or parent paths.";
// Also the answer when the output folder is missing altogether or its page is named INDEX.HTML.
constexpr const char* NO_INDEX =
    "Selected static build output has no index.html. Persistent server previews are unsupported.";
constexpr const char* LINKED = "Linked build output is unsupported.";

// Sets up a run with a proposal and a small built site. freeze_preview copies the site into
// static-preview, lists the digests in static-preview.json and points the proposal at the copy.
// preview_file then serves from the copy, provided the manifest holds the digest of that list,
// which record_evidence writes.
class StaticPreview : public PilotFixture {
 public:
  StaticPreview() : rid(platform::uuid::v4()), run(folder(rid)), output(run / "framework-workspace" / "dist") {
    // The path /old shows whether a freeze has rewritten the proposal: it stays when nothing was
    // frozen or the freeze failed.
    write(run / "proposal.json", R"({"summary": "Built site", "previewPath": "/old"})");
    write(output / "index.html", "<h1>Built</h1>");
    write(output / "assets" / "app.js", "console.log(1);");
    write(output / "assets" / "LOGO.PNG", "png");
  }

  // An empty string means the freeze succeeded. By default it freezes the dist folder that the
  // constructor fills.
  std::string freeze(const Json& meta = {{"previewOutput", "dist"}}) {
    return refusal([&] { freeze_preview(run, meta); });
  }
  // Records the evidence digest as the task pipeline does after a successful freeze.
  void record_evidence() {
    // The evidence lists a digest for each frozen file, so this one value pins the whole preview.
    // Any later change to static-preview.json makes it stale.
    write(run / "manifest.json", platform::json_text({{"previewSHA256", service::digest(run / "static-preview.json")}}));
  }
  // Drops the served bytes and keeps the message: an empty string means the file was served.
  std::string served(const std::string& path) { return refusal([&] { preview_file(runner, path); }); }

  // Members are initialised in declaration order, and run is built from rid and output from run,
  // so these must stay in this order.
  std::string rid;
  fs::path run, output;
};

TEST_F(StaticPreview, FreezesEveryFileWithItsDigestAndPointsTheProposalAtIt) {
  ASSERT_EQ(freeze(), "");
  const Json evidence = platform::read_json_file(run / "static-preview.json");
  ASSERT_EQ(evidence["files"].size(), 3u);
  EXPECT_EQ(evidence["files"].begin().key(), "index.html");  // a folder's files before its subfolders
  EXPECT_EQ(evidence["files"]["assets/app.js"], platform::crypto::sha256_hex("console.log(1);"));
  // The sizes of index.html, app.js and LOGO.PNG: 32 bytes in all.
  EXPECT_EQ(evidence["bytes"], 14 + 15 + 3);
  EXPECT_EQ(read(run / "static-preview" / "assets" / "LOGO.PNG"), "png");
  const Json proposal = platform::read_json_file(run / "proposal.json");
  // Only previewPath changes; the summary from the constructor must survive.
  EXPECT_EQ(proposal, (Json{{"summary", "Built site"}, {"previewPath", "/built/" + rid + "/index.html"}}));
  // Checks the start of the message alone, so whatever follows File exists is free to vary.
  EXPECT_EQ(freeze().rfind("File exists", 0), 0u) << "a second freeze never rebuilds the preview";

  // The constructor writes no manifest, so without this call the requests below would be refused.
  record_evidence();
  const std::string upper = [&] {
    std::string text = rid;
    // Goes through unsigned char because toupper is undefined for negative values other than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // A missing leading slash, an extra trailing slash and a run id in capitals all reach the same
  // page.
  for (const std::string& path : {"/built/" + rid + "/index.html", "built/" + rid + "/index.html",
                                  "/built/" + rid + "/index.html/", "/built/" + upper + "/index.html"}) {
    const auto file = preview_file(runner, path);
    EXPECT_EQ(file.bytes, "<h1>Built</h1>") << path;
    // Compares nine characters, the length of text/html, which leaves room for a charset after it.
    EXPECT_EQ(file.type.substr(0, 9), "text/html") << path;
  }
  EXPECT_EQ(preview_file(runner, "/built/" + rid + "/assets/LOGO.PNG").type, "image/png");
}

TEST_F(StaticPreview, NothingIsWrittenWithoutAnOutput) {
  // A missing, null or empty output means there is nothing to freeze. That is a success, and the
  // proposal keeps its old path.
  for (const Json& meta : {Json::object(), Json{{"previewOutput", nullptr}}, Json{{"previewOutput", ""}}}) {
    EXPECT_EQ(freeze(meta), "") << meta.dump();
    EXPECT_FALSE(fs::exists(run / "static-preview"));
    EXPECT_EQ(platform::read_json_file(run / "proposal.json")["previewPath"], "/old");
  }
}

TEST_F(StaticPreview, RefusalsLeaveNoPreview) {
  // The output is Json so that a case can pass a number. Links get two messages: an output that is
  // itself a link, or that resolves outside the workspace, is called outside, while a link within
  // the output or above it inside the workspace is called linked.
  const struct {
    const char* name;
    std::function<void()> arrange;
    Json output;
    std::string expected;
  } cases[] = {
      {"trailing slash", [] {}, "dist/", RELATIVE},
      {"hidden output folder", [] {}, ".next", RELATIVE},
      {"not text", [] {}, 7, RELATIVE},
      {"missing output", [] {}, "build", NO_INDEX},
      {"capital entry page", [&] { fs::rename(output / "index.html", output / "INDEX.HTML"); }, "dist", NO_INDEX},
      {"hidden file inside", [&] { write(output / ".env", "KEY=1"); }, "dist", RELATIVE},
      {"file in a hidden folder", [&] { write(output / ".cache" / "a.js", "x"); }, "dist", RELATIVE},
      {"source map", [&] { write(output / "assets" / "app.js.map", "{}"); }, "dist",
       "Unsupported static output: assets/app.js.map"},
      {"named pipe", [&] { ::mkfifo((output / "assets" / "live.js").c_str(), 0600); }, "dist",
       "Unsupported static output: assets/live.js"},
      {"linked file", [&] { fs::create_symlink(output / "index.html", output / "assets" / "copy.html"); }, "dist",
       LINKED},
      {"linked output", [&] { fs::create_directory_symlink(output, run / "framework-workspace" / "alias"); }, "alias",
       "Static build output is outside the check workspace."},
      {"output outside the check copy",
       [&] {
         // The link is a parent of the output and leads out of the workspace, so the site it
         // reaches is not part of the check copy.
         write(root / "elsewhere" / "site" / "index.html", "x");
         fs::create_directory_symlink(root / "elsewhere", run / "framework-workspace" / "out");
       },
       "out/site", "Static build output is outside the check workspace."},
      {"linked parent folder",
       [&] {
         // Shaped like the case before, but the link's target lies inside the workspace, so the
         // refusal is about the link itself.
         write(run / "framework-workspace" / "real" / "site" / "index.html", "x");
         fs::create_directory_symlink(run / "framework-workspace" / "real", run / "framework-workspace" / "via");
       },
       "via/site", LINKED},
  };
  for (const auto& each : cases) {
    // Rebuilds the workspace for each case, so one case's hidden file, pipe or link cannot cause
    // the next refusal.
    fs::remove_all(run / "framework-workspace");
    write(output / "index.html", "<h1>Built</h1>");
    // The pipe and link cases need this folder, since neither mkfifo nor create_symlink makes
    // missing parents.
    fs::create_directories(output / "assets");
    each.arrange();
    EXPECT_EQ(freeze({{"previewOutput", each.output}}), each.expected) << each.name;
    // Both are checked because a refused freeze must leave neither copied files nor evidence to
    // serve them by.
    EXPECT_FALSE(fs::exists(run / "static-preview")) << each.name;
    EXPECT_FALSE(fs::exists(run / "static-preview.json")) << each.name;
  }
  fs::remove_all(run / "framework-workspace");
  write(output / "index.html", "<h1>Built</h1>");
  fs::create_directories(output / ".empty");
  EXPECT_EQ(freeze(), "") << "an empty hidden folder holds nothing to refuse";
  EXPECT_FALSE(fs::exists(run / "static-preview" / ".empty"));
}

TEST_F(StaticPreview, ExactlyAThousandFilesFit) {
  // Writes 999 pages, which with index.html make 1,000.
  for (int i = 1; i < 1000; ++i) write(output / "pages" / (std::to_string(i) + ".html"), "p");
  // The two files in here would push the count to 1,002.
  fs::remove_all(output / "assets");
  ASSERT_EQ(freeze(), "");
  EXPECT_EQ(platform::read_json_file(run / "static-preview.json")["files"].size(), 1000u);
  // Without this the second freeze would stop at File exists and would not reach the count.
  fs::remove_all(run / "static-preview");
  write(output / "pages" / "extra.html", "p");
  EXPECT_EQ(freeze(), "Static preview exceeds 64 MiB or 1,000 files.");
}

TEST_F(StaticPreview, SixtyFourMebibytesInAllFit) {
  fs::remove_all(output / "assets");
  // Grows the page to 67,108,854 bytes. The ten in a.txt bring the sum to 67,108,864, exactly 64
  // MiB, and the single byte in b.txt later goes over.
  fs::resize_file(output / "index.html", (64u << 20) - 10);
  write(output / "a.txt", "0123456789");
  ASSERT_EQ(freeze(), "");
  EXPECT_EQ(platform::read_json_file(run / "static-preview.json")["bytes"], 64u << 20);
  fs::remove_all(run / "static-preview");
  write(output / "b.txt", "!");
  EXPECT_EQ(freeze(), "Static preview exceeds 64 MiB or 1,000 files.");
}

TEST_F(StaticPreview, ServingChecksTheEvidenceAndEveryFileAgain) {
  ASSERT_EQ(freeze(), "");
  const std::string page = "/built/" + rid + "/index.html";
  write(run / "manifest.json", R"({"changedFiles": []})");
  EXPECT_EQ(served(page), "Preview evidence changed.") << "no previewSHA256 recorded yet";
  record_evidence();
  EXPECT_EQ(served(page), "");
  EXPECT_EQ(served("/built/" + rid), "Unknown build preview.");
  EXPECT_EQ(served("/preview/" + rid + "/index.html"), "Unknown build preview.");
  // Refused although the path would lead back to the same page: a parent part is not resolved
  // first.
  EXPECT_EQ(served("/built/" + rid + "/../" + rid + "/index.html"), RELATIVE);
  EXPECT_EQ(served("/built/" + rid + "/assets"), "Preview file unavailable.");
  EXPECT_EQ(served("/built/" + rid + "/other.html"), "Preview file unavailable.");
  // An id that is no UUID gets the UUID message, not that of an unavailable file.
  EXPECT_EQ(served("/built/not-a-run/index.html"), platform::uuid::malformed);

  const fs::path frozen = run / "static-preview";
  // The new text is 15 bytes long like the old one, so a size check would miss it; the digest does
  // not.
  write(frozen / "assets" / "app.js", "console.log(2);");
  EXPECT_EQ(served("/built/" + rid + "/assets/app.js"), "Preview file changed.");
  fs::remove(frozen / "assets" / "app.js");
  ASSERT_EQ(::mkfifo((frozen / "assets" / "app.js").c_str(), 0600), 0);
  EXPECT_EQ(served("/built/" + rid + "/assets/app.js"), "Preview file changed.") << "a pipe is never opened";
  fs::remove(frozen / "index.html");
  // The link leads to the original page, whose bytes still match the digest, so it is refused for
  // being a link.
  fs::create_symlink(output / "index.html", frozen / "index.html");
  EXPECT_EQ(served(page), "Preview file changed.");

  std::string evidence = read(run / "static-preview.json");
  // Swaps one character for a 2 or a 3, whichever it is not, so the file changes without changing
  // length. LOGO.PNG is untouched, so the refusal comes from the evidence alone.
  evidence[evidence.size() - 2] = evidence[evidence.size() - 2] == '2' ? '3' : '2';
  write(run / "static-preview.json", evidence);
  EXPECT_EQ(served("/built/" + rid + "/assets/LOGO.PNG"), "Preview evidence changed.");
}

TEST_F(StaticPreview, AFreezeCutShortByAFullDiskIsAFailureAndNeverServed) {
  // 256 KiB cannot fit on a disk limited to 64 KiB, so the freeze breaks off while it is copying.
  write(output / "assets" / "big.js", std::string(256 * 1024, 'x'));
  EXPECT_EQ(on_full_disk(64 * 1024, [&] { freeze_preview(run, {{"previewOutput", "dist"}}); }), FullDisk::refused);
  // Evidence and proposal may be written only after all files are copied. Written earlier, they
  // would point at an incomplete preview.
  EXPECT_FALSE(fs::exists(run / "static-preview.json"));
  EXPECT_EQ(platform::read_json_file(run / "proposal.json")["previewPath"], "/old");
  write(run / "manifest.json", "{}");
  EXPECT_EQ(served("/built/" + rid + "/index.html"), "Preview evidence changed.");
}

TEST_F(StaticPreview, CopiedResourcesAreProvedAgainstTheirDigests) {
  write(root / "site" / "img" / "deep" / "logo.png", "png");
  write(root / "site" / "icon.ico", "ico");
  ::chmod((root / "site" / "icon.ico").c_str(), 0640);
  // Taken before the change below, so the second copy is held against digests that no longer match
  // the folder.
  const Json assets = service::resources(root / "site");
  project::copy_resources(root / "site", root / "copy", assets);
  EXPECT_EQ(read(root / "copy" / "img" / "deep" / "logo.png"), "png");
  // The copy keeps the file's mode and its modification time, not just its bytes.
  EXPECT_EQ(fs::status(root / "copy" / "icon.ico").permissions(), fs::status(root / "site" / "icon.ico").permissions());
  EXPECT_EQ(fs::last_write_time(root / "copy" / "icon.ico"), fs::last_write_time(root / "site" / "icon.ico"));

  write(root / "site" / "icon.ico", "changed");
  EXPECT_EQ(refusal([&] { project::copy_resources(root / "site", root / "again", assets); }),
            "A read-only project resource changed while copying.");
  EXPECT_EQ(read(root / "again" / "icon.ico"), "changed") << "the failed copy stays for its caller to discard";
  // With nothing to copy, not even the target folder is made.
  project::copy_resources(root / "site", root / "none", Json::object());
  EXPECT_FALSE(fs::exists(root / "none"));
}

}  // namespace
}  // namespace quorvel::testing
