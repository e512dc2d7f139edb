// The preview entry page of a set of files and the readable title of an owner's text.
#include <gtest/gtest.h>

#include "workers/founder_delivery.h"

namespace quorvel::workers {
namespace {

// An index.html wins over other pages even from a deeper folder, and among several the shallower
// one wins, though deep sorts before top. INDEX.HTML loses to index.html although capitals sort
// first; index.htm has no such privilege. Other pages go by byte order, so Z comes before a.
TEST(PreviewPath, ChoosesTheEntryPage) {
  const struct {
    std::vector<std::string> files;
    std::optional<std::string> expected;
  } cases[] = {
      {{"app.js", "README.md"}, std::nullopt},
      {{"about.html", "docs/index.html"}, "/R/docs/index.html"},
      {{"INDEX.HTML", "index.html"}, "/R/index.html"},
      {{"a.html", "INDEX.HTML"}, "/R/INDEX.HTML"},
      {{"index.htm", "b.html"}, "/R/b.html"},
      {{"b.html", "a.html"}, "/R/a.html"},
      {{"deep/x/index.html", "top/index.html"}, "/R/top/index.html"},
      {{"Z.html", "a.html"}, "/R/Z.html"},
      {{"/abs.html", ".hidden/page.html", "../up.html", "a\\b.html", "dir/.page.html"}, std::nullopt},
      {{"site/My Page.html"}, "/R/site/My%20Page.html"},
      {{"./a//b.HTM"}, "/R/./a//b.HTM"},
  };
  for (const auto& each : cases) EXPECT_EQ(preview_path(each.files, "R"), each.expected) << each.files[0];
  // A slash in the first part of the address is escaped, while slashes between folders of the file
  // stay.
  EXPECT_EQ(preview_path({"index.html"}, "run/one"), "/run%2Fone/index.html");
  EXPECT_EQ(preview_path({"site/My Page.html"}, "project"), "/project/site/My%20Page.html");
}

TEST(ReadableTitle, PicksTheSentenceThatAsksForWork) {
  const std::string ninety(90, 'x');
  // Some literals are split after \xAA because a hex escape takes in every hex digit that follows,
  // and the e of the next word is one.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "New project goal"},
      {"  \n\t ", "New project goal"},
      {". ! ? \n", "New project goal"},
      {"Hello there! Please build a landing page. Thanks.", "Please build a landing page"},
      {"Hello there. Nothing to do here", "Hello there"},
      {"We are rebuilding. Building is fun. Make it so.", "Make it so"},
      {"Upgrade to 2.5 now", "Upgrade to 2"},
      {"Please WRITE the docs", "Please WRITE the docs"},
      {"Please \xC3\xA9write the docs. Prepare the site", "Prepare the site"},  // no word boundary after é
      {"Ma\xE2\x84\xAA" "e a logo", "Ma\xE2\x84\xAA" "e a logo"},                 // the Kelvin sign folds to k
      {"De\xC5\xBFign it. Other", "De\xC5\xBFign it"},                            // the long s folds to s
      {ninety, ninety},
      {ninety + "y", ninety + "\xE2\x80\xA6"},
      {std::string(85, 'a') + " bcdef", std::string(85, 'a') + "\xE2\x80\xA6"},
      {std::string(84, 'a') + " bcde fg", std::string(84, 'a') + " bcde\xE2\x80\xA6"},
  };
  // The default limit is 90 characters. 85 letters and " bcdef" make 91, so the cut falls back to
  // the last blank; 90 letters and a y have no blank and are cut at 90.
  for (const auto& each : cases) EXPECT_EQ(readable_title(each.text), each.expected) << each.text;
  EXPECT_EQ(readable_title("\xC3\xA9t\xC3\xA9 long", 3), "\xC3\xA9t\xC3\xA9\xE2\x80\xA6") << "code points, not bytes";
}

}  // namespace
}  // namespace quorvel::workers
