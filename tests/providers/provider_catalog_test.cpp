// The provider catalogue: lookups, the owner's view and the program search.
#include "providers/provider_catalog.h"

#include <gtest/gtest.h>

#include "provider_fixture.h"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFolders;

TEST(ProviderCatalog, EntriesInOrderWithTheirKeys) {
  std::vector<std::string> ids;
  for (const auto& item : CATALOG()) {
    ids.push_back(item["id"]);
    std::vector<std::string> keys;
    // Keys are collected in iteration order and compared as a list, so moving a field within an
    // entry fails the test even when its value is unchanged.
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "available", "stage", "authModes", "models", "detail"}));
    EXPECT_EQ(item["available"], true);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "api", "local"}));
  EXPECT_EQ((*entry("codex"))["label"], "Codex \u00b7 ChatGPT");
  EXPECT_EQ((*entry("local"))["authModes"], Json::array({"none", "api-key"}));
  // The empty id stands for the provider's own default model and comes first in the list.
  EXPECT_EQ((*entry("claude"))["models"][0], Json({{"id", ""}, {"label", "Claude default"}}));
  EXPECT_TRUE((*entry("api"))["models"].empty());
}

TEST(ProviderCatalog, EntryComparesExactly) {
  // Lookup neither folds case nor trims blanks, and a miss gives an empty result instead of an
  // error.
  EXPECT_FALSE(entry("Claude"));
  EXPECT_FALSE(entry(""));
  EXPECT_FALSE(entry("claude "));
  EXPECT_EQ((*entry("local"))["id"], "local");
  EXPECT_EQ(*entry("local"), CATALOG()[4]);
}

TEST(ProviderCatalog, PublicListLooksUpOnlyCommandLineProviders) {
  // Must be built before the first lookup: its constructor points PATH and HOME at temporary
  // folders, and its destructor puts them back.
  ProviderFolders folders;
  auto none = public_list();
  ASSERT_EQ(none.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // Works on a copy without "installed", so that the rest can be compared with the catalogue
    // entry as a whole.
    Json first_seven = none[i];
    first_seven.erase("installed");
    EXPECT_EQ(first_seven, CATALOG()[i]);
    EXPECT_EQ(none[i]["installed"], false);
    EXPECT_EQ(none[i].items().begin().key(), "id");
    // Stepping back from the end gives the last key, which shows that "installed" is appended
    // after the catalogue's fields.
    EXPECT_EQ((--none[i].end()).key(), "installed");
  }
  // Programs named like the endpoint providers change nothing; gemini's does.
  for (const char* name : {"gemini", "api", "local"}) folders.install(name);
  // Mode 0644 is deliberate: a file in .local/bin counts as installed without an execute bit.
  folders.install("codex", folders.local_bin(), 0644);
  std::vector<bool> installed;
  for (const auto& view : public_list()) installed.push_back(view["installed"]);
  // In catalogue order: claude was not installed here, codex and gemini were, and api and local
  // stay false despite programs of those names.
  EXPECT_EQ(installed, (std::vector<bool>{false, true, true, false, false}));
}

TEST(ProviderCatalog, ExecutableSearch) {
  ProviderFolders folders;
  auto searched = folders.install("both");
  folders.install("both", folders.local_bin());
  auto plain = folders.install("plain", folders.local_bin(), 0644);
  fs::create_directory(folders.local_bin() / "folder");
  // The folder exists in both searched places, because folders usually carry execute permission
  // and would pass a check of that bit alone.
  fs::create_directory(folders.bin() / "folder");
  folders.install("unrunnable", std::nullopt, 0644);
  // The target lies in the root folder, which is not searched, so "linked" can only be found
  // through its link.
  auto target = folders.install("target", folders.root());
  fs::create_symlink(target, folders.local_bin() / "linked");
  fs::create_symlink(folders.root() / "missing", folders.local_bin() / "dangling");
  // This file really exists at both slash-bearing names below: from bin, ../home/.local/bin/nested
  // leads to it. Their refusal therefore comes from the form of the name, not from a missing file.
  folders.install("nested", folders.local_bin());

  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"both", searched.string()},                                  // the search path wins
      {"plain", plain.string()},                                    // no execute bit needed in .local/bin
      {"folder", std::nullopt},                                     // folders never count
      {"unrunnable", std::nullopt},                                 // on the path it must be executable
      {"linked", (folders.local_bin() / "linked").string()},        // a link to a file, unresolved
      {"dangling", std::nullopt},
      {"absent", std::nullopt},
      {"", std::nullopt},
      {"../home/.local/bin/nested", std::nullopt},                  // only bare names are looked up
      {(folders.local_bin() / "nested").string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(executable(c.name), c.found) << c.name;

  ::unsetenv("PATH");  // the system's default path holds none of these
  // The .local/bin folder is found through HOME, so it is still searched when PATH is unset.
  EXPECT_EQ(executable("plain"), plain.string());
  // Only the copy on the former path is ruled out; the one in .local/bin may still be found.
  EXPECT_FALSE(executable("both") == searched.string());
}

}  // namespace
}  // namespace quorvel::providers
