// The boundary context text and the offloaded hook context reads.
#include "sessions/agent_hook_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/scoped_variables.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using sessions::agent_hook_context::allowed_read;
using sessions::agent_hook_context::compact;
using ::testing::EndsWith;
using ::testing::StartsWith;

Json record(int n, Json extra = Json::object()) {
  Json entry = {{"id", "r" + std::to_string(n)}, {"revision", n},      {"kind", "plan"},
                {"agent", "ada"},                {"status", "proposed"}, {"title", "T\u00e9l\u00e9 " + std::to_string(n)},
                {"body", "Body " + std::to_string(n)}};
  entry.update(extra);
  return entry;
}

Json snapshot(const Json& vault) {
  return {{"text", platform::json_text(vault, platform::Style::compact_raw())}, {"readId", "read-1"}, {"revision", 12}};
}

const std::string RECEIPT =
    "Project vault read receipt read-1, revision 12. Read the complete active decisions below before this operation. "
    "History summaries are not approval. Use vault_read with an entryId for full historical records. Record plans, "
    "decisions and results in the vault.\n";

TEST(BoundaryContext, ReceiptThenActiveRecordsAndFourRecentOnesWithoutBodies) {
  Json recent = Json::array();
  for (int n = 1; n <= 6; ++n) recent.push_back(record(n, n == 2 ? Json{{"scope", "agent"}} : Json::object()));
  Json active = Json::array({record(9)});
  auto text = compact(snapshot({{"active", active}, {"recentUnapproved", recent}, {"learningSuggestions", {1}}}));
  ASSERT_THAT(text, StartsWith(RECEIPT));
  EXPECT_THAT(text, EndsWith("}"));
  auto line = text.substr(RECEIPT.size());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("T\u00e9l\u00e9 9"), std::string::npos);  // written as it is, not escaped
  auto parsed = platform::parse_json(line);
  EXPECT_EQ(parsed["active"], active);
  ASSERT_EQ(parsed["recentUnapproved"].size(), 4u);
  for (int n = 0; n < 4; ++n) {
    auto expected = record(n + 1, n == 1 ? Json{{"scope", "agent"}} : Json::object());
    expected.erase("body");
    EXPECT_EQ(parsed["recentUnapproved"][n], expected);
  }
  EXPECT_FALSE(parsed.contains("learningSuggestions"));
  EXPECT_EQ(line.substr(0, 12), "{\"active\": [");
}

TEST(BoundaryContext, SteeringLineAndMissingArrays) {
  EXPECT_EQ(compact(snapshot(Json::object())), RECEIPT + "{\"active\": [], \"recentUnapproved\": []}");
  EXPECT_EQ(compact(snapshot(Json::object()), ""), RECEIPT + "{\"active\": [], \"recentUnapproved\": []}");
  EXPECT_EQ(compact(snapshot(Json::object()), "Ship today."),
            "OWNER STEERING FOR THIS TURN: Ship today.\n" + RECEIPT + "{\"active\": [], \"recentUnapproved\": []}");
}

TEST(BoundaryContext, MalformedSnapshotsFail) {
  auto good = snapshot(Json::object());
  for (const char* missing : {"text", "readId", "revision"}) {
    auto broken = good;
    broken.erase(missing);
    EXPECT_ANY_THROW(compact(broken)) << missing;
  }
  auto text = good;
  text["text"] = "not json";
  EXPECT_ANY_THROW(compact(text));
  auto id = good;
  id["readId"] = 5;
  EXPECT_ANY_THROW(compact(id));
  EXPECT_ANY_THROW(compact(snapshot({{"recentUnapproved", {"text"}}})));
}

// A transcript and its offloaded context as the agent tool lays them out under a profile.
class OffloadedReads : public ::testing::Test {
 protected:
  OffloadedReads() {
    write(transcript_, "{}\n");
    write(offload_, std::string(300'000, 'x'));
    row_ = {{"provider_id", "conv-1"}, {"protectedProfile", profile_.string()}};
    event_ = {{"transcript_path", transcript_.string()}};
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  bool allowed(const fs::path& candidate) { return allowed_read(data_, row_, event_, candidate.string()); }

  TempFolder folder_;
  fs::path profile_ = fs::canonical(folder_.path()) / "profile";
  fs::path projects_ = profile_ / ".claude" / "projects" / "-work-app";
  fs::path transcript_ = projects_ / "conv-1.jsonl";
  fs::path results_ = projects_ / "conv-1" / "tool-results";
  fs::path offload_ = results_ / "hook-17-additionalContext.txt";
  Json row_, event_;
  fs::path data_ = "/nonexistent-data";
};

TEST_F(OffloadedReads, OnlyTheSessionsOwnOffloadedFilesPass) {
  EXPECT_TRUE(allowed(offload_));
  write(results_ / "hook-a_B-9-additionalContext.txt", "x");
  EXPECT_TRUE(allowed(results_ / "hook-a_B-9-additionalContext.txt"));
  struct Case {
    const char* title;
    fs::path candidate;
  } refused[] = {
      {"one folder deeper", results_ / "more" / "hook-17-additionalContext.txt"},
      {"a space in the id", results_ / "hook-1 7-additionalContext.txt"},
      {"a dot before the suffix", results_ / "hook-17.x-additionalContext.txt"},
      {"no id", results_ / "hook--additionalContext.txt"},
      {"another conversation", projects_ / "conv-2" / "tool-results" / "hook-17-additionalContext.txt"},
      {"a relative candidate", "conv-1/tool-results/hook-17-additionalContext.txt"},
      {"a missing file", results_ / "hook-99-additionalContext.txt"},
      {"a NUL byte", fs::path(offload_.string() + std::string(1, '\0') + "x")},
  };
  for (const auto& c : refused) {
    if (c.candidate.is_absolute() && c.candidate.parent_path() != results_ && !fs::exists(c.candidate))
      write(c.candidate, "x");
    if (c.candidate.parent_path() == results_ && c.candidate.filename() != "hook-99-additionalContext.txt")
      write(c.candidate, "x");
    EXPECT_FALSE(allowed(c.candidate)) << c.title;
  }
  write(offload_, std::string(300'001, 'x'));
  EXPECT_FALSE(allowed(offload_));
}

TEST_F(OffloadedReads, TranscriptsElsewhereOrBehindLinksAreRefused) {
  auto deep = projects_ / "nested" / "conv-1.jsonl";
  write(deep, "{}");
  write(deep.parent_path() / "conv-1" / "tool-results" / "hook-1-additionalContext.txt", "x");
  EXPECT_FALSE(allowed_read(data_, row_, {{"transcript_path", deep.string()}},
                            (deep.parent_path() / "conv-1" / "tool-results" / "hook-1-additionalContext.txt").string()));
  EXPECT_FALSE(allowed_read(data_, row_, Json::object(), offload_.string()));
  EXPECT_FALSE(allowed_read(data_, {{"provider_id", "conv-2"}, {"protectedProfile", profile_.string()}}, event_, offload_.string()));

  // The transcript itself a link.
  fs::rename(transcript_, projects_ / "real.jsonl");
  fs::create_symlink(projects_ / "real.jsonl", transcript_);
  EXPECT_FALSE(allowed(offload_));
  fs::remove(transcript_);
  fs::rename(projects_ / "real.jsonl", transcript_);
  EXPECT_TRUE(allowed(offload_));

  // The tool-results folder a link.
  fs::rename(results_, projects_ / "elsewhere");
  fs::create_directory_symlink(projects_ / "elsewhere", results_);
  EXPECT_FALSE(allowed(offload_));
}

TEST_F(OffloadedReads, AProtectedSessionLooksOnlyUnderItsProfile) {
  // The same layout under the home folder does not count for a protected session.
  auto home = fs::canonical(folder_.path()) / "home";
  ScopedVariables variables;
  variables.set("HOME", home.string()).set("CLAUDE_CONFIG_DIR", std::nullopt);
  auto projects = home / ".claude" / "projects" / "-work-app";
  write(projects / "conv-1.jsonl", "{}");
  write(projects / "conv-1" / "tool-results" / "hook-3-additionalContext.txt", "x");
  Json home_event = {{"transcript_path", (projects / "conv-1.jsonl").string()}};
  auto candidate = (projects / "conv-1" / "tool-results" / "hook-3-additionalContext.txt").string();
  EXPECT_FALSE(allowed_read(data_, row_, home_event, candidate));
  EXPECT_TRUE(allowed_read(data_, {{"provider_id", "conv-1"}}, home_event, candidate));
}

}  // namespace
}  // namespace quorvel::testing
