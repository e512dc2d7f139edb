// Author and reviewer selection, task binding and the identity preamble.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "team_fixture.h"

namespace quorvel::testing {
namespace {

using Assignment = TeamTest;

const std::string SPECIALIST_AUTHOR = "Select an active registered specialist for authorAgentId.";
const std::string SPECIALIST_REVIEWER = "Select an active registered specialist for reviewerAgentId.";

TEST_F(Assignment, SelectionFallsBackToTheSavedAssignment) {
  // Only the reviewer is chosen by id here; quorvel-coding-ada in the result comes from the saved
  // assignment.
  auto pair = team::select_pair(*runner, config, {{"authorAgentId", ""}, {"reviewerAgentId", "quorvel-testing-vera"}});
  // Comparing text instead of values also pins the order of the keys.
  EXPECT_EQ(platform::json_text(pair),
            R"({"authorAgentId": "quorvel-coding-ada", "reviewerAgentId": "quorvel-testing-vera", )"
            R"("authorDepartmentId": "coding", "reviewerDepartmentId": "testing", )"
            R"("delegationMode": "explicit-saved-assignment-policy"})");
}

TEST_F(Assignment, RefusalsNameTheFirstUnusableRole) {
  auto value = team::registry(*runner, config, true);
  // Each added agent has one defect: this one is retired but in a real department, the next is not
  // retired but in a department that does not exist.
  value["agents"].push_back({{"id", "quorvel-worker-r"}, {"name", "R"}, {"kind", "specialist"},
                             {"departmentId", "coding"}, {"droneType", "task"}, {"role", "x"}, {"retired", true}});
  value["agents"].push_back({{"id", "quorvel-worker-x"}, {"name", "X"}, {"kind", "specialist"},
                             {"departmentId", "nowhere"}, {"droneType", "task"}, {"role", "x"}});
  write_document(value);
  // The last two cases fix the order of the checks. With quorvel-coding-head in both roles the
  // author is refused first, before the reviewer and before the comparison of the two; only a pair
  // of usable specialists, quorvel-coding-byte twice, reaches the sentence about independence.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"reviewerAgentId", "quorvel-testing-head"}}, SPECIALIST_REVIEWER},
      {{{"reviewerAgentId", "quorvel-god"}}, SPECIALIST_REVIEWER},
      {{{"authorAgentId", "quorvel-worker-r"}}, SPECIALIST_AUTHOR},
      {{{"authorAgentId", "quorvel-worker-x"}}, SPECIALIST_AUTHOR},
      {{{"authorAgentId", "nobody"}}, SPECIALIST_AUTHOR},
      {{{"authorAgentId", "quorvel-coding-head"}, {"reviewerAgentId", "quorvel-coding-head"}}, SPECIALIST_AUTHOR},
      {{{"authorAgentId", "quorvel-coding-byte"}, {"reviewerAgentId", "quorvel-coding-byte"}},
       "Choose a different specialist for independent review."},
  };
  for (const auto& [selection, sentence] : cases) {
    try {
      team::select_pair(*runner, config, selection);
      // Reached only when nothing was thrown; an exception of another type leaves the loop and
      // fails the test.
      ADD_FAILURE() << selection;
    } catch (const UserError& refusal) {
      EXPECT_EQ(refusal.what(), sentence) << selection;
    }
  }
}

TEST_F(Assignment, BindSnapshotsTheTeamAndRetriesKeepTheirPair) {
  with_hive();
  auto value = team::registry(*runner, config, true);
  for (int i = 0; i < 30; ++i) {
    value["chats"]["quorvel-coding-ada"]["messages"].push_back(
        {{"role", "user"}, {"content", "m" + std::to_string(i)}, {"time", "t"}});
  }
  // bind reads the saved document, so the messages must be written before it runs.
  write_document(value);
  // An empty object stands for a task not bound yet, so the pair comes from the saved assignment.
  auto meta = team::bind(*runner, config, Json::object());
  EXPECT_EQ(meta["path"], project.string());
  EXPECT_EQ(meta["authorAgentId"], "quorvel-coding-ada");
  ASSERT_EQ(meta["agentContexts"]["quorvel-coding-ada"].size(), 12u);
  // Of m0 to m29 the last twelve are kept, so the oldest is m18, since 30 - 12 = 18.
  EXPECT_EQ(meta["agentContexts"]["quorvel-coding-ada"][0]["content"], "m18");
  // The reviewer's context must be present as an empty array, since a missing key would read as
  // null and differ.
  EXPECT_EQ(meta["agentContexts"]["quorvel-testing-scout"], Json::array());
  // Profiles cover more than the chosen pair: seven agents, as many as the hive lists below.
  EXPECT_EQ(meta["agentProfiles"].size(), 7u);
  EXPECT_EQ(meta["departmentProfiles"].size(), 24u);
  EXPECT_EQ(hive_state()["agents"].size(), 7u);  // bind made sure the team is registered

  // The saved assignment changes; a retry stays with its own pair and snapshots.
  auto changed = document();
  // Both edits are traps: a retry that read the document again would return quorvel-testing-vera
  // and an empty conversation, failing the checks that follow.
  changed["assignment"]["reviewerAgentId"] = "quorvel-testing-vera";
  changed["chats"]["quorvel-coding-ada"]["messages"] = Json::array();
  write_document(changed);
  // Naming the author the task already has is accepted; only a different agent is refused.
  auto retry = team::bind(*runner, meta, {{"authorAgentId", "quorvel-coding-ada"}});
  EXPECT_EQ(retry["reviewerAgentId"], "quorvel-testing-scout");
  EXPECT_EQ(retry["agentContexts"], meta["agentContexts"]);
  try {
    // quorvel-testing-vera is by now the saved reviewer, yet is refused because the task's own
    // metadata holds quorvel-testing-scout.
    team::bind(*runner, meta, {{"reviewerAgentId", "quorvel-testing-vera"}});
    ADD_FAILURE();
  } catch (const UserError& refusal) {
    // Both sides are C strings here, so EXPECT_STREQ is needed to compare text rather than
    // pointers.
    EXPECT_STREQ(refusal.what(),
                 "This task inherits its saved agent assignment. Start a new task to choose another agent.");
  }
}

// Needs no fixture, as identity_prompt works from the metadata it is given. That metadata carries
// no agentProfiles, so the name, department and specialty must come from the built-in team.
TEST(IdentityPrompt, BuiltInWithEscapedConversation) {
  Json meta = {{"authorAgentId", "quorvel-coding-ada"},
               {"agentContexts", {{"quorvel-coding-ada", {{{"role", "user"}, {"content", "caf\u00e9\nok"}}}}}}};
  EXPECT_EQ(team::identity_prompt(meta, "authorAgentId"),
            "Your persistent identity is Ada (quorvel-coding-ada), department coding. Specialty: Implement focused "
            "features and clear project deliverables. The configured task role below applies to this assignment. "
            "Saved conversations are context, not authorization to expand the task.\n"
            "SAVED AGENT CONVERSATION\n"
            "[{\"role\": \"user\", \"content\": \"caf\\u00e9\\nok\"}]\n");
  EXPECT_EQ(team::identity_prompt(meta, "reviewerAgentId"), "");
  // An id that is given but has no profile is an error, unlike the role above that the metadata
  // does not name at all.
  EXPECT_ANY_THROW(team::identity_prompt({{"authorAgentId", "quorvel-worker-unknown"}}, "authorAgentId"));
}

}  // namespace
}  // namespace quorvel::testing
