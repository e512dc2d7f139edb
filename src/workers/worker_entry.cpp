/*
 * Prepares the environment, opens the gateway, runs the agent tool as a child process and waits
 * for it. The parent stays alive meanwhile, because the gateway lives in it.
 */
#include "workers/worker_entry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "workers/worker_gateway.h"

namespace quorvel::workers::worker_entry {

int run() {
  auto arguments = platform::parse_json(platform::files::read_file("/config/launch.json"));
  ::setenv("HOME", "/home/worker", 1);
  ::setenv("ANTHROPIC_BASE_URL", ("http://127.0.0.1:" + std::to_string(worker_gateway::PORT)).c_str(), 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);
  // A PATH that is already set is kept.
  if (!std::getenv("PATH")) ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  auto tool = platform::process::which("claude");
  if (!tool) {
    std::fputs("The worker image has no agent tool named claude.\n", stderr);
    return 127;
  }
  // The gateway listens before the agent tool can run its first hook.
  auto gateway = worker_gateway::listen("/channel");
  std::vector<std::string> words = {tool->string()};
  for (const auto& item : arguments) words.push_back(item.get<std::string>());
  // These pointers refer to the strings in `words`, which must not change before execv.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return 126;
  if (child == 0) {
    if (::chdir("/workspace") != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; the child is then still running, so wait again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  gateway->close(std::chrono::seconds(2));
  // Exit status 3 stays 3; a child killed by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quorvel::workers::worker_entry
