// The pure checks every outside request passes through: service paths, base URLs,
// the joined request URL, header names, agent request arguments and redaction.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "entry/service_templates.h"
#include "platform/errors.h"
#include "shared/integration_broker.h"
#include "shared/service_integrations.h"

namespace quorvel::shared {
namespace {

// ENCODED refuses a path as it is written, TRAVERSE what it turns into once decoded or split into
// segments. A literal backslash gives the first, "%5C" the second. The tests compare whole
// sentences, so a changed wording has to be changed here too.
const std::string ENCODED = "Use an encoded service-relative path.";
const std::string TRAVERSE = "A service path cannot traverse directories or contain control characters.";
const std::string NO_CREDENTIALS = "Use a base URL without credentials, query or fragment.";
const std::string HTTPS = "Use HTTPS, or HTTP for an explicitly configured local service.";
const std::string INSIDE = "Use a path inside the configured service.";
const std::string HEADER = "Choose a valid authentication header.";

// The sentence a call refuses with, or none when it passes.
template <class Call>
std::optional<std::string> refusal(Call call) {
  // Catches UserError alone; another exception type escapes and fails the test, so a crash cannot
  // pass for a refusal.
  try {
    call();
    return std::nullopt;
  } catch (const UserError& error) {
    return std::string(error.what());
  }
}

// Wraps the text in more layers of percent-encoding by replacing each "%" with "%25". One round
// turns "%61" into "%2561", two rounds into "%252561".
std::string encode_percent(std::string text, int times) {
  for (int i = 0; i < times; ++i) {
    std::string next;
    for (char c : text) next += c == '%' ? "%25" : std::string(1, c);
    text = next;
  }
  return text;
}

TEST(CleanPath, Table) {
  struct Case {
    Json path;
    std::optional<std::string> refused;
  };
  // Decoding is repeated for up to four steps. "%25252561" becomes "%252561", "%2561", "%61" and
  // then "a", so it passes; with one more layer a "%" is left and the path is refused. "a%2525"
  // shrinks to "a%", whose lone percent sign is refused in the same way as "50%".
  const Case cases[] = {
      {std::string(4000, 'a'), std::nullopt},
      {std::string(4001, 'a'), ENCODED},
      {"a b", ENCODED},
      {"caf\u00e9", ENCODED},
      {"a\\b", ENCODED},
      {42, ENCODED},
      {nullptr, ENCODED},
      {"%2e%2e/etc", TRAVERSE},
      {"a/%252e%252e/b", TRAVERSE},
      {"a/./b", TRAVERSE},
      {"a/%5C", TRAVERSE},
      {"a%00", TRAVERSE},
      {"a%0A", TRAVERSE},
      {"50%", TRAVERSE},
      {"a%2525", TRAVERSE},
      {encode_percent("%61", 3), std::nullopt},  // a letter under four encodings
      {encode_percent("%61", 4), TRAVERSE},      // five: still a "%" after four steps
      {"a%7F", std::nullopt},
      {"caf%C3%A9", std::nullopt},
      {"", std::nullopt},
      {"a//b/", std::nullopt},
      {"search?q=1", std::nullopt},
      {"..a/b..", std::nullopt},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(refusal([&] { clean_path(item.path); }), item.refused) << item.path.dump();
    // An accepted path comes back exactly as given. Decoding serves the check alone, so
    // "caf%C3%A9" keeps its escapes.
    if (!item.refused) { EXPECT_EQ(clean_path(item.path), item.path.get<std::string>()); }
  }
}

TEST(BaseUrl, Table) {
  struct Case {
    Json url;
    std::optional<std::string> result;  // the stored form, or none when refused
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"https://api.example.com/", "https://api.example.com", std::nullopt},
      {"HTTPS://Api.Example.com/v1//", "HTTPS://Api.Example.com/v1", std::nullopt},
      {"https://api.example.com/v1?", "https://api.example.com/v1?", std::nullopt},
      {"https://@api.example.com", "https://@api.example.com", std::nullopt},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api", std::nullopt},
      {"http://LOCALHOST", "http://LOCALHOST", std::nullopt},
      {"http://[::1]:9000", "http://[::1]:9000", std::nullopt},
      {"http://[::1]", "http://[::1]", std::nullopt},
      {"https://h:65535", "https://h:65535", std::nullopt},
      {"https://h:", "https://h:", std::nullopt},
      {nullptr, std::nullopt, "Provide a service URL."},
      {"", std::nullopt, NO_CREDENTIALS},
      {"https://" + std::string(1993, 'a'), std::nullopt, NO_CREDENTIALS},
      {"https://user@h", std::nullopt, NO_CREDENTIALS},
      {"https://:pw@h", std::nullopt, NO_CREDENTIALS},
      {"https://h/?q=1", std::nullopt, NO_CREDENTIALS},
      {"https://h/#top", std::nullopt, NO_CREDENTIALS},
      {"http://127.0.0.2", std::nullopt, HTTPS},
      {"http://localhost.", std::nullopt, HTTPS},
      {"http://example.com", std::nullopt, HTTPS},
      {"ftp://localhost", std::nullopt, HTTPS},
      {"https://h/a b", std::nullopt, "Invalid service URL."},
      {"https://h/a\\b", std::nullopt, "Invalid service URL."},
      {"https://h/a/../b", std::nullopt, TRAVERSE},
      {"https://h:65536", std::nullopt, "The service URL's port is out of range 0-65535."},
      {"https://h:8x", std::nullopt, "The service URL's port is not a number."},
      {"https://[::1", std::nullopt, "The service URL holds an unbalanced IPv6 bracket."},
      {"https://[1.2.3.4]", std::nullopt, "The service URL holds an invalid bracketed IPv6 address."},
  };
  for (const auto& item : cases) {
    // One pass compares both outcomes: an accepted URL must give no refusal here and its stored
    // form on the next line.
    EXPECT_EQ(refusal([&] { base_url(item.url); }), item.refused) << item.url.dump();
    if (item.result) { EXPECT_EQ(base_url(item.url), *item.result); }
  }
  // The scheme takes 8 characters, so 1992 more make exactly 2000, the longest accepted. The
  // table's 1993 make 2001 and are refused.
  EXPECT_EQ(base_url("https://" + std::string(1992, 'a')).size(), 2000u);
}

TEST(Resolve, Table) {
  struct Case {
    std::string base;
    Json path;
    std::optional<std::string> url;
    std::optional<std::string> refused;
  };
  // A leading slash does not jump to the host's root: "/repos" lands under /api, and
  // "/api/items:batch" therefore repeats the prefix. Without the slash, "items:" would read as a
  // URL scheme and is refused. A bare trailing "?" or "#" is dropped, and the scheme is
  // lower-cased while the host keeps its case.
  const Case cases[] = {
      {"https://h/api", "repos", "https://h/api/repos", std::nullopt},
      {"https://h/api", "/repos", "https://h/api/repos", std::nullopt},
      {"https://h/api", "", "https://h/api", std::nullopt},
      {"https://h/api", "/", "https://h/api/", std::nullopt},
      {"https://h/api", "?page=2", "https://h/api?page=2", std::nullopt},
      {"https://h/api", "x#", "https://h/api/x", std::nullopt},
      {"https://h/api", "x?", "https://h/api/x", std::nullopt},
      {"HTTPS://H:8443", "/a%20b?q=%2F", "https://H:8443/a%20b?q=%2F", std::nullopt},
      {"https://h/api", "/api/items:batch", "https://h/api/api/items:batch", std::nullopt},
      {"https://h/api", "items:batch", std::nullopt, INSIDE},
      {"https://h/api", "//evil.example/x", std::nullopt, INSIDE},
      {"https://h/api", "https://evil.example/", std::nullopt, INSIDE},
      {"https://h/api", "x#frag", std::nullopt, INSIDE},
      {"https://h/api", "../x", std::nullopt, TRAVERSE},
      {"https://h/api", "a b", std::nullopt, ENCODED},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(refusal([&] { resolve(item.base, item.path); }), item.refused) << item.path.dump();
    // Compared as text, so escapes such as "%20" and "%2F" must come through the join undecoded.
    if (item.url) { EXPECT_EQ(resolve(item.base, item.path), *item.url); }
  }
}

TEST(HeaderName, Table) {
  EXPECT_EQ(header_name("Authorization"), "Authorization");
  // One letter and 63 more make 64 characters, the longest name accepted; the first bad name below
  // has 65.
  EXPECT_EQ(header_name("X" + std::string(63, 'a')), "X" + std::string(63, 'a'));
  // Besides malformed names, this covers well-formed ones reserved for the transport. Their mixed
  // spellings show that letter case does not matter.
  for (const Json& bad : {Json("X" + std::string(64, 'a')), Json(""), Json("1abc"), Json("X_Key"), Json(7),
                          Json("HOST"), Json("Cookie"), Json("accept-Encoding"), Json("TE")})
    EXPECT_EQ(refusal([&] { header_name(bad); }), HEADER) << bad.dump();
}

// A valid request that each case alters in one or two members. The commandId is upper-case and has
// no hyphens, so the normalised form can be told from the given one.
Json request(Json extra = Json::object()) {
  Json args = {{"configVersion", 3}, {"serviceId", "svc"}, {"commandId", "6F9619FF8B86D011B42D00C04FC964FF"}};
  args.update(extra);
  return args;
}

TEST(Validate, Table) {
  const std::string FIELD = "Unsupported integration request field.";
  const std::string METHOD = "Use a supported HTTP method.";
  const std::string HEADERS = "Use up to 20 request headers.";
  const std::string SUPPLIED = "Worker credentials and transport headers cannot be supplied.";
  const std::string BODY = "Use a text request body up to 256 KiB; GET and HEAD have no body.";
  const std::string VERSION = "Read the current service configuration version first.";
  Json twenty = Json::object(), twenty_one = Json::object();
  // The first 20 names go to twenty and the last one to twenty_one; the update after the loop adds
  // the other 20 to make 21.
  for (int i = 0; i < 21; ++i) (i < 20 ? twenty : twenty_one)["X-H" + std::to_string(i)] = "v";
  twenty_one.update(twenty);
  std::string accented;
  // The limit counts bytes, not characters: 140,000 letters of two bytes each are 280,000 bytes,
  // above 262,144, although the character count is below it.
  for (int i = 0; i < 140000; ++i) accented += "\u00e9";
  struct Case {
    Json extra;
    std::optional<std::string> refused;
  };
  // The first case breaks two rules and expects the field message, so unknown fields are looked
  // for before the method. The version has to be a real integer: 0 passes, while true, 3.0 and "3"
  // are refused.
  const Case cases[] = {
      {{{"note", "harmless"}, {"method", "get"}}, FIELD},
      {{{"method", "get"}}, METHOD},
      {{{"method", nullptr}}, METHOD},
      {{{"headers", twenty}}, std::nullopt},
      {{{"headers", twenty_one}}, HEADERS},
      {{{"headers", nullptr}}, HEADERS},
      {{{"headers", {{"Host", "x"}}}}, HEADER},
      {{{"headers", {{"User-Agent", "x"}}}}, SUPPLIED},
      {{{"headers", {{"authorization", "x"}}}}, SUPPLIED},
      {{{"headers", {{"X-A", std::string(2000, 'v')}}}}, std::nullopt},
      {{{"headers", {{"X-A", std::string(2001, 'v')}}}}, SUPPLIED},
      {{{"headers", {{"X-A", "a\tb"}}}}, SUPPLIED},
      {{{"headers", {{"X-A", "caf\u00e9"}}}}, SUPPLIED},
      {{{"headers", {{"X-A", 1}}}}, SUPPLIED},
      {{{"headers", {{"X-A", ""}}}}, std::nullopt},
      {{{"method", "POST"}, {"body", std::string(LIMIT, 'b')}}, std::nullopt},
      {{{"method", "POST"}, {"body", std::string(LIMIT + 1, 'b')}}, BODY},
      {{{"method", "POST"}, {"body", accented}}, BODY},
      {{{"method", "POST"}, {"body", 5}}, BODY},
      {{{"method", "HEAD"}, {"body", " "}}, BODY},
      {{{"body", " "}}, BODY},
      {{{"method", "HEAD"}}, std::nullopt},
      {{{"configVersion", 0}}, std::nullopt},
      {{{"configVersion", true}}, VERSION},
      {{{"configVersion", 3.0}}, VERSION},
      {{{"configVersion", "3"}}, VERSION},
  };
  // The label is cut to 80 characters so that a failure does not print a body of 256 KiB.
  for (const auto& item : cases)
    EXPECT_EQ(refusal([&] { validate(request(item.extra)); }), item.refused) << item.extra.dump().substr(0, 80);
  auto missing = request();
  missing.erase("configVersion");
  EXPECT_EQ(refusal([&] { validate(missing); }), VERSION);
  // Checks that there is some refusal and leaves its wording open.
  EXPECT_TRUE(refusal([&] { validate(request({{"commandId", "not-a-uuid"}})); }).has_value());
  EXPECT_TRUE(refusal([&] { validate(Json{{"configVersion", 1}}); }).has_value());  // no command id

  auto checked = validate(request({{"headers", {{"X-B", "2"}, {"X-A", "1"}}}}));
  // The id is brought to lower case with hyphens, so two spellings of one UUID count as the same
  // command.
  EXPECT_EQ(checked.command_id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(checked.method, "GET");
  EXPECT_EQ(checked.headers.begin().key(), "X-B");  // the given order
  EXPECT_EQ(checked.body, "");
}

TEST(Redact, EveryWrittenFormOfTheSecret) {
  // The space, quote, slash and non-ASCII letters make the plain, percent, JSON and base64 forms
  // differ from each other, so no replacement can stand in for another.
  const std::string secret = "s3 cr\"et/\u00e9\u4e2d";
  const std::string text = std::string("plain=") + secret + " percent=s3%20cr%22et%2F%C3%A9%E4%B8%AD" +
                           " json=s3 cr\\\"et/\\u00e9\\u4e2d" + " base64=czMgY3IiZXQvw6nkuK0=" + " end";
  EXPECT_EQ(redact(text, secret),
            "plain=[credential redacted] percent=[credential redacted] json=[credential redacted] "
            "base64=[credential redacted] end");
  // With an empty secret there is nothing to look for, and the text must come back unchanged.
  EXPECT_EQ(redact(text, ""), text);
  // Where one form holds another, the longer one goes whole.
  EXPECT_EQ(redact("x=ab%2Fc y=ab/c", "ab/c"), "x=[credential redacted] y=[credential redacted]");
  // Neighbouring copies are replaced one by one, with nothing left between them.
  EXPECT_EQ(redact("tokentoken", "token"), "[credential redacted][credential redacted]");
}

// The echoes that services commonly write beside the four forms above.
TEST(Redact, CommonEchoesOfTheSecret) {
  // The plus sign and tildes separate further variants: form encoding escapes the tilde where the
  // percent form leaves it, and the base64 text now holds a "+" that base64url writes as "-". The
  // secret is 19 bytes, one more than six groups of three, so its base64 needs two padding signs.
  const std::string secret = "s3 cr\"et/\u00e9\u4e2d+~~~~";
  const struct {
    const char* form;
    std::string echo;
  } cases[] = {
      {"lower-case percent", "s3%20cr%22et%2f%c3%a9%e4%b8%ad%2b~~~~"},
      {"form encoding", "s3+cr%22et%2F%C3%A9%E4%B8%AD%2B%7E~~~"},
      {"path encoding, slash kept", "s3%20cr%22et/%C3%A9%E4%B8%AD%2B~~~~"},
      {"base64url", "czMgY3IiZXQvw6nkuK0rfn5-fg=="},
      {"base64url unpadded", "czMgY3IiZXQvw6nkuK0rfn5-fg"},
      {"base64 unpadded", "czMgY3IiZXQvw6nkuK0rfn5+fg"},
      {"JSON with escaped slash", "s3 cr\\\"et\\/\\u00e9\\u4e2d+~~~~"},
      {"JSON upper-case escapes", "s3 cr\\\"et/\\u00E9\\u4E2D+~~~~"},
      {"JSON raw UTF-8", "s3 cr\\\"et/\u00e9\u4e2d+~~~~"},
      {"JSON every character escaped",
       "\\u0073\\u0033\\u0020cr\\u0022et\\u002f\\u00e9\\u4e2d\\u002b\\u007e~~~"},
  };
  for (const auto& item : cases) {
    // The outer brackets show that the whole echo is replaced. A leftover such as the "==" padding
    // would appear between them.
    EXPECT_EQ(redact("[" + item.echo + "]", secret), "[[credential redacted]]") << item.form;
  }
  const std::string astral = "key\U0001F600";  // beyond U+FFFF: a surrogate pair in JSON
  // JSON writes this character as two escapes, which have to be matched together, in either letter
  // case.
  EXPECT_EQ(redact("x=key\\ud83d\\ude00.", astral), "x=[credential redacted].");
  EXPECT_EQ(redact("x=key\\uD83D\\uDE00.", astral), "x=[credential redacted].");
  // Escapes that spell something else stay as written.
  EXPECT_EQ(redact("a%2Gb \\u12 c%41", "zz"), "a%2Gb \\u12 c%41");
}

TEST(ServiceTemplates, NineRowsInOrder) {
  const auto& templates = entry::TEMPLATES();
  // Stops the test on a wrong size, because a fixed index is read after the loop.
  ASSERT_EQ(templates.size(), 9u);
  std::string ids;
  for (const auto& row : templates) {
    ids += row["id"].get<std::string>() + " ";
    EXPECT_EQ(row["idSuggestion"], row["id"]);
    // Equality of two conditions checks both directions: a header service must name its header,
    // and any other kind must not have one.
    EXPECT_EQ(row.contains("authHeader"), row["authType"] == "header") << row["id"];
    EXPECT_EQ(row.contains("docsUrl"), row["id"] != "my-api") << row["id"];
    // Json keeps insertion order, so the first and last keys can be pinned: "kind" opens each row
    // and "id" closes it.
    EXPECT_EQ(row.begin().key(), "kind");
    EXPECT_EQ(std::prev(row.end()).key(), "id");
    // A template that brings a base URL must pass the same check as one typed in; a row without
    // one is skipped because base_url would refuse it.
    if (!row["baseUrl"].get<std::string>().empty()) { EXPECT_NO_THROW(base_url(row["baseUrl"])) << row["id"]; }
  }
  EXPECT_EQ(ids, "github my-api linear jira notion stripe confluence sentry hubspot ");
  EXPECT_EQ(templates[1]["baseUrl"], "");
}

}  // namespace
}  // namespace quorvel::shared
