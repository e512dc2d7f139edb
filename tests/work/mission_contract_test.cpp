// The mission definition contract: every refusal in its order, step ids, cycles, the
// review policy, derived ids and the canonical text.
#include "work/mission_contract.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/errors.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

namespace contract = work::mission_contract;

// Stands for the active agents of a project. The contract knows no others, so a retired agent and
// one that never existed are refused alike.
const std::set<std::string> AGENTS = {"ada", "bo", "cy"};
constexpr const char* MISSION = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The texts are kept as constants because the tables compare whole messages. With the full text a
// case can show which rule refused a plan, not only that one did.
constexpr const char* TITLE = "Give the mission a short title.";
constexpr const char* BRIEF = "Provide a mission brief up to 6,000 characters.";
constexpr const char* STEPS = "A mission needs 1\u201320 bounded steps.";
constexpr const char* OBJECT = "Each mission step must be an object.";
constexpr const char* IDS = "Use unique step IDs beginning with step-.";
constexpr const char* AGENT = "Choose an active project agent for every step.";
constexpr const char* INSTRUCTION = "Give every step a focused instruction up to 5,000 characters.";
constexpr const char* DEPENDENCIES = "Dependencies must be unique step IDs.";
constexpr const char* CONDITION = "A condition must refer to one of this step\u2019s prerequisites.";
constexpr const char* OUTCOMES = "Choose succeeded, failed or blocked outcomes for the condition.";
constexpr const char* CYCLE = "Remove cyclic or missing dependencies before starting this mission.";
constexpr const char* POLICY = "Specify the author step, review step and revision limit.";
constexpr const char* REVISIONS = "Allow one to three automatic revisions.";
constexpr const char* AUTHOR = "Choose an author and a final review that directly checks that author.";
constexpr const char* COVER = "The final review must cover every step in the repairable plan.";
constexpr const char* ONLY_REVIEW =
    "Only the final review may depend on the repair author. Put reusable preparation before the author.";
constexpr const char* DIFFERENT = "Choose a different agent for independent review.";
constexpr const char* UNCONDITIONAL =
    "Automatic review repair uses unconditional author and review steps. Use explicit conditional steps for other "
    "branches.";

// The member dependsOn is always present, if only as an empty list. Cases about a missing or null
// list have to erase or replace it.
Json plan_step(const std::string& id, const std::string& agent, Json depends = Json::array()) {
  return {{"id", id}, {"agentId", agent}, {"instruction", "Do " + id}, {"dependsOn", depends}};
}

// Two steps: step-b after step-a.
Json body() {
  // The smallest plan with a dependency. It must be valid as it stands, since each table case
  // breaks it in one place and expects only that fault to be reported.
  return {{"commandId", MISSION},
          {"title", "Ship it"},
          {"brief", "Make the page."},
          {"steps", {plan_step("step-a", "ada"), plan_step("step-b", "bo", {"step-a"})}}};
}

// prep -> author -> review, the review also after prep.
Json repairable() {
  // Satisfies every review rule at once: the review names the author directly, has another agent,
  // covers all steps through its prerequisites, and is the only step after the author. An edit of
  // one detail then breaks a single rule.
  Json b = body();
  b["steps"] = {plan_step("step-prep", "cy"), plan_step("step-author", "ada", {"step-prep"}),
                plan_step("step-review", "bo", {"step-author", "step-prep"})};
  b["reviewPolicy"] = {{"authorStep", "step-author"}, {"reviewStep", "step-review"}, {"maxRevisions", 2}};
  return b;
}

// Drops the definition and keeps only the refusal text, which is empty when the plan was accepted.
std::string refused(const Json& given) {
  return refusal([&] { contract::definition(given, AGENTS); });
}

// The edit changes a fresh copy of a valid plan, so a case shows only its difference from that
// plan.
struct Case {
  const char* name;
  std::function<void(Json&)> edit;
  std::string expected;  // "" when accepted
};

// Copies the base for every case, so edits do not add up. A failing case is reported by its name
// and the rest still run.
void run(const Json& base, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json given = base;
    c.edit(given);
    EXPECT_EQ(refused(given), c.expected) << c.name;
  }
}

// The limits are tried on both sides, as with 120 and 121 characters for a title or 20 and 21
// steps. Lengths are counted in characters after trimming, and blanks include the wide space
// U+3000.
TEST(MissionContract, RefusalsOfTheMissionAndItsSteps) {
  // The return type is spelled out because a lambda would otherwise return a copy, and the edits
  // made through it would be lost.
  auto step0 = [](Json& b) -> Json& { return b["steps"][0]; };
  run(body(), {
      {"plain plan", [](Json&) {}, ""},
      {"command id not UUID", [](Json& b) { b["commandId"] = "mission-1"; }, "The mission command ID must be UUID text."},
      {"command id a number", [](Json& b) { b["commandId"] = 7; }, "The mission command ID must be UUID text."},
      {"title absent", [](Json& b) { b.erase("title"); }, TITLE},
      {"title blank", [](Json& b) { b["title"] = " \t\u3000 "; }, TITLE},
      {"title 120 after trimming", [](Json& b) { b["title"] = "  " + std::string(120, 't') + " "; }, ""},
      {"title 121", [](Json& b) { b["title"] = std::string(121, 't'); }, TITLE},
      {"title 120 two-byte characters", [](Json& b) {
         std::string t;
         // 120 characters of two bytes make 240 bytes. The title is accepted, so the limit counts
         // characters.
         for (int i = 0; i < 120; ++i) t += "\xC3\xA9";
         b["title"] = t;
       }, ""},
      {"title not text", [](Json& b) { b["title"] = Json::array({"t"}); }, TITLE},
      {"brief empty", [](Json& b) { b["brief"] = ""; }, BRIEF},
      {"brief 6000", [](Json& b) { b["brief"] = std::string(6000, 'b'); }, ""},
      {"brief 6001", [](Json& b) { b["brief"] = std::string(6001, 'b'); }, BRIEF},
      {"steps absent", [](Json& b) { b.erase("steps"); }, STEPS},
      {"steps empty", [](Json& b) { b["steps"] = Json::array(); }, STEPS},
      {"steps an object", [](Json& b) { b["steps"] = Json::object(); }, STEPS},
      {"twenty steps", [](Json& b) {
         b["steps"] = Json::array();
         // The numbers keep the ids unique, so the count of steps is the only thing the case
         // tests.
         for (int i = 0; i < 20; ++i) b["steps"].push_back(plan_step("step-" + std::to_string(i), "ada"));
       }, ""},
      {"twenty-one steps", [](Json& b) {
         b["steps"] = Json::array();
         for (int i = 0; i < 21; ++i) b["steps"].push_back(plan_step("step-" + std::to_string(i), "ada"));
       }, STEPS},
      {"step not an object", [](Json& b) { b["steps"][1] = "step-b"; }, OBJECT},
      {"step id of 6", [=](Json& b) { step0(b)["id"] = "step-x"; b["steps"][1]["dependsOn"] = {"step-x"}; }, ""},
      {"step id of 45", [=](Json& b) { step0(b)["id"] = "step-" + std::string(40, 'a'); b["steps"][1]["dependsOn"] = Json::array(); }, ""},
      {"step id of 46", [=](Json& b) { step0(b)["id"] = "step-" + std::string(41, 'a'); }, IDS},
      {"bare prefix", [=](Json& b) { step0(b)["id"] = "step-"; }, IDS},
      {"upper case", [=](Json& b) { step0(b)["id"] = "step-A"; }, IDS},
      {"underscore", [=](Json& b) { step0(b)["id"] = "step-a_b"; }, IDS},
      {"id with NUL", [=](Json& b) { step0(b)["id"] = std::string("step-a\0b", 8); }, IDS},
      {"id absent", [=](Json& b) { step0(b).erase("id"); }, IDS},
      {"repeated id", [](Json& b) { b["steps"][1]["id"] = "step-a"; }, IDS},
      {"retired or unknown agent", [=](Json& b) { step0(b)["agentId"] = "retired-dee"; }, AGENT},
      {"agent absent", [=](Json& b) { step0(b).erase("agentId"); }, AGENT},
      {"instruction blank", [=](Json& b) { step0(b)["instruction"] = "   "; }, INSTRUCTION},
      {"instruction 5000 with spaces", [=](Json& b) { step0(b)["instruction"] = "  " + std::string(5000, 'i') + "  "; }, ""},
      {"instruction 5001", [=](Json& b) { step0(b)["instruction"] = std::string(5001, 'i'); }, INSTRUCTION},
      {"dependsOn null", [=](Json& b) { step0(b)["dependsOn"] = nullptr; }, DEPENDENCIES},
      {"dependsOn repeated", [](Json& b) { b["steps"][1]["dependsOn"] = {"step-a", "step-a"}; }, DEPENDENCIES},
      {"dependsOn a number", [](Json& b) { b["steps"][1]["dependsOn"] = {1}; }, DEPENDENCIES},
      {"dependsOn absent", [=](Json& b) { step0(b).erase("dependsOn"); }, ""},
      {"when null", [](Json& b) { b["steps"][1]["when"] = nullptr; }, ""},
      {"when empty", [](Json& b) { b["steps"][1]["when"] = Json::object(); }, CONDITION},
      {"when third member", [](Json& b) {
         // The condition is sound apart from the extra member. Unlike the plan and its steps,
         // where extra members are ignored, a condition must have exactly its two.
         b["steps"][1]["when"] = {{"stepId", "step-a"}, {"outcomes", {"failed"}}, {"note", 1}};
       }, CONDITION},
      {"when on a step that is no prerequisite", [](Json& b) {
         // Step-b exists but is not in its own dependsOn list, and being a step of the plan is not
         // enough.
         b["steps"][1]["when"] = {{"stepId", "step-b"}, {"outcomes", {"failed"}}};
       }, CONDITION},
      {"outcomes empty", [](Json& b) { b["steps"][1]["when"] = {{"stepId", "step-a"}, {"outcomes", Json::array()}}; }, OUTCOMES},
      {"outcome repeated", [](Json& b) {
         b["steps"][1]["when"] = {{"stepId", "step-a"}, {"outcomes", {"failed", "failed"}}};
       }, OUTCOMES},
      {"outcome skipped", [](Json& b) { b["steps"][1]["when"] = {{"stepId", "step-a"}, {"outcomes", {"skipped"}}}; }, OUTCOMES},
      {"condition on a missing prerequisite passes to the dependency check", [](Json& b) {
         // Step-zz is listed as a prerequisite, so the condition passes its own rule although no
         // such step exists. The missing step is found later, when the dependencies of the whole
         // plan are checked.
         b["steps"][1]["dependsOn"] = {"step-zz"};
         b["steps"][1]["when"] = {{"stepId", "step-zz"}, {"outcomes", {"failed"}}};
       }, CYCLE},
      {"self dependency", [=](Json& b) { step0(b)["dependsOn"] = {"step-a"}; }, CYCLE},
      {"missing dependency", [=](Json& b) { step0(b)["dependsOn"] = {"step-q"}; }, CYCLE},
      {"two-step cycle", [=](Json& b) { step0(b)["dependsOn"] = {"step-b"}; }, CYCLE},
      {"cycle reported only after every step passed its own checks", [](Json& b) {
         // The plan has a cycle and an unknown agent in the second step. The agent is reported,
         // because dependencies are followed only after each step has passed alone.
         b["steps"][0]["dependsOn"] = {"step-b"};
         b["steps"][1]["agentId"] = "nobody";
       }, AGENT},
      {"the first broken rule wins", [](Json& b) {
         // Three rules are broken together, and the order of the checks decides that the title is
         // named.
         b["title"] = "";
         b["brief"] = "";
         b["steps"] = Json::array();
       }, TITLE},
      {"extra members are ignored", [](Json& b) { b["owner"] = "x"; b["steps"][0]["color"] = "red"; }, ""},
  });
}

// The policy rules come after those of the steps, so the base plan must pass these first. A null
// policy means none, and the limit must be an integer from 1 to 3; 2.0 and true are refused.
TEST(MissionContract, ReviewPolicyRules) {
  run(repairable(), {
      {"repairable plan", [](Json&) {}, ""},
      {"policy null is none", [](Json& b) { b["reviewPolicy"] = nullptr; }, ""},
      {"policy a text", [](Json& b) { b["reviewPolicy"] = "yes"; }, POLICY},
      {"policy with a fourth member", [](Json& b) { b["reviewPolicy"]["extra"] = 1; }, POLICY},
      {"policy without a member", [](Json& b) { b["reviewPolicy"].erase("maxRevisions"); }, POLICY},
      {"maxRevisions true", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = true; }, REVISIONS},
      {"maxRevisions 0", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = 0; }, REVISIONS},
      {"maxRevisions 4", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = 4; }, REVISIONS},
      {"maxRevisions 2.5", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = 2.5; }, REVISIONS},
      {"maxRevisions 2.0", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = 2.0; }, REVISIONS},
      {"maxRevisions 1e400", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = platform::parse_json("1e400"); }, REVISIONS},
      {"maxRevisions 1", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = 1; }, ""},
      {"maxRevisions 3", [](Json& b) { b["reviewPolicy"]["maxRevisions"] = 3; }, ""},
      {"author is the review", [](Json& b) { b["reviewPolicy"]["authorStep"] = "step-review"; }, AUTHOR},
      {"author unknown", [](Json& b) { b["reviewPolicy"]["authorStep"] = "step-nobody"; }, AUTHOR},
      {"author a number", [](Json& b) { b["reviewPolicy"]["authorStep"] = 3; }, AUTHOR},
      {"review reaches the author only through another step", [](Json& b) {
         // The review still reaches the author, but through step-mid. The rule wants the author
         // among the direct prerequisites of the review.
         b["steps"] = {plan_step("step-author", "ada"), plan_step("step-mid", "cy", {"step-author"}),
                       plan_step("step-review", "bo", {"step-mid"})};
       }, AUTHOR},
      {"a step that leads nowhere near the review", [](Json& b) { b["steps"].push_back(plan_step("step-stray", "cy")); }, COVER},
      {"another step depends on the author and leads on to the review", [](Json& b) {
         // Every step leads to the review here, so the cover rule is met. What fails is step-docs,
         // which builds on the author and would be left with old work after a revision.
         b["steps"] = {plan_step("step-author", "ada"), plan_step("step-docs", "cy", {"step-author"}),
                       plan_step("step-review", "bo", {"step-author", "step-docs"})};
       }, ONLY_REVIEW},
      {"author and review by one agent", [](Json& b) { b["steps"][2]["agentId"] = "ada"; }, DIFFERENT},
      {"a condition anywhere", [](Json& b) {
         // The condition is valid as such, since step-prep is a prerequisite of the author step.
         // Only the presence of a review policy rules it out.
         b["steps"][1]["when"] = {{"stepId", "step-prep"}, {"outcomes", {"succeeded"}}};
       }, UNCONDITIONAL},
  });
}

// The definition is a normal form: however the id is written and the steps are ordered, the same
// plan must give the same bytes. Creation relies on this to tell a repeat from different work.
TEST(MissionContract, DefinitionCarriesCanonicalIdsSortedStepsAndDerivedMessageIds) {
  Json b = body();
  b["commandId"] = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  b["title"] = "  Ship it \n";
  // The later step is given first, so the order in the result can only come from sorting.
  b["steps"] = {plan_step("step-b", "bo", {"step-a"}), plan_step("step-a", "ada")};
  // Index 0 is step-b at this point. Its outcomes are given unsorted and come out as blocked,
  // failed.
  b["steps"][0]["when"] = {{"stepId", "step-a"}, {"outcomes", {"failed", "blocked"}}};
  auto spec = contract::definition(b, AGENTS);
  EXPECT_EQ(spec["id"], MISSION);
  EXPECT_EQ(spec["traceId"], MISSION);
  EXPECT_EQ(spec["version"], 1);
  EXPECT_EQ(spec["title"], "Ship it");
  ASSERT_EQ(spec["steps"].size(), 2u);
  EXPECT_EQ(spec["steps"][0]["id"], "step-a");
  // The message id is derived from the mission and the step and is not random, so a repeat gets
  // the same one. The literals are there to catch a change in the derivation, after which stored
  // missions would no longer match.
  EXPECT_EQ(spec["steps"][0]["messageId"], "481c5f3a-0f9e-59fe-a8e4-9d7144e73a56");
  EXPECT_EQ(spec["steps"][1]["messageId"], "d953a2cc-7b4c-59a1-887c-c88c4cdc3685");
  EXPECT_EQ(spec["steps"][1]["when"]["outcomes"], Json({"blocked", "failed"}));
  // Fixes the whole text, including what the definition adds itself: the attempt, the message ids,
  // the trace id and the version. Step-a has no condition and therefore no "when" member at all,
  // not a null one.
  EXPECT_EQ(contract::encode(spec),
            "{\"brief\":\"Make the page.\",\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"steps\":[{\"agentId\":"
            "\"ada\",\"attempt\":1,\"dependsOn\":[],\"id\":\"step-a\",\"instruction\":\"Do step-a\",\"messageId\":"
            "\"481c5f3a-0f9e-59fe-a8e4-9d7144e73a56\"},{\"agentId\":\"bo\",\"attempt\":1,\"dependsOn\":[\"step-a\"],"
            "\"id\":\"step-b\",\"instruction\":\"Do step-b\",\"messageId\":\"d953a2cc-7b4c-59a1-887c-c88c4cdc3685\","
            "\"when\":{\"outcomes\":[\"blocked\",\"failed\"],\"stepId\":\"step-a\"}}],\"title\":\"Ship it\","
            "\"traceId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"version\":1}");
  // The same plan in another member order and step order gives the same bytes.
  Json again = platform::parse_json(contract::encode(b));
  // The encoder sorts members but keeps the order of lists, so the steps have to be swapped by
  // hand to give the plan another step order.
  std::swap(again["steps"][0], again["steps"][1]);
  EXPECT_EQ(contract::encode(contract::definition(again, AGENTS)), contract::encode(spec));
}

// Ids are compared byte by byte, not as numbers or words. "step-10" comes before "step-2" because
// "1" is below "2", and "step-a-b" before "step-ab" because the hyphen is below "b".
TEST(MissionContract, StepIdsSortByByteOrder) {
  Json b = body();
  b["steps"] = {plan_step("step-2", "ada"), plan_step("step-ab", "ada"), plan_step("step-10", "ada"),
                plan_step("step-a-b", "ada")};
  auto spec = contract::definition(b, AGENTS);
  std::vector<std::string> order;
  for (const auto& s : spec["steps"]) order.push_back(s["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"step-10", "step-2", "step-a-b", "step-ab"}));
  // These ids belong to step-10 and step-2 by the sorted order. They show that a message id
  // follows its step and not the place where the step was given.
  EXPECT_EQ(spec["steps"][0]["messageId"], "44dcf684-782d-5f61-865c-c7b04b1381db");
  EXPECT_EQ(spec["steps"][1]["messageId"], "4d255485-5400-5a84-8880-58a76c7494e0");
}

// A command id of the wrong kind is refused with a text, but an absent one is a missing key and
// throws NotFound.
TEST(MissionContract, MissingCommandIdIsAMissingKey) {
  Json b = body();
  b.erase("commandId");
  EXPECT_THROW(contract::definition(b, AGENTS), NotFound);
}

// Members are sorted at every depth, also inside objects within a list, while the list itself
// keeps its order because that order has meaning.
TEST(MissionContract, EncodeSortsEverywhereKeepsUtf8AndEscapesControls) {
  // The raw string leaves the escapes to the JSON parser. The accented letter given as an escape
  // comes back as plain UTF-8, and the control character 0001, which has no short form, stays
  // escaped.
  Json value = platform::parse_json(R"({"z":{"b":1,"a":[true,null,{"d":"x","c":"y"}]},"a":"caf\u00e9 \"q\" \\ \n\t\b\f\u0001"})");
  EXPECT_EQ(contract::encode(value),
            "{\"a\":\"caf\xC3\xA9 \\\"q\\\" \\\\ \\n\\t\\b\\f\\u0001\",\"z\":{\"a\":[true,null,{\"c\":\"y\",\"d\":\"x\"}],"
            "\"b\":1}}");
}

}  // namespace
}  // namespace quorvel::testing
