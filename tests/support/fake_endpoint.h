#pragma once
// The fake chat-completions server (tests/fakes/fake-endpoint.cpp) as a child process
// on loopback, with its script and its request log in a temporary folder.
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
#include "support/json_lines.h"
#include "support/temp_folder.h"

namespace quorvel::testing {

class FakeEndpoint {
 public:
  explicit FakeEndpoint(const Json& script = Json::object()) {
    this->script(script);
    { std::ofstream created(log_file()); }
    child_ = std::make_unique<platform::process::Child>(platform::process::Child::Spec{
        {(std::filesystem::path(QUORVEL_FAKES_DIR) / "fake-endpoint").string(), script_file().string(),
         log_file().string()},
        folder_ / "endpoint.err",
        {}});
    auto line = child_->read_line().value_or("");
    if (!line.starts_with("port ")) throw std::runtime_error("the fake endpoint did not start");
    port_ = std::stoi(line.substr(5));
  }
  ~FakeEndpoint() {
    child_->signal(SIGKILL);
    child_->wait_for(std::chrono::seconds(5));
  }

  // Replaces the script; the next request reads it.
  void script(const Json& value) {
    platform::files::atomic_write(script_file(), platform::json_text(value), {});
  }

  // The base URL, "/v1" below the server's root.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }

  // The requests received so far, in order.
  std::vector<Json> requests() const { return json_lines(log_file()); }

 private:
  std::filesystem::path script_file() const { return folder_ / "script.json"; }
  std::filesystem::path log_file() const { return folder_ / "requests.jsonl"; }

  TempFolder folder_;
  std::unique_ptr<platform::process::Child> child_;
  int port_ = 0;
};

// Chat-completions answers of the fake, for scripts.
inline Json reply(const std::string& text) { return {{"reply", text}}; }
inline Json call(const std::string& name, const Json& arguments) {
  return {{"call", {{"name", name}, {"arguments", arguments}}}};
}

}  // namespace quorvel::testing
