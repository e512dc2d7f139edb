#pragma once
// A service context on a temporary data folder, a project folder beside it and a
// credential key file outside both, for the credential and integration tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/crypto.h"
#include "service/runner.h"
#include "service/store.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

class CredentialFolders {
 public:
  CredentialFolders()
      : root_(fs::temp_directory_path() / ("quorvel-credentials-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "project");
    fs::create_directories(root_ / "keys");
    store_ = std::make_unique<service::Store>(root_ / "data" / "quorvel.sqlite3");
    runner_ = std::make_unique<service::Runner>(*store_, root_ / "data", "node");
    key_ = write_key(root_ / "keys" / "credential.key");
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key_.c_str(), 1);
  }
  ~CredentialFolders() {
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A key file of `size` random bytes with `mode`.
  static fs::path write_key(const fs::path& path, std::size_t size = 32, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << platform::crypto::random_bytes(size);
    ::chmod(path.c_str(), mode);
    return path;
  }

  service::Runner& runner() { return *runner_; }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }
  std::string project() const { return (root_ / "project").string(); }
  const fs::path& key() const { return key_; }

 private:
  fs::path root_;
  std::unique_ptr<service::Store> store_;
  std::unique_ptr<service::Runner> runner_;
  fs::path key_;
};

}  // namespace quorvel::testing
