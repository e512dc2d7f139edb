// A stand-in for the Codex command-line tool (tests put it on PATH as `codex`):
//
//   codex --version            prints "codex-cli 0.153.4" (FAKE_CODEX_VERSION another
//                              version; FAKE_CODEX_VERSION_STDERR=1 prints it on the error
//                              output instead; FAKE_CODEX_EXIT sets the exit status)
//   codex app-server --stdio   the app server: one JSON object per line each way. It
//                              answers "initialize", "account/read", "account/login/start",
//                              "account/logout" and "model/list", and ends at the end of
//                              its input. The sign-in lives in CODEX_HOME/auth.json.
//   codex <anything else>      the interactive tool: the fake agent beside this program
//                              runs with the same arguments (it reads the --profile).
//
// The app server is steered through the environment:
//   FAKE_CODEX_LOG         a file to which it appends one JSON line at start ({"start":
//                          arguments, "cwd", "env": its ANTHROPIC_*, CODEX_*, OPENAI_*
//                          and CLAUDE_CODE_* variables}) and one per message received
//                          ({"received": message})
//   FAKE_CODEX_ACCOUNT     the `account` that "account/read" reports, as JSON (default:
//                          {"type": "chatgpt", ...} while auth.json exists, else null)
//   FAKE_CODEX_LOGIN_URL   the device-code page address (default an https page of the
//                          sign-in service); "none" leaves the member out
//   FAKE_CODEX_LOGIN_CODE  the one-time code (default "CODE-" and the process id); "none"
//                          leaves the member out
//   FAKE_CODEX_LOGIN_AFTER milliseconds after "account/login/start" at which the sign-in
//                          completes: auth.json is written, then an unrelated notification
//                          and "account/login/completed" are sent (default: never)
//   FAKE_CODEX_SERVER      comma-separated misbehaviours:
//                            silent           never answers
//                            exit             exits before reading anything
//                            exit-on=METHOD   exits when METHOD arrives, without an answer
//                            exit-after=METHOD exits right after answering METHOD
//                            error=METHOD     answers METHOD with an error
//                            bare=METHOD      answers METHOD without a result
//                            delay=METHOD:MS  answers METHOD after MS milliseconds
//                            noise            sends junk lines and a notification before every answer
//                            ask              sends a request of its own with the same id before every answer
//                            ignore-term      ignores SIGTERM
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Json;
using quorvel::platform::json_text;
using quorvel::platform::parse_json;
using Clock = std::chrono::steady_clock;

std::string setting(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> list;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, ',');)
    if (!word.empty()) list.push_back(word);
  return list;
}

class AppServer {
 public:
  explicit AppServer(std::vector<std::string> args) : args_(std::move(args)), behaviours_(words(setting("FAKE_CODEX_SERVER"))) {}

  int run() {
    if (has("ignore-term")) ::signal(SIGTERM, SIG_IGN);
    Json env = Json::object();
    for (const auto& [name, value] : quorvel::platform::process::environment())
      for (const char* prefix : {"ANTHROPIC_", "CODEX_", "OPENAI_", "CLAUDE_CODE_"})
        if (name.starts_with(prefix)) env[name] = value;
    log({{"start", args_}, {"cwd", fs::current_path().string()}, {"env", env}});
    if (has("exit")) return 0;
    std::string buffer;
    while (true) {
      int wait = -1;
      if (completion_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*completion_ - Clock::now()).count();
        wait = static_cast<int>(std::max<long long>(0, left));
      }
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, wait) == 0) {
        complete_sign_in();
        continue;
      }
      char chunk[4096];
      auto got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        auto line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        Json message = parse_json(line);
        log({{"received", message}});
        // Notifications and the client's answers to the server's own requests get no answer.
        if (!message.contains("id") || !message.contains("method")) continue;
        if (!answer(message)) return 0;
      }
    }
  }

 private:
  bool has(const std::string& word) const {
    return std::find(behaviours_.begin(), behaviours_.end(), word) != behaviours_.end();
  }

  // The value of "NAME=VALUE" for `name` and `method`: VALUE after "METHOD" (and ":").
  std::optional<std::string> option(const std::string& name, const std::string& method) const {
    for (const auto& word : behaviours_) {
      auto prefix = name + "=" + method;
      if (word == prefix) return "";
      if (word.starts_with(prefix + ":")) return word.substr(prefix.size() + 1);
    }
    return std::nullopt;
  }

  void log(const Json& entry) {
    auto path = setting("FAKE_CODEX_LOG");
    if (!path.empty()) std::ofstream(path, std::ios::app) << json_text(entry) << "\n";
  }

  void write(const Json& message) {
    auto line = json_text(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  fs::path auth_file() const { return fs::path(setting("CODEX_HOME", ".")) / "auth.json"; }

  Json account() const {
    auto given = setting("FAKE_CODEX_ACCOUNT");
    if (!given.empty()) return parse_json(given);
    if (!fs::exists(auth_file())) return nullptr;
    return {{"type", "chatgpt"}, {"email", "owner@example.com"}, {"planType", "plus"}};
  }

  void complete_sign_in() {
    if (!completion_) return;
    completion_.reset();
    std::ofstream(auth_file()) << R"({"type": "chatgpt", "token": "fake-token"})";
    write({{"method", "account/updated"}, {"params", {{"authMode", "chatgpt"}}}});
    write({{"method", "account/login/completed"}, {"params", {{"loginId", login_id_}, {"success", true}}}});
  }

  Json result(const std::string& method, const Json& params) {
    if (method == "initialize") return {{"userAgent", "codex-cli/0.153.4"}};
    if (method == "account/read") return {{"account", account()}, {"requiresOpenaiAuth", true}};
    if (method == "account/logout") {
      fs::remove(auth_file());
      return Json::object();
    }
    if (method == "account/login/start") {
      login_id_ = "login-" + std::to_string(::getpid());
      Json started = {{"type", "chatgptDeviceCode"}, {"loginId", login_id_}};
      auto url = setting("FAKE_CODEX_LOGIN_URL", "https://auth.openai.com/codex/device");
      if (url != "none") started["verificationUrl"] = url;
      auto code = setting("FAKE_CODEX_LOGIN_CODE", "CODE-" + std::to_string(::getpid()));
      if (code != "none") started["userCode"] = code;
      auto after = setting("FAKE_CODEX_LOGIN_AFTER");
      if (!after.empty()) completion_ = Clock::now() + std::chrono::milliseconds(std::stol(after));
      return started;
    }
    if (method == "model/list")
      return {{"data", Json::array({{{"model", "gpt-5-codex"}, {"displayName", "GPT-5 Codex"}, {"hidden", false}}})},
              {"nextCursor", nullptr}};
    return nullptr;
  }

  // Answers one request; false when the server is to end instead.
  bool answer(const Json& request) {
    auto method = request.value("method", std::string());
    if (option("exit-on", method)) return false;
    if (has("silent")) return true;
    if (auto delay = option("delay", method)) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(*delay)));
    if (has("noise")) {
      std::fputs("not json at all\n\n[1, 2]\n", stdout);
      write({{"method", "noise/notice"}, {"params", Json::object()}});
    }
    if (has("ask")) write({{"id", request["id"]}, {"method", "item/commandExecution/requestApproval"}, {"params", Json::object()}});
    Json reply = {{"id", request["id"]}};
    auto value = result(method, request.value("params", Json::object()));
    if (option("error", method) || value.is_null()) {
      reply["error"] = {{"code", -32600}, {"message", "secret server detail"}};
    } else if (!option("bare", method)) {
      reply["result"] = value;
    }
    write(reply);
    return !option("exit-after", method);
  }

  std::vector<std::string> args_;
  std::vector<std::string> behaviours_;
  std::optional<Clock::time_point> completion_;
  std::string login_id_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"--version"}) {
    auto line = "codex-cli " + setting("FAKE_CODEX_VERSION", "0.153.4") + "\n";
    std::fputs(line.c_str(), setting("FAKE_CODEX_VERSION_STDERR") == "1" ? stderr : stdout);
    return std::atoi(setting("FAKE_CODEX_EXIT", "0").c_str());
  }
  if (!args.empty() && args[0] == "app-server") return AppServer(args).run();
  auto agent = fs::read_symlink("/proc/self/exe").parent_path() / "fake-agent";
  std::vector<char*> agent_argv = {const_cast<char*>(agent.c_str())};
  for (int i = 1; i < argc; ++i) agent_argv.push_back(argv[i]);
  agent_argv.push_back(nullptr);
  ::execv(agent.c_str(), agent_argv.data());
  std::perror("fake-codex: the fake agent could not be started");
  return 127;
}
