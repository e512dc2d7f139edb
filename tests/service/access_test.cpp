/*
 * Exercises `Access`, which accepts requests by bearer key or session cookie, signs in with the
 * access key and limits failed attempts per address. Tests write key files through the fixture,
 * build an `Access` from a path, an optional public origin and, where time matters, a clock, and
 * pass it hand-made requests. The clock is a lambda over a local `now`, so moving that variable
 * moves time for the object. The last tests cover the generated default key and the permissions a
 * key file may have.
 */
#include "service/self_host_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "support/temp_folder.h"

namespace quorvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AccessTest : public ::testing::Test {
 protected:

  // The counter gives every call a new file name, so a test can hold several keys at once. Binary
  // mode keeps the bytes exactly as given.
  fs::path key_file(const std::string& content) {
    auto path = folder / ("key-" + std::to_string(files++));
    std::ofstream(path, std::ios::binary) << content;
    // Needed for every test that expects success: the umask may leave a new file readable by
    // others, and such a file is refused.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  // Returns an empty text when construction succeeds. A key of nullopt means no key file at all,
  // which differs from a file with unusable content.
  std::string refusal(const std::optional<std::string>& key, const std::optional<std::string>& origin) {
    try {
      Access access(key ? std::optional(key_file(*key)) : std::nullopt, origin);
      return "";
    } catch (const UserError& error) {
      return error.what();
    }
  }
  // Takes a finished path so that the permissions set by the test survive; `refusal` would write a
  // new private file.
  std::string file_refusal(const fs::path& path) {
    try {
      Access access(path, std::nullopt);
      return "";
    } catch (const UserError& error) {
      return error.what();
    }
  }
  // An empty argument leaves the header out altogether instead of sending it empty.
  platform::http::Request request(const std::string& authorization = "", const std::string& cookie = "") {
    platform::http::Request r;
    r.peer = "127.0.0.1";
    if (!authorization.empty()) r.headers.add("Authorization", authorization);
    if (!cookie.empty()) r.headers.add("Cookie", cookie);
    return r;
  }

  testing::TempFolder temp;
  // Must stay below `temp`: members are initialised in order of declaration, and this one reads
  // the path from it.
  fs::path folder = temp.path();
  int files = 0;
  // 32 characters, the shortest key that is accepted.
  const std::string key = std::string(32, 'a');
};

TEST_F(AccessTest, ConstructionRefusals) {
  const std::string ascii = "Use an ASCII access key with at least 32 random characters.";
  const std::string origin = "The public origin must be an HTTPS origin without credentials, a path, query or fragment.";
  // Key lengths sit on both sides of the limits: 32 and 4096 pass, 31 and 4097 don't. The key with
  // a byte order mark is 35 bytes long, so it is refused for its non-ASCII bytes and not for its
  // length. One trailing slash on an origin is fine, a path is not. An origin without a key is
  // refused, but "///" counts as no origin.
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> origin;
    std::string expected;
  } cases[] = {
      {std::string(32, 'x'), {}, ""},
      {std::string(4096, 'x'), {}, ""},
      {"  " + std::string(32, 'x') + "\n", {}, ""},
      {std::string(16, 'x') + " " + std::string(16, 'x'), {}, ""},
      {std::string(31, 'x'), {}, ascii},
      {std::string(4097, 'x'), {}, ascii},
      {"   \n\t ", {}, ascii},
      {"\xEF\xBB\xBF" + std::string(32, 'x'), {}, ascii},
      {std::string(32, 'x'), "https://example.test/", ""},
      {std::string(32, 'x'), "https://example.test:8443", ""},
      {std::string(32, 'x'), "http://example.test", origin},
      {std::string(32, 'x'), "https://user@example.test", origin},
      {std::string(32, 'x'), "https://u:p@example.test", origin},
      {std::string(32, 'x'), "https://example.test/path", origin},
      {std::string(32, 'x'), "https://example.test?q=1", origin},
      {std::string(32, 'x'), "https://example.test#f", origin},
      {std::string(32, 'x'), "https://exa mple.test", origin},
      {std::string(32, 'x'), "https://example.test:70000", "Use a valid public HTTPS port."},
      {std::string(32, 'x'), "https://example.test:8x", "Use a valid public HTTPS port."},
      {{}, "https://example.test", "A public installation requires an access-key file."},
      {{}, "///", ""},
  };
  // The key is cut to 40 characters in the failure message, or the 4096-character rows would flood
  // it.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.key, c.origin), c.expected) << c.key.value_or("<none>").substr(0, 40) << " " << c.origin.value_or("");
}

TEST_F(AccessTest, WithoutKeyEverythingIsOwnersAndLoginRefuses) {
  Access access(std::nullopt, std::nullopt);
  EXPECT_TRUE(access.authenticated(request()));
  try {
    access.login(request(), "anything");
    // Reached only if `login` returns, which would mean that any text signs in where no key is
    // set.
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_STREQ(error.what(), "Access-key login is not enabled on this local instance.");
  }
}

TEST_F(AccessTest, BearerForms) {
  Access access(key_file(key), std::nullopt);
  EXPECT_TRUE(access.authenticated(request("Bearer " + key)));
  // The bare key is accepted without the scheme, but a scheme that is present must be spelled
  // "Bearer" with a capital.
  EXPECT_TRUE(access.authenticated(request(key)));
  EXPECT_FALSE(access.authenticated(request("bearer " + key)));
  EXPECT_FALSE(access.authenticated(request("Bearer " + key + "x")));
  EXPECT_FALSE(access.authenticated(request()));
}

TEST_F(AccessTest, CookieLifetimeAndTampering) {
  auto now = std::chrono::system_clock::now();
  Access access(key_file(key), std::nullopt, [&] { return now; });
  auto header = access.login(request(), key);
  // Only the end is compared because the value in front differs between logins. 28800 seconds are
  // eight hours.
  EXPECT_TRUE(header.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800"));
  // The part before the first semicolon is the name and value, which is what a browser sends back.
  auto cookie = header.substr(0, header.find(';'));
  auto value = cookie.substr(cookie.find('=') + 1);

  EXPECT_TRUE(access.authenticated(request("", cookie)));
  // The limit itself is still valid; one second more, 28801, is not.
  now += 28800s;
  EXPECT_TRUE(access.authenticated(request("", cookie)));
  now += 1s;
  EXPECT_FALSE(access.authenticated(request("", cookie)));
  // 28801 - 28802 = -1, so the clock now stands one second before the cookie was issued.
  now -= 28802s;  // issued in the future
  EXPECT_FALSE(access.authenticated(request("", cookie)));
  // Back at the moment of issue, where the untouched cookie is valid, so the refusals below come
  // from the changes alone.
  now += 1s;
  auto dot = value.find('.');
  // An added part, a missing separator, a changed beginning and a changed last character. The last
  // one swaps in '1' for '0' and '0' for anything else, so it differs whatever the value ends in.
  for (const auto& bad : {value + ".x", value.substr(0, dot) + value.substr(dot + 1), "A" + value,
                          value.substr(0, value.size() - 1) + (value.back() == '0' ? "1" : "0")})
    EXPECT_FALSE(access.authenticated(request("", "quorvel_session=" + bad))) << bad;
}

// Browsers return a Secure cookie over HTTPS, so the attribute is added only where a public HTTPS
// origin is configured.
TEST_F(AccessTest, SecureOnlyWithPublicOrigin) {
  Access local(key_file(key), std::nullopt);
  EXPECT_FALSE(local.login(request(), key).ends_with("; Secure"));
  Access published(key_file(key), "https://example.test");
  EXPECT_TRUE(published.login(request(), key).ends_with("; Max-Age=28800; Secure"));
}

TEST_F(AccessTest, FailureWindowPerAddress) {
  auto now = std::chrono::system_clock::now();
  Access access(key_file(key), std::nullopt, [&] { return now; });
  // Gives the message of a refused login, or an empty text when the key is accepted.
  auto refused = [&](const Json& attempt, const std::string& peer = "127.0.0.1") {
    auto r = request();
    r.peer = peer;
    try {
      access.login(r, attempt);
      return std::string();
    } catch (const UserError& error) {
      return std::string(error.what());
    }
  };
  // Five failures fill the window. Values that aren't text count as wrong keys like any other, and
  // so does the right key with a non-ASCII character in front.
  for (const Json& wrong : {Json("nope"), Json(5), Json(nullptr), Json::array(), Json("é" + key)})
    EXPECT_EQ(refused(wrong), "The access key is incorrect.");
  // The sixth attempt is refused even with the right key, while another address can still sign in.
  EXPECT_EQ(refused(key), "Too many sign-in attempts. Wait a minute before trying again.");
  EXPECT_EQ(refused(key, "127.0.0.2"), "");
  now += 60s;  // a window of exactly 60 s still counts
  EXPECT_EQ(refused(key), "Too many sign-in attempts. Wait a minute before trying again.");
  now += 1s;
  // At 61 seconds the address is free again, although it was turned away at 60: attempts made
  // while blocked don't extend the wait.
  EXPECT_EQ(refused(key), "");
  // A single failure is again reported as a wrong key, so the old count is gone.
  EXPECT_EQ(refused("nope"), "The access key is incorrect.");
}

TEST_F(AccessTest, DefaultKeyIsPrivateAndKept) {
  auto path = default_access_key(folder);
  auto status = fs::status(path);
  EXPECT_EQ(status.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(path);
  std::string first((std::istreambuf_iterator<char>(in)), {});
  // Above the minimum of 32, so the generated key meets the length rule.
  EXPECT_EQ(first.size(), 43u);
  // A second call must keep the existing key, or each start would lock out whoever holds the first
  // one.
  default_access_key(folder);
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), first);
  // The generated file has to pass the same permission and content checks as one supplied by hand.
  EXPECT_NO_THROW(Access(path, std::nullopt));
}

// A key file other accounts can read or replace would sign them in as the owner.
TEST_F(AccessTest, AKeyFileOpenToOtherUsersIsRefusedWithTheFix) {
  using fs::perms;
  // Each mode adds one right for the group or for others to what the owner has, so a single such
  // bit is enough for a refusal, write without read included.
  for (perms mode : {perms::owner_read | perms::group_read, perms::owner_read | perms::others_read,
                     perms::owner_all | perms::group_write, perms::owner_read | perms::others_write}) {
    auto path = key_file(key);
    // Has to follow `key_file`, which makes the file private first.
    fs::permissions(path, mode);
    EXPECT_EQ(file_refusal(path), "The access-key file " + path.string() +
                                          " is open to other users of this machine. Make it private with \"chmod 600 " +
                                          path.string() + "\", then start Quorvel again.")
        << static_cast<int>(mode);
  }
  // The owner needs only read access; a key file without write permission is accepted too.
  for (perms mode : {perms::owner_read, perms::owner_read | perms::owner_write}) {
    auto path = key_file(key);
    fs::permissions(path, mode);
    EXPECT_EQ(file_refusal(path), "") << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace quorvel::service
