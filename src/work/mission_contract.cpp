/*
 * Checks a mission request and builds its normalized definition, throwing a UserError at the first
 * rule that fails, so no partial definition is returned. `definition` checks the header texts,
 * builds each step with `step`, and then tests the dependency graph as a whole. The order matters:
 * `check_review_policy` follows dependencies without testing that they exist, which is sound only
 * after `check_layers` has passed. `encode` and `request_id` are separate helpers for writing a
 * value as text and reading a UUID member.
 */
#include "work/mission_contract.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/errors.h"
#include "platform/unicode.h"
#include "platform/uuid.h"

namespace quorvel::work::mission_contract {

namespace {

constexpr std::size_t MAX_STEPS = 20;
const std::set<std::string> OUTCOMES = {"blocked", "failed", "succeeded"};

// The trimmed text of `value` when it is text of 1 to `limit` characters after trimming.
std::optional<std::string> bounded_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  auto trimmed = platform::unicode::trim(value.get<std::string>());
  auto length = platform::unicode::length(trimmed);
  // A text of nothing but blanks trims to length 0 and is refused.
  if (length < 1 || length > limit) return std::nullopt;
  return trimmed;
}

// `body[key]`, or `fallback` when the member is absent.
Json member(const Json& body, const char* key, Json fallback) {
  // An explicit null is present, so it is returned as null and not replaced: `"dependsOn": null`
  // is refused, while leaving it out means no dependencies.
  auto found = body.find(key);
  return found == body.end() ? fallback : *found;
}

bool step_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The prefix takes 5 bytes, which leaves 1 to 40 for the rest. "step-" alone and "step-A" are
  // refused.
  if (!text.starts_with("step-") || text.size() < 6 || text.size() > 45) return false;
  return std::all_of(text.begin() + 5, text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The sorted texts of `value` when it is an array of distinct texts.
std::optional<Json> distinct_texts(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  // Sorting puts equal texts side by side for the duplicate test and makes the stored order
  // independent of the order given.
  std::sort(texts.begin(), texts.end());
  if (std::adjacent_find(texts.begin(), texts.end()) != texts.end()) return std::nullopt;
  return Json(texts);
}

// The step's condition as stored, or null without one.
Json condition(const Json& given, const Json& depends_on) {
  if (given.is_null()) return nullptr;
  // Exactly these two members are allowed; an extra one is refused, not dropped. `shaped` also
  // guards the lookup of `stepId` below.
  bool shaped = given.is_object() && given.size() == 2 && given.contains("stepId") && given.contains("outcomes");
  if (!shaped || std::find(depends_on.begin(), depends_on.end(), given["stepId"]) == depends_on.end())
    throw UserError("A condition must refer to one of this step\u2019s prerequisites.");
  auto outcomes = distinct_texts(given["outcomes"]);
  bool known = outcomes && !outcomes->empty() &&
               std::all_of(outcomes->begin(), outcomes->end(), [](const Json& o) { return OUTCOMES.count(o); });
  if (!known) throw UserError("Choose succeeded, failed or blocked outcomes for the condition.");
  return {{"stepId", given["stepId"]}, {"outcomes", *outcomes}};
}

// Builds the stored form of one step. `seen` is shared by all calls for a mission and gathers the
// ids used so far, which is how a duplicate is found.
Json step(const Json& given, const std::string& mission_id, const std::set<std::string>& agents,
          std::set<std::string>& seen) {
  if (!given.is_object()) throw UserError("Each mission step must be an object.");
  auto id = member(given, "id", "");
  if (!step_id(id) || seen.count(id.get<std::string>())) throw UserError("Use unique step IDs beginning with step-.");
  seen.insert(id.get<std::string>());
  auto agent = member(given, "agentId", nullptr);
  if (!agent.is_string() || !agents.count(agent.get<std::string>()))
    throw UserError("Choose an active project agent for every step.");
  auto instruction = member(given, "instruction", "");
  // The trimmed text serves only for the length test; the instruction is stored as given, unlike
  // the title and brief.
  if (!bounded_text(instruction, 5000))
    throw UserError("Give every step a focused instruction up to 5,000 characters.");
  // Only the form is checked here, since a dependency may name a step that comes later in the
  // list; `check_layers` decides whether it exists.
  auto depends_on = distinct_texts(member(given, "dependsOn", Json::array()));
  if (!depends_on) throw UserError("Dependencies must be unique step IDs.");
  // The message id is a version 5 UUID, computed from the mission id and a text such as
  // "step-a:attempt:1". The same command sent again therefore yields the same message ids.
  const auto& text = id.get_ref<const std::string&>();
  Json built = {{"id", id},
                {"agentId", agent},
                {"instruction", instruction},
                {"dependsOn", *depends_on},
                {"messageId", platform::uuid::v5(mission_id, text + ":attempt:1")},
                {"attempt", 1}};
  auto when = condition(member(given, "when", nullptr), *depends_on);
  // The member is left out without a condition, because `check_review_policy` tests for its
  // presence.
  if (!when.is_null()) built["when"] = when;
  return built;
}

// Places the steps in layers of steps whose prerequisites are all placed; a layer that
// comes out empty means a cycle or a prerequisite that names no step.
void check_layers(const std::vector<Json>& steps) {
  std::set<std::string> placed;
  std::vector<const Json*> left;
  for (const auto& s : steps) left.push_back(&s);
  while (!left.empty()) {
    std::vector<const Json*> layer, rest;
    for (const auto* s : left) {
      const auto& deps = (*s)["dependsOn"];
      // With b depending on a and c on b, the layers are {a}, {b}, {c}. A step that depends on
      // itself is never ready.
      bool ready = std::all_of(deps.begin(), deps.end(), [&](const Json& d) { return placed.count(d); });
      (ready ? layer : rest).push_back(s);
    }
    if (layer.empty()) throw UserError("Remove cyclic or missing dependencies before starting this mission.");
    // Done only after the whole layer is known, so steps of one layer cannot count on each other.
    // Each round places at least one step, which ends the loop.
    for (const auto* s : layer) placed.insert((*s)["id"].get<std::string>());
    left = std::move(rest);
  }
}

bool json_integer(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Requires steps that passed `check_layers`. The pointers taken below lead into `steps`, which
// must not be changed or reordered while they are in use.
void check_review_policy(const Json& policy, const std::vector<Json>& steps) {
  bool shaped = policy.is_object() && policy.size() == 3 && policy.contains("authorStep") &&
                policy.contains("maxRevisions") && policy.contains("reviewStep");
  if (!shaped) throw UserError("Specify the author step, review step and revision limit.");
  const auto& limit = policy["maxRevisions"];
  if (!json_integer(limit) || limit.get<std::int64_t>() < 1 || limit.get<std::int64_t>() > 3)
    throw UserError("Allow one to three automatic revisions.");
  std::map<std::string, const Json*> by_id;
  for (const auto& s : steps) by_id[s["id"].get<std::string>()] = &s;
  auto find = [&](const Json& id) -> const Json* {
    if (!id.is_string()) return nullptr;
    auto found = by_id.find(id.get<std::string>());
    return found == by_id.end() ? nullptr : found->second;
  };
  const Json* author = find(policy["authorStep"]);
  const Json* review = find(policy["reviewStep"]);
  // The review must name the author in its own dependencies; reaching it through a third step is
  // not enough.
  if (!author || !review || author == review ||
      std::find((*review)["dependsOn"].begin(), (*review)["dependsOn"].end(), (*author)["id"]) ==
          (*review)["dependsOn"].end())
    throw UserError("Choose an author and a final review that directly checks that author.");
  std::set<std::string> ancestors;
  // Collects every step the review depends on, directly or through others. All ids met here are
  // known to `by_id`, or the lookup below would give a null pointer.
  std::vector<std::string> open = (*review)["dependsOn"].get<std::vector<std::string>>();
  while (!open.empty()) {
    auto id = open.back();
    open.pop_back();
    // A step reached along two paths is expanded only once.
    if (!ancestors.insert(id).second) continue;
    for (const auto& d : (*by_id[id])["dependsOn"]) open.push_back(d.get<std::string>());
  }
  // In a plan of four steps the review needs exactly three ancestors; a step that does not lead to
  // it leaves only two and is refused.
  if (ancestors.size() != steps.size() - 1 || ancestors.count((*review)["id"].get<std::string>()))
    throw UserError("The final review must cover every step in the repairable plan.");
  for (const auto& s : steps) {
    // Comparing addresses works because `review` points to an element of this same vector.
    if (&s == review) continue;
    const auto& deps = s["dependsOn"];
    if (std::find(deps.begin(), deps.end(), (*author)["id"]) != deps.end())
      throw UserError("Only the final review may depend on the repair author. Put reusable preparation before the author.");
  }
  if ((*author)["agentId"] == (*review)["agentId"]) throw UserError("Choose a different agent for independent review.");
  for (const auto& s : steps)
    if (s.contains("when"))
      throw UserError(
          "Automatic review repair uses unconditional author and review steps. Use explicit conditional steps for "
          "other branches.");
}

}  // namespace

Json definition(const Json& body, const std::set<std::string>& agents) {
  const auto& command_id = platform::required(body, "commandId");
  if (!command_id.is_string() || !platform::uuid::valid(command_id.get<std::string>()))
    throw UserError("The mission command ID must be UUID text.");
  // Different spellings of one UUID become the same text, which also keeps the message ids derived
  // from it the same.
  auto id = platform::uuid::canonical(command_id.get<std::string>());
  auto title = bounded_text(member(body, "title", ""), 120);
  if (!title) throw UserError("Give the mission a short title.");
  auto brief = bounded_text(member(body, "brief", ""), 6000);
  if (!brief) throw UserError("Provide a mission brief up to 6,000 characters.");
  auto given = member(body, "steps", nullptr);
  if (!given.is_array() || given.empty() || given.size() > MAX_STEPS)
    throw UserError("A mission needs 1\u201320 bounded steps.");
  std::vector<Json> steps;
  std::set<std::string> seen;
  for (const auto& item : given) steps.push_back(step(item, id, agents, seen));
  check_layers(steps);
  // The order in which the steps were sent does not show in the result. The comparison is by text,
  // so "step-10" comes before "step-2".
  std::sort(steps.begin(), steps.end(),
            [](const Json& a, const Json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
  Json result = {{"version", VERSION}, {"id", id}, {"traceId", id}, {"title", *title}, {"brief", *brief},
                 {"steps", steps}};
  auto policy = member(body, "reviewPolicy", nullptr);
  // Null and absent both mean no policy, and the result then has no such member.
  if (!policy.is_null()) {
    check_review_policy(policy, steps);
    result["reviewPolicy"] = policy;
  }
  return result;
}

// One fixed style for every value, so equal definitions give equal text.
std::string encode(const Json& value) { return platform::json_text(value, platform::Style::sorted_tight_raw()); }

std::string request_id(const Json& body, const std::string& key) {
  const auto& value = platform::required(body, key);
  // A value that is no text gets the UUID error here, before the conversion to a string could
  // throw a JSON type error.
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get<std::string>());
}

}  // namespace quorvel::work::mission_contract
