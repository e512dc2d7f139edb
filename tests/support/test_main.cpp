// The entry of every test program. Run by hand as under ctest, a test program keeps the
// Claude Code configuration that sessions record their working copy's trust in inside
// the build tree, never the home folder's, and the pinned Claude Code never updates itself.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("CLAUDE_CONFIG_DIR", QUORVEL_TEST_CLAUDE_CONFIG, 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
