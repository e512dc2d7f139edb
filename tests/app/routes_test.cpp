/*
 * Pins down three helpers that the routes share: route_path, which reduces a request target to the
 * path used for matching; json, which builds an answer with its exact length; and answering, which
 * runs a route and turns the exceptions it throws into error answers. The Answered value given to
 * answering decides which kinds become answers and which pass through to the caller. The failure
 * tests therefore use routes that do nothing but throw.
 */
#include "app/routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/errors.h"

namespace quorvel::app {
namespace {

// Query, fragment and a leading "//host" are dropped, and percent codes are decoded. A ";" part
// goes only from the last segment, so "/a;b/c" stays whole, and a trailing slash is kept. The byte
// %FF is not UTF-8 and becomes U+FFFD; its literal is split because the "b" would otherwise be
// read as another hex digit.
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

// With false the query still goes but %2F stays, so an encoded slash cannot make the path equal to
// "/api/login".
TEST(RoutePath, ActionRoutesKeepEncoding) { EXPECT_EQ(route_path("/api%2Flogin?x=1", false), "/api%2Flogin"); }

TEST(JsonAnswer, CompactAsciiWithExactLength) {
  auto answer = json(200, Json{{"a", {1, 2}}, {"b", nullptr}});
  EXPECT_EQ(answer.body, R"({"a": [1, 2], "b": null})");
  EXPECT_EQ(answer.headers.value("Content-Length"), "24");
  EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(json(403, Json{{"error", "Unknown local host."}}).body.size(), 32u);
  EXPECT_EQ(json(200, Json{{"t", "é"}}).body, R"({"t": "\u00e9"})");
}

TEST(FailureMapping, EachRouteAnswersOnlyItsOwnKindsAndNeverALibraryText) {
  namespace fs = std::filesystem;
  // The order matters: entry i here is matched with answers[i] in every case below. The two at()
  // calls differ on purpose, since a missing key is answered as 404 under actions while an array
  // index out of range is not answered.
  const std::function<void()> failures[] = {
      [] { throw NotFound("Task not found."); },
      [] { (void)Json::object().at("agents"); },
      [] { (void)Json::array().at(3); },
      [] { throw UserError("Choose a project."); },
      [] { (void)Json(5).get<std::string>(); },
      [] { throw Unavailable("The helper did not answer."); },
      [] { throw FolderUnavailable("/p: Permission denied"); },
      [] { throw fs::filesystem_error("status", "/p", std::make_error_code(std::errc::filename_too_long)); },
      [] { throw Refused(410, "Retired."); },
      [] { throw std::runtime_error("database is locked"); },
  };
  using Answer = std::optional<std::pair<int, std::string>>;  // none: left unanswered
  // Stands in for the JSON library's own wording of a type error.
  const std::string wrong_type = "A value in the request or in the stored data has the wrong type.";
  // Only actions puts this in front; the other two kinds answer with the bare path and reason,
  // such as "/p: Permission denied".
  const std::string folder = "The project folder or file is unavailable: ";
  // The last two rows differ in one place, the type error at index 4. Refused brings its own
  // status, 410, in all three, and the plain runtime_error passes through in all three, so
  // "database is locked" never becomes an answer.
  const struct {
    Answered answered;
    Answer answers[std::size(failures)];
  } cases[] = {
      {Answered::actions,
       {{{404, "Task not found."}}, {{404, "agents"}}, std::nullopt, {{409, "Choose a project."}}, {{409, wrong_type}},
        {{503, "The helper did not answer."}}, {{409, folder + "/p: Permission denied"}},
        {{409, folder + "/p: File name too long"}}, {{410, "Retired."}}, std::nullopt}},
      {Answered::value_and_system,
       {std::nullopt, std::nullopt, std::nullopt, {{409, "Choose a project."}}, std::nullopt, std::nullopt,
        {{409, "/p: Permission denied"}}, {{409, "/p: File name too long"}}, {{410, "Retired."}}, std::nullopt}},
      {Answered::value_type_and_system,
       {std::nullopt, std::nullopt, std::nullopt, {{409, "Choose a project."}}, {{409, wrong_type}}, std::nullopt,
        {{409, "/p: Permission denied"}}, {{409, "/p: File name too long"}}, {{410, "Retired."}}, std::nullopt}},
  };
  for (const auto& item : cases) {
    for (std::size_t i = 0; i < std::size(failures); ++i) {
      // The return is never reached, as each failure throws first.
      const auto route = [&]() -> platform::http::Response {
        failures[i]();
        return json(200, Json::object());
      };
      if (!item.answers[i]) {
        EXPECT_ANY_THROW(answering(item.answered, route)) << static_cast<int>(item.answered) << " " << i;
        continue;
      }
      const auto answer = answering(item.answered, route);
      EXPECT_EQ(answer.status, item.answers[i]->first) << static_cast<int>(item.answered) << " " << i;
      EXPECT_EQ(answer.body, platform::json_text(Json{{"error", item.answers[i]->second}}))
          << static_cast<int>(item.answered) << " " << i;
    }
  }
}

// A sentence may quote a name from disk that is not UTF-8: the owner still gets the
// answer, with those bytes replaced, instead of a closed connection.
TEST(FailureMapping, ASentenceQuotingANameThatIsNotUtf8IsStillAnswered) {
  namespace fs = std::filesystem;
  // A lone 0xFF byte cannot occur in UTF-8, so each of these sentences would be invalid as JSON
  // text unless that byte is replaced.
  const std::function<void()> failures[] = {
      [] { throw UserError("A run file is not UTF-8 text: /p/r\xFFn.json"); },
      [] { throw FolderUnavailable("/p/r\xFFn.json: Permission denied"); },
      [] { throw fs::filesystem_error("open", "/p/r\xFFn.json", std::make_error_code(std::errc::permission_denied)); },
      [] { throw NotFound("r\xFFn"); },
  };
  const std::string shown[] = {"A run file is not UTF-8 text: /p/r\uFFFDn.json",
                               "The project folder or file is unavailable: /p/r\uFFFDn.json: Permission denied",
                               "The project folder or file is unavailable: /p/r\uFFFDn.json: Permission denied",
                               "r\uFFFDn"};
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    const auto answer = answering(Answered::actions, [&]() -> platform::http::Response {
      failures[i]();
      return json(200, Json::object());
    });
    // The expected text is parsed as a JSON string too, which works because none of these
    // sentences holds a quote or a backslash.
    EXPECT_EQ(platform::parse_json(answer.body)["error"], platform::parse_json("\"" + shown[i] + "\"")) << i;
  }
}

// A sentence may quote outside text that holds a NUL byte: the owner gets all of it.
TEST(FailureMapping, ASentenceQuotingANulByteIsAnsweredWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the text's full length; a plain C string would end at the NUL, right after
  // the 1. For the same reason this test fails if a sentence is carried over through a
  // NUL-terminated pointer.
  const auto quoted = "Expected a whole number instead of \"1\0x\"."s;
  const std::function<void()> failures[] = {
      [&] { throw UserError(quoted); },
      [&] { throw NotFound(quoted); },
      [&] { throw Unavailable(quoted); },
      [&] { throw Refused(400, quoted); },
  };
  for (const auto& failure : failures) {
    const auto answer = answering(Answered::actions, [&]() -> platform::http::Response {
      failure();
      return json(200, Json::object());
    });
    EXPECT_EQ(platform::parse_json(answer.body)["error"], quoted);
  }
}

}  // namespace
}  // namespace quorvel::app
