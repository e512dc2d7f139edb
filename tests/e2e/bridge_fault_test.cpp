// The terminal bridge component driven on its own pipes, as the service drives it,
// by terminals that misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "e2e/service_fixture.h"
#include "platform/json.h"
#include "platform/process.h"

namespace quorvel::testing {
namespace {

using platform::process::Child;

class BridgeFault : public ::testing::Test {
 protected:
  explicit BridgeFault(platform::process::Options options = {})
      : bridge_(Child::Spec{{(installation() / "bin" / "quorvel-runtime").string(), "--component",
                             "agent-process-bridge"},
                            folder_.path() / "bridge.err",
                            std::move(options)}) {}

  void send(const Json& request) { bridge_.write(platform::json_text(request) + "\n"); }

  void spawn(const std::string& id, const std::string& program, const Json& args) {
    send({{"requestId", "spawn-" + id},
          {"action", "spawn"},
          {"options", {{"id", id}, {"cwd", folder_.path().string()}, {"command", program}, {"args", args}}}});
  }

  // Reads lines until one has `value` as its `key` (none at the end of the output), or
  // `limit` bytes went by without it (none, and `*passed` set). `pause` between the
  // lines makes the reader slower than a terminal that prints.
  std::optional<Json> line_with(const std::string& key, const std::string& value, std::size_t limit,
                                std::chrono::microseconds pause = {}, bool* passed = nullptr) {
    for (std::size_t seen = 0; seen < limit;) {
      auto line = bridge_.read_line();
      if (!line) return std::nullopt;
      auto parsed = platform::parse_json(*line);
      if (parsed.value(key, Json()) == value) return parsed;
      seen += line->size();
      std::this_thread::sleep_for(pause);
    }
    if (passed) *passed = true;
    return std::nullopt;
  }

  // A terminal whose program prints without pause.
  void flood() {
    auto yes = platform::process::which("yes");
    ASSERT_TRUE(yes);
    spawn("flood", yes->string(), Json::array({std::string(200, 'x')}));
    ASSERT_TRUE(line_with("requestId", "spawn-flood", 1 << 20));
  }

  TempFolder folder_;
  Child bridge_;
};

TEST_F(BridgeFault, AnAgentThatPrintsWithoutPauseLeavesTheRequestsAnswered) {
  flood();
  // Let the output fill the pipe before the service reads on, more slowly than it comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  send({{"requestId", "kill"}, {"action", "kill"}, {"sessionId", "flood"}});
  auto killed = line_with("requestId", "kill", 1 << 20, std::chrono::milliseconds(5));
  ASSERT_TRUE(killed) << "the bridge read no request while the terminal printed";
  EXPECT_EQ((*killed)["ok"], true);
  EXPECT_TRUE(line_with("event", "exit", 64 << 20));
}

TEST_F(BridgeFault, TheEndOfItsInputEndsTheBridgeAndAFloodingAgent) {
  flood();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bridge_.close_input();
  bool passed = false;
  line_with("event", "none", 1 << 20, std::chrono::milliseconds(5), &passed);
  ASSERT_FALSE(passed) << "the bridge went on past the end of its input";
  ASSERT_TRUE(bridge_.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(bridge_.exit_status(), 0);
}

// A bridge started from a batch run on a dumb terminal, as a service started by a CI
// job or an editor's shell is.
class BatchBridge : public BridgeFault {
 protected:
  static platform::process::Options batch() {
    platform::process::Options options;
    options.env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH")}, {"TERM", "dumb"}, {"CI", "true"}};
    return options;
  }
  BatchBridge() : BridgeFault(batch()) {}
};

TEST_F(BatchBridge, TheAgentsTerminalIsAnInteractiveOneWhateverTheServiceWasStartedFrom) {
  spawn("env", "/usr/bin/env", Json::array());
  std::string printed;
  while (auto line = bridge_.read_line()) {
    auto parsed = platform::parse_json(*line);
    if (parsed.value("event", "") == "output") printed += parsed["data"].get<std::string>();
    if (parsed.value("event", "") == "exit") break;
  }
  EXPECT_NE(printed.find("TERM=xterm-256color"), std::string::npos) << printed;
  EXPECT_EQ(("\n" + printed).find("\nCI="), std::string::npos) << printed;
  EXPECT_NE(printed.find("PATH="), std::string::npos) << printed;
}

}  // namespace
}  // namespace quorvel::testing
