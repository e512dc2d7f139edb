// The owner's save, test and remove on the service registry, and the rules of each.
#include "shared/service_integrations.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "service/connected_project.h"
#include "shared/service_secrets.h"
#include "shared_fixture.h"
#include "team/organization.h"

namespace quorvel::shared {
namespace {

using testing::CredentialFolders;

// Runs the service registry's action(), read(), state() and file() against a temporary project and
// compares the stored JSON and the refusal texts. SetUp first writes a team file, since
// team_agents looks up there the agent ids a save may name. save() lays a change over a valid body
// and takes the version from the registry at that moment, so saves can follow one another without
// counting; refusal() turns the thrown UserError into text. The fixture is built anew for each
// test, so no registry carries over, and the Registry test builds its own folders without a team.
class OwnerActions : public ::testing::Test {
 protected:
  // The built-in team with two more agents, "a" and "b".
  void SetUp() override {
    auto team = team::registry(folders.runner(), Json{{"path", folders.project()}});
    for (const char* id : {"a", "b"}) {
      // A copy, not a reference: push_back may move the array's elements, and changing the id
      // through a reference would rename the first agent.
      auto agent = team["agents"][0];
      agent["id"] = id;
      team["agents"].push_back(agent);
    }
    atomic(folders.data() / "organizations" / (service::key(folders.project()) + ".json"), team);
  }
  // The agents of the team, as the service's route reads them.
  const TeamAgents team_agents = [this](const std::string& project) {
    // folders is declared further down and so is built later; the lambda reaches it through this
    // when called, by which time the fixture is complete.
    return team::agent_ids(folders.runner(), project);
  };

  Json save(Json extra) {
    Json body = {{"action", "save"}, {"version", version()}, {"id", "svc"}, {"label", "Service"},
                 {"baseUrl", "https://api.example.com"}, {"authType", "none"}};
    // update replaces whole top-level fields, so a case can override even "version" or "action";
    // fields it does not name keep their valid default.
    body.update(extra);
    return action(folders.runner(), folders.project(), body, team_agents);
  }
  // An accepted save gives "", which fails against any expected text. Exceptions of other types
  // pass through and fail the test.
  std::string refusal(Json extra) {
    try {
      save(extra);
      return "";
    } catch (const UserError& error) {
      return error.what();
    }
  }
  // Looks at the first service alone, so the tests using it keep a single record.
  Json stored() { return read(folders.runner(), folders.project())["services"][0]; }
  int version() { return read(folders.runner(), folders.project())["version"].get<int>(); }
  CredentialFolders folders;
};

TEST_F(OwnerActions, RefusalsLeaveTheRegistryAlone) {
  struct Case {
    Json extra;
    std::string refused;
  };
  const std::string STALE = "Service connections changed. Refresh first.";
  const std::string ID = "Choose a short service ID.";
  const std::string LABEL = "Provide a label and supported authentication type.";
  const std::string AGENTS = "Choose agents from this project.";
  Json many = Json::array();
  // All 101 entries name the existing agent "a", so the length of the list is what gets refused,
  // not an unknown id.
  for (int i = 0; i < 101; ++i) many.push_back("a");
  // The registry stands at version 0. 0.0 equals 0 in a JSON comparison, so its refusal shows that
  // the type counts too. Version 1 with the id "Bad" shows that the version is checked before the
  // id. The lengths 41 and 61 are one above what the next test saves.
  const Case cases[] = {
      {{{"version", true}}, STALE},
      {{{"version", "0"}}, STALE},
      {{{"version", 0.0}}, STALE},
      {{{"version", 1}}, STALE},
      {{{"version", 1}, {"id", "Bad"}}, STALE},
      {{{"id", std::string(41, 'a')}}, ID},
      {{{"id", "1abc"}}, ID},
      {{{"id", "-abc"}}, ID},
      {{{"id", "Abc"}}, ID},
      {{{"id", "abc\n"}}, ID},
      {{{"id", "abc"}, {"action", "delete"}}, "Unknown service operation."},
      {{{"label", std::string(61, 'l')}}, LABEL},
      {{{"label", "   "}}, LABEL},
      {{{"label", "\u00a0\u2003\u3000"}}, LABEL},  // Unicode white space alone is no label
      {{{"authType", "basic"}}, LABEL},
      {{{"agentIds", many}}, AGENTS},
      {{{"agentIds", {"a", "z"}}}, AGENTS},
      {{{"baseUrl", nullptr}}, "Provide a service URL."},
      {{{"baseUrl", "http://example.com"}}, "Use HTTPS, or HTTP for an explicitly configured local service."},
      {{{"authType", "header"}, {"authHeader", "Cookie"}}, "Choose a valid authentication header."},
      {{{"authType", "bearer"}, {"enabled", true}}, "Save a credential before enabling this service."},
  };
  for (const auto& item : cases) EXPECT_EQ(refusal(item.extra), item.refused) << item.extra.dump();
  // A refused first save must not even create the registry file; state() then still reports
  // version 0.
  EXPECT_FALSE(fs::exists(file(folders.runner(), folders.project())));
  EXPECT_EQ(state(folders.runner(), folders.project())["version"], 0);
}

TEST_F(OwnerActions, SaveBuildsTheRecordAnew) {
  // The id has the full 40 characters. The label has 64 before trimming and 60 after, so the limit
  // applies to the trimmed text. The number 1 is not the boolean true, so enabled is stored as
  // false.
  auto view = save({{"id", std::string(40, 'a')}, {"label", "\u2003 " + std::string(60, 'l') + " \u00a0"},
                    {"agentIds", {"b", "a", "b"}}, {"enabled", 1}});
  EXPECT_EQ(view["version"], 1);
  // The whole record is compared, so an extra field would fail as well as a wrong one. The
  // repeated "b" is stored once, after "a".
  EXPECT_EQ(stored(), (Json{{"id", std::string(40, 'a')}, {"label", std::string(60, 'l')},
                            {"baseUrl", "https://api.example.com"}, {"authType", "none"}, {"agentIds", {"a", "b"}},
                            {"enabled", false}, {"revision", 1}}));
  EXPECT_EQ(view["detail"],
            "Credentials are write-only. Each exact agent request requires a decision in Ask me. These REST services "
            "are separate from MCP connections.");

  // A secret on a "none" service is never sealed: no key file is needed and none is stored.
  ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  save({{"id", std::string(40, 'a')}, {"secret", "ignored"}, {"enabled", true}});
  EXPECT_FALSE(stored().contains("credential"));
  // Saving an existing id replaces its record and raises that record's revision from 1 to 2.
  EXPECT_EQ(stored()["revision"], 2);
  EXPECT_EQ(stored()["enabled"], true);
}

TEST_F(OwnerActions, CredentialCarriesOverOnlyWhileTheConnectionStays) {
  save({{"authType", "header"}, {"authHeader", "X-Key"}, {"secret", "first-secret"}, {"enabled", true}});
  auto sealed = stored()["credential"];
  EXPECT_EQ(platform::files::read_file(file(folders.runner(), folders.project())).find("first-secret"),
            std::string::npos);
  // No secret is sent and the type, header and URL are unchanged, so the sealed value is carried
  // over. Sealing again would use a fresh nonce and give another text, so equality shows it was
  // copied.
  save({{"authType", "header"}, {"authHeader", "X-Key"}, {"enabled", true}});
  EXPECT_EQ(stored()["credential"], sealed);
  EXPECT_EQ(stored()["revision"], 2);
  // Only a true value clears: an empty text counts as no request, like false, 0, [] and {}.
  for (const Json& unset : {Json(""), Json(false), Json(0), Json::array(), Json::object(), Json(nullptr)}) {
    save({{"authType", "header"}, {"authHeader", "X-Key"}, {"clearSecret", unset}, {"enabled", true}});
    EXPECT_EQ(stored()["credential"], sealed) << unset.dump();
  }
  // Clearing takes effect before the check on enabling: the stored credential no longer counts, no
  // new one is sent, and the save is refused.
  EXPECT_EQ(refusal({{"authType", "header"}, {"authHeader", "X-Key"}, {"clearSecret", "yes"}, {"enabled", true}}),
            "Save a credential before enabling this service.");
  save({{"authType", "header"}, {"authHeader", "X-Key"}, {"clearSecret", true}, {"secret", "second"}});
  EXPECT_NE(stored()["credential"], sealed);
  save({{"authType", "bearer"}});  // another type drops the header and the credential
  EXPECT_FALSE(stored().contains("authHeader"));
  EXPECT_FALSE(stored().contains("credential"));
  EXPECT_EQ(state(folders.runner(), folders.project())["services"][0]["hasSecret"], false);
}

TEST_F(OwnerActions, FortyServicesPlacesAndRemoval) {
  // Each save reads the current version first, so the 40 saves bring the registry to version 40.
  for (int i = 0; i < 40; ++i) save({{"id", "s" + std::to_string(i)}});
  EXPECT_EQ(refusal({{"id", "s40"}}), "Use up to 40 service connections per project.");
  // Replacing a record is still possible at the limit, because the count does not grow. It keeps
  // its place in the list, and the registry moves to version 41.
  save({{"id", "s0"}, {"label", "Again"}});
  auto services = read(folders.runner(), folders.project())["services"];
  EXPECT_EQ(services[0]["label"], "Again");
  EXPECT_EQ(services[0]["revision"], 2);
  // 41 is the 40 new services plus one replacement. The removal counts as a change too and gives
  // 42.
  auto view = action(folders.runner(), folders.project(), {{"action", "remove"}, {"version", 41}, {"id", "s0"}}, team_agents);
  EXPECT_EQ(view["version"], 42);
  EXPECT_EQ(view["services"].size(), 39u);
  EXPECT_EQ(view["services"][0]["id"], "s1");
  // Version 42 is current, so the refusal is about the missing id. The refused remove must leave
  // the version alone, or the test operation after it would be refused as stale.
  for (const char* operation : {"remove", "test"}) {
    try {
      action(folders.runner(), folders.project(), {{"action", operation}, {"version", 42}, {"id", "s0"}}, team_agents);
      ADD_FAILURE() << operation;
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), "This service is unavailable.");
    }
  }
}

TEST_F(OwnerActions, TestOfAnUnreachableServiceIsStoredUnavailable) {
  // Plain HTTP is accepted for this loopback address, though refused for example.com. A bearer
  // service may be saved without a credential as long as it is not enabled.
  save({{"baseUrl", "http://127.0.0.1:1"}, {"authType", "bearer"}});
  auto check = action(folders.runner(), folders.project(), {{"action", "test"}, {"version", 1}, {"id", "svc"}}, team_agents);
  EXPECT_EQ(check["httpStatus"], nullptr);
  EXPECT_EQ(check["ok"], false);
  EXPECT_EQ(check["status"], "unavailable");
  EXPECT_EQ(stored()["check"], check);
  EXPECT_EQ(version(), 1);  // a test leaves the version and the revision
  EXPECT_EQ(stored()["revision"], 1);
  // The default body changes the URL and the authentication type, so the earlier result would no
  // longer describe this connection and is dropped.
  save(Json::object());
  EXPECT_FALSE(stored().contains("check"));
}

TEST(Registry, DefaultsAndDamagedFiles) {
  CredentialFolders folders;
  auto first = read(folders.runner(), folders.project());
  // Changes the caller's value; the next read must still give version 0 and an empty list.
  first["version"] = 9;
  EXPECT_EQ(read(folders.runner(), folders.project()), (Json{{"version", 0}, {"services", Json::array()}}));
  EXPECT_FALSE(fs::exists(folders.data() / "service-integrations"));
  // The project path counts as text: a trailing slash leads to another registry file, so callers
  // must spell a project the same way each time.
  EXPECT_NE(file(folders.runner(), folders.project()), file(folders.runner(), folders.project() + "/"));
  auto path = file(folders.runner(), folders.project());
  fs::create_directories(path.parent_path());
  // A text cut off midway, a wrong outermost type and a service that is no object: each is
  // refused, and the file keeps its bytes instead of being replaced by defaults.
  for (const char* text : {"{\"version\": 1, \"serv", "[]", "{\"version\": 1, \"services\": [1]}"}) {
    platform::files::atomic_write(path, text);
    EXPECT_THROW(state(folders.runner(), folders.project()), UserError) << text;
    EXPECT_EQ(platform::files::read_file(path), text);
  }
}

}  // namespace
}  // namespace quorvel::shared
