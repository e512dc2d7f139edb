// Model discovery: the fixed Claude list, unknown providers and the Codex paging.
#include "providers/provider_models.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/errors.h"
#include "provider_fixture.h"
#include "support/refusal.h"

namespace quorvel::providers::provider_models {
namespace {

using testing::ProviderFolders;
using testing::refusal;

// Expected when paging stops before the list's real end, so that a partial list is not shown as a
// whole one.
const std::string INCOMPLETE = "The model list was incomplete. Refresh to try again; your saved model is unchanged.";

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> found;
  for (const auto& model : list["models"]) found.push_back(model["id"]);
  return found;
}

// A Codex app server that answers "account/read" with `account` and each
// "model/list" with the next page; it records every request.
struct FakeCodex {
  // The one account type that discovery accepts; tests of other accounts replace it.
  Json account = {{"type", "chatgpt"}};
  std::deque<Json> pages;
  std::vector<Json> requests;

  CodexCall call() {
    // Captures this, so the fake must outlive the returned call. The request is recorded before it
    // is answered, and so a request that fails is counted too.
    return [this](const std::string& method, const Json& params) {
      requests.push_back({{"method", method}, {"params", params}});
      if (method == "account/read") return Json{{"account", account}};
      // A request beyond the prepared pages raises an error of its own, so reading too far does
      // not pass for the end of the list.
      if (pages.empty()) throw std::logic_error("no page left");
      Json page = pages.front();
      pages.pop_front();
      return page;
    };
  }
};

// The server names a model under "model", while the finished list uses "id".
Json item(const std::string& id, Json extra = Json::object()) {
  extra["model"] = id;
  return extra;
}

TEST(ModelDiscovery, ClaudeListsCatalogueChoicesThenAliases) {
  ProviderFolders folders;
  auto list = discover(folders.runner(), "claude");
  EXPECT_EQ(ids(list), (std::vector<std::string>{"", "sonnet", "opus", "haiku", "best", "fable", "sonnet[1m]",
                                                 "opus[1m]", "opusplan"}));
  // The first four are the catalogue's choices, which carry no description; the aliases follow
  // them.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(list["models"][i].contains("description"));
  EXPECT_EQ(list["models"][6]["label"], "Sonnet \u00b7 extended context");
  EXPECT_EQ(list["provider"], "claude");
}

TEST(ModelDiscovery, UnknownProvidersAndConnectors) {
  ProviderFolders folders;
  // The provider is a JSON value, so null and a number must get the same refusal as an unknown
  // name.
  for (const Json& provider : {Json("Claude"), Json("nobody"), Json(), Json(3)})
    EXPECT_EQ(refusal([&] { discover(folders.runner(), provider); }), "This provider is not connected yet.") << provider;
  // Endpoint providers list through their endpoint: without a saved key none is asked.
  EXPECT_EQ(refusal([&] { discover(folders.runner(), "gemini"); }), "Enter the API key in Quorvel first.");
  // The fixture installs no codex program, so discovery stops before it could start one.
  EXPECT_EQ(refusal([&] { discover(folders.runner(), "codex"); }), "Install Codex on the computer running Quorvel first.");
}

TEST(CodexModels, AccountMustBeChatGpt) {
  for (const Json& account : {Json(), Json::object(), Json{{"type", "apiKey"}}, Json{{"type", "ChatGPT"}}, Json("chatgpt")}) {
    FakeCodex codex;
    codex.account = account;
    EXPECT_EQ(refusal([&] { codex_list(codex.call()); }), "Connect ChatGPT, then refresh the model list.") << account;
    // Only the account was asked for: no model list is requested until the account has passed. The
    // comparison is exact, so "ChatGPT" fails.
    EXPECT_EQ(codex.requests.size(), 1u);
    EXPECT_EQ(codex.requests[0]["params"], Json({{"refreshToken", false}}));
  }
}

TEST(CodexModels, PagesAreFollowedAndFiltered) {
  FakeCodex codex;
  const std::string long_label(200, 'L');
  // An id may be 120 characters long but not 121, and one starting with -, . or [ is dropped,
  // although brackets are fine later on, as in org/model:v1[2]. Hidden models, ids with blanks,
  // empty ids and ids that are not text are skipped without failing the page.
  codex.pages = {
      {{"data", {item("gpt-5", {{"displayName", "GPT-5"}, {"description", "Fast"}, {"isDefault", true}}),
                 item("hidden-one", {{"hidden", true}}),
                 item(std::string(120, 'a')),
                 item(std::string(121, 'b')),
                 item("-flag"), item(".dot"), item("[x]"), item("has blank"), item(""),
                 item("org/model:v1[2]"),
                 {{"model", 5}},
                 item("gpt-mini", {{"displayName", long_label}, {"isDefault", "true"}})}},
       {"nextCursor", "page-2"}},
      {{"data", {item("gpt-5", {{"displayName", "Second"}})}}, {"nextCursor", nullptr}},
  };
  auto list = codex_list(codex.call());
  // gpt-5 appears once although both pages list it. The first one wins, so its label is GPT-5 and
  // not Second.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"", "gpt-5", std::string(120, 'a'), "org/model:v1[2]", "gpt-mini"}));
  EXPECT_EQ(list["models"][0], Json({{"id", ""}, {"label", "Codex account default"}}));
  EXPECT_EQ(platform::json_text(list["models"][1]),
            R"({"id": "gpt-5", "label": "GPT-5", "description": "Fast", "isDefault": true})");
  EXPECT_EQ(list["models"][2]["label"], std::string(120, 'a'));
  EXPECT_EQ(list["models"][2]["description"], "");
  // Labels are cut from 200 to 160 characters. A model without a display name uses its id, as the
  // entry at index 2 shows.
  EXPECT_EQ(list["models"][4]["label"], std::string(160, 'L'));
  // The text "true" is not a boolean and does not mark a default.
  EXPECT_EQ(list["models"][4]["isDefault"], false);
  // One account request and two pages; the null cursor on the second page ends the list.
  ASSERT_EQ(codex.requests.size(), 3u);
  EXPECT_EQ(platform::json_text(codex.requests[1]["params"]), R"({"limit": 100, "includeHidden": false, "cursor": null})");
  EXPECT_EQ(codex.requests[2]["params"]["cursor"], "page-2");
}

TEST(CodexModels, ListsThatDoNotEnd) {
  struct Case {
    std::string name;
    std::vector<Json> cursors;  // the nextCursor of each page
    std::string refused;
    std::size_t pages_read;
  };
  std::vector<Json> twenty, twenty_ending, twenty_one;
  for (int i = 0; i < 20; ++i) twenty.push_back("c" + std::to_string(i));
  twenty_ending = twenty;
  twenty_ending.back() = nullptr;
  // Paging stops at a cursor seen before: a, b, a is refused after three pages. At most twenty
  // pages are read, so an end on the twentieth is accepted but a further cursor there is refused.
  // Empty text and false end the list as null does, while the number 7 is an error.
  const Case cases[] = {
      {"a repeated cursor", {"a", "b", "a"}, INCOMPLETE, 3},
      {"a cursor that is not text", {7}, INCOMPLETE, 1},
      {"twenty fresh cursors", twenty, INCOMPLETE, 20},
      {"an end on the twentieth page", twenty_ending, "", 20},
      {"an empty cursor ends the list", {""}, "", 1},
      {"a false cursor ends the list", {false}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCodex codex;
    for (const auto& cursor : c.cursors) codex.pages.push_back({{"data", Json::array()}, {"nextCursor", cursor}});
    codex.pages.push_back({{"data", Json::array()}});  // never asked for when the bound holds
    EXPECT_EQ(refusal([&] { codex_list(codex.call()); }), c.refused);
    // The extra request is account/read, which comes before the pages.
    EXPECT_EQ(codex.requests.size(), c.pages_read + 1);
  }
}

TEST(CodexModels, AnswersOfAnotherShapeFail) {
  // A page that is not an object, data that is not a list and an entry that is not an object fail
  // the whole listing, unlike an entry whose model is merely unusable.
  for (const Json& page : {Json::array(), Json{{"data", "x"}}, Json{{"data", {5}}}}) {
    FakeCodex codex;
    codex.pages.push_back(page);
    EXPECT_THROW(codex_list(codex.call()), Unavailable) << page;
  }
  FakeCodex missing;
  missing.pages.push_back(Json::object());  // no data and no cursor: an empty, complete list
  // The account default is added by the listing itself, so it remains even when the server offers
  // nothing.
  EXPECT_EQ(ids(codex_list(missing.call())), std::vector<std::string>{""});
}

}  // namespace
}  // namespace quorvel::providers::provider_models
