// Opt-in leaner hook context: the vault text only when the active decisions changed or
// at a refresh, the guard notice only when it changed, and paged working-copy reads.
#include <gtest/gtest.h>

#include "hub_fixture.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_hook_context.h"
#include "sessions/tamsoric_efficiency.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {
namespace {

namespace efficiency = sessions::tamsoric_efficiency;
namespace guard = sessions::agent_guard;

// The vault travels as JSON text inside the snapshot, not as a nested object, so the code under
// test has to parse it before it can compare the active records.
Json snapshot(const Json& vault, const std::string& read_id = "read-1") {
  return {{"text", platform::json_text(vault, platform::Style::compact_raw())}, {"readId", read_id}, {"revision", 3}};
}
Json event(const std::string& name) { return {{"hook_event_name", name}}; }

// The body holds a two-byte and a four-byte character, so a digest taken over escaped text would
// differ from one taken over raw UTF-8.
const Json ACTIVE = Json::array({{{"id", "d1"}, {"revision", 1}, {"kind", "decision"}, {"body", "Use \u00e9 \U0001F600"}}});

// Runs with the flag on and two sessions of one project. The helpers call the code under test
// against a real database, so the order of calls within a test matters: each answer depends on
// what earlier calls stored.
class ContextEfficiency : public Hub {
 protected:
  ContextEfficiency() {
    variables.set("TAMSORIC_REPOSITORY_SOURCE", "1");
    add_session("s1");
    add_session("s2");
  }
  Json session(const std::string& sid) { return {{"id", sid}, {"project", project_.string()}}; }
  // Not a pure read: with the flag on, a call that sends the text also stores a receipt for the
  // session, and the same vault then yields less on the next call.
  std::string context(const Json& vault, const std::string& name, std::optional<std::string> steer = std::nullopt,
                      const std::string& sid = "s1") {
    return efficiency::context(hub(), session(sid), snapshot(vault), event(name), steer);
  }
  // The compactor's own output, used as the expected value wherever the whole vault text should be
  // sent.
  std::string full(const Json& vault, std::optional<std::string> steer = std::nullopt) {
    return sessions::agent_hook_context::compact(snapshot(vault), steer);
  }
  // Asking for the notice also records it, so two calls in a row can give different answers
  // without any change of the guard state.
  std::string notice(const std::string& sid = "s1") {
    return hub().db([&](Connection& c) { return efficiency::guard_notice(c, session(sid)); });
  }
  // Starts from the blank guard state each time, so nothing is carried over from an earlier level,
  // and writes it for session s1 only.
  void level(const std::string& value, const std::string& reason = "Repeated operation errors without progress.") {
    auto state = guard::blank();
    state["level"] = value;
    state["reason"] = reason;
    hub().db([&](Connection& c) { guard::write(c, "s1", state); });
  }
  // Asks the schema and not the rows, which tells a table that was never created from one that is
  // merely empty.
  bool table(const std::string& name) {
    return !row("SELECT name FROM sqlite_master WHERE type='table' AND name=?", {name}).is_null();
  }

  ScopedVariables variables;
};

TEST_F(ContextEfficiency, FlagOffSendsEverythingAndStoresNothing) {
  // Only the exact text "1" switches the feature on; "true", " 1" and "01" leave it off just as
  // "0" does.
  for (const char* value : {"0", "true", " 1", "01"}) {
    variables.set("TAMSORIC_REPOSITORY_SOURCE", value);
    const Json vault = {{"active", ACTIVE}};
    // The second round is the telling one: a receipt stored by the first would shorten it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(context(vault, "PreToolUse", "go"), full(vault, "go"));
    level("steering");
    EXPECT_NE(notice(), "");
    EXPECT_EQ(notice(), notice());
  }
  EXPECT_FALSE(table("tamsoric_context_receipts"));
  EXPECT_FALSE(table("tamsoric_guard_notices"));
}

TEST_F(ContextEfficiency, UnchangedDecisionsCarryOnlyTheSteeringLine) {
  const Json vault = {{"active", ACTIVE}, {"recentUnapproved", Json::array({{{"id", "r1"}}})}};
  EXPECT_EQ(context(vault, "PreToolUse"), full(vault));
  // The digest of the active records is unchanged and this event is no refresh, so nothing is left
  // to send without a steering line.
  EXPECT_EQ(context(vault, "PreToolUse"), "");
  EXPECT_EQ(context(vault, "PostToolUse", "look at b"), "OWNER STEERING FOR THIS TURN: look at b\n");
  EXPECT_EQ(context(vault, "Stop", ""), "");
  // Only the active records count: other recent records, a new receipt or revision do not.
  const Json recent = {{"active", ACTIVE}, {"recentUnapproved", Json::array({{{"id", "r2"}}})}};
  EXPECT_EQ(efficiency::context(hub(), session("s1"), snapshot(recent, "read-2"), event("PostToolUse"), std::nullopt), "");
  // The same records with their keys in another order are the same decisions.
  Json reordered = Json::array({{{"body", "Use \u00e9 \U0001F600"}, {"kind", "decision"}, {"revision", 1}, {"id", "d1"}}});
  // The digest is taken over text with sorted keys, so the order in which a record lists its
  // members does not count as a change.
  EXPECT_EQ(context({{"active", reordered}}, "PreToolUse"), "");
  // Another session has its own receipt.
  EXPECT_EQ(context(vault, "PreToolUse", std::nullopt, "s2"), full(vault));
  auto stored = row("SELECT digest FROM tamsoric_context_receipts WHERE session='s1'");
  // Pins the stored digest: SHA-256 over the active list alone, as compact JSON with sorted keys.
  // Any change to this form makes existing receipts stop matching, so the text would be sent once
  // more.
  EXPECT_EQ(stored["digest"], platform::crypto::sha256_hex(platform::json_text(ACTIVE, platform::Style::sorted_compact())));
}

TEST_F(ContextEfficiency, ChangedDecisionsAndRefreshesSendTheTextAgain) {
  const Json vault = {{"active", ACTIVE}};
  EXPECT_EQ(context(vault, "PreToolUse"), full(vault));
  // These four events send the whole text although the digest still matches.
  for (const char* refresh : {"SessionStart", "UserPromptSubmit", "PreCompact", "PostCompact"})
    EXPECT_EQ(context(vault, refresh), full(vault)) << refresh;
  auto changed = ACTIVE;
  // Only the last code point differs, by one, which is enough to change the digest.
  changed[0]["body"] = "Use \u00e9 \U0001F601";
  EXPECT_EQ(context({{"active", changed}}, "PreToolUse"), full({{"active", changed}}));
  EXPECT_EQ(context({{"active", changed}}, "PreToolUse"), "");
  // A vault without active records differs from the one sent before, so its text goes out and
  // becomes the new receipt.
  EXPECT_EQ(context(Json::object(), "PreToolUse"), full(Json::object()));
  EXPECT_EQ(context({{"active", Json::array()}}, "PostToolUse"), "");  // no member hashes as an empty list
  EXPECT_EQ(context(Json::object(), "", "x"), "OWNER STEERING FOR THIS TURN: x\n");
}

TEST_F(ContextEfficiency, ATextThatCannotBeBuiltLeavesNoReceipt) {
  const Json vault = {{"active", ACTIVE}};
  Json broken = snapshot(vault);
  broken.erase("readId");  // the compactor refuses it
  // A refresh always needs the text, so this call reaches the compactor and fails there. SQLite
  // rolls back table creation along with rows, which is why even the table is gone afterwards.
  EXPECT_NE(refusal([&] { efficiency::context(hub(), session("s1"), broken, event("UserPromptSubmit"), std::nullopt); }), "");
  EXPECT_FALSE(table("tamsoric_context_receipts"));  // the whole transaction went back
  // Had the failed call left a receipt, this one would come back empty and the session would never
  // see its decisions.
  EXPECT_EQ(context(vault, "PreToolUse"), full(vault));
  Json not_json = {{"text", "{"}, {"readId", "r"}, {"revision", 1}};
  EXPECT_NE(refusal([&] { efficiency::context(hub(), session("s1"), not_json, event("PreToolUse"), std::nullopt); }), "");
}

TEST_F(ContextEfficiency, AGuardNoticeIsGivenOnceUntilItChangesOrARefresh) {
  EXPECT_EQ(notice(), "");
  // An empty notice is stored too, so a later one has something to differ from.
  EXPECT_EQ(row("SELECT notice FROM tamsoric_guard_notices WHERE session='s1'")["notice"], "");
  level("steering");
  const auto steering = notice();
  EXPECT_NE(steering, "");
  EXPECT_EQ(notice(), "");
  level("constrained");
  EXPECT_NE(notice(), "");
  EXPECT_EQ(notice(), "");
  // A refresh through the context call also drops the stored notice, so the unchanged
  // "constrained" notice is given again.
  context({{"active", ACTIVE}}, "UserPromptSubmit");
  EXPECT_NE(notice(), "");
  // Going back to healthy gives an empty notice, yet it replaces the stored one. That is why the
  // same "constrained" notice counts as new afterwards.
  level("healthy");
  EXPECT_EQ(notice(), "");
  level("constrained");
  EXPECT_NE(notice(), "");
}

// Adds a workspace file of 30,000 characters to the fixture, enough for two full pages of 12,000
// and a rest of 6,000.
class PagedReads : public ContextEfficiency {
 protected:
  PagedReads() {
    fs::create_directories(root_ / "ws");
    // Every thousandth character takes four bytes, so offsets in characters and in bytes drift
    // apart: the second page starts at character 12,000 but at byte 12,036, after twelve such
    // characters.
    for (int i = 0; i < 30'000; ++i) text += i % 1000 == 999 ? "\U0001F600" : std::string(1, 'a' + i % 26);
    platform::files::atomic_write(root_ / "ws" / "big.txt", text);
    platform::files::atomic_write(root_ / "ws" / ".quorvel-baseline.json", "{}");
  }
  // Session s1 asks for a file of session s2, which is allowed within one project. A path given by
  // the test wins over the default.
  Json read(Json args) {
    args["sessionId"] = "s2";
    if (!args.contains("path")) args["path"] = "big.txt";
    return efficiency::mutable_artifact(road(), session("s1"), args);
  }
  std::string text;
};

TEST_F(PagedReads, ThirtyThousandCharactersComeInThreePages) {
  auto first = read(Json::object());
  EXPECT_EQ(first["content"], platform::text::code_point_slice(text, 0, 12'000));
  EXPECT_EQ(first["nextOffset"], 12'000);
  EXPECT_EQ(first["complete"], false);
  EXPECT_EQ(first["totalCharacters"], 30'000);
  // The hash covers the whole file and not the page, so a reader can tell whether two pages come
  // from the same content.
  EXPECT_EQ(first["sha256"], platform::crypto::sha256_hex(text));
  EXPECT_EQ(read({{"offset", 12'000}})["nextOffset"], 24'000);
  auto last = read({{"offset", 24'000}});
  EXPECT_EQ(last["content"], platform::text::code_point_slice(text, 24'000, 6'000));
  EXPECT_EQ(last["nextOffset"], nullptr);
  EXPECT_EQ(last["complete"], true);
  // Offsets need not fall on page borders; a page is simply up to 12,000 characters from the given
  // one.
  EXPECT_EQ(read({{"offset", 5}})["content"], platform::text::code_point_slice(text, 5, 12'000));
  // Reading past the end is not refused: the page is empty, complete, and repeats the requested
  // offset unclamped.
  auto past = read({{"offset", 40'000}});
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["offset"], 40'000);
  EXPECT_EQ(past["complete"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "sha256", "content", "offset", "nextOffset", "complete",
                                            "totalCharacters", "detail"}));
}

TEST_F(PagedReads, RefusalsAndTheFlagOff) {
  // The last value is an explicit null. It is refused, while an offset left out altogether starts
  // at 0.
  for (const Json& offset : {Json(-1), Json(1.5), Json("12000"), Json(true), Json()})
    EXPECT_EQ(refusal([&] { read({{"offset", offset}}); }), "Use a nonnegative integer offset; stop when nextOffset is null.")
        << offset;
  // The offset is wrong here as well, so the sentence shows that the path is checked first.
  EXPECT_EQ(refusal([&] { read({{"path", "missing.txt"}, {"offset", -1}}); }), "This file is unavailable.");
  EXPECT_EQ(refusal([&] { efficiency::mutable_artifact(road(), {{"id", "x"}, {"project", "/elsewhere"}},
                                                        {{"sessionId", "s2"}, {"path", "big.txt"}}); }),
            "This agent session belongs to a different project or is unavailable.");
  // With the variable unset, the bad offset is not even looked at and the whole file comes in the
  // older form with its "files" member.
  variables.set("TAMSORIC_REPOSITORY_SOURCE", std::nullopt);
  auto whole = read({{"offset", -1}});
  EXPECT_EQ(whole["content"], text);
  EXPECT_TRUE(whole.contains("files"));
}

}  // namespace
}  // namespace quorvel::testing
