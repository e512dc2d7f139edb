/*
 * Checks how request targets become files and answers, by calling serve_file, translate_path and
 * has_control_character directly, with no server or socket. The fixture builds a small folder tree
 * on disk, and get() wraps a target in a Request and serves it from root_. The tests then compare
 * status, headers and body for files, folders, missing or unusual paths and conditional requests.
 * The last test works on path text alone and needs no files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http.h"

namespace quorvel::platform::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fixed modification time for hello.txt, so that tests can predict Last-Modified and place
// If-Modified-Since just before or after it.
constexpr std::time_t file_time = 1700000000;

// root/ holds hello.txt, site/index.html, plain/{a.txt,B.txt,sub/}, old/index.htm;
// outside.txt lies beside root.
class HttpFilesTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's folders.
  // root_ is built from base_, so base_ must stay declared first.
  HttpFilesTest() : base_(fs::temp_directory_path() / ("http-files-" + std::to_string(::getpid()))), root_(base_ / "root") {
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(base_);
    fs::create_directories(root_ / "plain" / "sub");
    fs::create_directories(root_ / "site");
    fs::create_directories(root_ / "old");
    write(root_ / "hello.txt", "hello");
    write(root_ / "site" / "index.html", "<p>home</p>");
    write(root_ / "old" / "index.htm", "old home");
    write(root_ / "plain" / "a.txt", "a");
    write(root_ / "plain" / "B.txt", "b");
    write(root_ / "plain" / "<x>.txt", "x");
    write(base_ / "outside.txt", "secret");
    // The two entries are the access and modification times. Nanoseconds are zero because HTTP
    // dates carry whole seconds.
    const timespec times[2] = {{file_time, 0}, {file_time, 0}};
    ::utimensat(AT_FDCWD, (root_ / "hello.txt").c_str(), times, 0);
  }
  ~HttpFilesTest() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // test reads it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  Response get(const std::string& target, Headers headers = {}) const {
    Request request;
    request.method = "GET";
    request.target = target;
    request.headers = std::move(headers);
    return serve_file(request, root_);
  }

  fs::path base_, root_;
};

TEST_F(HttpFilesTest, AnswersAFileWithTypeLengthAndDate) {
  const Response response = get("/hello.txt?cache=1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain"}, {"Content-Length", "5"}, {"Last-Modified", http_date(file_time)}};
  // Compares the whole list, so an extra field or a changed order fails as well.
  EXPECT_EQ(response.headers.fields(), headers);
}

TEST_F(HttpFilesTest, RedirectsAFolderWithoutItsSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/site", "/site/"},
      {"/site?x=1", "/site/?x=1"},
      {"//site", "/site/"},  // never a link to another host
  };
  for (const auto& [target, location] : cases) {
    const Response response = get(target);
    EXPECT_EQ(response.status, 301) << target;
    EXPECT_EQ(response.headers.value("Location"), location) << target;
    // The redirect has no body and says so, so a client need not wait for one.
    EXPECT_EQ(response.headers.value("Content-Length"), "0") << target;
  }
}

TEST_F(HttpFilesTest, AnswersAFoldersIndexOrListing) {
  EXPECT_EQ(get("/site/").body, "<p>home</p>");
  EXPECT_EQ(get("/site/").headers.value("Content-Type"), "text/html");
  // index.htm serves as the index where a folder has no index.html. With neither, as in plain/,
  // the answer is a listing.
  EXPECT_EQ(get("/old/").body, "old home");
  const Response listing = get("/plain/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.headers.value("Content-Length"), std::to_string(listing.body.size()));
  EXPECT_THAT(listing.body, HasSubstr("<title>Directory listing for /plain/</title>"));
  // Names sort without regard to case: by byte value B.txt would come before a.txt. The odd name
  // is percent-encoded in the link but HTML-escaped in the visible text, and folders get a
  // trailing slash.
  EXPECT_THAT(listing.body, HasSubstr("<li><a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a></li>\n"
                                      "<li><a href=\"a.txt\">a.txt</a></li>\n"
                                      "<li><a href=\"B.txt\">B.txt</a></li>\n"
                                      "<li><a href=\"sub/\">sub/</a></li>\n"));
}

TEST_F(HttpFilesTest, AnswersNotFound) {
  for (const std::string target : {"/missing", "/hello.txt/", "/../outside.txt", "/%2e%2e/outside.txt",
                                   "/..%2Foutside.txt", "/hello.txt%00.png"}) {
    const Response response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.reason, "File not found") << target;
    EXPECT_THAT(response.body, ::testing::Not(HasSubstr("secret"))) << target;
  }
}

TEST_F(HttpFilesTest, PathsNoFileCanHaveAreMissingFiles) {
  // These two files really exist under their odd names, so a 404 shows that the name itself was
  // refused.
  write(root_ / "hello.txt\x01", "control");
  write(root_ / "hello.txt\xC2\x85", "next line");
  // One character more than the 255 bytes that common Linux file systems allow in a name.
  const std::string too_long(256, 'a');
  // Grows by nine characters a round and stops at 5004, past the 4096 bytes Linux allows for a
  // path.
  std::string too_deep;
  while (too_deep.size() < 5000) too_deep += "/abcdefgh";
  for (const std::string& target : {std::string("/hello.txt%01"), std::string("/hello.txt%C2%85"),
                                    std::string("/hello.txt%7F"), std::string("/x%0A/hello.txt"), "/" + too_long,
                                    "/plain/" + too_long + "/a.txt", too_deep}) {
    const Response response = get(target);
    EXPECT_EQ(response.status, 404) << target.substr(0, 40);
    EXPECT_EQ(response.reason, "File not found") << target.substr(0, 40);
  }
}

TEST(HttpControlCharacterTest, OnlyThePathCounts) {
  // Bytes C2 80 to C2 9F encode the control characters U+0080 to U+009F, and C2 A0 is the first
  // code past them. In C3 85 and E2 80 A8 the bytes 85 and 80 are parts of other characters, so a
  // check byte by byte would wrongly refuse them.
  const std::pair<std::string, bool> cases[] = {
      {"/a.js", false},       {"/a%00.js", true},       {"/a%1F", true},       {"/a%7F", true},
      {"/a%C2%80", true},     {"/a%C2%9F", true},       {"/a%C2%A0", false},   {"/a%C3%85", false},
      {"/a?x=%00", false},    {"/a#%00", false},        {"/a\tb", true},      {"/%E2%80%A8", false},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(has_control_character(target), expected) << target;
}

TEST_F(HttpFilesTest, AnswersNotModifiedWhenTheCopyIsCurrent) {
  struct Case {
    std::string since;
    bool with_etag;
    int status;
  };
  // A date equal to or later than the file's gives 304, and one second earlier gives the full
  // answer. An unreadable date is ignored.
  const Case cases[] = {
      {http_date(file_time), false, 304},
      {http_date(file_time + 60), false, 304},
      {http_date(file_time - 1), false, 200},
      {http_date(file_time), true, 200},  // an entity tag takes precedence
      {"not a date", false, 200},
  };
  for (const auto& item : cases) {
    Headers headers;
    headers.add("If-Modified-Since", item.since);
    if (item.with_etag) headers.add("If-None-Match", "\"x\"");
    const Response response = get("/hello.txt", headers);
    EXPECT_EQ(response.status, item.status) << item.since;
    if (item.status == 304) {
      EXPECT_EQ(response.body, "");
      EXPECT_TRUE(response.headers.fields().empty());
    }
  }
}

TEST(HttpTranslatePathTest, NeverLeavesTheRoot) {
  // Escapes are decoded before the path is split, so %2F separates folders and %2e%2e counts as a
  // parent step. Whichever of ? and # comes first ends the path. A final slash is kept, but a
  // final dot leaves none.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/srv/a/b"},
      {"/a/../b", "/srv/b"},
      {"/../../etc/passwd", "/srv/etc/passwd"},
      {"/a%2Fb", "/srv/a/b"},
      {"/%2e%2e/x", "/srv/x"},
      {"/dir/", "/srv/dir/"},
      {"/x?q=1#f", "/srv/x"},
      {"/x#f?q", "/srv/x"},
      {"/./a//b/.", "/srv/a/b"},
      {"/", "/srv/"},
      {"", "/srv"},
      {"/a%20b", "/srv/a b"},
  };
  for (const auto& [url_path, file] : cases) EXPECT_EQ(translate_path("/srv", url_path).string(), file) << url_path;
}

}  // namespace
}  // namespace quorvel::platform::http
