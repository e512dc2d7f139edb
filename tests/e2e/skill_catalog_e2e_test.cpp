// Public skills through the running service, against the fake code host over HTTPS:
// the catalogue view and refresh, a pinned preview reviewed file by file, installation
// as a disabled skill that the owner enables, an agent's resource read, removal, and a
// restart that changes none of it.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/agent_fixture.h"
#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "support/fake_github.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {
namespace {

// The fake code host and the service's settings that reach it, made before the service starts.
struct CodeHost {
  // The order matters: the repository gets its last commit before the fake host is built on it,
  // and the host must exist before its addresses and CA file can go into the variables.
  CodeHost() {
    skill_repository(repository.path(),
                     {{"README.md", "## Tools\n| Tidy | Keeps code tidy | "
                                    "[source](https://github.com/acme/skills/tree/main/skills/tidy) |\n"
                                    "| Many | too many | [source](https://github.com/acme/skills/tree/main/skills/many) |\n"},
                      {"skills/tidy/SKILL.md", "Keep functions short.\n"},
                      {"skills/tidy/notes.txt", "Read the notes.\n"},
                      {"skills/many/SKILL.md", "Many.\n"}});
    // These sixty files and SKILL.md make 61 in skills/many, one more than the 60 that the preview
    // accepts.
    for (int i = 0; i < 60; ++i)
      platform::files::atomic_write(repository.path() / "skills/many" / ("f" + std::to_string(i)), "f");
    test_git(repository.path(), {"add", "-A"});
    test_git(repository.path(), {"commit", "-q", "-m", "many"});
    github = std::make_unique<FakeGithub>(repository.path());
    std::string entries;
    // Joins the mappings with commas and puts none before the first, so two entries a and b give
    // "a,b".
    for (const auto& entry : github->connect_to()) entries += (entries.empty() ? "" : ",") + entry;
    variables.set("QUORVEL_SKILL_CONNECT_TO", entries)
        .set("QUORVEL_SKILL_CA_FILE", github->ca_file().string())
        .set("QUORVEL_SKILL_SITE_HOST", SKILL_SITE)
        .set("QUORVEL_SKILL_CATALOG", "https://raw.githubusercontent.com/acme/skills/main/README.md");
  }
  // Members are destroyed in reverse: the variables first, then the fake host, and last the folder
  // it was built on.
  TempFolder repository;
  std::unique_ptr<FakeGithub> github;
  ScopedVariables variables;
};

// CodeHost has to stay the first base. Bases are constructed in the order listed, so the variables
// are set before any AgentRoad code runs, and the fake host outlives that base at teardown.
class SkillCatalogService : public CodeHost, public AgentRoad {
 protected:
  // Returns the answer whatever its status, so refusals can be examined. The body is taken by
  // value because the project path is added to it.
  HttpAnswer act(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/skill-catalog", body);
  }

  // For steps that must succeed: any status but 200 throws with the service's own message, which
  // ends the test there.
  Json acted(const Json& body) {
    auto answer = act(body);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }

  Json view() { return service_->get("/api/skill-catalog").json(); }

  // The hardest restart: the service killed where it stands.
  void restart() {
    // SIGKILL cannot be handled, so no shutdown code runs and what is seen afterwards comes from
    // disk. The wait comes before the start so that the old process has ended when the new one
    // opens the same data.
    service_->process().signal(SIGKILL);
    service_->wait();
    service_->start();
    service_->sign_in();
  }
};

TEST_F(SkillCatalogService, ReviewedPackagesInstallDisabledAndSurviveARestart) {
  auto catalog = view()["catalog"];
  EXPECT_EQ(catalog["entries"], Json::array());
  EXPECT_EQ(catalog["stale"], true);
  // Viewing alone asks the code host nothing; the first request comes with the refresh.
  EXPECT_TRUE(github->requests().empty());

  catalog = acted({{"action", "refresh-catalog"}});
  ASSERT_EQ(catalog["entries"].size(), 2u) << catalog.dump();
  EXPECT_EQ(github->requests().size(), 1u);
  EXPECT_TRUE(fs::exists(service_->data() / "skill-catalog.json"));
  // Entries keep the order of the README table, so index 0 is tidy and index 1 is many.
  const std::string tidy = catalog["entries"][0]["id"], many = catalog["entries"][1]["id"];

  // The refusal must also leave nothing behind: no package folder may exist after it.
  auto refused = act({{"action", "preview"}, {"entryId", many}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Choose one skill folder with at most 60 files.");
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "skill-packages"));

  const Json package = acted({{"action", "preview"}, {"entryId", tidy}});
  const std::string pid = package["id"];
  auto file = service_->get("/api/skill-catalog?id=" + pid + "&resource=notes.txt");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.json(), Json({{"path", "notes.txt"}, {"text", "Read the notes.\n"},
                               {"sha256", package["files"]["notes.txt"]["sha256"]}}));
  // The encoded slash makes the resource "../x", a path that would leave the package folder.
  EXPECT_EQ(service_->get("/api/skill-catalog?id=" + pid + "&resource=..%2Fx").json()["error"],
            "The skill contains an invalid file path.");

  // Without the review hash the install is refused. The next call repeats it with the same version
  // 1 and succeeds, so the refusal did not use up the version.
  refused = act({{"action", "install"}, {"id", pid}, {"version", 1}});
  EXPECT_EQ(refused.json()["error"], "Review this exact package before installing.");
  EXPECT_EQ(acted({{"action", "install"}, {"id", pid}, {"version", 1}, {"reviewHash", package["reviewHash"]}})["saved"],
            true);
  auto skills = service_->get("/api/knowledge").json()["skills"];
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["enabled"], 0);
  EXPECT_EQ(skills[0]["version"], 1);
  // Saving sends back the name and instructions just read and the version they were read at. It
  // raises the version from 1 to 2, which the later calls have to name.
  auto enabled = service_->post("/api/knowledge", {{"projectPath", path_}, {"action", "save-skill"}, {"id", pid},
                                                   {"name", skills[0]["name"]},
                                                   {"instructions", skills[0]["instructions"]},
                                                   {"enabled", true}, {"version", 1}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;

  const std::string sid = start();
  auto read = tool(sid, "skills", {{"name", pid}, {"resource", "notes.txt"}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["resource"]["text"], "Read the notes.\n");
  EXPECT_EQ(read.json()["commit"], package["commit"]);
  const fs::path files = project_ / ".quorvel" / "vault" / "skill-packages" / pid / "files";
  // The file is changed on disk behind the service's back, and the read must report that instead
  // of returning "edited". The original text is put back afterwards.
  platform::files::atomic_write(files / "notes.txt", "edited");
  read = tool(sid, "skills", {{"name", pid}, {"resource", "notes.txt"}});
  EXPECT_NE(read.body.find("This skill resource changed after installation."), std::string::npos) << read.body;
  platform::files::atomic_write(files / "notes.txt", "Read the notes.\n");

  // Counted before the drop and the restart, so equality afterwards shows that neither fetched
  // anything.
  const auto requests = github->requests().size();
  // The answer is left unchecked; what counts is that the package is still installed at version 2
  // after the restart.
  act({{"action", "drop"}, {"id", pid}, {"version", 2}});
  restart();
  EXPECT_EQ(github->requests().size(), requests);
  auto packages = view()["packages"];
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0]["status"], "installed");
  EXPECT_EQ(packages[0]["version"], 2);
  EXPECT_EQ(view()["catalog"]["entries"].size(), 2u);
  skills = service_->get("/api/knowledge").json()["skills"];
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["enabled"], 1);

  EXPECT_EQ(acted({{"action", "remove"}, {"id", pid}, {"version", 2}})["saved"], true);
  EXPECT_TRUE(service_->get("/api/knowledge").json()["skills"].empty());
  EXPECT_TRUE(view()["packages"].empty());
  // Removal takes the skill out of both lists but leaves its files in the vault. The second
  // restart shows that those files do not bring it back.
  EXPECT_TRUE(fs::exists(files / "SKILL.md"));
  restart();
  EXPECT_TRUE(service_->get("/api/knowledge").json()["skills"].empty());
  EXPECT_TRUE(view()["packages"].empty());
}

}  // namespace
}  // namespace quorvel::testing
