/*
 * Pins down the exact results of the path, command-line and lock helpers, so a changed folder
 * name, flag or message fails here. The path checks mostly compare strings and take the system,
 * home and environment as arguments, so one host can cover every platform. Only the lock test
 * writes to disk, in a temporary folder that it removes at the end.
 */
#include "entry/runtime_paths.h"

#include <gtest/gtest.h>

#include <random>

#include "entry/service_lock.h"
#include "platform/errors.h"

namespace quorvel::entry {
namespace {

// An empty target marks a pair that must be refused. Lowercase "linux" is refused, while the
// machine matches as both "X86_64" and "x86_64".
TEST(PackageTarget, Table) {
  struct Case {
    const char* system;
    const char* machine;
    const char* target;
  } cases[] = {{"Linux", "X86_64", "linux-x64"},   {"Darwin", "arm64", "darwin-arm64"}, {"Darwin", "x86_64", "darwin-x64"},
               {"Windows", "AMD64", "win32-x64"},  {"Linux", "aarch64", "linux-arm64"}, {"linux", "x86_64", ""},
               {"Linux", "armv7l", ""}};
  for (const auto& c : cases) {
    if (*c.target)
      EXPECT_EQ(native_target(c.system, c.machine), c.target);
    else
      EXPECT_THROW(native_target(c.system, c.machine), UserError) << c.system << " " << c.machine;
  }
}

TEST(DataFolder, PerOperatingSystem) {
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(user_data_directory("Linux", fs::path("/home/a"), Env{}), "/home/a/.local/share/quorvel");
  EXPECT_EQ(user_data_directory("Linux", fs::path("/home/a"), Env{{"XDG_DATA_HOME", "/x"}}), "/x/quorvel");
  EXPECT_EQ(user_data_directory("Windows", fs::path("C:/Users/a"), Env{}), "C:/Users/a/AppData/Local/Quorvel/data");
  EXPECT_EQ(user_data_directory("Windows", fs::path("C:/Users/a"), Env{{"LOCALAPPDATA", "D:/L"}}), "D:/L/Quorvel/data");
  // XDG_DATA_HOME is set here to show that Darwin ignores it.
  EXPECT_EQ(user_data_directory("Darwin", fs::path("/Users/a"), Env{{"XDG_DATA_HOME", "/x"}}),
            "/Users/a/Library/Application Support/Quorvel/data");
  try {
    user_data_directory("FreeBSD", fs::path("/home/a"), Env{});
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_STREQ(error.what(), "This operating system has no Quorvel data directory.");
  }
}

TEST(DataFolder, RefusedInsideTheInstallation) {
  auto root = install_root();
  for (const auto& inside : {root, root / "data", root / "bin" / ".." / "x"})
    EXPECT_THROW(validate_data(inside), UserError) << inside;
  // Appending to the string adds no separator, so /opt/q gives /opt/qdata: it shares the root's
  // text but lies outside it, and a bare prefix comparison would wrongly refuse it.
  auto sibling = fs::path(root.string() + "data");
  EXPECT_EQ(validate_data(sibling), fs::weakly_canonical(sibling));
  EXPECT_TRUE(validate_data("relative/folder").is_absolute());
}

TEST(Helpers, CommandLines) {
  auto root = install_root();
  // The given node path does not appear in the result; the script name without its extension
  // becomes the component.
  EXPECT_EQ(node_helper("/any/node", "hive-bridge.cjs"),
            (std::vector<std::string>{(root / "bin" / "quorvel-runtime").string(), "--component", "hive-bridge"}));
  EXPECT_THROW(node_helper("node", "other.mjs"), UserError);
  EXPECT_EQ(component_command("metrics", "/d/agent-configs/s.json"),
            (std::vector<std::string>{(root / "bin" / "quorvel-service").string(), "--component", "metrics",
                                      "/d/agent-configs/s.json"}));
  EXPECT_THROW(component_command("Hook", "/c"), UserError);
  EXPECT_EQ(runtime_resource("timezones"), root / "runtime" / "timezones");
  for (const char* bad : {"x/timezones", "./a", "a/", ""}) EXPECT_THROW(runtime_resource(bad), UserError) << bad;
}

TEST(ServiceLockTest, SecondHolderRefusedAndFileGrows) {
  // Neither the random folder nor "new" exists yet, so the lock has to create both.
  auto folder = fs::temp_directory_path() / ("lock-test-" + std::to_string(std::random_device{}())) / "new";
  {
    ServiceLock first(folder);
    try {
      ServiceLock second(folder);
      ADD_FAILURE();
    } catch (const Unavailable& error) {
      EXPECT_STREQ(error.what(),
                   "Another Quorvel server owns this data directory. Stop it before starting another instance.");
    }
    // Closing twice must be harmless, and must free the folder for `third` while `first` is still
    // in scope.
    first.close();
    first.close();
    ServiceLock third(folder);
  }
  // Three locks were attempted, the refused one included, and the file outlives their release with
  // three bytes.
  EXPECT_EQ(fs::file_size(folder / "server.lock"), 3u);
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace quorvel::entry
