#pragma once
// The fake code host (tests/fakes/fake-github.cpp) on loopback over HTTPS, with a test
// CA made by openssl, serving a real git repository that the test builds. Clients keep
// the real host names and port 443: the connect-to entries and the CA file reach it.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/git_repo.h"
#include "support/json_lines.h"
#include "support/test_certificates.h"
#include "support/temp_folder.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

// The catalogue site's host name the tests use.
inline constexpr const char* SKILL_SITE = "skills.quorvel.dev";

class FakeGithub {
 public:
  // Serves the git repository in `repo`; a dripping answer sends a byte every `drip_seconds`.
  explicit FakeGithub(const fs::path& repo, int drip_seconds = 15) {
    certificates();
    { std::ofstream created(log_file()); }
    child_ = std::make_unique<platform::process::Child>(platform::process::Child::Spec{
        {(fs::path(QUORVEL_FAKES_DIR) / "fake-github").string(), "--repo", repo.string(), "--cert",
         (folder_.path() / "server.pem").string(), "--key", (folder_.path() / "server.key").string(), "--log",
         log_file().string(), "--control", control_file().string(), "--drip-seconds", std::to_string(drip_seconds)},
        folder_.path() / "fake-github.err",
        {}});
    auto line = child_->read_line().value_or("");
    if (!line.starts_with("port ")) throw std::runtime_error("the fake code host did not start");
    port_ = std::stoi(line.substr(5));
  }
  ~FakeGithub() {
    child_->signal(SIGKILL);
    child_->wait_for(std::chrono::seconds(5));
  }

  // "HOST:443:127.0.0.1:PORT" for every host the fake answers.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> entries;
    for (const auto& host : hosts()) entries.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
    return entries;
  }
  fs::path ca_file() const { return folder_.path() / "ca.pem"; }

  // The first word misbehaves from the next request on (see the fake); "" behaves.
  void misbehave(const std::string& words) const { platform::files::atomic_write(control_file(), words, {}); }

  // The requests received so far: {host, target} each, in order.
  std::vector<Json> requests() const { return json_lines(log_file()); }

 private:
  static std::vector<std::string> hosts() {
    return {"api.github.com", "raw.githubusercontent.com", "github.com", SKILL_SITE, std::string("www.") + SKILL_SITE};
  }

  // A CA of the test's own and a server certificate it signed for every host.
  void certificates() const { test_certificates(folder_.path(), hosts()); }

  fs::path log_file() const { return folder_.path() / "requests.jsonl"; }
  fs::path control_file() const { return folder_.path() / "control"; }

  TempFolder folder_;
  std::unique_ptr<platform::process::Child> child_;
  int port_ = 0;
};

// A skill repository as the tests serve it: `files` (path to content) committed on
// "main" with the symbolic links `links` (path to target); the folder of the repository.
inline void skill_repository(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files,
                             const std::vector<std::pair<std::string, std::string>>& links = {}) {
  fs::create_directories(folder);
  test_git(folder, {"init", "-q"});
  for (const auto& [path, content] : files) {
    fs::create_directories((folder / path).parent_path());
    std::ofstream(folder / path, std::ios::binary) << content;
  }
  for (const auto& [path, target] : links) {
    fs::create_directories((folder / path).parent_path());
    fs::create_symlink(target, folder / path);
  }
  test_git(folder, {"add", "-A"});
  test_git(folder, {"commit", "-q", "-m", "skills"});
}

}  // namespace quorvel::testing
