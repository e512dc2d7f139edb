// Tokens, passages, derived metadata, weights and excerpts of the library's keyword search.
#include "vault/library_search.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/text.h"

namespace quorvel::vault::library_search {
namespace {

using Strings = std::vector<std::string>;

Strings passages(const std::string& text) {
  Strings out;
  chunks(text, [&](std::string_view passage) { out.emplace_back(passage); });
  return out;
}

TEST(LibraryTokens, LettersAndNumeralsOfTwoOrMoreThatAreNoStopWords) {
  EXPECT_EQ(tokens("The cat's API_key, 42 and x2!"), (Strings{"cat", "api", "key", "42", "x2"}));
  // Full lower-casing, letters of every script and numerals; combining marks separate.
  EXPECT_EQ(tokens("STRASSE Über ΣΟΦΙΑ 東京 ⅻ٣٤ e\u0301t"), (Strings{"strasse", "über", "σοφια", "東京", "ⅻ٣٤"}));
  EXPECT_EQ(tokens("cache cache"), (Strings{"cache", "cache"}));
  EXPECT_TRUE(tokens("a I to of _ -- ;").empty());
}

TEST(LibraryChunks, WindowsCutsAndOverlaps) {
  EXPECT_TRUE(passages("").empty());
  EXPECT_TRUE(passages(" \n\t ").empty());
  EXPECT_EQ(passages(std::string(1200, 'x')).size(), 1u);
  const std::string long_word = std::string(1050, 'a') + std::string(151, 'b');
  EXPECT_EQ(passages(long_word), (Strings{long_word.substr(0, 1200), long_word.substr(1050)}));
  const auto three = passages(std::string(3000, 'c'));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].size(), 900u);  // from 2,100 to the end

  // A break at 720 does not cut; at 721 it does, and the next window starts at 571.
  std::string at720 = std::string(720, 'a') + " " + std::string(600, 'b');
  EXPECT_EQ(passages(at720)[0].size(), 1200u);
  std::string at721 = std::string(721, 'a') + " " + std::string(600, 'b');
  const auto cut = passages(at721);
  EXPECT_EQ(cut[0], std::string(721, 'a'));
  EXPECT_EQ(cut[1], at721.substr(571, 1200));
  // The later of a line feed and a blank decides; a tab never cuts.
  std::string both = std::string(800, 'a') + "\n" + std::string(100, 'b') + " " + std::string(600, 'c');
  EXPECT_EQ(passages(both)[0].size(), 901u);
  std::string tab = std::string(800, 'a') + "\t" + std::string(600, 'c');
  EXPECT_EQ(passages(tab)[0].size(), 1200u);
  // Lengths count code points, after CR LF pairs became line feeds.
  const std::string accented = std::string(1199, 'x') + "\u00e9\u00e9";
  EXPECT_EQ(platform::text::code_points(passages(accented)[0]), 1200u);
  EXPECT_EQ(passages("a\r\nb\rc"), (Strings{"a\nb\rc"}));
}

TEST(LibraryMetadata, ModalityExtensionAndType) {
  struct Case {
    std::string name, extractor, modality, extension, mime;
  };
  const std::vector<Case> cases = {
      {"Report.PDF", "pdftotext", "pdf", "pdf", "application/pdf"},
      {"notes", "utf8", "text", "", "application/octet-stream"},
      {"photo.png", "image-metadata", "image", "png", "image/png"},
      {"book.xlsx", "office-xml", "sheet", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"main.rs", "utf8", "code", "rs", "application/octet-stream"},
      {".bashrc", "utf8", "text", "", "application/octet-stream"},
      {"notes.", "utf8", "text", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const Json meta = metadata(c.name, {{"title", "t"}, {"extractor", c.extractor}, {"chunkCount", 9}}, "one passage");
    EXPECT_EQ(meta["modality"], c.modality) << c.name;
    EXPECT_EQ(meta["origExt"], c.extension) << c.name;
    EXPECT_EQ(meta["mime"], c.mime) << c.name;
    EXPECT_EQ(meta["source"], c.name);
    EXPECT_EQ(meta["chunkCount"], 1);
    EXPECT_EQ(meta.begin().key(), "title");
  }
}

TEST(LibraryScore, TheWorkedExample) {
  const std::string chunk = "The cache eviction policy keeps each cache entry for ten minutes.";
  const auto weigh = [&](const std::string& query) {
    return score(chunk, "Cache settings", tokens(query), platform::text::trim(query));
  };
  EXPECT_DOUBLE_EQ(weigh(" cache eviction policy "), 13.984906649788002);
  EXPECT_EQ(weigh(" cache eviction policy "), 13.984906649788002);
  EXPECT_EQ(weigh("Policy"), 7.193147180559945);
  EXPECT_EQ(weigh("ttl cache"), 4.59861228866811);
  EXPECT_EQ(weigh("ttl"), 0);
  // Whole tokens only, while the title bonus and the excerpt find the term inside words.
  EXPECT_EQ(score("many caches", "Caches", {"cache"}, "cache"), 0);
  EXPECT_EQ(score("many caches today", "Caches", {"cache", "today"}, "cache today"), 2 + (1 + std::log(2.0)) + 0.5);
  // A repeated term counts twice; the whole-query bonus needs the same inner spacing.
  EXPECT_EQ(score("eviction  policy", "", {"eviction", "policy"}, "eviction policy"),
            2 * (1 + std::log(2.0)) + 1.0);
  EXPECT_EQ(score("xy", "", {"xy", "xy"}, "xy"), 2 * (1 + std::log(2.0)) + 1.0);
}

TEST(LibrarySnippet, AWindowAroundTheFirstTerm) {
  EXPECT_EQ(snippet("The cache eviction policy keeps each cache entry for ten minutes.", {"policy", "cache"}),
            "The cache eviction policy keeps each cache entry for ten minutes.");
  const std::string text = std::string(500, 'a') + "needle" + std::string(1494, 'b');
  const std::string excerpt = snippet(text, {"needle"});
  EXPECT_EQ(excerpt, "\u2026" + text.substr(340, 320) + "\u2026");
  EXPECT_EQ(snippet("  spaced \n\t out  words ", {}), "spaced out words");
  EXPECT_EQ(snippet(std::string(200, 'z') + " caches", {"cache"}), "\u2026" + std::string(159, 'z') + " caches");
}

}  // namespace
}  // namespace quorvel::vault::library_search
