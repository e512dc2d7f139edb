/*
 * Checks two functions over the same findings: one decides whether any finding blocks delivery,
 * the other sorts findings into four lists by their wording. A single table feeds both, first one
 * finding at a time and then all together, so the two answers can be compared row by row. They are
 * independent: a finding can be listed under issues without blocking, or block without being
 * listed. Input that is not an array is refused with UserError, while odd values inside an array
 * are tolerated.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {
namespace {

struct Case {
  Json finding;
  bool blocks;
  std::string section;  // "" when review_sections leaves it out
};

TEST(ReviewFindings, EachFindingBlocksAndIsSortedByTheFixedRules) {
  // The word stands after 170 filler characters and a space, too far in to count: this row neither
  // blocks nor lands in issues.
  const std::string late_defect = std::string(170, 'x') + " DEFECT";
  Case cases[] = {
      // Labels at the start.
      {"BLOCKING: save button does nothing", true, "issues"},
      {"  defect in the header", true, "issues"},
      {"Fail: tests", true, "issues"},
      {"FAILED to load", true, "issues"},
      {"FAILS sometimes", false, "issues"},
      {"DEFECTIVE wording", false, "issues"},
      {"- BLOCKING behind a dash", false, "issues"},
      // A nonblocking label cannot excuse a stated defect.
      {"IMPROVEMENT: saving silently drops a draft", true, "issues"},
      {"IMPROVEMENT: saving silently drops a draft without warning", false, "improvements"},
      {"IMPROVEMENT: preventing the case where saving silently drops a draft", false, "improvements"},
      {"IMPROVEMENT: avoids the old path where edits are lost", false, "improvements"},
      {"No data loss here; but the draft is lost on reload", true, "issues"},
      {"Without a reload, data loss happens", false, "improvements"},
      {"Data loss doesn't occur", true, "issues"},
      {"Data loss does  not occur", true, "issues"},
      {"Note: the primary action is broken", true, "issues"},
      {"It overwrites newer edits from another tab", true, "issues"},
      {"The lost changes, are they back", false, "improvements"},
      // Pass labels exempt a finding from the defect test.
      {"VERIFIED: edits are lost no more", false, "passed"},
      {"PASS the draft is lost test", false, "passed"},
      {"FIX applied for data loss", false, "passed"},
      {"FIXED: data loss", false, "improvements"},
      {"FIX: data loss", false, "improvements"},
      {"PASSED all checks", false, "passed"},
      {"  VERIFIED after blanks", false, "improvements"},
      {"NOT VERIFIED: data loss on slow disks", false, "limitations"},
      {"VERIFIED layout, but NOT VERIFIED on mobile", false, "limitations"},
      {"Unverified on Safari", false, "limitations"},
      // Plain keyword tests of the sections.
      {"NONBLOCKING: tidy the spacing", false, "issues"},
      {"NON-BLOCKING: tidy the spacing", false, "issues"},
      {"Not blocking: the FAIL icon is off by a pixel", false, "improvements"},
      {late_defect, false, "improvements"},
      {"Straße wording is off", false, "improvements"},
      // Values that are not text.
      {42, false, ""},
      {Json{{"note", "the draft is lost"}}, true, ""},
  };
  // Collects every row so that the combined run below can be checked against the single ones.
  Json all = Json::array();
  for (const auto& item : cases) {
    EXPECT_EQ(has_blocking_findings(Json::array({item.finding})), item.blocks) << item.finding;
    auto sections = review_sections(Json::array({item.finding}));
    // A finding must be in its own list and absent from the other three. The empty section name
    // matches none of them, so all four lists must then be empty.
    for (const char* name : {"issues", "improvements", "passed", "limitations"})
      EXPECT_EQ(sections[name], name == item.section ? Json::array({item.finding}) : Json::array())
          << item.finding << " in " << name;
    all.push_back(item.finding);
  }
  auto sections = review_sections(all);
  std::size_t sorted = 0;
  for (const auto& [name, list] : sections.items()) sorted += list.size();
  // The two rows that are not text, the number and the object, are left out of the lists. The
  // object still blocks, because the phrase inside it is found.
  EXPECT_EQ(sorted, std::size(cases) - 2);
  // Findings keep their input order within a list, so the first row leads the issues.
  EXPECT_EQ(sections["issues"][0], "BLOCKING: save button does nothing");
}

TEST(ReviewFindings, EmptyAndMalformedInput) {
  EXPECT_FALSE(has_blocking_findings(Json::array()));
  // Comparing the text also fixes the order of the four lists, and shows that they are present
  // even when empty.
  EXPECT_EQ(review_sections(Json::array()).dump(), R"({"issues":[],"improvements":[],"passed":[],"limitations":[]})");
  EXPECT_THROW(has_blocking_findings(nullptr), UserError);
  EXPECT_THROW(review_sections("BLOCKING"), UserError);
}

TEST(ReviewFindings, TheFirstBlockingFindingDecides) {
  // A passed finding before it and a number after it do not hide the one that blocks.
  EXPECT_TRUE(has_blocking_findings(Json::array({"VERIFIED: ok", "IMPROVEMENT: saving silently drops a draft", 7})));
}

}  // namespace
}  // namespace quorvel::workers
