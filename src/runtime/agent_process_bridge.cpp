// The terminal bridge: owns one pseudo-terminal per agent session and the
// per-session controls, speaking JSON lines on standard input and output.
//
// One thread and one poll loop: request lines, terminal output and child exits are
// handled in arrival order, so answers and events never interleave on a line. Every
// child is the leader of its own session and process group; killing a session, the
// end of standard input and SIGTERM end whole groups (hang-up and SIGTERM first,
// SIGKILL after a bound), so an agent that ignores its hang-up is never left behind.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "runtime/components.h"

extern char** environ;

namespace quorvel::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto GROUP_BOUND = std::chrono::seconds(2);
constexpr std::size_t INPUT_LIMIT = 4 * 1024 * 1024;  // typed input waiting for a terminal that does not read
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Reads of one terminal per turn of the loop: an agent that prints without pause must
// not keep the loop from the requests and the other terminals. The pseudo-terminal of
// an exited agent holds a bounded remainder, read with the larger allowance.
constexpr int TURN_READS = 1;
constexpr int FINAL_READS = 64;

int signal_pipe[2] = {-1, -1};

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json default_controls() {
  return {{"paused", false},         {"halted", false},           {"autoDeliveryPaused", false},
          {"gatedTools", Json::array()}, {"pendingSteers", Json::array()}, {"deny", {{"deny", false}, {"reason", ""}}}};
}

// The length of a trailing UTF-8 sequence that the next read may complete.
std::size_t incomplete_tail(const std::string& bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
  }
  return 0;
}

struct Terminal {
  pid_t pid = -1;
  int master = -1;
  std::string command;
  std::string cwd;
  double last_output = 0;
  bool has_output = false;
  std::string partial;  // bytes of an unfinished UTF-8 character
  std::string input;    // typed input not yet taken by the terminal
  bool exited = false;
  int status = 0;
};

// A process group being ended: SIGKILL once the bound has passed.
struct Ending {
  pid_t group;
  Clock::time_point deadline;
};

class Bridge {
 public:
  int run() {
    std::string pending;
    char buffer[READ_CHUNK];
    bool input_open = true;
    while (input_open) {
      std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
      std::vector<std::string> order;
      for (auto& [id, terminal] : terminals_) {
        if (terminal.master < 0) continue;
        short events = POLLIN;
        if (!terminal.input.empty()) events |= POLLOUT;
        fds.push_back({terminal.master, events, 0});
        order.push_back(id);
      }
      ::poll(fds.data(), fds.size(), 100);
      if (fds[1].revents) break;
      if (fds[0].revents) {
        auto count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0 && !(count < 0 && errno == EINTR)) {
          input_open = false;
        } else if (count > 0) {
          pending.append(buffer, count);
          for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            answer(line);
          }
        }
      }
      for (std::size_t i = 0; i < order.size(); ++i) {
        auto found = terminals_.find(order[i]);
        if (found == terminals_.end() || found->second.master != fds[i + 2].fd) continue;
        if (fds[i + 2].revents & POLLOUT) flush_input(found->second);
        if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) drain(found->first, found->second, TURN_READS);
      }
      reap();
      end_groups(false);
    }
    shut_down();
    return 0;
  }

 private:
  void emit(const Json& line) {
    auto text = platform::json_text(line) + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      auto written = ::write(STDOUT_FILENO, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // the service has gone; the end of our input follows
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  void answer(const std::string& line) {
    if (platform::text::trim(line).empty()) return;
    Json request;
    try {
      request = platform::parse_json(line);
    } catch (const std::exception& failure) {
      std::cerr << "agent-process-bridge: unreadable request line: " << failure.what() << std::endl;
      return;
    }
    if (!request.is_object() || !request.contains("requestId")) {
      std::cerr << "agent-process-bridge: request without requestId ignored" << std::endl;
      return;
    }
    Json reply = {{"requestId", request["requestId"]}};
    try {
      reply["ok"] = true;
      reply["result"] = perform(request);
    } catch (const std::exception& failure) {
      reply.erase("result");
      reply["ok"] = false;
      reply["error"] = failure.what();
    }
    emit(reply);
  }

  static std::string text(const Json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_string()) throw UserError(std::string("Missing ") + key + ".");
    return found->get<std::string>();
  }

  Terminal& terminal(const std::string& sid) {
    auto found = terminals_.find(sid);
    if (found == terminals_.end() || found->second.exited) throw UserError("no pty: " + sid);
    return found->second;
  }

  Json& controls(const std::string& sid) {
    auto& state = controls_[sid];
    if (state.is_null()) state = default_controls();
    return state;
  }

  Json perform(const Json& request) {
    auto action = request.value("action", "");
    if (action == "spawn") return spawn(request.at("options"));
    if (action == "list") return list();
    auto sid = text(request, "sessionId");
    if (action == "write") return write(sid, text(request, "data"));
    if (action == "kill") return kill(sid);
    if (action == "resize" || action == "redraw") return resize(sid, request, action == "redraw");
    if (action == "control") return control(sid, request);
    if (action == "boundary") return boundary(sid, request);
    if (action == "restore-controls") {
      auto& state = controls(sid);
      state = default_controls();
      if (request.contains("controls") && request["controls"].is_object())
        for (const auto& [key, value] : request["controls"].items())
          if (state.contains(key)) state[key] = value;
      return state;
    }
    throw UserError("Unknown agent process action.");
  }

  Json spawn(const Json& options) {
    auto sid = text(options, "id");
    if (auto found = terminals_.find(sid); found != terminals_.end() && !found->second.exited)
      throw UserError("A terminal is already running for this session.");
    auto command = text(options, "command");
    auto cwd = text(options, "cwd");
    std::vector<std::string> args = {command};
    for (const auto& arg : options.value("args", Json::array())) args.push_back(arg.get<std::string>());
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string pair = *entry;
      auto equals = pair.find('=');
      if (equals != std::string::npos) env[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    // The agent tool runs in this terminal, driven as an interactive one, whatever
    // terminal or batch run the service itself was started from.
    env["TERM"] = "xterm-256color";
    env.erase("CI");
    auto overrides = options.value("env", Json::object());
    for (const auto& [key, value] : overrides.items()) env[key] = value.get<std::string>();
    winsize size{};
    size.ws_col = static_cast<unsigned short>(options.value("cols", 100));
    size.ws_row = static_cast<unsigned short>(options.value("rows", 30));

    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& pair : env_text) envp.push_back(pair.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Unavailable("The terminal could not be created.");
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
      ::close(report[0]);
      ::close(report[1]);
      throw Unavailable(std::string("The terminal could not be created: ") + std::strerror(errno));
    }
    if (pid == 0) start_child(report[1], cwd, argv, envp);
    ::close(report[1]);
    int failure = 0;
    auto got = ::read(report[0], &failure, sizeof failure);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
      ::close(master);
      ::waitpid(pid, nullptr, 0);
      throw UserError("The agent program could not be started: " + std::string(std::strerror(failure)));
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    Terminal terminal;
    terminal.pid = pid;
    terminal.master = master;
    terminal.command = command;
    terminal.cwd = cwd;
    terminals_[sid] = std::move(terminal);
    controls(sid);
    return {{"pid", pid}};
  }

  [[noreturn]] static void start_child(int report, const std::string& cwd, std::vector<char*>& argv,
                                       std::vector<char*>& envp) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int failure = 0;
    if (::chdir(cwd.c_str()) != 0) {
      failure = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    [[maybe_unused]] auto written = ::write(report, &failure, sizeof failure);
    ::_exit(127);
  }

  Json write(const std::string& sid, const std::string& data) {
    auto& term = terminal(sid);
    if (term.input.size() + data.size() > INPUT_LIMIT)
      throw Unavailable("The agent's terminal is not reading its input.");
    term.input += data;
    flush_input(term);
    return {{"written", data.size()}};
  }

  void flush_input(Terminal& term) {
    while (!term.input.empty() && term.master >= 0) {
      auto written = ::write(term.master, term.input.data(), term.input.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // full: poll reports when it can take more
      term.input.erase(0, static_cast<std::size_t>(written));
    }
  }

  Json kill(const std::string& sid) {
    auto& term = terminal(sid);
    end_group(term.pid);
    return {{"killed", true}};
  }

  void end_group(pid_t group) {
    ::kill(-group, SIGHUP);
    ::kill(-group, SIGTERM);
    ::kill(-group, SIGCONT);
    ending_.push_back({group, Clock::now() + GROUP_BOUND});
  }

  Json resize(const std::string& sid, const Json& request, bool redraw) {
    auto& term = terminal(sid);
    winsize size{};
    ::ioctl(term.master, TIOCGWINSZ, &size);
    if (!redraw) {
      size.ws_col = static_cast<unsigned short>(request.at("cols").get<int>());
      size.ws_row = static_cast<unsigned short>(request.at("rows").get<int>());
    }
    ::ioctl(term.master, TIOCSWINSZ, &size);
    // Setting an unchanged size sends no signal, so a redraw asks for one itself.
    if (redraw) ::kill(-term.pid, SIGWINCH);
    return {{"cols", size.ws_col}, {"rows", size.ws_row}};
  }

  Json control(const std::string& sid, const Json& request) {
    auto& state = controls(sid);
    auto name = text(request, "control");
    auto value = request.contains("value") ? request["value"] : Json(true);
    bool on = platform::truthy(value);
    if (name == "halt") {
      state["halted"] = on;
    } else if (name == "pause") {
      state["paused"] = on;
    } else if (name == "pause-auto-delivery") {
      state["autoDeliveryPaused"] = on;
    } else if (name == "resume") {
      state["halted"] = false;
      state["paused"] = false;
    } else if (name == "steer") {
      auto words = request.value("text", "");
      if (platform::text::trim(words).empty()) throw UserError("Enter steering text.");
      state["pendingSteers"].push_back(words);
    } else if (name == "deny-tools") {
      state["deny"] = {{"deny", on}, {"reason", on ? request.value("text", "") : ""}};
    } else if (name == "gate-tool") {
      auto tool = text(request, "tool");
      auto& gated = state["gatedTools"];
      Json kept = Json::array();
      for (const auto& entry : gated)
        if (entry != tool) kept.push_back(entry);
      if (on) kept.push_back(tool);
      gated = kept;
    } else {
      throw UserError("Unknown agent control.");
    }
    return state;
  }

  Json boundary(const std::string& sid, const Json& request) {
    auto& state = controls(sid);
    Json answer = state;
    bool consume = request.value("consumeSteer", false) == true;
    if (consume && !state["pendingSteers"].empty()) {
      std::string steer;
      for (const auto& words : state["pendingSteers"]) steer += (steer.empty() ? "" : "\n") + words.get<std::string>();
      answer["steer"] = steer;
      state["pendingSteers"] = Json::array();
      answer["pendingSteers"] = Json::array();
    }
    return answer;
  }

  Json list() {
    Json entries = Json::array();
    for (const auto& [sid, term] : terminals_)
      entries.push_back({{"id", sid},
                         {"pid", term.pid},
                         {"command", term.command},
                         {"cwd", term.cwd},
                         {"lastOutputAt", term.has_output ? Json(term.last_output) : Json(nullptr)},
                         {"hasOutput", term.has_output}});
    return entries;
  }

  // Up to `reads` reads of the terminal's output, each sent on as one event.
  void drain(const std::string& sid, Terminal& term, int reads) {
    char buffer[READ_CHUNK];
    while (term.master >= 0 && reads-- > 0) {
      auto count = ::read(term.master, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      if (count <= 0) {
        // EIO: every holder of the terminal's other side has gone.
        ::close(term.master);
        term.master = -1;
        return;
      }
      term.partial.append(buffer, static_cast<std::size_t>(count));
      auto keep = incomplete_tail(term.partial);
      auto whole = term.partial.substr(0, term.partial.size() - keep);
      term.partial.erase(0, term.partial.size() - keep);
      if (whole.empty()) continue;
      term.has_output = true;
      term.last_output = wall_now();
      emit({{"event", "output"}, {"sessionId", sid}, {"data", platform::files::utf8_replace_invalid(whole)}});
    }
  }

  void reap() {
    for (auto it = terminals_.begin(); it != terminals_.end();) {
      auto& [sid, term] = *it;
      if (!term.exited) {
        int status = 0;
        if (::waitpid(term.pid, &status, WNOHANG) == term.pid) {
          term.exited = true;
          term.status = status;
        }
      }
      if (!term.exited) {
        ++it;
        continue;
      }
      if (term.master >= 0) drain(sid, term, FINAL_READS);
      if (term.master >= 0) ::close(term.master);
      // What the leader left in its group goes with it.
      if (::kill(-term.pid, 0) == 0) end_group(term.pid);
      Json data = WIFEXITED(term.status) ? Json{{"exitCode", WEXITSTATUS(term.status)}, {"signal", nullptr}}
                                         : Json{{"exitCode", nullptr}, {"signal", WTERMSIG(term.status)}};
      emit({{"event", "exit"}, {"sessionId", sid}, {"data", data}});
      it = terminals_.erase(it);
    }
  }

  // SIGKILL for every group whose bound has passed (all of them with `now`); forgets
  // groups that are empty.
  void end_groups(bool now) {
    for (auto it = ending_.begin(); it != ending_.end();) {
      while (::waitpid(-it->group, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-it->group, 0) != 0) {
        it = ending_.erase(it);
        continue;
      }
      if (now || Clock::now() >= it->deadline) ::kill(-it->group, SIGKILL);
      ++it;
    }
  }

  void shut_down() {
    for (auto& [sid, term] : terminals_)
      if (!term.exited) end_group(term.pid);
    auto deadline = Clock::now() + GROUP_BOUND;
    while (!ending_.empty() && Clock::now() < deadline) {
      for (auto& [sid, term] : terminals_)
        if (term.master >= 0) drain(sid, term, TURN_READS);
      reap();
      end_groups(false);
      ::poll(nullptr, 0, 20);
    }
    end_groups(true);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::map<std::string, Terminal> terminals_;
  std::map<std::string, Json> controls_;
  std::vector<Ending> ending_;
};

}  // namespace

int agent_process_bridge(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "Use --component agent-process-bridge." << std::endl;
    return 2;
  }
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = [](int) { [[maybe_unused]] auto written = ::write(signal_pipe[1], "t", 1); };
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  return Bridge().run();
}

}  // namespace quorvel::runtime
