// The rules of Codex's own image tool at the edges: its identity, its references in the
// working copy or the session's own generated-image folder, the turn's bound, and the
// calls that the turn's end finds still generating.
#include <fstream>

#include "platform/uuid.h"
#include "providers/codex_account.h"
#include "providers/tamsoric_media.h"
#include "providers/tamsoric_native_images.h"
#include "sessions/tool_fixture.h"

namespace quorvel::testing {
namespace {

namespace images = providers::tamsoric_native_images;

// Supplies a Codex session with a working copy full of borderline reference files. The files hold
// only the letter p, so an accepted reference shows that the decision rests on path, name and
// size, not on decoded image content.
class NativeImageRules : public Tools {
 protected:
  NativeImageRules() {
    fs::create_directories(workspace / "art" / ".hidden");
    picture(workspace / "art" / "Sketch.PNG", 10);
    picture(workspace / "art" / ".hidden" / "a.png", 10);
    // 4 MB is 4 * 1024 * 1024 = 4194304 bytes: this file is one byte over, and edge.webp below
    // sits exactly on the limit.
    picture(workspace / "art" / "big.png", 4194305);
    picture(workspace / "art" / "edge.webp", 4194304);
    picture(workspace / "art" / "anim.gif", 10);
    picture(root_ / "outside.png", 10);
    // The target is a small PNG that breaks no size or type rule, so the refusal of this link
    // comes from where it leads or from its being a link.
    fs::create_symlink(root_ / "outside.png", workspace / "art" / "link.png");
    member("s", ADA);
    sql("UPDATE sessions SET provider_profile=?, workspace=? WHERE id='s'", {R"({"provider": "codex"})", workspace.string()});
  }
  // The stream is a temporary, closed at the end of the statement, so the full size is on disk
  // before any check. It does not create folders; the parent must exist first.
  static void picture(const fs::path& path, std::size_t size) { std::ofstream(path) << std::string(size, 'p'); }
  // session_id carries the provider's UUID, not the hub's "s"; the hub session travels separately
  // as a row.
  Json event(const Json& input, const std::string& use = "call-1") {
    return {{"session_id", provider}, {"tool_use_id", use}, {"tool_input", input}};
  }
  // An empty string stands for "no objection", so tests can compare permitted and refused calls
  // alike.
  std::string reason(const Json& given) {
    return images::reason(hub(), session_row("s"), given).value_or("");
  }

  fs::path workspace = root_ / "ws";
  // Fixed once per test, so the events and the generated-image folder name the same provider
  // session.
  std::string provider = platform::uuid::v4();
};

TEST_F(NativeImageRules, IdentitiesReferencesAndTheTurnsBound) {
  const auto row = session_row("s");
  EXPECT_TRUE(images::native(row, "image_genimagegen"));
  EXPECT_FALSE(images::native(row, "imagegen"));
  Json claude = row;
  // The tool name alone is not enough: the same name under an empty profile is not treated as
  // native.
  claude["provider_profile"] = "";
  EXPECT_FALSE(images::native(claude, "image_genimagegen"));

  const Json map = {{"prompt", "A map"}};
  // The call id may be 1 to 160 characters long; 160 passes, while 161 and the empty id are
  // refused.
  EXPECT_EQ(reason(event(map, std::string(160, 'u'))), "");
  EXPECT_EQ(reason(event({{"prompt", "x"}}, std::string(161, 'u'))), "The provider image call has no valid identity.");
  EXPECT_EQ(reason(event(map, "")), "The provider image call has no valid identity.");
  EXPECT_EQ(reason({{"session_id", "not-a-uuid"}, {"tool_use_id", "u"}, {"tool_input", map}}), platform::uuid::malformed);

  const fs::path generated = providers::codex_account::home(*runner_) / "generated_images" / provider;
  fs::create_directories(generated);
  picture(generated / "earlier.jpg", 10);
  // A fresh UUID makes this the folder of another provider session, under the same parent as the
  // permitted one.
  const fs::path elsewhere = providers::codex_account::home(*runner_) / "generated_images" / platform::uuid::v4();
  fs::create_directories(elsewhere);
  picture(elsewhere / "other.png", 10);
  const std::string outside = "Use an image in this agent workspace or its own generated-image folder, up to 4 MB.";
  // Relative paths are taken from the session's workspace. The upper-case PNG extension is
  // accepted, while a folder, a GIF and a hidden directory are refused. A value that is not a
  // string gets its own sentence.
  const std::vector<std::pair<Json, std::string>> references = {
      {"art/Sketch.PNG", ""},
      {"art/edge.webp", ""},
      {(generated / "earlier.jpg").string(), ""},
      {"art/big.png", outside},
      {"art/anim.gif", outside},
      {"art/.hidden/a.png", outside},
      {"art/link.png", outside},
      {"art", outside},
      {(elsewhere / "other.png").string(), outside},
      {7, "Invalid reference image path."},
  };
  for (const auto& [path, expected] : references) {
    Json input = {{"prompt", "A map"}, {"referenced_image_paths", Json::array({path})}};
    EXPECT_EQ(reason(event(input)), expected) << path;
  }
  // Only the fact of a refusal is checked here; the wording for a missing file is left open.
  EXPECT_NE(reason(event({{"prompt", "A map"}, {"referenced_image_paths", {"art/missing.png"}}})), "");
  // A boolean must not pass as the number 1.
  EXPECT_EQ(reason(event({{"prompt", "A map"}, {"num_last_images_to_include", true}})), "Choose one to five recent images.");
  EXPECT_EQ(reason(event({{"prompt", "A map"}, {"transparent_background", {1, 2}}})), "");

  // A started call is not repeated; the fifth job of a turn is refused.
  images::started(hub(), row, event(map, "call-1"));
  // The earlier checks used call-1 many times without using it up: only started() records a call.
  EXPECT_EQ(reason(event(map, "call-1")), "This image call already started. Inspect its result instead of repeating it.");
  // With call-1 these make four jobs, so call-5 is the first over the bound.
  for (const char* use : {"call-2", "call-3", "call-4"}) images::started(hub(), row, event(map, use));
  EXPECT_EQ(reason(event(map, "call-5")), "Generate up to four concept images per turn.");
  // call-9 was never started. Completing it does not throw; the failure comes back as text in the
  // tool response.
  auto stopped = images::completed(hub(), row, event(map, "call-9"));
  EXPECT_EQ(stopped["tool_response"],
            Json::array({{{"type", "input_text"},
                          {"text", "Native image attachment failed: No matching authorized image call was recorded."}}}));
}

// Codex reports nothing after a failed image call: the end of its turn fails the calls
// of that turn still generating, and no other job.
TEST_F(NativeImageRules, TheTurnsEndFailsOnlyItsCallsStillGenerating) {
  // The two turns are copies of one session row that differ only in active_message, which is what
  // ties a job to its turn.
  Json turn = session_row("s");
  turn["active_message"] = "m1";
  Json next = turn;
  next["active_message"] = "m2";
  const Json map = {{"prompt", "A map"}};
  for (const char* use : {"silent", "broken"}) images::started(hub(), turn, event(map, use));
  images::completed(hub(), turn, event(map, "broken"));  // no pictures: left for a repeat
  images::started(hub(), next, event(map, "later"));
  // The job is looked up by the command derived from the event, so the status is read afresh from
  // the hub on each use.
  auto status = [&](const std::string& use) {
    return providers::tamsoric_media::load(hub(), turn, images::command(event(map, use)))["status"];
  };
  Json claude = turn;
  claude["provider_profile"] = "";
  images::ended(hub(), claude);  // not a Codex session: nothing of its turn is Codex's
  EXPECT_EQ(status("silent"), "generating");
  images::ended(hub(), turn);
  // Only "silent" changes at the end of turn m1. "broken" had already left the generating state
  // through completed(), and "later" belongs to m2.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"silent", "failed"}, {"broken", "save_failed"}, {"later", "generating"}};
  for (const auto& [use, after] : expected) EXPECT_EQ(status(use), after) << use;
}

}  // namespace
}  // namespace quorvel::testing
