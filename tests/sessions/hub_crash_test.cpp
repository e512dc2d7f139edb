// A hub killed with SIGKILL in the middle of a burst of queued and delivered messages:
// every write it had answered is found after the restart.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "hub_fixture.h"

namespace quorvel::testing {
namespace {

constexpr int sessions = 8;

// Delivers by remembering what it was given.
class RecordingLink : public hub::AgentLink {
 public:
  Json call(const std::string&, const Json&) override { return nullptr; }
  void send(const Json& message) override { sent.push_back(message["id"]); }
  void end() override {}
  std::vector<std::string> sent;
};

void say(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(2);
}

class HubCrash : public Hub {
 protected:
  // The child: queues messages without end, a dispatch pass after every few, and writes
  // each answered write to `fd` once the call that made it has returned.
  [[noreturn]] void burst(int fd) {
    RecordingLink link;
    auto* sent = &link.sent;
    app::SessionStack::Options options;
    options.road.link = &link;
    options.road.threads = false;
    app::SessionStack stack(*runner_, 8769, std::move(options));
    auto& hub = stack.hub;
    hub.db([&](Connection& c) {
      for (int n = 0; n < sessions; ++n)
        c.run("INSERT INTO sessions(id,project,agent,status,controls) VALUES(?,?,?,'idle','{}')",
              {"s" + std::to_string(n), project_.string(), "coder"});
    });
    for (int n = 0;; ++n) {
      auto id = uuid(n);
      hub.enqueue("s" + std::to_string(n % sessions), "step " + std::to_string(n), id);
      say(fd, "queued " + id);
      if (n % 4 != 3) continue;
      sent->clear();
      stack.road.dispatch_pass();
      for (const auto& delivered : *sent) say(fd, "delivered " + delivered);
      hub.db([](Connection& c) { c.run("UPDATE sessions SET status='idle',active_message=NULL"); });
    }
  }
};

TEST_F(HubCrash, EveryAnsweredWriteSurvivesAKillMidBurst) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    try {
      burst(pipe_fds[1]);
    } catch (...) {
      ::_exit(3);
    }
  }
  ::close(pipe_fds[1]);
  std::set<std::string> queued, delivered;
  {
    FILE* answers = ::fdopen(pipe_fds[0], "r");
    char line[200];
    while (delivered.size() < 100 && std::fgets(line, sizeof line, answers)) {
      std::string text(line);
      text.pop_back();
      auto space = text.find(' ');
      (text.substr(0, space) == "queued" ? queued : delivered).insert(text.substr(space + 1));
    }
    ::kill(child, SIGKILL);
    std::fclose(answers);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the burst ended by itself with " << status;
  ASSERT_GE(delivered.size(), 100u);

  start();  // the restart recovery runs over what the killed process left
  for (const auto& id : queued) {
    EXPECT_FALSE(row("SELECT id FROM messages WHERE id=?", {id}).is_null()) << id;
    EXPECT_EQ(vault_rows("SELECT id FROM records WHERE id='message:" + id + "'").size(), 1u) << id;
  }
  for (const auto& id : delivered) EXPECT_EQ(message_status(id), "delivered") << id;
}

}  // namespace
}  // namespace quorvel::testing
