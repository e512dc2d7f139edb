// The project's MCP connection list: saves and toggles with their refusals in order,
// the private file, the journal that holds no credential, and the owner's view.
#include "project/project_connections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/refusal.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

namespace connections = project::project_connections;

// The tests place this marker in environment values, a header and a URL query, then search the
// rendered view for it, so a leak through any field shows up.
const std::string SECRET = "s3cr3t-value";

// A complete, valid save that the tests alter one part at a time. Version 0 is what a project with
// nothing stored expects, so the defaults work only for the first change.
Json stdio_save(const std::string& id = "files", Json version = 0) {
  return {{"action", "save"},
          {"version", version},
          {"id", id},
          {"name", "Files"},
          {"enabled", true},
          {"config", {{"command", "/usr/local/bin/files-mcp"}, {"args", {"--root", "."}}, {"env", {{"TOKEN", SECRET}, {"MODE", "ro"}}}}}};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folders and at
// version 0. The refused() helper returns the refusal text, or an empty string when the action was
// accepted.
class Connections : public ::testing::Test {
 protected:
  Json act(const Json& body) { return connections::action(folders.runner(), folders.project(), body); }
  std::string refused(const Json& body) {
    return refusal([&] { act(body); });
  }
  ConnectionFolders folders;
};

// The credential is kept as given in the stored file, which is why the file must be 0600 and its
// folder 0700. The journal body is compared as a whole object, so any extra field, such as the
// configuration, would fail the test. The returned view must not contain the value either.
TEST_F(Connections, FirstSaveWritesAPrivateFileAndJournalsOnlyIdActionAndVersion) {
  const Json view = act(stdio_save());
  const fs::path file = connections::path(folders.runner(), folders.project());
  struct stat file_status {}, folder_status {};
  ASSERT_EQ(::stat(file.c_str(), &file_status), 0);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &folder_status), 0);
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
  EXPECT_EQ(file.parent_path(), folders.data() / "connections");
  const Json stored = platform::read_json_file(file);
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["connections"][0]["config"]["env"]["TOKEN"], SECRET);
  const auto records = vault_records(folders.project(), "connection");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["title"], "Project connection changed");
  EXPECT_EQ(records[0]["body"], (Json{{"id", "files"}, {"action", "save"}, {"version", 1}}));
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(platform::json_text(view).find(SECRET), std::string::npos) << view;
}

// The cases follow the order of the checks: version, id, action, then name and configuration. The
// one with both a stale version and a bad id pins that order, since only the version is reported.
TEST_F(Connections, RefusalsComeInOrderAndChangeNothing) {
  // The default argument is evaluated on every call and the body is taken by value, so each case
  // starts from an unaltered save and cannot affect the next.
  const auto with = [](std::initializer_list<std::pair<std::string, Json>> changes, Json body = stdio_save()) {
    for (const auto& [key, value] : changes) body[key] = value;
    return body;
  };
  const auto config = [&](Json value) { return with({{"config", std::move(value)}}); };
  const auto without = [](const std::string& key) {
    Json body = stdio_save();
    body.erase(key);
    return body;
  };
  const std::string id_sentence = "Choose a short connection ID; quorvel is reserved.";
  const std::string url_sentence = "Use HTTPS for a remote MCP server, or HTTP for a local server.";
  // Several entries sit one past a limit: an id of 1 + 40 = 41 characters, a name of 101, 41
  // arguments and a value of 4,001. The id with a trailing line break catches a pattern that
  // matches only up to the end of a line instead of the whole string.
  const struct {
    const char* name;
    Json body;
    std::string sentence;
  } cases[] = {
      {"no version", without("version"), "Connections changed. Refresh first."},
      {"stale version", with({{"version", 1}}), "Connections changed. Refresh first."},
      {"version as text", with({{"version", "0"}}), "Connections changed. Refresh first."},
      {"stale version before a bad id", with({{"version", 3}, {"id", "BAD"}}), "Connections changed. Refresh first."},
      {"no id", without("id"), id_sentence},
      {"41 characters", with({{"id", "a" + std::string(40, 'b')}}), id_sentence},
      {"upper case", with({{"id", "Files"}}), id_sentence},
      {"leading digit", with({{"id", "1files"}}), id_sentence},
      {"trailing line break", with({{"id", "files\n"}}), id_sentence},
      {"reserved", with({{"id", "quorvel"}}), id_sentence},
      {"id a number", with({{"id", 7}}), id_sentence},
      {"removal", with({{"action", "remove"}}), "Unknown connection action."},
      {"toggle of an unknown id", with({{"action", "toggle"}}), "This connection is unavailable."},
      {"empty name", with({{"name", ""}}), "Provide a name and MCP configuration."},
      {"101-character name", with({{"name", std::string(101, 'n')}}), "Provide a name and MCP configuration."},
      {"config a list", config(Json::array()), "Provide a name and MCP configuration."},
      {"extra stdio key", config({{"command", "x"}, {"cwd", "/"}}),
       "A local connection needs a command, arguments and optional environment values."},
      {"command of spaces", config({{"command", "   "}}),
       "A local connection needs a command, arguments and optional environment values."},
      {"41 arguments", config({{"command", "x"}, {"args", Json(std::vector<std::string>(41, "a"))}}), "Invalid server arguments."},
      {"null arguments", config({{"command", "x"}, {"args", nullptr}}), "Invalid server arguments."},
      {"a number among the arguments", config({{"command", "x"}, {"args", {"a", 1}}}), "Invalid server arguments."},
      {"http with env", config({{"type", "http"}, {"url", "https://mcp.example.com"}, {"env", Json::object()}}),
       "Unsupported HTTP connection options."},
      {"http to another host", config({{"type", "http"}, {"url", "http://mcp.example.com/"}}), url_sentence},
      {"https with a user", config({{"type", "http"}, {"url", "https://me@mcp.example.com/"}}), url_sentence},
      {"no url", config({{"type", "http"}}), url_sentence},
      {"url a number", config({{"type", "http"}, {"url", 5}}), url_sentence},
      {"another transport", config({{"type", "sse"}, {"url", "https://x"}}), "Choose stdio or http MCP transport."},
      {"null transport", config({{"type", nullptr}, {"command", "x"}}), "Choose stdio or http MCP transport."},
      {"env value of 4,001", config({{"command", "x"}, {"env", {{"K", std::string(4001, 'v')}}}}), "Invalid credential fields."},
      {"env name of 101", config({{"command", "x"}, {"env", {{std::string(101, 'K'), "v"}}}}), "Invalid credential fields."},
      {"header value a number", config({{"type", "http"}, {"url", "https://x"}, {"headers", {{"X-Key", 1}}}}),
       "Invalid credential fields."},
  };
  for (const auto& test : cases) EXPECT_EQ(refused(test.body), test.sentence) << test.name;
  EXPECT_THROW(act(without("action")), NotFound);
  // No refusal may create the file. That is also why every case can go on using version 0: the
  // stored version never moved.
  EXPECT_FALSE(fs::exists(connections::path(folders.runner(), folders.project())));
  EXPECT_TRUE(vault_records(folders.project(), "connection").empty());
}

TEST_F(Connections, EdgesThatPass) {
  const Json accepted[] = {
      {{"id", "a"}},
      {{"id", std::string(40, 'z')}},
      {{"config", {{"type", "http"}, {"url", "https://any.example.org:9443/mcp"}}}},
      {{"config", {{"type", "http"}, {"url", "http://LOCALHOST:8080/mcp"}, {"headers", {{"Authorization", "Bearer t"}}}}}},
      {{"config", {{"type", "http"}, {"url", "http://127.0.0.1:1/"}}}},
      {{"config", {{"type", "stdio"}, {"command", "x"}, {"env", {{"K", std::string(4000, 'v')}}}}}},
  };
  int version = 0;
  for (const Json& change : accepted) {
    Json body = stdio_save("a", version);
    // The update replaces top-level keys whole, so a new config drops the command, arguments and
    // environment of the base save instead of mixing with them.
    body.update(change);
    EXPECT_EQ(refused(body), "") << change;
    // Each round changes the list twice. The first save takes version 0 to 1, the toggle sends 1
    // and returns 2, and the next save must send 2.
    version = act({{"action", "toggle"}, {"version", version + 1}, {"id", body["id"]}})["version"].get<int>();
  }
}

TEST_F(Connections, TwelveConnectionsAtMostWhileExistingOnesStillSave) {
  // The counter also serves as the version, since every save raises it by one. After twelve saves
  // it is 12, and the refused thirteenth leaves it there, so replacing c5 still sends 12. The
  // limit applies to new ids only.
  for (int i = 0; i < 12; ++i) act(stdio_save("c" + std::to_string(i), i));
  EXPECT_EQ(refused(stdio_save("thirteen", 12)), "Use up to 12 connections per project.");
  EXPECT_EQ(refused(stdio_save("c5", 12)), "");
}

// Nothing is merged from the earlier entry. Leaving out enabled turns the connection off, and
// leaving out env drops the stored credentials, so a caller must send every part it wants to keep.
// The entry stays at its place in the list, and reusing version 2 is stale.
TEST_F(Connections, SaveReplacesTheWholeEntryInPlace) {
  act(stdio_save("first"));
  act(stdio_save("second", 1));
  Json again = stdio_save("first", 2);
  again.erase("enabled");
  again["config"].erase("env");
  act(again);
  const Json stored = connections::read(folders.runner(), folders.project());
  EXPECT_EQ(stored["connections"][0]["id"], "first");
  EXPECT_EQ(stored["connections"][0]["enabled"], false);
  EXPECT_FALSE(stored["connections"][0]["config"].contains("env"));
  EXPECT_EQ(refused(stdio_save("first", 2)), "Connections changed. Refresh first.");
}

// The text "true" is not refused. It counts as off, and the change is still saved, which is why
// the second toggle has to send version 2 and the journal ends at 3.
TEST_F(Connections, ToggleTurnsOnOnlyWithJsonTrue) {
  act(stdio_save());
  act({{"action", "toggle"}, {"version", 1}, {"id", "files"}, {"enabled", "true"}});
  EXPECT_TRUE(connections::enabled(folders.runner(), folders.project()).empty());
  act({{"action", "toggle"}, {"version", 2}, {"id", "files"}, {"enabled", true}});
  EXPECT_EQ(connections::enabled(folders.runner(), folders.project())["files"]["command"], "/usr/local/bin/files-mcp");
  EXPECT_EQ(vault_records(folders.project(), "connection").back()["body"],
            (Json{{"id", "files"}, {"action", "toggle"}, {"version", 3}}));
}

// Before the first save the state is version 0 with an empty list, so a new project can be shown
// and saved to without any setup.
TEST_F(Connections, ViewShowsSummariesAndFieldNamesNeverValues) {
  EXPECT_EQ(connections::state(folders.runner(), folders.project()),
            (Json{{"version", 0}, {"connections", Json::array()}, {"connectionChecks", true}}));
  act(stdio_save());
  Json http = stdio_save("remote", 1);
  http["enabled"] = false;
  // The secret is in both the query and the header. The view cuts the URL after its path, dropping
  // ;p, the query and the fragment, and says so with parametersHidden.
  http["config"] = {{"type", "http"}, {"url", "https://mcp.example.com/v1;p?key=" + SECRET + "#frag"},
                    {"headers", {{"Authorization", "Bearer " + SECRET}}}};
  const Json view = act(http);
  const Json& files = view["connections"][0];
  // The command is reduced to its last path component and the arguments to their count, 2 for
  // --root and the dot, since either could reveal more than a summary should.
  EXPECT_EQ(files["config"], (Json{{"type", "stdio"}, {"command", "files-mcp"}, {"argumentCount", 2}}));
  EXPECT_EQ(files["credentialFields"], (Json{"TOKEN", "MODE"}));
  EXPECT_EQ(files["check"], nullptr);
  EXPECT_EQ(files["configIsSummary"], true);
  EXPECT_EQ(files["health"], "Not checked");
  const Json& remote = view["connections"][1];
  EXPECT_EQ(remote["config"], (Json{{"type", "http"}, {"url", "https://mcp.example.com/v1"}, {"parametersHidden", true}}));
  EXPECT_EQ(remote["credentialFields"], (Json{"Authorization"}));
  EXPECT_EQ(remote["health"], "Disabled");
  EXPECT_EQ(platform::json_text(view).find(SECRET), std::string::npos) << view;
  // Both connections appear in the view, but enabled() returns only the one that is turned on.
  EXPECT_EQ(connections::enabled(folders.runner(), folders.project()).size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing
