#include "app/routes.h"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(RoutePath, ReadRoutesDecodeAndDropEverythingButThePath) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/api/state?verbose=1", "/api/state"}, {"/api%2Fstate", "/api/state"},  {"/api/state;v=1", "/api/state"},
      {"//host/api/state", "/api/state"},     {"/api/state/", "/api/state/"}, {"/a%FFb", "/a\xEF\xBF\xBD" "b"},
      {"/x#frag", "/x"},                      {"/a;b/c", "/a;b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_path(c.target, true), c.path) << c.target;
}

TEST(RoutePath, ActionRoutesKeepEncoding) { EXPECT_EQ(route_path("/api%2Flogin?x=1", false), "/api%2Flogin"); }

TEST(JsonAnswer, CompactAsciiWithExactLength) {
  auto answer = json(200, Json{{"a", {1, 2}}, {"b", nullptr}});
  EXPECT_EQ(answer.body, R"({"a": [1, 2], "b": null})");
  EXPECT_EQ(answer.headers.value("Content-Length"), "24");
  EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(json(403, Json{{"error", "Unknown local host."}}).body.size(), 32u);
  EXPECT_EQ(json(200, Json{{"t", "é"}}).body, R"({"t": "\u00e9"})");
}

}  // namespace
}  // namespace quorvel::app
