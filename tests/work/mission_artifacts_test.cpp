// Reading saved artifact evidence: chunks counted in characters, path forms, the
// session and offset checks, binary bytes and the integrity check.
#include "work/mission_artifacts.h"

#include <gmock/gmock.h>

#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

namespace artifacts = work::mission_artifacts;

constexpr const char* M1 = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
// One text answers for a missing path, an unknown message id and another project, so the caller
// does not learn which of them failed.
constexpr const char* UNAVAILABLE = "This saved artifact is unavailable in the selected project.";

// The files are written to the workspace and then named in a report, which saves their bytes. All
// reads go to the saved copy, so later changes to the workspace do not matter.
class MissionArtifacts : public Missions {
 protected:
  // Step-a of a running mission reported the files `files` (name to bytes).
  void reported(const std::map<std::string, std::string>& files) {
    sid_ = session_of(ADA);
    Json names = Json::array();
    for (const auto& [name, bytes] : files) {
      // Names may hold folders, as in src/app.js, and the stream would not create them.
      fs::create_directories((root_ / "ws" / name).parent_path());
      std::ofstream(root_ / "ws" / name, std::ios::binary) << bytes;
      names.push_back(name);
    }
    mid_ = running(plan(M1, Json::array({plan_step("step-a", ADA)})));
    // The tick dispatches the step and deliver hands it over. The report needs both, because it
    // must name a message the session has received.
    engine().tick();
    deliver();
    id_ = message_of(mid_, "step-a");
    report(sid_, {{"messageId", id_}, {"outcome", "succeeded"}, {"summary", "s"}, {"artifacts", names}});
  }
  Json read(Json body) {
    // Fills in the message of step-a unless a test gives another one to provoke a refusal.
    if (!body.contains("messageId")) body["messageId"] = id_;
    return artifacts::read(hub(), project(), body);
  }
  std::string refused(const Json& body) { return refusal([&] { read(body); }); }

  std::string sid_, mid_, id_;
};

TEST_F(MissionArtifacts, TextIsReadInChunksOfCharacters) {
  std::string three_byte;
  // Each character takes three bytes, so 12001 of them make 36003 bytes. A chunk counted in bytes
  // would end after 4000 characters; counted in characters, it leaves exactly one for the second
  // read.
  for (int i = 0; i < 12001; ++i) three_byte += "\xE2\x82\xAC";
  reported({{"src/long.txt", std::string(30000, 'x')}, {"euro.txt", three_byte}, {"exact.txt", std::string(12000, 'e')}});
  auto first = read({{"path", "src/long.txt"}});
  EXPECT_EQ(first["content"].get<std::string>().size(), 12000u);
  EXPECT_EQ(first["nextOffset"], 12000);
  EXPECT_EQ(first["confirmed"], false);
  // The report is in but the turn has not ended, so the command is still "reporting" and the
  // evidence counts as unconfirmed.
  EXPECT_EQ(first["commandStatus"], "reporting");
  EXPECT_EQ(first["detail"], "Saved artifact evidence, not the current working-copy file.");
  EXPECT_EQ(read({{"path", "src/long.txt"}, {"offset", 12000}})["nextOffset"], 24000);
  auto last = read({{"path", "src/long.txt"}, {"offset", 24000}});
  EXPECT_EQ(last["content"].get<std::string>().size(), 6000u);
  EXPECT_TRUE(last["nextOffset"].is_null());
  // An offset past the end is no error and gives an empty chunk.
  EXPECT_EQ(read({{"path", "src/long.txt"}, {"offset", 50000}})["content"], "");
  // A file of exactly one chunk has no next offset, so a reader is not sent after an empty rest.
  EXPECT_TRUE(read({{"path", "exact.txt"}})["nextOffset"].is_null());
  auto euro = read({{"path", "euro.txt"}});
  EXPECT_EQ(euro["bytes"], 36003);
  EXPECT_EQ(euro["nextOffset"], 12000);
  EXPECT_EQ(read({{"path", "euro.txt"}, {"offset", 12000}})["content"], "\xE2\x82\xAC");

  // The file changes in the working copy; the saved bytes do not.
  std::ofstream(root_ / "ws" / "exact.txt") << "changed";
  EXPECT_EQ(read({{"path", "exact.txt"}})["bytes"], 12000);
}

TEST_F(MissionArtifacts, PathFormsSessionsOffsetsAndRefusals) {
  // The lengths are given because a NUL would otherwise end the literal. One file has a byte that
  // is not UTF-8, the other is valid text but for its NUL, and both count as binary.
  reported({{"src/app.js", "a"}, {"bin.dat", std::string("\x00\x01\xFF", 3)}, {"nul.txt", std::string("a\0b", 3)}});
  for (const auto& form : {std::string("src/app.js"), std::string("./src/app.js"), std::string("src//app.js"),
                           (root_ / "ws" / "src" / "app.js").string()}) {
    auto answer = read({{"path", form}});
    // The answer repeats the path as it was asked for, although all four forms find the same saved
    // file.
    EXPECT_EQ(answer["path"], form);
    EXPECT_EQ(answer["content"], "a") << form;
  }
  for (const char* binary : {"bin.dat", "nul.txt"}) {
    auto answer = read({{"path", binary}});
    EXPECT_EQ(answer["binary"], true) << binary;
    EXPECT_TRUE(answer["content"].is_null()) << binary;
  }
  // An empty session id means no session was chosen, so the ownership check is left out.
  EXPECT_EQ(read({{"path", "src/app.js"}, {"sessionId", ""}})["content"], "a");
  EXPECT_EQ(refused({{"path", "src/app.js"}, {"sessionId", "s-other"}}), "This artifact belongs to another session.");
  // Only an integer is taken. 5.0 is refused although it has a whole value, and an explicit null
  // is not the same as leaving the offset out.
  for (const Json& offset : {Json(-1), Json("5"), Json(5.0), Json(true), Json(nullptr)})
    EXPECT_EQ(refused({{"path", "src/app.js"}, {"offset", offset}}), "Use a non-negative artifact offset.") << offset;
  EXPECT_EQ(refused({{"path", "missing.txt"}}), UNAVAILABLE);
  EXPECT_EQ(refused({{"path", "src/app.js"}, {"messageId", "not-a-step"}}), UNAVAILABLE);
  EXPECT_EQ(refusal([&] { artifacts::read(hub(), "/elsewhere", {{"messageId", id_}, {"path", "src/app.js"}}); }), UNAVAILABLE);
  EXPECT_EQ(refused({{"path", "../x"}}), "A project path now points outside the connected folder.");
  // Changes the saved bytes behind the back of the code, so they no longer agree with what was
  // noted when they were saved.
  sql("UPDATE mission_artifact_bytes SET body=CAST('b' AS BLOB) WHERE path='src/app.js'");
  EXPECT_EQ(refused({{"path", "src/app.js"}}), "The saved artifact failed its integrity check.");
}

}  // namespace
}  // namespace quorvel::testing
