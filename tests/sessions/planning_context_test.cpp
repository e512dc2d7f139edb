// The planning-context document of chief planning requests, its capability record and
// the agent message limit, each read against the opt-in flag at every call.
#include <gtest/gtest.h>

#include "hub/tamsoric_context.h"
#include "platform/crypto.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"

namespace quorvel::hub::tamsoric_context {
namespace {

using testing::refusal;
using testing::ScopedVariables;

// Builds a valid document whose digest covers the exact content bytes; the refusal cases then
// spoil single fields of it.
Json document(const std::string& content) {
  return {{"format", FORMAT}, {"content", content}, {"sha256", platform::crypto::sha256_hex(content)}};
}
Json body(const Json& value) { return {{"tamsoricContext", value}, {"message", "plan"}}; }

class PlanningContext : public ::testing::Test {
 protected:
  // Each test starts with the opt-in on; those that need another value set it themselves.
  PlanningContext() { variables.set("TAMSORIC_REPOSITORY_SOURCE", "1"); }
  ScopedVariables variables;
};

TEST_F(PlanningContext, NoDocumentWhateverTheFlag) {
  // The empty optional stands for an unset variable. A missing field and an explicit null both
  // mean "no document", and neither is refused while the flag is off.
  for (const std::optional<std::string>& flag : {std::optional<std::string>("1"), std::optional<std::string>()}) {
    variables.set("TAMSORIC_REPOSITORY_SOURCE", flag);
    EXPECT_EQ(read(Json{{"message", "x"}}), nullptr);
    EXPECT_EQ(read(body(nullptr)), nullptr);
  }
}

TEST_F(PlanningContext, TheTextComesBackExactlyAsSent) {
  // Leading and trailing blanks, a tab and a four-byte character would each reveal trimming or
  // re-encoding.
  const std::string text = "\n  Plan:\tkeep all of this \xF0\x9F\x98\x80  \n";
  EXPECT_EQ(read(body(document(text))), text);
  Json extra = document(text);
  // Unknown keys are tolerated and do not affect the digest, which covers the content alone.
  extra["other"] = 1;
  EXPECT_EQ(read(body(extra)), text);
}

TEST_F(PlanningContext, RefusalsInTheirOrder) {
  const std::string exact(MAX_BYTES, 'a');
  std::string two_byte;
  // One million two-byte characters make 2,000,000 bytes. That is accepted, and one more "a" is
  // refused, so the limit counts bytes and not characters.
  for (int i = 0; i < 1'000'000; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(read(body(document(exact))), exact);
  EXPECT_EQ(read(body(document(two_byte))), two_byte);
  auto upper = document("abc");
  std::string digest = upper["sha256"];
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // result is the right digest in upper case, which must still be refused.
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["sha256"] = digest;
  auto trimmed = document("  x  ");
  // This digest fits the content only after trimming, so it would pass if blanks were stripped
  // before hashing.
  trimmed["sha256"] = platform::crypto::sha256_hex("x");
  auto wrong_format = document("x");
  wrong_format["format"] = "tamsoric-planning-context-v2";
  auto no_format = document("x");
  no_format.erase("format");
  auto no_digest = document("x");
  no_digest.erase("sha256");
  auto number = document("x");
  // The digest still belongs to "x", yet the expected refusal is about text: the content type is
  // checked before integrity.
  number["content"] = 5;
  // The checks run from format to text, size and digest. The blank and oversized documents carry
  // correct digests, so their refusals come from the content itself. The blank one includes a
  // control separator and a wide Unicode space, which must also count as blank.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"text", "Invalid planning context format."},
      {Json::array(), "Invalid planning context format."},
      {3, "Invalid planning context format."},
      {false, "Invalid planning context format."},
      {wrong_format, "Invalid planning context format."},
      {no_format, "Invalid planning context format."},
      {number, "Planning context must contain text."},
      {document(" \n\t\r\v\f\x1c\xE3\x80\x80"), "Planning context must contain text."},
      {document(""), "Planning context must contain text."},
      {document(exact + "a"), "Planning context exceeds the supported document size."},
      {document(two_byte + "a"), "Planning context exceeds the supported document size."},
      {upper, "Planning context integrity check failed. Nothing was started."},
      {trimmed, "Planning context integrity check failed. Nothing was started."},
      {no_digest, "Planning context integrity check failed. Nothing was started."},
  };
  // The failure output is cut to 80 characters because some documents are about 2 MB long.
  for (const auto& [value, sentence] : cases)
    EXPECT_EQ(refusal([&] { read(body(value)); }), sentence) << value.dump().substr(0, 80);
}

TEST_F(PlanningContext, FlagOffRefusesAnyDocument) {
  // Only the exact value "1" switches the feature on; near misses such as " 1" and "01" leave it
  // off.
  for (const char* value : {"true", " 1", "01", "0"}) {
    variables.set("TAMSORIC_REPOSITORY_SOURCE", value);
    EXPECT_EQ(refusal([&] { read(body(document("x"))); }), "Extended planning context is not enabled on this runtime.");
    // With the flag on, 3 would be refused for its format; here the flag is checked first.
    EXPECT_EQ(refusal([&] { read(body(3)); }), "Extended planning context is not enabled on this runtime.");
    EXPECT_EQ(capabilities(), nullptr);
  }
}

TEST_F(PlanningContext, CapabilitiesWhileOn) {
  auto record = capabilities();
  // Comparing the serialised text pins key order and spacing as well as the values. The two raw
  // strings join into one literal.
  EXPECT_EQ(platform::json_text(record), R"({"format": "tamsoric-planning-context-v1", "maxBytes": 2000000, )"
                                         R"("agentMessageMaxChars": 1000000, "chatModelSelection": true})");
}

TEST_F(PlanningContext, MessageLimitFollowsTheFlag) {
  EXPECT_NO_THROW(validate_agent_message(std::string(1'000'000, 'x')));
  EXPECT_EQ(refusal([&] { validate_agent_message(std::string(1'000'001, 'x')); }),
            "Enter a message up to 1,000,000 characters.");
  // Unsetting the variable partway through shows that the very next call falls back to the lower
  // limit.
  variables.set("TAMSORIC_REPOSITORY_SOURCE", std::nullopt);
  EXPECT_EQ(refusal([&] { validate_agent_message(std::string(10'001, 'x')); }), "Enter a message up to 10,000 characters.");
  // 50 + 10,000 + 50 makes 10,100 characters, which still pass because the outer blanks are not
  // counted.
  EXPECT_NO_THROW(validate_agent_message(std::string(50, ' ') + std::string(10'000, 'x') + std::string(50, ' ')));
}

}  // namespace
}  // namespace quorvel::hub::tamsoric_context
