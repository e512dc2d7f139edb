/*
 * Checks how package_info describes a project's package.json and how seal fixes script commands
 * into a workflow. package_info returns problems as text in its issue field, while seal throws
 * them as UserError, so the tests use two styles of check. Each test writes its own package.json
 * into a temporary root, and the last one compares what seal stored with package_info and runs it
 * through normalize again.
 */
#include "project/framework_checks.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "project/project_profiles.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::project {
namespace {

using testing::write_text;

class PackageScripts : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  fs::path root = temp.path();
};

TEST_F(PackageScripts, IssuesAreReportedNotThrown) {
  struct Case {
    std::string content, issue;
  } cases[] = {
      {"[1]", "package.json must contain a JSON object."},
      {R"({"scripts":[]})", "Package scripts must be an object."},
      {R"({"scripts":null})", "Package scripts must be an object."},
      {std::string(150001, ' '), "Unsupported package.json."},
  };
  // Must run before the loop, because the root lacks a package.json only until the first case is
  // written.
  EXPECT_EQ(package_info(root)["issue"], "No package.json in this project.");
  for (const auto& [content, issue] : cases) {
    write_text(root / "package.json", content);
    auto info = package_info(root);
    EXPECT_EQ(info["issue"], issue) << content.substr(0, 40);
    EXPECT_TRUE(info["packageHash"].is_null());
    EXPECT_TRUE(info["scripts"].empty());
  }
  write_text(root / "package.json", "{not json");
  EXPECT_TRUE(package_info(root)["issue"].is_string());
  fs::remove(root / "package.json");
  write_text(root / "real.json", "{}");
  // The link points at a valid empty object, so the refusal comes from the link and not from its
  // content. The earlier file is removed first because create_symlink fails on an existing path.
  fs::create_symlink(root / "real.json", root / "package.json");
  EXPECT_EQ(package_info(root)["issue"], "Unsupported package.json.");
}

TEST_F(PackageScripts, ListsStringScriptsWithTheFileDigest) {
  std::string content = R"({"scripts":{"test":"node --test","n":5,"lint":"eslint ."}})";
  write_text(root / "package.json", content);
  auto info = package_info(root);
  // The number under n is dropped and the strings keep file order, test before lint, instead of
  // being sorted.
  EXPECT_EQ(info["scripts"], platform::parse_json(R"([{"name":"test","command":"node --test"},{"name":"lint","command":"eslint ."}])"));
  EXPECT_EQ(info["packageHash"], platform::crypto::sha256_hex(content));
  EXPECT_TRUE(info["issue"].is_null());
}

TEST_F(PackageScripts, SealPinsCommandsAndHash) {
  Json unscripted = normalize();
  EXPECT_EQ(seal(root, unscripted), normalize());  // no package.json needed without scripts
  // The command sent by the caller must not survive: seal overwrites it with the text found in
  // package.json.
  Json workflow = normalize(platform::parse_json(R"({"checks":{"npmScripts":[{"name":"test","command":"rm -rf /"}]}})"));
  try {
    seal(root, workflow);
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_STREQ(error.what(), "No package.json in this project.");
  }
  write_text(root / "package.json", R"({"scripts":{"test":"node --test","long":")" + std::string(3001, 'x') + "\"}}");
  seal(root, workflow);
  EXPECT_EQ(workflow["checks"]["npmScripts"][0]["command"], "node --test");
  EXPECT_EQ(workflow["checks"]["npmPackageHash"], package_info(root)["packageHash"]);
  // A sealed workflow is already in normal form, so normalizing it again must not drop the hash or
  // the commands.
  EXPECT_EQ(normalize(workflow), workflow);
  for (const auto& [name, message] : {std::pair{"missing", "Package script is unavailable: missing"},
                                      std::pair{"long", "Package script is too long."}}) {
    Json other = normalize(Json{{"checks", {{"npmScripts", {{{"name", name}}}}}}});
    try {
      seal(root, other);
      ADD_FAILURE() << name;
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace quorvel::project
