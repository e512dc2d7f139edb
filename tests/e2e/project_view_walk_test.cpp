// GET /api/project over a real 150-file project through the running service: one walk
// finds every source file in nested folders and passes over linked and hidden folders.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "e2e/service_fixture.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

class ProjectViewWalk : public ::testing::Test {
 protected:
  ProjectViewWalk() {
    service.sign_in();
    for (int i = 0; i < 150; ++i)
      write_text(project / (i % 2 ? "src/deep/er" : "lib") / ("file" + std::to_string(i) + ".js"), "1;\n");
    write_text(outside.path() / "stolen.js", "secret;\n");
    write_text(project / ".hidden" / "skip.js", "1;\n");
    fs::create_directory_symlink(outside.path(), project / "linked");
  }
  Json capabilities() {
    auto answer = service.get("/api/project");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["project"]["capabilities"];
  }

  TempFolder site, outside;
  ServiceProcess service;
  fs::path project = fs::canonical(site.path());
};

TEST_F(ProjectViewWalk, EverySourceFileIsFoundAndLinkedOrHiddenFoldersArePassedOver) {
  ASSERT_EQ(service.post("/api/project/connect", Json{{"path", project.string()}}).status, 200);
  auto report = capabilities();
  EXPECT_EQ(report["sourceFiles"], 150);
  std::set<std::string> ignored(report["ignored"].begin(), report["ignored"].end());
  EXPECT_EQ(ignored, (std::set<std::string>{".quorvel/", ".hidden/", "linked/"})) << report.dump();
}

}  // namespace
}  // namespace quorvel::testing
