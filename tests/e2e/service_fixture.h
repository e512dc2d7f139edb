#pragma once
// Starts the real bin/quorvel-service on free loopback ports with a temporary data
// folder and an access key, and talks HTTP/1.0 to it over raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i) same = same && std::tolower(key[i]) == std::tolower(name[i]);
      if (same) return value;
    }
    return std::nullopt;
  }
  Json json() const { return platform::parse_json(body); }
};

// The answer in the bytes a server wrote before it closed; status 0 when there is none.
inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  auto head_end = raw.find("\r\n\r\n");
  if (raw.empty() || head_end == std::string::npos) return answer;  // status 0: no answer
  answer.body = raw.substr(head_end + 4);
  std::size_t line_end = raw.find("\r\n");
  answer.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
  for (auto start = line_end + 2; start < head_end;) {
    auto end = raw.find("\r\n", start);
    auto line = raw.substr(start, end - start);
    auto colon = line.find(':');
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1 + (line[colon + 1] == ' ' ? 1 : 0)));
    start = end + 2;
  }
  return answer;
}

// Sends raw request bytes to 127.0.0.1:port and reads the answer until the server closes.
inline HttpAnswer raw_exchange(int port, const std::string& request, long wait_seconds = 10) {
  return parse_answer(quorvel::testing::exchange(port, request, wait_seconds));
}

// Two consecutive free loopback ports (the service port and the preview port), below
// the kernel's ephemeral range so that no outgoing connection of another test takes them.
inline int free_port_pair() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 10000 + static_cast<int>(random() % 22000);
    bool free = true;
    for (int candidate : {port, port + 1}) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(candidate));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = free && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
    }
    if (free) return port;
  }
  throw std::runtime_error("no free port pair");
}

inline fs::path installation() { return QUORVEL_INSTALL_DIR; }

// Every file below `folder` that holds `text` (databases and their journals included),
// for checks that a secret was never written in the clear.
inline std::string files_holding(const fs::path& folder, const std::string& text) {
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && platform::files::read_file(entry.path()).find(text) != std::string::npos)
      found += entry.path().string() + " ";
  return found;
}

// Polls `ready` every 50 ms until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (ready()) return true;
  return ready();
}

class ServiceProcess {
 public:
  // A service on a fresh temporary data folder with its own access key file.
  // `install` is the installation whose bin/quorvel-service runs.
  explicit ServiceProcess(std::vector<std::string> extra = {}, std::optional<fs::path> data = std::nullopt,
                          fs::path install = installation())
      : data_(data ? *data : folder_ / "data"), key_(std::string(40, 'k')), install_(std::move(install)) {
    key_file_ = folder_ / "access.key";
    std::ofstream(key_file_) << key_ << "\n";
    fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write);
    start(std::move(extra));
  }

  ~ServiceProcess() {
    if (child_ && child_->running()) {
      child_->signal(SIGKILL);
      child_->wait_for(std::chrono::seconds(5));
    }
  }

  // Starts (or restarts) the service and waits for its start line. A port pair that another
  // process of the test run took between the check and the bind is replaced by a fresh one,
  // unless `port` asks for that port (a restart on the port the service had).
  void start(std::vector<std::string> extra = {}, std::optional<int> port = std::nullopt) {
    for (int attempt = 0;; ++attempt) {
      port_ = port && attempt == 0 ? *port : free_port_pair();
      std::vector<std::string> argv = {(install_ / "bin" / "quorvel-service").string(), "--port",
                                       std::to_string(port_), "--data", data_.string(), "--access-key-file",
                                       key_file_.string()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child_ = std::make_unique<platform::process::Child>(
          platform::process::Child::Spec{argv, folder_ / "service.err", {}});
      start_line_ = child_->read_line().value_or("");
      if (start_line_.find("Quorvel local project runner") != std::string::npos) return;
      child_->wait_for(std::chrono::seconds(5));
      if (attempt == 4 || errors().find("in use") == std::string::npos)
        throw std::runtime_error("the service did not start: " + errors());
    }
  }

  // Waits for the process to end; its exit status.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!child_->wait_for(limit)) throw std::runtime_error("the service did not end");
    return child_->exit_status().value_or(-1);
  }

  // The answer, waited for at most `wait_seconds`: a minute by default, since a sanitized service
  // among a full suite's parallel roads can take far longer than usual to answer.
  HttpAnswer request(const std::string& method, const std::string& target, const std::string& body = "",
                     std::map<std::string, std::string> headers = {}, long wait_seconds = 60) const {
    headers.try_emplace("Host", "127.0.0.1:" + std::to_string(port_));
    if (method == "POST") {
      headers.try_emplace("Origin", "http://127.0.0.1:" + std::to_string(port_));
      headers.try_emplace("Content-Type", "application/json");
      headers.try_emplace("Content-Length", std::to_string(body.size()));
    }
    if (!cookie_.empty()) headers.try_emplace("Cookie", cookie_);
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers)
      if (!value.empty()) text += name + ": " + value + "\r\n";
    return raw_exchange(port_, text + "\r\n" + body, wait_seconds);
  }

  HttpAnswer get(const std::string& target) const { return request("GET", target); }
  HttpAnswer post(const std::string& target, const Json& body) const {
    return request("POST", target, platform::json_text(body));
  }

  // Signs in with the access key and keeps the session cookie for later requests.
  void sign_in() {
    auto answer = post("/api/login", Json{{"key", key_}});
    auto cookie = answer.header("Set-Cookie").value_or("");
    if (answer.status != 200 || cookie.empty()) throw std::runtime_error("sign-in failed: " + answer.body);
    cookie_ = cookie.substr(0, cookie.find(';'));
  }

  // Connects `project` as the owner's project; the path the service saved for it.
  std::string connect(const fs::path& project) const {
    auto connected = post("/api/project/connect", Json{{"path", project.string()}});
    if (connected.status != 200) throw std::runtime_error(connected.body);
    return platform::parse_json(platform::files::read_file(data_ / "project.json"))["path"];
  }

  std::string errors() const {
    std::ifstream in(folder_ / "service.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int port() const { return port_; }
  const fs::path& data() const { return data_; }
  const fs::path& folder() const { return folder_.path(); }
  const std::string& key() const { return key_; }
  const std::string& start_line() const { return start_line_; }
  platform::process::Child& process() { return *child_; }

 private:
  TempFolder folder_;
  fs::path data_;
  std::string key_;
  fs::path key_file_;
  fs::path install_;
  int port_ = 0;
  std::string cookie_;
  std::string start_line_;
  std::unique_ptr<platform::process::Child> child_;
};

}  // namespace quorvel::testing
