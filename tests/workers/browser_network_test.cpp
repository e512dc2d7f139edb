// The browser relay: its origin rule, its address rule and every refusal that comes
// before a connection, here; its real exchanges with an HTTPS origin behind a test CA
// run inside a network namespace of their own (tests/support/in-browser-namespace),
// where approved.test and its neighbours resolve to addresses the host never sees.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/crypto.h"
#include "platform/process.h"
#include "support/json_lines.h"
#include "support/refusal.h"
#include "workers/browser_network.h"

namespace quorvel::testing {
namespace {

namespace relay = workers::browser_network;

// The list handed to relay::fetch in most tests below. Since both.test, private.test and localhost
// are on it, a refusal of those names comes from the address rule and not from the check for
// approved origins.
const std::vector<std::string> APPROVED = {"https://approved.test", "https://both.test", "https://private.test",
                                           "https://localhost"};

// Builds the JSON that relay::fetch takes. The body goes in as base64 even when empty, so the size
// limits below are met by the decoded bytes. Tests that need a malformed request erase or
// overwrite a field of the result.
Json page_request(const std::string& url, const std::string& method = "GET", const Json& headers = Json::object(),
                  const std::string& body = "") {
  return {{"kind", "browser"},
          {"method", method},
          {"path", url},
          {"headers", headers},
          {"body", platform::crypto::base64(body)}};
}

TEST(BrowserRelay, an_origin_is_https_and_the_lower_case_host_and_nothing_else_passes) {
  EXPECT_EQ(relay::origin("HTTPS://Approved.TEST/Path?q=1#f").first, "https://approved.test");
  EXPECT_EQ(relay::origin("https://approved.test:443/").first, "https://approved.test");
  EXPECT_EQ(relay::origin("https://[2606:4700::1]/").first, "https://2606:4700::1");
  // Pads a URL to an exact total length. The prefix is 22 characters, so 4000 gives 3978 letters;
  // a size below 22 would wrap the unsigned subtraction.
  auto long_url = [](std::size_t size) {
    std::string url = "https://approved.test/";
    return url + std::string(size - url.size(), 'a');
  };
  // 4000 characters, scheme and host included, is the longest URL that passes; 4001 is among the
  // refusals below.
  EXPECT_EQ(relay::origin(long_url(4000)).first, "https://approved.test");
  // Scheme, port, user, password, empty host and length share one sentence, so the text of a
  // refusal does not tell which rule was broken.
  for (const auto& refused : {std::string("http://approved.test/"), std::string("https://approved.test:8443/"),
                              std::string("https://user@approved.test/"), std::string("https://:secret@approved.test/"),
                              std::string("https:///path"), std::string("ftp://approved.test/"), long_url(4001)})
    EXPECT_EQ(refusal([&] { relay::origin(refused); }), "Only approved HTTPS destinations are supported.") << refused;
  // 99999 is beyond the highest port, 65535. The test asks for some refusal and leaves its wording
  // open; refusal() gives an empty text when nothing was refused.
  EXPECT_NE(refusal([&] { relay::origin("https://approved.test:99999/"); }), "");
}

bool reachable(const std::string& text) {
  sockaddr_storage storage{};
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  }
  return relay::globally_reachable(address);
}

TEST(BrowserRelay, only_globally_reachable_addresses_of_the_special_purpose_registries_pass) {
  for (const char* open : {"11.0.0.1", "8.8.8.8", "192.0.0.9", "172.32.0.1", "100.128.0.1", "2606:4700::1",
                           "2001:20::1", "64:ff9b::808:808"})
    EXPECT_TRUE(reachable(open)) << open;
  for (const char* closed : {"10.0.0.1", "127.0.0.1", "0.0.0.0", "100.64.0.1", "169.254.169.254", "172.16.0.1",
                             "192.0.0.8", "192.0.2.1", "192.168.1.1", "198.18.0.1", "198.51.100.1", "203.0.113.9",
                             "224.0.0.1", "240.0.0.1", "255.255.255.255", "::", "::1", "::ffff:10.0.0.1", "fe80::1",
                             "fc00::1", "fd12::1", "2001:db8::1", "2001::1", "2002::1", "ff02::1", "3fff::1"})
    EXPECT_FALSE(reachable(closed)) << closed;
}

TEST(BrowserRelay, a_request_it_may_not_send_is_refused_before_any_connection) {
  struct Case {
    Json request;
    std::string refusal;
  };
  Json no_method = page_request("https://approved.test/");
  no_method.erase("method");
  Json broken_body = page_request("https://approved.test/", "POST");
  // A line break inside base64 text has to be refused and not skipped.
  broken_body["body"] = "YWJj\nZGVm";
  // Approved.test:8443 gets the sentence about HTTPS destinations, not the one about approval, so
  // the form of the URL is judged before the list. Methods are compared with their case, hence
  // "get" fails. The upload is 1024 * 1024 + 1 bytes, one too many. A missing field is reported by
  // its bare name.
  const Case cases[] = {
      {page_request("https://elsewhere.test/"), "Browser destination is not approved."},
      {page_request("https://Approved.test:8443/"), "Only approved HTTPS destinations are supported."},
      {page_request("http://approved.test/"), "Only approved HTTPS destinations are supported."},
      {page_request("https://approved.test/", "get"), "Unsupported browser method."},
      {page_request("https://approved.test/", "TRACE"), "Unsupported browser method."},
      {page_request("https://approved.test/", "POST", Json::object(), std::string(1048577, 'x')),
       "Browser upload exceeds 1 MiB."},
      {no_method, "method"},
  };
  // The dump is cut to 200 characters because the oversized upload alone is over a million
  // characters of base64.
  for (const auto& [request, expected] : cases)
    EXPECT_EQ(refusal([&] { relay::fetch(request, APPROVED); }), expected) << request.dump().substr(0, 200);
  EXPECT_NE(refusal([&] { relay::fetch(broken_body, APPROVED); }), "");
}

// Runs the namespace suite below in a child of this test program, inside the namespace.
TEST(BrowserRelay, relays_to_a_real_https_origin_inside_a_namespace_of_its_own) {
  // The link names the running binary whatever the working directory or the way it was started.
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The inner tests carry the DISABLED_ prefix, so an ordinary run skips them; the first flag
  // lifts that. The filter names the other suite, BrowserRelayInside, so the child cannot start
  // this test again.
  auto run = platform::process::run({std::string(QUORVEL_SOURCE_DIR) + "/tests/support/in-browser-namespace", self,
                                     "--gtest_also_run_disabled_tests", "--gtest_filter=BrowserRelayInside.*"},
                                    "", std::chrono::minutes(3));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The summary line shows that the child's test run came to its end, which an exit status of 0
  // from the wrapper would not show by itself.
  EXPECT_NE(run.out.find("[  PASSED  ]"), std::string::npos) << run.out << run.err;
}

// Inside the namespace only: the fixture's log of what reached it.
std::vector<Json> seen() { return json_lines(std::getenv("QUORVEL_ORIGIN_LOG")); }

Json echoed(const Json& answer) { return platform::parse_json(platform::crypto::base64_decode(answer["body"].get<std::string>())); }

// Headers arrive as pairs of name and value, so repeated names and their letter case stay visible.
std::vector<std::string> names(const Json& echo) {
  std::vector<std::string> list;
  for (const auto& header : echo["headers"]) list.push_back(header[0]);
  return list;
}

TEST(BrowserRelayInside, DISABLED_forwards_only_the_listed_headers_and_adds_only_its_own_three) {
  // Unfit headers are dropped one by one and the request still goes out: a value with a line
  // break, a number, an unlisted name, and a value of 16001 characters where 16000 still passes.
  Json headers = {{"Accept", "text/html"},
                  {"Host", "elsewhere.test"},
                  {"x-quorvel-lease", "secret-lease"},
                  {"X-Custom", "1"},
                  {"cookie", "a=1\nInjected: yes"},
                  {"referer", 5},
                  {"user-agent", std::string(16000, 'u')},
                  {"accept-language", std::string(16001, 'l')},
                  {"Authorization", "Bearer page"}};
  auto answer = relay::fetch(page_request("https://approved.test/echo#fragment", "GET", headers), APPROVED);
  ASSERT_EQ(answer["status"], 200) << answer.dump();
  auto echo = echoed(answer);
  EXPECT_EQ(echo["target"], "/echo");
  EXPECT_EQ(echo["host"], "approved.test");
  auto got = names(echo);
  // Sorted because the order of headers is not under test; capitals come before lower case, which
  // puts user-agent last.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Accept", "Accept-Encoding", "Authorization", "Host", "user-agent"}))
      << echo.dump().substr(0, 500);
  // The whole echo is searched, so the lease would be found under another header name too.
  EXPECT_EQ(echo.dump().find("secret-lease"), std::string::npos);
  EXPECT_EQ(answer["headers"]["content-type"], "application/json");
  EXPECT_FALSE(answer["headers"].contains("content-length"));
  EXPECT_FALSE(answer["headers"].contains("set-cookie"));
}

TEST(BrowserRelayInside, DISABLED_sends_the_target_as_path_and_query_and_bodies_up_to_one_mebibyte) {
  struct Case {
    std::string url, method, body, target;
    int length;
  };
  // A URL without a path gets a slash before its query, and a lone question mark is dropped. The
  // largest body is exactly 1 MiB, although its base64 form is 1398104 characters long.
  const Case cases[] = {
      {"https://approved.test?x=1", "GET", "", "/?x=1", 0},
      {"https://approved.test/echo?", "GET", "", "/echo", 0},
      {"https://approved.test/echo", "POST", std::string(1048576, 'p'), "/echo", 1048576},
      {"https://approved.test/echo", "POST", "", "/echo", 0},
      {"https://approved.test/echo", "PUT", "", "/echo", 0},
      {"https://APPROVED.test:443/echo", "DELETE", "gone", "/echo", 4},
  };
  for (const auto& c : cases) {
    auto answer = relay::fetch(page_request(c.url, c.method, Json::object(), c.body), APPROVED);
    auto log = seen();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["target"], c.target) << c.url;
    EXPECT_EQ(log.back()["method"], c.method) << c.url;
    EXPECT_EQ(log.back()["bodyLength"], c.length) << c.url;
    // POST and PUT must state their length even when the body is empty: the expected header is
    // then Content-Length with the value 0.
    if (c.method == "POST" || c.method == "PUT") {
      bool sized = false;
      for (const auto& header : log.back()["headers"])
        sized = sized || (header[0] == "Content-Length" && header[1] == std::to_string(c.length));
      EXPECT_TRUE(sized) << log.back().dump().substr(0, 300);
    }
    EXPECT_GT(answer["status"].get<int>(), 0);
  }
}

TEST(BrowserRelayInside, DISABLED_answers_up_to_four_mebibytes_with_joined_cookies_last_values_and_unfollowed_redirects) {
  // 4194304 is 4 * 1024 * 1024, counted before the answer is encoded as base64; one byte more is
  // refused outright, not cut.
  auto full = relay::fetch(page_request("https://approved.test/bytes?n=4194304"), APPROVED);
  EXPECT_EQ(platform::crypto::base64_decode(full["body"].get<std::string>()).size(), 4194304u);
  EXPECT_EQ(refusal([&] { relay::fetch(page_request("https://approved.test/bytes?n=4194305"), APPROVED); }),
            "Browser response exceeds 4 MiB.");
  // Repeated cookies are joined with line feeds, while another repeated header keeps its last
  // value.
  EXPECT_EQ(relay::fetch(page_request("https://approved.test/cookies"), APPROVED)["headers"]["set-cookie"],
            "a=1\nb=2\nc=3");
  EXPECT_EQ(relay::fetch(page_request("https://approved.test/twice"), APPROVED)["headers"]["x-twice"], "second");
  auto moved = relay::fetch(page_request("https://approved.test/redirect"), APPROVED);
  EXPECT_EQ(moved["status"], 302);
  EXPECT_EQ(moved["headers"]["location"], "/page");
  // The origin's last request is still the redirect itself, which shows that /page was not
  // fetched.
  EXPECT_EQ(seen().back()["target"], "/redirect");
  auto head = relay::fetch(page_request("https://approved.test/bytes?n=10", "HEAD"), APPROVED);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["body"], "");
}

TEST(BrowserRelayInside, DISABLED_names_resolving_to_any_private_or_local_address_are_blocked_before_connecting) {
  // The origin logs what reaches it, so an unchanged count afterwards shows that no request
  // arrived.
  auto before = seen().size();
  for (const char* url : {"https://both.test/echo", "https://private.test/echo", "https://localhost/echo"})
    EXPECT_EQ(refusal([&] { relay::fetch(page_request(url), APPROVED); }),
              "Private and local browser destinations are blocked.")
        << url;
  EXPECT_EQ(seen().size(), before);
  // A certificate that does not name the host fails the handshake: 11.0.0.1 itself.
  EXPECT_NE(refusal([&] { relay::fetch(page_request("https://11.0.0.1/echo"), {"https://11.0.0.1"}); }), "");
  EXPECT_EQ(seen().size(), before);
}

}  // namespace
}  // namespace quorvel::testing
