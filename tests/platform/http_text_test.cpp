#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/http_text.h"

namespace quorvel::platform::http {
namespace {

TEST(HttpHeadersTest, ComparesNamesWithoutCaseAndKeepsOrder) {
  Headers headers;
  headers.add("Set-Cookie", "a=1");
  headers.add("X-Other", "x");
  headers.add("set-cookie", "b=2");
  EXPECT_EQ(headers.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(headers.get("missing"), std::nullopt);
  EXPECT_EQ(headers.value("missing"), "");
  headers.set("SET-cookie", "c=3");
  const std::vector<std::pair<std::string, std::string>> expected = {{"SET-cookie", "c=3"}, {"X-Other", "x"}};
  EXPECT_EQ(headers.fields(), expected);
}

TEST(HttpErrorPageTest, MatchesTheStandardPage) {
  const Response page = error_page(404, "File not found");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.reason, "File not found");
  EXPECT_EQ(page.body,
            "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n        "
            "<title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n        "
            "<p>Error code: 404</p>\n        <p>Message: File not found.</p>\n        <p>Error code explanation: "
            "404 - Nothing matches the given URI.</p>\n    </body>\n</html>\n");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Connection", "close"},
      {"Content-Type", "text/html;charset=utf-8"},
      {"Content-Length", std::to_string(page.body.size())}};
  EXPECT_EQ(page.headers.fields(), headers);
}

TEST(HttpErrorPageTest, EscapesTheMessageAndDefaultsTheReason) {
  EXPECT_THAT(error_page(400, "<script>&").body, ::testing::HasSubstr("Message: &lt;script&gt;&amp;."));
  EXPECT_EQ(error_page(503).reason, "Service Unavailable");
  EXPECT_EQ(error_page(599).reason, "???");
  const Response unchanged = error_page(304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.headers.get("Content-Type"), std::nullopt);
  EXPECT_EQ(reason(418), "I'm a Teapot");
  EXPECT_EQ(reason(599), "");
}

TEST(HttpDateTest, WritesAndReadsTheStandardForms) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  struct Case {
    std::string text;
    std::optional<std::time_t> time;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 -0000", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0100", std::nullopt},  // compared only in UTC
      {"06 Nov 1994 08:49:37-0000", 784111777},           // a zone glued to the clock
      {"06 Nov 1994 08:49:37+0100", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& item : cases) EXPECT_EQ(parse_http_date(item.text), item.time) << item.text;
}

TEST(HttpUrlTest, SplitsLikeTheStandardSplitter) {
  struct Case {
    std::string text, scheme, netloc, user, password, host;
    std::optional<std::string> port;
    std::string path, query, fragment;
  };
  const Case cases[] = {
      {"HTTPS://User:Pa%20ss@Example.COM:8443/a/b?x=1&y=2#frag", "https", "Example.COM:8443", "User", "Pa%20ss",
       "example.com", "8443", "/a/b", "x=1&y=2", "frag"},
      {"http://[::1]:8080/p", "http", "[::1]:8080", "", "", "::1", "8080", "/p", "", ""},
      {"http://host", "http", "host", "", "", "host", std::nullopt, "", "", ""},
      {"//host/p", "", "host", "", "", "host", std::nullopt, "/p", "", ""},
      {"/just/path?q#f", "", "", "", "", "", std::nullopt, "/just/path", "q", "f"},
      {"mailto:x@y", "mailto", "", "", "", "", std::nullopt, "x@y", "", ""},
      {"http://h:/p", "http", "h:", "", "", "h", std::nullopt, "/p", "", ""},
      {" http://h/p\t", "http", "h", "", "", "h", std::nullopt, "/p", "", ""},
      {"http://a@b@c:1/", "http", "c:1", "a@b", "", "c", "1", "/", "", ""},
      {"https://h?q", "https", "h", "", "", "h", std::nullopt, "", "q", ""},
      {"1http://h/", "", "", "", "", "", std::nullopt, "1http://h/", "", ""},
      {"http://[FE80::1%25Eth0]/", "http", "[FE80::1%25Eth0]", "", "", "fe80::1%25Eth0", std::nullopt, "/", "", ""},
  };
  for (const auto& item : cases) {
    const Url url = split_url(item.text);
    EXPECT_EQ(url.scheme, item.scheme) << item.text;
    EXPECT_EQ(url.netloc, item.netloc) << item.text;
    EXPECT_EQ(url.user, item.user) << item.text;
    EXPECT_EQ(url.password, item.password) << item.text;
    EXPECT_EQ(url.host, item.host) << item.text;
    EXPECT_EQ(url.port, item.port) << item.text;
    EXPECT_EQ(url.path, item.path) << item.text;
    EXPECT_EQ(url.query, item.query) << item.text;
    EXPECT_EQ(url.fragment, item.fragment) << item.text;
  }
  const Url with_user = split_url("http://user@h/");
  EXPECT_TRUE(with_user.has_user);
  EXPECT_FALSE(with_user.has_password);
  EXPECT_TRUE(split_url("http://u:@h/").has_password);
}

TEST(HttpPercentTest, DecodesAndEncodesBytes) {
  EXPECT_EQ(percent_decode("%C3%A9%zz%4"), "\xC3\xA9%zz%4");
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(percent_encode("a b/\xC3\xA9~_.-"), "a%20b%2F%C3%A9~_.-");
  EXPECT_EQ(percent_encode("\xC3\xA4 b", "/"), "%C3%A4%20b");
  EXPECT_EQ(percent_encode("a/b", "/"), "a/b");
}

TEST(HttpPercentTest, ReplacesInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98!", "\xEF\xBF\xBD!"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is no character
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(files::utf8_replace_invalid(bytes), text);
}

TEST(HttpQueryTest, ParsesFormFields) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, Fields> cases[] = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a=&b", {}},
      {"x=a+b%20c", {{"x", "a b c"}}},
      {"=v", {{"", "v"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"k=%zz", {{"k", "%zz"}}},
      {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
  };
  for (const auto& [query, fields] : cases) EXPECT_EQ(parse_query(query), fields) << query;
  EXPECT_EQ(query_value("a=&a=1&a=2", "a"), "1");
  EXPECT_EQ(query_value("a=1", "b"), std::nullopt);
}

TEST(HttpCookieTest, ParsesLikeTheStandardCookieParser) {
  using Jar = std::map<std::string, std::string>;
  const std::pair<std::string, Jar> cases[] = {
      {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
      {R"(session="quoted \"v\" \101")", {{"session", "quoted \"v\" A"}}},
      {"a=1; Path=/; b=2", {{"a", "1"}, {"b", "2"}}},
      {"Path=/; a=1", {}},
      {"a", {}},
      {"a=1; b", {}},
      {"a=1; $Path=/", {{"a", "1"}}},
      {"$Version=1; a=1", {{"a", "1"}}},
      {"a=1; b=x\"y; c=3", {{"a", "1"}}},  // parsing stops; what came before counts
      {"a=1, b=2", {{"a", "1,"}, {"b", "2"}}},
      {"a = 1 ; b= 2", {{"a", "1"}, {"b", "2"}}},
      {"a=1; secure; b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1; expires=Wed, 09 Jun 2021 10:18:14 GMT; b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1; a=2", {{"a", "2"}}},
      {"x{=1", {}},
      {"a=b=c", {{"a", "b=c"}}},
      {"", {}},
      {"a=1; max-age", {}},
      {"a=\xC3\xA9; b=2", {}},
      {"k=v; $Foo=1", {}},
      {"a= \"x", {{"a", ""}}},
      {"a= ;b=1", {{"a", ""}, {"b", "1"}}},
  };
  for (const auto& [header, jar] : cases) EXPECT_EQ(parse_cookies(header), jar) << header;
}

TEST(HttpCookieTest, StaysLinearOnALongHeader) {
  std::string header;
  for (int i = 0; i < 20000; ++i) header += "a=";
  header += "\"";
  EXPECT_EQ(parse_cookies(header), (std::map<std::string, std::string>{}));
}

TEST(HttpContentTypeTest, NamesTheCommonWebTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html"},         {"page.HTM", "text/html"},
      {"app.js", "text/javascript"},       {"mod.mjs", "text/javascript"},
      {"style.css", "text/css"},           {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},       {"photo.JPG", "image/jpeg"},
      {"font.woff2", "font/woff2"},        {"code.wasm", "application/wasm"},
      {"notes.md", "text/markdown"},       {"archive.tar.gz", "application/gzip"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {".bashrc", "application/octet-stream"},
      {"folder.d/README", "application/octet-stream"},
      {"blob.unknown", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type(name), type) << name;
}

}  // namespace
}  // namespace quorvel::platform::http
