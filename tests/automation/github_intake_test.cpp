// The read-only GitHub intake: repository names, item records, the selection, page
// refreshes through the fake `gh` and every way a read fails while saved pages stay.
#include <gmock/gmock.h>

#include <fstream>
#include <future>
#include <thread>

#include "automation/github_fixture.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

namespace github_intake = automation::github_intake;
using ::testing::HasSubstr;

// The empty subclass only gives the fixture's tests here a suite name of their own. It selects no
// repository, so a test that needs one calls select() or sends configure first, and that step
// moves the selection from version 0 to version 1.
class Selection : public GitHub {};

TEST(GitHubRepository, NamesAndAddressesGiveOneOwnerSlashName) {
  const std::string single = "Enter a single owner/repository.", host = "Use a repository on github.com.",
                    shape = "Enter owner/repository or its GitHub URL.";
  // These are the longest parts still accepted, 39 characters for the owner and 100 for the name.
  // The table takes them once as they are and then adds one character to each in turn, so 40 and
  // 101 are refused.
  const std::string owner39(39, 'o'), name100(100, 'n');
  // The input is Json and not a string so that a number and a null can go in as well; those two
  // get the shape message, while malformed text gets one of the others.
  struct Case {
    Json value;
    std::string expected;  // the name, or the refusal
  };
  // Surrounding whitespace, a trailing slash and one .git suffix come off, so widget.git.git keeps
  // a .git. An https address must have exactly github.com as its host, with no user, port, query
  // or fragment. An http address is not taken as an address at all and fails as a plain name. The
  // row with the NUL passes the length 19 because a plain literal would end at example-org/wid.
  const std::vector<Case> cases = {
      {"  example-org/Widget.js/ \n", "example-org/Widget.js"},
      {"example-org/widget.git", "example-org/widget"},
      {"example-org/widget.git.git", "example-org/widget.git"},
      {"https://github.com/example-org/widget.git/", "example-org/widget"},
      {"https://github.com//example-org/widget", "example-org/widget"},
      {owner39 + "/" + name100, owner39 + "/" + name100},
      {"a/_", "a/_"},
      {"https://github.com/example-org/widget/issues", single},
      {"https://github.com/example-org/widget?tab=issues", host},
      {"https://github.com/example-org/widget#readme", host},
      {"https://user@github.com/example-org/widget", host},
      {"https://github.com:443/example-org/widget", host},
      {"https://GitHub.com/example-org/widget", host},
      {"https://example.com/example-org/widget", host},
      {"http://github.com/example-org/widget", single},
      {"example-org//widget", single},
      {"example-org/widget//", single},
      {"example-org/a/b", single},
      {"example-org/.", single},
      {"example-org/..", single},
      {"-org/widget", single},
      {owner39 + "o/widget", single},
      {"example-org/" + name100 + "n", single},
      {"example-org/wid get", single},
      {"example-org/widg\xC3\xA9t", single},
      {std::string("example-org/wid\0get", 19), single},
      {"example-org/widget\nother/repo", single},
      {"https://github.com/example-org/widget\n", "example-org/widget"},
      {"https://github.com\x01/example-org/widget", host},
      {"", single},
      {"   ", single},
      {42, shape},
      {nullptr, shape},
  };
  // Name and refusal land in the same string, so a value that is accepted by mistake shows up as a
  // mismatch without a separate flag. An exception other than UserError is not caught and fails
  // the whole test.
  for (const auto& c : cases) {
    std::string got;
    try {
      got = github_intake::repository(c.value);
    } catch (const UserError& refused) {
      got = refused.what();
    }
    EXPECT_EQ(got, c.expected) << platform::json_text(c.value);
  }
}

TEST(GitHubItem, IssuesPullRequestsAndRunsBecomeBoundedRecords) {
  Json issue = FakeGh::issue(7);
  // The id is set to differ from the number so the test can tell them apart: an issue is
  // identified by its number, 7, and the larger id must not appear in the record.
  issue["id"] = 123456;
  const auto record = github_intake::item(REPO, "issues", issue);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Comparing vectors fixes the order of the keys as well as their names. The order is not
  // alphabetical, so it holds only while the record keeps its keys as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "repository", "title", "body", "bodyTruncated", "url", "type",
                                            "state", "conclusion", "updatedAt", "headSha", "labels", "assignees",
                                            "workflowName", "revision"}));
  EXPECT_EQ(record["id"], 7);
  EXPECT_EQ(record["url"], "https://github.com/example-org/widget/issues/7");
  EXPECT_EQ(record["type"], "issue");
  EXPECT_EQ(record["labels"], Json::array({"bug"}));
  // The revision is the SHA-256 of the record without the revision itself, written compactly with
  // sorted keys. Adding, dropping or renaming a record field therefore changes the revision of
  // every item.
  Json unrevised = record;
  unrevised.erase("revision");
  EXPECT_EQ(record["revision"],
            platform::crypto::sha256_hex(platform::json_text(unrevised, platform::Style::sorted_compact())));

  // A pull request arrives through the issues route and is told apart by its pull_request object,
  // which also turns the issues part of the address into pull. An empty object does not count and
  // leaves the item an issue.
  issue["pull_request"] = {{"url", "x"}};
  const auto pull = github_intake::item(REPO, "issues", issue);
  EXPECT_EQ(pull["type"], "pull_request");
  EXPECT_EQ(pull["url"], "https://github.com/example-org/widget/pull/7");
  issue["pull_request"] = Json::object();
  EXPECT_EQ(github_intake::item(REPO, "issues", issue)["type"], "issue");

  // Runs reverse the identity rule: the id 123456 is used in both record and address, and the
  // number 7 is ignored. The empty display_title falls back to the name, and the null conclusion
  // of an unfinished run becomes an empty string.
  const Json run = {{"id", 123456}, {"number", 7}, {"display_title", ""}, {"name", "CI"}, {"status", "queued"},
                    {"conclusion", nullptr}, {"head_sha", "abc"}};
  const auto ran = github_intake::item(REPO, "runs", run);
  EXPECT_EQ(ran["id"], 123456);
  EXPECT_EQ(ran["title"], "CI");
  EXPECT_EQ(ran["workflowName"], "CI");
  EXPECT_EQ(ran["state"], "queued");
  EXPECT_EQ(ran["conclusion"], "");
  EXPECT_EQ(ran["type"], "workflow_run");
  EXPECT_EQ(ran["url"], "https://github.com/example-org/widget/actions/runs/123456");
}

TEST(GitHubItem, CutsAndTheRevisionFollowOnlyWhatIsKept) {
  Json issue = FakeGh::issue(1);
  issue["body"] = nullptr;
  const auto empty = github_intake::item(REPO, "issues", issue);
  EXPECT_EQ(empty["body"], "");
  EXPECT_EQ(empty["bodyTruncated"], false);
  // Code points, not bytes: 65,000 two-byte characters stay whole.
  std::string body;
  for (int i = 0; i < 65000; ++i) body += "\xC3\xA9";
  issue["body"] = body;
  EXPECT_EQ(github_intake::item(REPO, "issues", issue)["bodyTruncated"], false);
  // The added character makes 65,001 code points, one over the limit. Only that last one is cut,
  // so the kept text equals the original body and the flag turns true.
  issue["body"] = body + "x";
  const auto cut = github_intake::item(REPO, "issues", issue);
  EXPECT_EQ(cut["body"], body);
  EXPECT_EQ(cut["bodyTruncated"], true);
  EXPECT_NE(cut["revision"], github_intake::item(REPO, "issues", FakeGh::issue(1))["revision"]);

  issue = FakeGh::issue(1);
  const auto first = github_intake::item(REPO, "issues", issue);
  // Reactions are not part of the record, so a new count leaves the revision alone. The label
  // changed next is part of it and must give a new revision.
  issue["reactions"]["total_count"] = 5;
  EXPECT_EQ(github_intake::item(REPO, "issues", issue)["revision"], first["revision"]);
  issue["labels"][0]["name"] = "feature";
  EXPECT_NE(github_intake::item(REPO, "issues", issue)["revision"], first["revision"]);

  Json labels = Json::array();
  for (int i = 0; i < 150; ++i) labels.push_back({{"name", "l" + std::to_string(i)}});
  issue["labels"] = labels;
  EXPECT_EQ(github_intake::item(REPO, "issues", issue)["labels"].size(), 100u);
  // Five entries give four labels. Objects yield their name, plain strings pass as they are, the
  // number and the empty object together leave a single empty string, and 200 characters are cut
  // to 160.
  issue["labels"] = Json::array({{{"name", "bug"}}, "plain", 7, Json::object(), std::string(200, 'x')});
  EXPECT_EQ(github_intake::item(REPO, "issues", issue)["labels"], Json::array({"bug", "plain", "", std::string(160, 'x')}));
  // An empty string and a null count as having no labels, just like an empty list. A string with
  // text in it is refused instead, as the refusal table below shows for "bug".
  for (const Json& empty_list : {Json(""), Json(nullptr), Json::array()}) {
    issue["labels"] = empty_list;
    EXPECT_EQ(github_intake::item(REPO, "issues", issue)["labels"], Json::array());
  }
  // Control characters and characters beyond the first plane are escaped in the stored text.
  issue["title"] = std::string("a\x01\x7f") + "\xF0\x9F\x98\x80";
  // U+1F600 needs a surrogate pair in JSON: 0x1F600 minus 0x10000 is 0xF600, which splits into
  // d83d and de00.
  EXPECT_THAT(platform::json_text(github_intake::item(REPO, "issues", issue)),
              HasSubstr(R"("title": "a\u0001\u007f\ud83d\ude00")"));
}

TEST(GitHubItem, RefusalsComeInTheirOrder) {
  const std::string identity = "Repository item has an invalid identity.", text = "Repository item has invalid text.",
                    metadata = "Invalid repository item metadata.";
  // Each call starts from a fresh valid issue and replaces one field, so a refusal can only come
  // from that field.
  const auto with = [](const std::string& key, const Json& value) {
    Json issue = FakeGh::issue(1);
    issue[key] = value;
    return issue;
  };
  struct Case {
    Json value;
    std::string refusal;
  };
  Json no_title = FakeGh::issue(1);
  no_title.erase("title");
  // Number and title are both wrong here; the expected identity message shows that the number is
  // checked before any text.
  Json both = with("number", true);
  both["title"] = 3;
  // An identity must be a JSON integer from 1 to 999,999,999,999, so true, 2.0 and "7" fail
  // although they could be converted. 18446744073709551615 is the largest unsigned 64-bit value
  // and would turn into -1 if it were read as signed. The upper bound itself is accepted after the
  // loop.
  const std::vector<Case> cases = {
      {with("number", true), identity},
      {with("number", 0), identity},
      {with("number", -1), identity},
      {with("number", 2.0), identity},
      {with("number", "7"), identity},
      {with("number", 1'000'000'000'000LL), identity},
      {with("number", platform::parse_json("18446744073709551615")), identity},
      {with("number", platform::parse_json("1e400")), identity},
      {both, identity},
      {no_title, text},
      {with("title", nullptr), text},
      {with("body", 5), text},
      {with("labels", "bug"), metadata},
      {with("assignees", Json{{"login", "x"}}), metadata},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { github_intake::item(REPO, "issues", c.value); }), c.refusal) << platform::json_text(c.value);
  EXPECT_EQ(github_intake::item(REPO, "issues", with("number", 999'999'999'999LL))["id"], 999'999'999'999LL);
}

TEST_F(Selection, ConfigureStoresTheSelectionOnceForTheVersionSeen) {
  const auto view = intake({{"action", "configure"}, {"repository", "https://github.com/example-org/widget"},
                            {"version", 0}});
  EXPECT_EQ(view["repository"], REPO);
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["cliInstalled"], true);
  EXPECT_EQ(view["pages"], Json::array());
  EXPECT_TRUE(view["webhooks"]["endpoints"].is_array());
  const std::string stale = "The selected repository changed. Refresh first.";
  // The current version is 1. An older 0 and a newer 2 are refused alike, and so are "1" and true,
  // which a loose comparison could take for 1.
  for (const Json& version : {Json(0), Json("1"), Json(nullptr), Json(true), Json(2)})
    EXPECT_EQ(intake_refused({{"action", "configure"}, {"repository", REPO}, {"version", version}}), stale)
        << platform::json_text(version);
  EXPECT_EQ(intake_refused({{"action", "configure"}, {"repository", REPO}}), stale);
  // A bad name is refused before the version, and nothing is journaled for it.
  const auto journaled = vault_rows("SELECT * FROM records").size();
  EXPECT_EQ(intake_refused({{"action", "configure"}, {"repository", "a/b/c"}, {"version", 0}}),
            "Enter a single owner/repository.");
  EXPECT_EQ(vault_rows("SELECT * FROM records").size(), journaled);
  // Selecting the same repository again still raises the version. The two connection records then
  // match the two successful calls, with none for the refusals in between.
  EXPECT_EQ(intake({{"action", "configure"}, {"repository", REPO}, {"version", 1}})["version"], 2);
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE kind='connection'").size(), 2u);
}

TEST_F(Selection, NothingButTheWebhookAndTheSelectionRunsBeforeARepositoryIsSelected) {
  // Even an unknown or null action gets the selection message first. Only after select() does
  // "other" reach the unknown-action refusal, which shows the order of the two checks.
  for (const Json& action : {Json("refresh"), Json("draft-goal"), Json("other"), Json(nullptr)})
    EXPECT_EQ(intake_refused({{"action", action}, {"commandId", uuid(1)}}), "Select a repository first.");
  EXPECT_EQ(intake_refused({{"action", "create-github-webhook"}, {"version", 0}, {"signal", "ticket"}}),
            "Review the selected repository before creating a webhook.");
  select();
  EXPECT_EQ(intake_refused({{"action", "other"}}), "Unknown GitHub intake action.");
}

TEST_F(Selection, RefreshStoresOnePageWithItsItemsAndRecordsTheNineArguments) {
  select();
  // A page counts as having more when it is full: 20 items of the 20 asked for give true, and the
  // 19 items on page 2 below give false.
  const auto page = refreshed(FakeGh::issues(1, 20));
  EXPECT_EQ(page["kind"], "issues");
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["items"].size(), 20u);
  EXPECT_EQ(page["mayHaveMore"], true);
  EXPECT_EQ(gh_.calls().back(), (Json{"api", "--hostname", "github.com", "--method", "GET", "-H",
                                      "Accept: application/vnd.github+json",
                                      "repos/example-org/widget/issues?state=all&per_page=20&page=1"}));
  // Item 7 sits at index 6 of the page. Its record is stored twice, in a row of its own and inside
  // the page's list, and both texts must match what the refresh returned.
  const auto stored = row("SELECT * FROM github_items WHERE item_id=7");
  EXPECT_EQ(stored["revision"], page["items"][6]["revision"]);
  EXPECT_EQ(stored["body"], platform::json_text(page["items"][6]));
  EXPECT_EQ(stored["updated"], page["updated"]);
  EXPECT_EQ(row("SELECT body FROM github_pages")["body"], platform::json_text(page["items"]));
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Read repository issues'").size(), 1u);

  EXPECT_EQ(refreshed(FakeGh::issues(21, 19), "issues", 2)["mayHaveMore"], false);
  // Runs come wrapped in an object under workflow_runs, while issues come as a bare list. Page 50
  // is the last one allowed, and an empty list there is a valid result.
  const Json runs = {{"total_count", 0}, {"workflow_runs", Json::array()}};
  EXPECT_EQ(refreshed(runs, "runs", 50)["items"], Json::array());
  EXPECT_EQ(gh_.calls().back()[7], "repos/example-org/widget/actions/runs?per_page=20&page=50");
  // The view lists issues pages in order, then runs.
  const auto view = github_intake::state(automation(), project());
  ASSERT_EQ(view["pages"].size(), 3u);
  EXPECT_EQ(view["pages"][1]["page"], 2);
  EXPECT_EQ(view["pages"][2]["kind"], "runs");
  EXPECT_FALSE(view["pages"][0].contains("body"));

  // An item that moved to another page keeps one row, in its latest form.
  Json moved = FakeGh::issues(21, 19);
  moved[0]["title"] = "Moved";
  refreshed(moved, "issues", 3);
  EXPECT_EQ(count("SELECT * FROM github_items WHERE item_id=21"), 1);
  EXPECT_THAT(row("SELECT body FROM github_items WHERE item_id=21")["body"].get<std::string>(), HasSubstr("Moved"));
}

TEST_F(Selection, KindAndPageAreCheckedBeforeAnyRead) {
  select();
  const std::string refused = "Choose issues or workflow runs and a page from 1 to 50.";
  // Only a JSON integer from 1 to 50 passes, so 2.0 is refused although its value is whole. An
  // explicit null is refused too, unlike a page that is left out, which means page 1.
  for (const Json& page : {Json(0), Json(51), Json("2"), Json(true), Json(2.5), Json(2.0), Json(nullptr)})
    EXPECT_EQ(intake_refused({{"action", "refresh"}, {"kind", "issues"}, {"page", page}}), refused)
        << platform::json_text(page);
  for (const Json& kind : {Json("pulls"), Json(nullptr), Json::array({"issues"})})
    EXPECT_EQ(intake_refused({{"action", "refresh"}, {"kind", kind}}), refused);
  EXPECT_TRUE(gh_.calls().empty());
  // No page means the first.
  gh_.page(FakeGh::route(REPO, "issues", 1), Json::array());
  EXPECT_EQ(intake({{"action", "refresh"}, {"kind", "issues"}})["page"], 1);
}

TEST_F(Selection, FailedReadsLeaveSavedPagesAsTheyWere) {
  select();
  refreshed(FakeGh::issues(1, 3));
  const auto saved = row("SELECT * FROM github_pages");
  const auto items = count("SELECT * FROM github_items");
  // A mode makes the fake tool itself fail and needs no page. An empty mode lets it answer
  // normally with the given page, so the refusal then comes from checking the content.
  struct Case {
    std::string mode;
    Json page;
    std::string refusal;
  };
  // The first entry is valid and only the second is broken, yet the whole page must be refused.
  Json bad_entry = FakeGh::issues(1, 2);
  bad_entry[1]["number"] = "two";
  const std::vector<Case> cases = {
      {"fail", nullptr,
       "GitHub could not read this repository. Check GitHub CLI sign-in and repository access on this host."},
      {"large", nullptr, "Repository response exceeded the 4 MB intake limit."},
      {"endless", nullptr, "Repository response exceeded the 4 MB intake limit."},
      {"", FakeGh::issues(1, 21), "Unexpected repository response."},
      {"", Json::array({1}), "Unexpected repository response."},
      {"", Json::object(), "Unexpected repository response."},
      {"", bad_entry, "Repository item has an invalid identity."},
  };
  for (const auto& c : cases) {
    gh_.mode(c.mode);
    if (!c.page.is_null()) gh_.page(FakeGh::route(REPO, "issues", 1), c.page);
    EXPECT_EQ(intake_refused({{"action", "refresh"}, {"kind", "issues"}}), c.refusal) << c.mode;
    EXPECT_EQ(row("SELECT * FROM github_pages"), saved);
    EXPECT_EQ(count("SELECT * FROM github_items"), items);
  }
  gh_.mode("");
  gh_.page(FakeGh::route(REPO, "runs", 1), Json::array());
  EXPECT_EQ(intake_refused({{"action", "refresh"}, {"kind", "runs"}}), "Unexpected repository response.");
  // The broken text is written straight into the file the fake serves, named after the route with
  // its separators turned into underscores. The stream is a temporary, so it is flushed and closed
  // at the end of the statement, before the refresh reads the file.
  std::ofstream(folder_.path() / "gh" / "pages" / "repos_example-org_widget_issues_state_all_per_page_20_page_1.json")
      << "[{";
  EXPECT_THAT(intake_refused({{"action", "refresh"}, {"kind", "issues"}}), HasSubstr("line 1"));
  EXPECT_EQ(row("SELECT * FROM github_pages"), saved);
}

TEST_F(Selection, MissingToolIsNamedAndFoundOnceInstalled) {
  fs::remove(folder_.path() / "bin" / "gh");
  EXPECT_EQ(github_intake::state(automation(), project())["cliInstalled"], false);
  EXPECT_EQ(refusal([] { github_intake::get_json(REPO, "issues", 1); }),
            "Install and sign in to GitHub CLI on this Quorvel host before refreshing repository data.");
  // The tool is looked up again on each call; a remembered result from before would keep reporting
  // it as absent.
  gh_.install();
  EXPECT_EQ(github_intake::state(automation(), project())["cliInstalled"], true);
  gh_.page(FakeGh::route(REPO, "issues", 3), FakeGh::issues(1, 1));
  EXPECT_EQ(github_intake::get_json(REPO, "issues", 3).size(), 1u);
}

TEST(GitHubRead, OutputOfExactlyTheLimitIsRead) {
  TempFolder folder;
  FakeGh gh(folder.path());
  // The 30 bytes held back leave room for the JSON around the title. That wrapping must not need
  // more, or the unsigned subtraction below would wrap around. The second step pads the title by
  // exactly the bytes still lacking, since each x adds one byte.
  const std::string title(github_intake::OUTPUT_LIMIT - 30, 'x');
  Json page = Json::array({{{"number", 1}, {"title", title}}});
  const auto text = platform::json_text(page);
  page[0]["title"] = title + std::string(github_intake::OUTPUT_LIMIT - text.size(), 'x');
  ASSERT_EQ(platform::json_text(page).size(), github_intake::OUTPUT_LIMIT);
  gh.page(FakeGh::route(REPO, "issues", 1), page);
  EXPECT_EQ(github_intake::get_json(REPO, "issues", 1).size(), 1u);
  page[0]["title"] = page[0]["title"].get<std::string>() + "x";
  gh.page(FakeGh::route(REPO, "issues", 1), page);
  EXPECT_EQ(refusal([] { github_intake::get_json(REPO, "issues", 1); }),
            "Repository response exceeded the 4 MB intake limit.");
}

TEST_F(Selection, SelectionChangedDuringTheDownloadStoresNothing) {
  select();
  gh_.page(FakeGh::route(REPO, "issues", 1), FakeGh::issues(1, 2));
  gh_.mode("slow");
  // The async policy is needed: a deferred task would not start before get(), and the loop below
  // would wait forever for a recorded call. That recorded call also proves the refresh began under
  // the old selection.
  auto reading = std::async(std::launch::async, [&] { return intake_refused({{"action", "refresh"}, {"kind", "issues"}}); });
  // The download holds no lock: the owner selects another repository meanwhile.
  while (gh_.calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  select("example-org/other");
  EXPECT_EQ(reading.get(), "Repository selection changed during the download. Refresh the selected repository.");
  EXPECT_EQ(count("SELECT * FROM github_items"), 0);
  EXPECT_EQ(count("SELECT * FROM github_pages"), 0);
  EXPECT_TRUE(vault_rows("SELECT * FROM records WHERE title='Read repository issues'").empty());
  // The read itself stays logged even though its result was thrown away; only the record of a
  // completed refresh is absent.
  EXPECT_EQ(vault_rows("SELECT * FROM reads WHERE operation='read-github-issues'").size(), 1u);
}

TEST_F(Selection, AnotherSelectionHidesPagesUntilItIsSelectedAgain) {
  select();
  const auto first = refreshed(FakeGh::issues(1, 2));
  select("example-org/other");
  EXPECT_EQ(github_intake::state(automation(), project())["pages"], Json::array());
  select();
  const auto pages = github_intake::state(automation(), project())["pages"];
  ASSERT_EQ(pages.size(), 1u);
  // The unchanged time shows that the saved page came back as it was, without another download.
  EXPECT_EQ(pages[0]["updated"], first["updated"]);
}

}  // namespace
}  // namespace quorvel::testing
