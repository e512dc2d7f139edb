/*
 * Checks how preview pages are split into separate browser origins. `scope_host` maps a request
 * path to the .localhost name it belongs to: one per review run, one per project folder, or none.
 * `origin_action` holds that name against the Host header and port and answers allow, redirect or
 * reject, while `legacy_storage_allowed` compares a cookie's value with the connected project's
 * host. The fixture works out the project host itself from the canonical folder path, so the
 * folders must exist on disk before any expectation is built.
 */
#include "entry/preview_origins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto.h"

namespace fs = std::filesystem;
using quorvel::entry::legacy_storage_allowed;
using quorvel::entry::origin_action;
using quorvel::entry::scope_host;

namespace {

// The review host below contains this id in the same lower-case, dashed spelling, so change both
// together.
constexpr const char* RID = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* REVIEW_HOST = "review-0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.localhost";

class PreviewOrigins : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. The folder is removed
    // first in case an earlier run with the same id left it behind.
    root = fs::temp_directory_path() / ("preview-origins-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "site");
    fs::create_directories(root / "other");
    project = (root / "site").string();
    // Keeps 32 of the 64 hex digits; with the prefix that makes 40 characters, below the limit of
    // 63 for one part of a host name. `canonical` fails on a missing folder, so this has to follow
    // the creation above.
    project_host = "project-" + quorvel::platform::crypto::sha256_hex(fs::canonical(project).string()).substr(0, 32) +
                   ".localhost";
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  std::string project;
  std::string project_host;
};

TEST_F(PreviewOrigins, ScopeHostOfEachPathFamily) {
  // The same id as `RID` in capitals and without dashes. Both must lead to the one review host, or
  // a run would have several origins.
  const std::string upper = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
  const std::string bare = "0f8e2c1a3b4d4e5f8a9b0c1d2e3f4a5b";
  // An id may stand first in the path or after /built/, with or without a file behind it. One
  // digit too few or one extra letter makes it an ordinary path with no host of its own. The last
  // row has no leading slash and still counts as a project path.
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/built", std::nullopt},
      {"/built/", std::nullopt},
      {"/built/not-a-run/index.html", std::nullopt},
      {"/index.html", std::nullopt},
      {"/api/state", std::nullopt},
      {"/" + std::string(RID) + "/index.html", REVIEW_HOST},
      {"/" + std::string(RID), REVIEW_HOST},
      {"/" + upper + "/index.html", REVIEW_HOST},
      {"/" + bare + "/main.mjs", REVIEW_HOST},
      {"/built/" + upper + "/index.html", REVIEW_HOST},
      {"/built/" + bare, REVIEW_HOST},
      {"/0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5/index.html", std::nullopt},
      {"/0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5bz/index.html", std::nullopt},
      {"/project/index.html", project_host},
      {"/project", project_host},
      {"project/deep/a.css", project_host},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_host(c.path, project), c.expected) << c.path;
  // With no project, or an empty one, there is no folder to hash, so even a project path has no
  // host.
  EXPECT_EQ(scope_host("/project/index.html"), std::nullopt);
  EXPECT_EQ(scope_host("/project/index.html", ""), std::nullopt);
}

TEST_F(PreviewOrigins, EverySpellingOfOneFolderGivesOneHost) {
  fs::create_directory_symlink(root / "site", root / "link");
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process. It is put back right after the one call that
  // needs it, before any check and before TearDown deletes the folder.
  fs::current_path(root);
  const auto relative = scope_host("/project/", "site");
  fs::current_path(cwd);
  EXPECT_EQ(relative, project_host);
  // A trailing slash, a link and a detour through `..` all resolve to the same canonical path, so
  // they give the same hash. A different folder must not.
  EXPECT_EQ(scope_host("/project/", project + "/"), project_host);
  EXPECT_EQ(scope_host("/project/", (root / "link").string()), project_host);
  EXPECT_EQ(scope_host("/project/", (root / "other" / ".." / "site").string()), project_host);
  EXPECT_NE(scope_host("/project/", (root / "other").string()), project_host);
}

TEST_F(PreviewOrigins, HostDecidesAllowRedirectOrReject) {
  // The result can be dereferenced because the folder exists and the path is a project path. The
  // port is added because a Host header carries it.
  const std::string other_host =
      *scope_host("/project/", (root / "other").string()) + ":9001";
  const std::string review = "/" + std::string(RID) + "/index.html";
  const std::string built = "/built/" + std::string(RID) + "/index.html";
  // A scoped path on a plain local host is redirected to its own host with the port kept; on
  // another scope's host it is rejected. A path without a scope is allowed on the plain local
  // hosts and rejected on a scoped one. With no project connected, /project/ has no scope, so
  // localhost may serve it.
  struct Case {
    std::optional<std::string> host;
    std::string path;
    std::optional<std::string> project;
    std::string action;
    // Holds a value only for a redirect, and then just scheme, host and port, without the path.
    std::optional<std::string> target;
  } cases[] = {
      {"localhost:9001", "/project/index.html", project, "redirect", "http://" + project_host + ":9001"},
      {"127.0.0.1:9001", "/project/index.html", project, "redirect", "http://" + project_host + ":9001"},
      {project_host + ":9001", "/project/index.html", project, "allow", std::nullopt},
      {other_host, "/project/index.html", project, "reject", std::nullopt},
      {std::string(REVIEW_HOST) + ":9001", "/project/index.html", project, "reject", std::nullopt},
      {"localhost:9001", "/project/index.html", std::nullopt, "allow", std::nullopt},
      {project_host + ":9001", "/project/index.html", std::nullopt, "reject", std::nullopt},
      {"localhost:9001", review, std::nullopt, "redirect", "http://" + std::string(REVIEW_HOST) + ":9001"},
      {"localhost:9001", built, std::nullopt, "redirect", "http://" + std::string(REVIEW_HOST) + ":9001"},
      {std::string(REVIEW_HOST) + ":9001", review, std::nullopt, "allow", std::nullopt},
      {std::string(REVIEW_HOST) + ":9001", built, std::nullopt, "allow", std::nullopt},
      {project_host + ":9001", review, project, "reject", std::nullopt},
      {"localhost:9001", "/", std::nullopt, "allow", std::nullopt},
      {"localhost:9001", "/built", std::nullopt, "allow", std::nullopt},
      {"localhost:9001", "/built/nothing/x", std::nullopt, "allow", std::nullopt},
      {"127.0.0.1:9001", "/index.html", project, "allow", std::nullopt},
      {std::string(REVIEW_HOST) + ":9001", "/index.html", std::nullopt, "reject", std::nullopt},
      {project_host + ":9001", "/api/state", project, "reject", std::nullopt},
      // A missing port, another port, another letter case or no Host header never matches.
      {"127.0.0.1", "/index.html", std::nullopt, "reject", std::nullopt},
      {"127.0.0.1:9002", "/index.html", std::nullopt, "reject", std::nullopt},
      {"LOCALHOST:9001", "/index.html", std::nullopt, "reject", std::nullopt},
      {std::string(REVIEW_HOST), review, std::nullopt, "reject", std::nullopt},
      {std::string(REVIEW_HOST) + ":9002", review, std::nullopt, "reject", std::nullopt},
      {std::nullopt, review, std::nullopt, "reject", std::nullopt},
      {std::nullopt, "/index.html", std::nullopt, "reject", std::nullopt},
  };
  for (const auto& c : cases) {
    // 9001 is the port the decision is made for, so the rows with 9002 or with no port must be
    // rejected.
    const auto decided = origin_action(c.host, 9001, c.path, c.project);
    EXPECT_EQ(decided.action, c.action) << c.host.value_or("(none)") << " " << c.path;
    EXPECT_EQ(decided.target, c.target) << c.host.value_or("(none)") << " " << c.path;
  }
}

TEST_F(PreviewOrigins, LegacyStorageOnlyForTheConnectedProject) {
  const std::string other = *scope_host("/project/", (root / "other").string());
  // The cookie value must equal the connected project's host, without a port. It is found behind
  // other cookies too. An empty value, another project's host, a review host, or no connected
  // project gives no access.
  struct Case {
    std::optional<std::string> cookie;
    std::optional<std::string> project;
    bool allowed;
  } cases[] = {
      {"quorvel_legacy_preview=" + project_host, project, true},
      {"theme=dark; quorvel_legacy_preview=" + project_host, project, true},
      {"quorvel_legacy_preview=" + project_host, std::nullopt, false},
      {"quorvel_legacy_preview=" + project_host, "", false},
      {"quorvel_legacy_preview=" + other, project, false},
      {"quorvel_legacy_preview=" + std::string(REVIEW_HOST), project, false},
      {"quorvel_legacy_preview=", project, false},
      {"theme=dark", project, false},
      {std::nullopt, project, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(legacy_storage_allowed(c.cookie, c.project), c.allowed) << c.cookie.value_or("(none)");
}

}  // namespace
