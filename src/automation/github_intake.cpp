// The intake's repository names, tables, page reads, item records and view.
#include "automation/github_intake.h"

#include <algorithm>

#include "automation/github_webhooks.h"
#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"

namespace quorvel::automation::github_intake {

namespace sqlite = platform::sqlite;
namespace process = platform::process;
using platform::text::code_point_prefix;
using platform::text::code_points;

namespace {

// The item key includes `kind`, so issue 7 and workflow run 7 of one repository are separate rows.
// The keys are also what `INSERT OR REPLACE` in a refresh overwrites by: reading page 2 again
// replaces its row, while pages and items of other repositories stay. IF NOT EXISTS leaves an
// existing table as it is, so editing a column list here does not change a database that already
// has the table.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS github_repositories(project TEXT PRIMARY KEY,repository TEXT,version INTEGER);"
    "CREATE TABLE IF NOT EXISTS github_items(project TEXT,repository TEXT,kind TEXT,item_id INTEGER,revision TEXT,"
    "body TEXT,updated TEXT,PRIMARY KEY(project,repository,kind,item_id));"
    "CREATE TABLE IF NOT EXISTS github_pages(project TEXT,repository TEXT,kind TEXT,page INTEGER,body TEXT,"
    "updated TEXT,PRIMARY KEY(project,repository,kind,page));"
    "CREATE TABLE IF NOT EXISTS github_goal_receipts(id TEXT PRIMARY KEY,project TEXT,request TEXT,goal_id TEXT);"
    "CREATE TABLE IF NOT EXISTS github_webhook_bindings(endpoint TEXT PRIMARY KEY,repository TEXT)";

constexpr const char* DETAIL =
    "GitHub CLI supplies the host\u2019s existing sign-in. Refresh reads only the selected repository. Issues may "
    "include pull requests. Reviewed items can create local Tolvane objective drafts; nothing is posted to GitHub and "
    "no worker starts until you start the draft.";
constexpr const char* SINGLE = "Enter a single owner/repository.";
// Repeats OUTPUT_LIMIT in words, as the timeout refusal in `get_json` repeats READ_TIMEOUT; change
// the number and its sentence together.
constexpr const char* TOO_LARGE = "Repository response exceeded the 4 MB intake limit.";
constexpr auto READ_TIMEOUT = std::chrono::seconds(25);
constexpr long long LARGEST_ID = 999'999'999'999;
// Counted in code points, not bytes: 65,000 code points can take up to 260,000 bytes of UTF-8.
constexpr std::size_t BODY_LIMIT = 65'000;
constexpr std::size_t NAMES_LIMIT = 100;

bool owner_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool name_character(char c) { return owner_character(c) || c == '_' || c == '.'; }

// Whether `text` is owner/name: an owner of 1 to 39 letters, digits and hyphens not
// starting with a hyphen, and a name of 1 to 100 letters, digits, "_", "." and "-"
// other than "." and "..".
bool single_repository(std::string_view text) {
  // Splits at the first slash only. A further slash lands in the name, where `name_character`
  // refuses it: "a/b/c" gives the name "b/c".
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = text.substr(0, slash), name = text.substr(slash + 1);
  // The accepted text is put unescaped into the `gh` route and into item URLs, so this character
  // set must keep out "/", "?", "#", "&" and "%". The dot names need their own test because their
  // characters are allowed ones.
  return !owner.empty() && owner.size() <= 39 && owner.front() != '-' &&
         std::all_of(owner.begin(), owner.end(), owner_character) && !name.empty() && name.size() <= 100 &&
         std::all_of(name.begin(), name.end(), name_character) && name != "." && name != "..";
}

// The path of an https address of the host, without the "/" around it. Anything that
// could make the address mean another place (a user part, a port, a query or a
// fragment) is refused.
std::string address_path(std::string_view address) {
  address.remove_prefix(std::string_view("https://").size());
  const auto end = std::min(address.find('/'), address.size());
  if (address.substr(0, end) != HOST || address.find_first_of("?#") != std::string_view::npos)
    throw UserError("Use a repository on " + std::string(HOST) + ".");
  auto path = address.substr(end);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// A kept field of GitHub's object: "" for an empty value, else its text cut to `limit`.
std::string short_text(const Json& value, std::size_t limit) {
  // The emptiness test has to come first: `text` would turn a null into the word "None".
  return platform::truthy(value) ? std::string(code_point_prefix(text(value), limit)) : "";
}

// The names of a label or assignee list: text elements as they are, `field` of object
// elements; other elements are passed over. Only the first 100 elements are looked at.
Json names(const Json& value, const std::string& key, const std::string& field) {
  const Json& list = platform::member(value, key);
  Json found = Json::array();
  if (!platform::truthy(list)) return found;
  // Reached only by a value that is not empty, so a missing or null list gives an empty array
  // while an object or a text in its place is refused.
  if (!list.is_array()) throw UserError("Invalid repository item metadata.");
  // The cap counts positions, not names found: if 10 of the first 100 elements are passed over, 90
  // names come back and element 101 is still not read.
  for (std::size_t at = 0; at < std::min(list.size(), NAMES_LIMIT); ++at) {
    const Json& element = list[at];
    if (element.is_string()) {
      found.push_back(std::string(code_point_prefix(element.get_ref<const std::string&>(), 160)));
    } else if (element.is_object()) {
      const Json& name = platform::member(element, field);
      // An object without the field keeps its place as "", unlike an element of another type,
      // which leaves nothing.
      found.push_back(name.is_null() ? "" : std::string(code_point_prefix(text(name), 160)));
    }
  }
  return found;
}

// The identity of an item: a JSON integer from 1 to LARGEST_ID.
long long identity(const Json& value, const std::string& kind) {
  // Issues are identified by `number`, the value their URL carries, and runs by `id`. `item`
  // builds the URL from this result, so the choice of member decides where the link leads.
  const Json& id = platform::member(value, kind == "issues" ? "number" : "id");
  // An unsigned number beyond a long long's range must not wrap into it.
  const bool whole = id.is_number_integer() && (!id.is_number_unsigned() || id.get<unsigned long long>() <= LARGEST_ID);
  // `whole` is tested first, so the conversions after it run only on an integer that fits. A text
  // "7" or a fraction 7.5 stops here.
  if (!whole || id.get<long long>() < 1 || id.get<long long>() > LARGEST_ID)
    throw UserError("Repository item has an invalid identity.");
  return id.get<long long>();
}

}  // namespace

std::string text(const Json& value) {
  // Strings leave before the JSON writer below, which would put quotes around them and escape
  // their contents.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return platform::json_text(value, platform::Style::compact_raw());
}

std::string repository(const Json& value) {
  if (!value.is_string()) throw UserError("Enter owner/repository or its GitHub URL.");
  std::string entered(platform::text::trim(value.get_ref<const std::string&>()));
  if (entered.ends_with('/')) entered.pop_back();
  if (entered.starts_with("https://")) entered = address_path(entered);
  if (entered.ends_with(".git")) entered.resize(entered.size() - 4);
  // Checked last, on the shortened text, so that an ending removed above cannot leave an empty
  // name: "a/.git" becomes "a/" and is refused.
  if (!single_repository(entered)) throw UserError(SINGLE);
  return entered;
}

void setup(sqlite::Connection& db) { db.script(TABLES); }

Json config(sqlite::Connection& db, const std::string& project) {
  if (auto row = db.query_one("SELECT * FROM github_repositories WHERE project=?", {project})) return row->json();
  // Version 0 stands for no selection; `configure` adds one to it, so the first saved selection
  // has version 1. The members match the table's columns, which lets callers compare two results
  // of this function as whole objects.
  return {{"project", project}, {"repository", nullptr}, {"version", 0}};
}

Json get_json(const std::string& repo, const std::string& kind, long long page) {
  const auto gh = process::which("gh");
  if (!gh) throw UserError("Install and sign in to GitHub CLI on this Quorvel host before refreshing repository data.");
  // `per_page=20` must agree with PAGE_SIZE of the intake actions, which refuse a longer list and
  // take a full one as a sign of more. `state=all` brings closed issues too. `repo` has to be a
  // name already accepted by `repository`, since nothing is escaped here.
  const std::string route = "repos/" + repo + "/" + (kind == "issues" ? "issues?state=all&" : "actions/runs?") +
                            "per_page=20&page=" + std::to_string(page);
  // Reading stops one byte past the limit: a child that never stops printing is ended
  // with everything it started instead of filling memory.
  process::Options options;
  // The extra byte is what shows an excess: with a cap of exactly OUTPUT_LIMIT, a page of
  // 4,000,000 bytes and a longer one cut there would look the same.
  options.output_cap = OUTPUT_LIMIT + 1;
  options.watch = [](const process::Progress& progress) {
    if (progress.out.size() > OUTPUT_LIMIT) throw UserError(TOO_LARGE);
  };
  process::Result result;
  try {
    result = process::run({gh->string(), "api", "--hostname", std::string(HOST), "--method", "GET", "-H",
                           "Accept: application/vnd.github+json", route},
                          "", READ_TIMEOUT, options);
  } catch (const process::Timeout&) {
    throw UserError("GitHub did not respond within 25 seconds. Saved data remains available.");
  }
  if (result.status != 0)
    throw UserError("GitHub could not read this repository. Check GitHub CLI sign-in and repository access on this host.");
  // Repeats the watch's test on the finished output, so that the refusal does not depend on the
  // watch having seen the last bytes.
  if (result.out.size() > OUTPUT_LIMIT) throw UserError(TOO_LARGE);
  return platform::parse_json(result.out);
}

Json item(const std::string& repo, const std::string& kind, const Json& value) {
  const long long id = identity(value, kind);
  const Json& given_body = platform::member(value, "body");
  // An empty or null body counts as no text and becomes "", while a non-empty value of another
  // type reaches the check below and is refused.
  const Json body = platform::truthy(given_body) ? given_body : Json("");
  const bool issues = kind == "issues";
  const Json& display = platform::member(value, "display_title");
  // A run is titled by its `display_title` and falls back to `name`; the name is kept apart as
  // `workflowName`, because the title may not show it.
  const Json& title = issues ? platform::member(value, "title")
                      : platform::truthy(display) ? display
                                                  : platform::member(value, "name");
  if (!body.is_string() || !title.is_string()) throw UserError("Repository item has invalid text.");
  // Pull requests come in the issues list and are told apart only by this member. It changes
  // `type` and the URL, while `kind` stays "issues", so both share one numbering in the tables.
  const bool pull = issues && platform::truthy(platform::member(value, "pull_request"));
  const auto& body_text = body.get_ref<const std::string&>();
  const Json& state = platform::member(value, "state");

  Json record = {
      {"id", id},
      {"kind", kind},
      {"repository", repo},
      {"title", std::string(code_point_prefix(title.get_ref<const std::string&>(), 400))},
      {"body", std::string(code_point_prefix(body_text, BODY_LIMIT))},
      {"bodyTruncated", code_points(body_text) > BODY_LIMIT},
      {"url", "https://" + std::string(HOST) + "/" + repo + "/" + (pull ? "pull" : issues ? "issues" : "actions/runs") +
                  "/" + std::to_string(id)},
      {"type", pull ? "pull_request" : issues ? "issue" : "workflow_run"},
      {"state", short_text(platform::truthy(state) ? state : platform::member(value, "status"), 60)},
      {"conclusion", short_text(platform::member(value, "conclusion"), 60)},
      {"updatedAt", short_text(platform::member(value, "updated_at"), 80)},
      {"headSha", short_text(platform::member(value, "head_sha"), 80)},
  };
  record["labels"] = names(value, "labels", "name");
  record["assignees"] = names(value, "assignees", "login");
  record["workflowName"] = kind == "runs" ? short_text(platform::member(value, "name"), 400) : "";
  // Computed last, over all other members with sorted keys, so member order does not affect it but
  // a changed label, state or `updatedAt` gives a new revision. Adding a member to the record
  // changes the digest of items that did not change on GitHub. Text beyond BODY_LIMIT is not in
  // the digest itself.
  record["revision"] = platform::crypto::sha256_hex(platform::json_text(record, platform::Style::sorted_compact()));
  return record;
}

Json state(ProjectAutomation& automation, const std::string& project) {
  Json view = automation.sessions.db([&](sqlite::Connection& c) {
    Json view = config(c, project);
    // A reference into `view`: it is read for the query only, before the new members are added,
    // since adding members may move the ones already there.
    const Json& selected = view["repository"];
    Json pages = Json::array();
    // With no selection the parameter is NULL, and `repository=NULL` holds for no row in SQL, so
    // the list is empty. Pages of a repository selected earlier stay stored and show again when it
    // is selected again.
    for (const auto& row : c.query(
             "SELECT kind,page,body,updated FROM github_pages WHERE project=? AND repository=? ORDER BY kind,page",
             {project, selected.is_string() ? sqlite::Param(selected.get<std::string>()) : sqlite::Param(nullptr)}))
      pages.push_back({{"kind", row.text("kind")},
                       {"page", row.integer("page")},
                       {"updated", row.text("updated")},
                       {"items", platform::parse_json(row.text("body"))}});
    view["cliInstalled"] = process::which("gh").has_value();
    view["pages"] = std::move(pages);
    view["detail"] = DETAIL;
    return view;
  });
  // A read of its own: the webhooks view takes the database after the intake's use.
  view["webhooks"] = github_webhooks::state(automation, project);
  return view;
}

}  // namespace quorvel::automation::github_intake
