// Resource addresses turned into tool calls, and the addresses that must never
// become one.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "sessions/agent_resources.h"

namespace quorvel::testing {
namespace {

using sessions::agent_resources::RESOURCES;
using sessions::agent_resources::target;
using sessions::agent_resources::TEMPLATES;

// Both halves of the pair that target() returns are checked. The rows pin how an address is read:
// the scheme of a vault address ignores case, control characters and tabs or line breaks inside it
// are dropped, percent escapes are decoded, and a byte that is not UTF-8 becomes U+FFFD. A plus
// sign stays a plus in the path but reads as a blank in the query, so "a+b?offset=+5" gives the
// entry "a+b" and the offset 5.
TEST(Resources, AddressesBecomeTheirReadToolCalls) {
  struct Case {
    std::string uri, tool;
    Json arguments;
  } cases[] = {
      {"quorvel://project/vault", "vault_read", Json::object()},
      {"quorvel://project/team", "team", Json::object()},
      {"quorvel://project/skills", "skills", Json::object()},
      {"quorvel://vault/abc", "vault_read", {{"entryId", "abc"}}},
      {"quorvel://vault/abc?offset=10", "vault_read", {{"entryId", "abc"}, {"offset", 10}}},
      {"quorvel://vault/abc?", "vault_read", {{"entryId", "abc"}}},
      {"quorvel://vault/abc#", "vault_read", {{"entryId", "abc"}}},
      {"QUORVEL://vault/abc", "vault_read", {{"entryId", "abc"}}},
      {"  \x01quorvel://va\tult/a\r\nbc", "vault_read", {{"entryId", "abc"}}},
      {"quorvel://vault/a/b", "vault_read", {{"entryId", "a/b"}}},
      {"quorvel://vault/a%2Fb", "vault_read", {{"entryId", "a/b"}}},
      {"quorvel://vault/r%C3%A9sum%C3%A9", "vault_read", {{"entryId", "r\u00e9sum\u00e9"}}},
      {"quorvel://vault/bad%FF", "vault_read", {{"entryId", "bad\ufffd"}}},
      {"quorvel://vault/a+b?offset=+5", "vault_read", {{"entryId", "a+b"}, {"offset", 5}}},
      {"quorvel://vault/x?offset=%2012%20", "vault_read", {{"entryId", "x"}, {"offset", 12}}},
      {"quorvel://vault/x?offset=-0", "vault_read", {{"entryId", "x"}, {"offset", 0}}},
      {"quorvel://knowledge/abc?depth=3", "knowledge", {{"entryId", "abc"}, {"depth", 3}}},
      {"quorvel://knowledge/abc?depth=0", "knowledge", {{"entryId", "abc"}, {"depth", 0}}},
  };
  for (const auto& c : cases) {
    auto [tool, arguments] = target(c.uri);
    EXPECT_EQ(tool, c.tool) << c.uri;
    // The dumped texts are compared because Json equality takes 10 and 10.0 as the same value,
    // while their texts differ.
    EXPECT_EQ(arguments.dump(), c.arguments.dump()) << c.uri;
  }
}

TEST(Resources, RefusedAddressesNameTheirFault) {
  const std::string invalid = "Invalid resource URI.", unknown = "Unknown resource URI.",
                    parameters = "Invalid resource parameters.", range = "Invalid resource range.";
  // The address is a Json value so that rows can also pass a number and null. The overlong row has
  // 16 characters of prefix and 985 letters, 1001 in all. The fixed project addresses match only
  // as exact text, so an upper-case scheme, a closing slash or a query turns them into unknown
  // ones.
  struct Case {
    Json uri;
    std::string message;  // empty: the parsers' own sentence
  } cases[] = {
      {5, invalid},
      {nullptr, invalid},
      {"quorvel://vault/" + std::string(1000 - 16 + 1, 'a'), invalid},
      {"QUORVEL://project/vault", unknown},
      {"quorvel://project/vault/", unknown},
      {"quorvel://project/vault?x=1", unknown},
      {"quorvel://Vault/abc", unknown},
      {"quorvel://vault/", unknown},
      {"quorvel://vault", unknown},
      {"quorvel://vault/abc#x", unknown},
      {"quorvel://user@vault/abc", unknown},
      {"quorvel://:pw@vault/abc", unknown},
      {"quorvel://vault:1/abc", unknown},
      {"quorvel://[vault/abc", unknown},
      {"other://vault/abc", unknown},
      {"vault/abc", unknown},
      {"quorvel:vault/abc", unknown},
      {"quorvel://vault/abc?depth=1", parameters},
      {"quorvel://knowledge/abc?offset=1", parameters},
      {"quorvel://vault/abc?offset=1&offset=2", parameters},
      {"quorvel://knowledge/abc?depth=4", range},
      {"quorvel://knowledge/abc?depth=-1", range},
      {"quorvel://vault/abc?offset=-1", range},
      {"quorvel://vault/abc?offset=1&", ""},
      {"quorvel://vault/abc?offset", ""},
      {"quorvel://vault/abc?offset=", ""},
      {"quorvel://vault/abc?offset=1.5", ""},
      {"quorvel://vault/abc?offset=1e3", ""},
      {"quorvel://vault/abc?offset=+-1", range},  // "+" reads as a space
      {"quorvel://vault/abc?offset=%2B-1", ""},
      {"quorvel://vault/abc?offset=99999999999999999999", ""},
  };
  for (const auto& c : cases) {
    try {
      target(c.uri);
      // Reached only when target() returns. Without it an accepted address would pass unnoticed,
      // since the checks below run only on a refusal.
      ADD_FAILURE() << c.uri << " was accepted";
    } catch (const UserError& failure) {
      if (!c.message.empty()) { EXPECT_EQ(failure.what(), c.message) << c.uri; }
      // A row without a message may fail with whatever the parsers say, but not with one of the
      // four sentences. This separates "+-1", which the query reads as " -1" and so as a number
      // out of range, from "%2B-1", which decodes to "+-1" and is no number at all.
      for (const auto& sentence : {invalid, unknown, parameters, range})
        if (c.message.empty()) { EXPECT_NE(failure.what(), sentence) << c.uri; }
    }
  }
}

TEST(Resources, TheLengthLimitCountsCharactersNotBytes) {
  // The prefix takes 16 characters, so 984 letters bring the address to exactly 1000, the longest
  // one accepted.
  auto at_limit = "quorvel://vault/" + std::string(1000 - 16, 'a');
  EXPECT_EQ(target(at_limit).second["entryId"].get<std::string>().size(), 984u);
  std::string wide = "quorvel://vault/";
  for (int i = 0; i < 1000 - 16; ++i) wide += "\u00e9";  // two bytes, one character
  // This address has 1000 characters but 16 + 2 * 984 = 1984 bytes, so a limit counted in bytes
  // would refuse it.
  EXPECT_NO_THROW(target(wide));
  EXPECT_THROW(target(wide + "\u00e9"), UserError);
}

// Comparing whole dumps pins the order of the keys as well as their values.
TEST(Resources, ListsAreTheFixedRecords) {
  ASSERT_EQ(RESOURCES().size(), 3u);
  EXPECT_EQ(RESOURCES()[1].dump(),
            R"({"uri":"quorvel://project/team","name":"Project agents","mimeType":"application/json"})");
  ASSERT_EQ(TEMPLATES().size(), 2u);
  EXPECT_EQ(TEMPLATES()[0].dump(),
            R"({"uriTemplate":"quorvel://vault/{entryId}{?offset}","name":"Scoped vault record","mimeType":"application/json"})");
}

}  // namespace
}  // namespace quorvel::testing
