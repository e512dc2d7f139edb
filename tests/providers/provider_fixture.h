#pragma once
// A service context on temporary folders (credential key included) whose program
// search path and home folder are temporary too, so that tests decide which
// command-line programs exist.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "providers/provider_settings.h"
#include "shared/shared_fixture.h"

namespace quorvel::testing {

class ProviderFolders : public CredentialFolders {
 public:
  ProviderFolders() : saved_path_(variable("PATH")), saved_home_(variable("HOME")) {
    fs::create_directories(bin());
    fs::create_directories(home() / ".local" / "bin");
    // The credential helper still needs node; nothing else of the machine is searched.
    auto node = platform::process::which("node");
    std::string path = bin().string();
    if (node) path += ":" + node->parent_path().string();
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
  }
  ~ProviderFolders() {
    restore("PATH", saved_path_);
    restore("HOME", saved_home_);
  }

  fs::path bin() const { return root() / "bin"; }
  fs::path home() const { return root() / "home"; }
  fs::path local_bin() const { return home() / ".local" / "bin"; }

  // A small program `name` in `folder` (the search path's folder by default).
  fs::path install(const std::string& name, std::optional<fs::path> folder = std::nullopt, mode_t mode = 0755) {
    auto path = folder.value_or(bin()) / name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The fake Claude Code tool, installed as `claude` on the search path.
  fs::path fake_claude() {
    auto path = bin() / "claude";
    fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake_claude", path);
    return path;
  }

  // The fake Codex tool, installed as `codex` on the search path.
  fs::path fake_codex() {
    auto path = bin() / "codex";
    fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake-codex", path);
    return path;
  }

  // Writes provider-settings.json as the settings save would.
  void save(const Json& settings) {
    platform::files::atomic_write(providers::file(runner()), platform::json_text(settings));
  }

  // The data folder's text as keys are sealed for it.
  std::string scope() const { return platform::files::resolved_text(data()); }

 private:
  static std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_home_;
};

}  // namespace quorvel::testing
