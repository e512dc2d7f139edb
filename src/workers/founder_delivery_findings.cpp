// The reviewer's findings read by fixed rules, without a model: whether they block the
// task, and the four groups they are shown in.
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {

namespace {

using platform::unicode::Pattern;

// The word boundary keeps longer words out: "FAILED: export" is labelled, "Failure to export" is
// not and goes on to the clause test.
const Pattern& blocking_label() {
  static const Pattern pattern("^\\s*(BLOCKING|DEFECT|FAIL(?:ED)?)\\b", {.ignore_case = true});
  return pattern;
}

// NOT VERIFIED counts here too, so a finding that only says something went untested does not
// block, whatever defect its wording mentions.
const Pattern& pass_label() {
  static const Pattern pattern("^\\s*(VERIFIED|PASS|FIX(?:ED)?|NOT VERIFIED)\\b", {.ignore_case = true});
  return pattern;
}

// One clause states a data-loss or broken-action defect that it does not negate.
bool states_defect(const std::string& clause) {
  // One negating word anywhere in the clause clears all of it, which is why blocks() splits a
  // finding before asking.
  static const Pattern negation("\\b(no|without|prevent\\w*|avoid\\w*|fixed|resolved|does not|cannot)\\b",
                                {.ignore_case = true});
  static const Pattern defect(
      "\\b(silently (?:loses?|drops?|overwrites?)|(?:data|draft|edits?|changes?) (?:loss|(?:is|are) lost)|"
      "overwrites? (?:another|newer|unsaved)|primary action (?:is )?broken)\\b",
      {.ignore_case = true});
  return !negation.search(clause) && defect.search(clause);
}

bool blocks(const std::string& finding) {
  // The blocking label is tested first and the pass label second; only a finding with neither has
  // its clauses read.
  if (blocking_label().match_start(finding)) return true;
  if (pass_label().match_start(finding)) return false;
  std::size_t start = 0;
  // In "Saving works without errors; the draft is lost" the first clause is negated, but the
  // second is tested alone and blocks.
  for (std::size_t end; (end = finding.find_first_of(".!?;\n", start)) != std::string::npos; start = end + 1)
    if (states_defect(finding.substr(start, end - start))) return true;
  // The text after the last separator is a clause too; it is empty when the finding ends with one.
  return states_defect(finding.substr(start));
}

const Json& list_of(const Json& findings) {
  if (!findings.is_array()) throw UserError("Review findings must be a list.");
  return findings;
}

bool any_within(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

bool has_blocking_findings(const Json& findings) {
  for (const auto& finding : list_of(findings))
    if (blocks(finding.is_string() ? finding.get<std::string>() : platform::json_text(finding))) return true;
  return false;
}

Json review_sections(const Json& findings) {
  Json sections = {{"issues", Json::array()}, {"improvements", Json::array()}, {"passed", Json::array()},
                   {"limitations", Json::array()}};
  for (const auto& finding : list_of(findings)) {
    if (!finding.is_string()) continue;
    const auto upper = platform::unicode::upper(finding.get<std::string>());
    // Group words count only within the first 160 characters, so a passing mention late in a long
    // finding does not move it.
    const std::string head(platform::text::code_point_prefix(upper, 160));
    const char* group = "improvements";
    // The blocking test comes first, so a text finding that blocks the task is listed under
    // issues. Limitations come before passes: "Verified on desktop, unchecked on mobile" is a
    // limitation.
    if (blocks(finding.get<std::string>())) group = "issues";
    else if (any_within(head, {"NOT VERIFIED", "DID NOT", "UNCHECKED", "UNVERIFIED", "LIMITATION"})) group = "limitations";
    else if (upper.starts_with("VERIFIED") || upper.starts_with("PASS") || upper.starts_with("FIX ")) group = "passed";
    else if (any_within(head, {"BLOCKING", "DEFECT", "FAIL"}) && upper.find("NOT BLOCKING") == std::string::npos) group = "issues";
    sections[group].push_back(finding);
  }
  return sections;
}

}  // namespace quorvel::workers
