// A stand-in for the agent command-line tool, started by the terminal bridge in a
// real pseudo-terminal (tests put it on PATH under the tool's name).
//
// It reads its arguments as the tool does (--settings FILE, --session-id or --resume
// ID, --mcp-config, --append-system-prompt-file, ...) and the tool settings file,
// whose `hooks` name one shell command per lifecycle event. It shows the
// folder-trust screen for its working directory, then reports SessionStart, and
// waits for input. A bracketed paste (ESC [200~ ... ESC [201~) is echoed as typed
// text; Enter submits the pasted and typed text as one prompt: UserPromptSubmit,
// then for each scripted tool PreToolUse and, when allowed, PostToolUse, then the
// reply and Stop. Each hook runs its command through /bin/sh with the hook event
// as JSON on standard input and reads the hook reply from standard output.
//
// Script: the file named by the environment variable FAKE_AGENT_SCRIPT, read once
// at start; without the variable, as in a protected worker container, which gets no
// environment, "fake-agent-script.txt" in its working folder (neither: every default). One directive per line, "#" starts a comment:
//   trust yes|exit|none   trust screen with the highlight on the trust option (default),
//                         on the exit option, or no trust screen at all
//   echo on|off           echo pastes (default on); off: pastes are taken silently
//   placeholder N         pastes longer than N characters show "[Pasted text #K +L lines]",
//                         and Enter submits them as a prompt wrapped in <pasted_content>
//   submit hook|ignore    Enter reports UserPromptSubmit (default), or starts the turn silently
//   tool NAME JSON        a tool use of every turn, with its input (repeatable, in order)
//   respond JSON          the `tool_response` of the tool use before it (default {"ok": true}),
//                         as Codex reports its image tool's pictures
//   mcp NAME JSON         a call of the quorvel MCP tool NAME in every turn, in order with
//                         the tool uses: PreToolUse for mcp__quorvel__NAME, the call through
//                         the server command of --mcp-config when allowed, then PostToolUse
//                         with its answer; a text "$REQUEST_ID" in JSON stands for the id
//                         after "Structured project request " in the turn's prompt, and
//                         "$MESSAGE_ID" for the id after "workflow_result with messageId "
//   reply TEXT            the final answer of every turn (default "Done.")
//   stall                 a turn never ends: no reply, no Stop
//   fail TEXT             a turn's model requests fail: as Codex does, it shows "\u25a0 TEXT"
//                         and sends no Stop
//   hold PATH             an admitted turn waits until the file PATH exists, then goes on
//   linger PATH           after its tool uses, a turn waits until the file PATH exists
//                         before its reply and Stop
//   crash CODE            a turn ends the process with exit status CODE
//   flood BYTES           a turn prints BYTES of output before its reply
//   redraw N              before it echoes a paste, the screen is redrawn N times, one
//                         short write a millisecond, as a tool animating its status does
//   ignore-hangup         ignore SIGHUP and SIGTERM (only SIGKILL ends the process)
//   only TEXT             the directives after it, up to the next `only`, count only for an
//                         agent whose system prompt (the file of --append-system-prompt-file)
//                         holds TEXT; `only` alone ends the section
//   transcript            keep a transcript as the real tool does: every hook event names
//                         `<config>/projects/<cwd, "/" as "-">/<session id>.jsonl` (config:
//                         CLAUDE_CONFIG_DIR, else ~/.claude), written from the first
//                         prompt's admission on: the user's prompt, one assistant entry
//                         per content block sharing the message's `id`, with `usage`
//                         (output counts rising to the message's own), and tool results
//   usage IN OUT          the input and output tokens of each model message (default 10 5)
//   reject TOOL           a turn's model first calls TOOL with input the tool finds no
//                         JSON in: the transcript's tool result is the real tool's error
//                         (repeatable; no hook runs for such a call)
//   model JSON            each turn, before its tool uses, POSTs JSON to ANTHROPIC_BASE_URL's
//                         /v1/messages (with content-type, anthropic-version, anthropic-beta,
//                         an x-api-key and an x-other header of its own) and logs "model" with
//                         the answer's status and body
//   log PATH              append one JSON line per step: start (args, settings),
//                         trust (key), paste (text), prompt (text), hook (name,
//                         event, reply, `started`), mcp (name, arguments, answer,
//                         `error`), exit; each with the wall-clock `time`
// Ctrl-C (code 3) ends a running turn at once (no Stop).
//
// The tool's own commands, submitted as the whole input, run without UserPromptSubmit
// as Claude Code 2.1.351 runs them: "/compact [instructions]" reports PreCompact, then
// SessionStart "compact" with the same conversation id; "/clear" reports SessionEnd
// ("clear", the old id), then SessionStart "clear" with a new conversation id. A paste
// shown as its placeholder is never a command.
//
// Started as the Codex tool (through the fake codex, with "--profile NAME"), it reads
// its hooks from the profile CODEX_HOME/NAME.config.toml instead (the `command` of each
// "[[hooks.EVENT.hooks]]" table), shows no trust screen, takes the id after "resume"
// as its conversation, and runs its first positional argument as the first prompt
// right after SessionStart. Its start log entry then carries the profile's text too.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/loopback_http.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace {

using quorvel::Json;
using quorvel::platform::json_text;
using quorvel::platform::parse_json;

// One tool use of a turn; `mcp` ones are called through the quorvel MCP server.
struct Use {
  std::string name;
  Json input;
  bool mcp = false;
  Json response = {{"ok", true}};
};

struct Script {
  std::string trust = "yes";
  bool echo = true;
  long placeholder = -1;
  bool submit_hook = true;
  std::vector<Use> tools;
  std::string reply = "Done.";
  bool stall = false;
  std::string fail;
  int crash = -1;
  long flood = 0;
  long redraw = 0;
  bool ignore_hangup = false;
  std::string log;
  std::string hold;
  bool transcript = false;
  long input_tokens = 10, output_tokens = 5;
  std::vector<std::string> rejected;
  std::string linger;
  Json model;
};

Script read_script(const std::string& system) {
  Script script;
  const char* path = std::getenv("FAKE_AGENT_SCRIPT");
  if (!path && ::access("fake-agent-script.txt", R_OK) == 0) path = "fake-agent-script.txt";
  if (!path) return script;
  std::ifstream in(path);
  std::string line;
  bool mine = true;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (directive.empty() || directive[0] == '#') continue;
    if (directive == "only") mine = rest.empty() || system.find(rest) != std::string::npos;
    if (!mine) continue;
    if (directive == "trust") script.trust = rest;
    if (directive == "echo") script.echo = rest != "off";
    if (directive == "placeholder") script.placeholder = std::stol(rest);
    if (directive == "submit") script.submit_hook = rest != "ignore";
    if (directive == "reply") script.reply = rest;
    if (directive == "stall") script.stall = true;
    if (directive == "fail") script.fail = rest;
    if (directive == "crash") script.crash = std::stoi(rest);
    if (directive == "flood") script.flood = std::stol(rest);
    if (directive == "redraw") script.redraw = std::stol(rest);
    if (directive == "ignore-hangup") script.ignore_hangup = true;
    if (directive == "log") script.log = rest;
    if (directive == "hold") script.hold = rest;
    if (directive == "transcript") script.transcript = true;
    if (directive == "usage") std::istringstream(rest) >> script.input_tokens >> script.output_tokens;
    if (directive == "reject") script.rejected.push_back(rest);
    if (directive == "linger") script.linger = rest;
    if (directive == "model") script.model = parse_json(rest);
    if (directive == "respond" && !script.tools.empty()) script.tools.back().response = parse_json(rest);
    if (directive == "tool" || directive == "mcp") {
      auto space = rest.find(' ');
      script.tools.push_back({rest.substr(0, space),
                              space == std::string::npos ? Json::object() : parse_json(rest.substr(space + 1)),
                              directive == "mcp"});
    }
  }
  return script;
}

double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Agent {
 public:
  Agent(Script script, std::vector<std::string> args) : script_(std::move(script)), args_(std::move(args)) {
    for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
      if (args_[i] == "--settings") settings_ = parse_json(read(args_[i + 1]));
      if (args_[i] == "--session-id" || args_[i] == "--resume") conversation_ = args_[i + 1];
    }
    if (auto profile = value_of("--profile")) read_profile(*profile);
    char here[4096];
    cwd_ = ::getcwd(here, sizeof here) ? here : ".";
    if (script_.transcript) {
      const char* config = std::getenv("CLAUDE_CONFIG_DIR");
      std::string folder = config && *config ? config : std::string(std::getenv("HOME")) + "/.claude";
      std::string named = cwd_;
      for (auto& c : named)
        if (c == '/') c = '-';
      folder += "/projects/" + named;
      std::filesystem::create_directories(folder);
      transcript_ = folder + "/" + conversation_ + ".jsonl";
    }
  }

  int run() {
    Json started = {{"step", "start"}, {"args", args_}, {"settings", settings_}, {"cwd", cwd_}};
    if (codex_) started["profile"] = profile_;
    log(started);
    if (!codex_ && script_.trust != "none" && !confirm_trust()) return finish(1);
    hook("SessionStart", {{"source", codex_ && !fresh_conversation_ ? "resume" : "startup"}});
    if (!first_prompt_.empty()) turn(first_prompt_);
    show("\r\n\x1b[1m>\x1b[0m ");
    std::string prompt;
    bool placeheld = false;
    while (true) {
      int c = next();
      if (c < 0) return finish(0);
      if (c == '\x1b' && peek_paste()) {
        auto pasted = read_paste();
        if (pasted.empty() && eof_) return finish(0);
        log({{"step", "paste"}, {"text", pasted}});
        prompt += pasted;
        placeheld = placeheld || show_paste(pasted);
      } else if (c == '\r') {
        if (!prompt.empty()) submit(prompt, placeheld);
        prompt.clear();
        placeheld = false;
        show("\r\n\x1b[1m>\x1b[0m ");
      } else if (c == 3) {
        prompt.clear();
        placeheld = false;
      } else if (c >= 32) {
        prompt += static_cast<char>(c);
        if (script_.echo) show(std::string(1, static_cast<char>(c)));
      }
    }
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<std::string> value_of(const std::string& flag) const {
    for (std::size_t i = 0; i + 1 < args_.size(); ++i)
      if (args_[i] == flag) return args_[i + 1];
    return std::nullopt;
  }

  // The Codex profile's hook commands, in the shape of the tool settings' `hooks`; the
  // conversation to resume and the first prompt from the arguments.
  void read_profile(const std::string& name) {
    codex_ = true;
    const char* home = std::getenv("CODEX_HOME");
    profile_ = read(std::string(home ? home : ".") + "/" + name + ".config.toml");
    std::istringstream lines(profile_);
    std::string line, event;
    Json hooks = Json::object();
    while (std::getline(lines, line)) {
      if (line.starts_with("[[hooks.") && line.ends_with(".hooks]]")) event = line.substr(8, line.size() - 16);
      else if (line.starts_with("[")) event.clear();
      else if (!event.empty() && line.starts_with("command = "))
        hooks[event] = Json::array({{{"hooks", Json::array({{{"command", parse_json(line.substr(10))}}})}}});
    }
    settings_ = {{"hooks", hooks}};
    for (std::size_t i = 0; i < args_.size(); ++i) {
      const auto& arg = args_[i];
      if (arg == "resume" && i + 1 < args_.size()) conversation_ = args_[++i];
      else if (arg == "--profile" || arg == "--model" || arg == "-c") ++i;
      else if (!arg.starts_with("-") && first_prompt_.empty()) first_prompt_ = arg;
    }
    if (conversation_.empty()) fresh_conversation_ = true, conversation_ = quorvel::platform::uuid::v4();
  }

  void show(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void call_model() {
    const char* base = std::getenv("ANTHROPIC_BASE_URL");
    auto answer = quorvel::platform::loopback::post(
        std::string(base ? base : "http://127.0.0.1:1") + "/v1/messages",
        {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"anthropic-beta", "fake-beta"},
         {"x-api-key", "container-key"}, {"x-other", "fake"}},
        json_text(script_.model), std::chrono::seconds(60), 1 << 20);
    log({{"step", "model"}, {"status", answer.status}, {"body", answer.body}});
  }

  void log(Json entry) {
    if (script_.log.empty()) return;
    entry["time"] = wall();
    // One appending write per line: the agents of several sessions may share the log.
    const auto line = json_text(entry) + "\n";
    int fd = ::open(script_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

  int finish(int status) {
    log({{"step", "exit"}, {"status", status}});
    return status;
  }

  // One byte of input; -1 at the end of input.
  int next() {
    if (!pushed_.empty()) {
      int c = static_cast<unsigned char>(pushed_.front());
      pushed_.erase(0, 1);
      return c;
    }
    char c;
    auto got = ::read(STDIN_FILENO, &c, 1);
    if (got <= 0) {
      eof_ = true;
      return -1;
    }
    return static_cast<unsigned char>(c);
  }

  // After an ESC: true when "[200~" follows; other bytes are kept for next().
  bool peek_paste() {
    std::string seen;
    for (char expected : std::string("[200~")) {
      int c = next();
      if (c < 0) break;
      seen += static_cast<char>(c);
      if (c != expected) {
        pushed_ = seen + pushed_;
        return false;
      }
    }
    return seen == "[200~";
  }

  // The paste up to ESC [201~, taken as inert text.
  std::string read_paste() {
    const std::string end = "\x1b[201~";
    std::string text;
    while (true) {
      int c = next();
      if (c < 0) return text;
      text += static_cast<char>(c);
      if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
        text.erase(text.size() - end.size());
        return text;
      }
    }
  }

  // Echoes the paste the way a full-screen tool redraws its input: coloured, wrapped
  // at the terminal's width with cursor movements, line feeds as new lines. True when
  // it showed the placeholder instead.
  bool show_paste(const std::string& text) {
    if (!script_.echo) return false;
    for (long frame = 0; frame < script_.redraw; ++frame) {
      show("\x1b[s\x1b[1;1H" + std::string(1, "|/-\\"[frame % 4]) + "\x1b[u");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (script_.placeholder >= 0 && static_cast<long>(text.size()) > script_.placeholder) {
      long lines = 1;
      for (char c : text) lines += c == '\n';
      show("\x1b[2m[Pasted text #" + std::to_string(++pastes_) + " +" + std::to_string(lines) + " lines]\x1b[0m");
      return true;
    }
    std::string shown = "\x1b[36m";
    int column = 2;
    for (char c : text) {
      if (c == '\n' || c == '\r') {
        shown += "\r\n";
        column = 0;
        continue;
      }
      if (column == 98) {
        shown += "\x1b[0m\r\n\x1b[2K\x1b[36m";
        column = 0;
      }
      shown += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
    show(shown + "\x1b[0m");
    return false;
  }

  // Enter on the input `text`: one of the tool's own commands, or a prompt.
  void submit(const std::string& text, bool placeheld) {
    if (placeheld) return turn("<pasted_content>\n" + text + "\n</pasted_content>");
    std::string typed(quorvel::platform::text::trim(text));
    if (typed == "/compact" || typed.starts_with("/compact ")) {
      log({{"step", "command"}, {"text", typed}});
      hook("PreCompact", {{"trigger", "manual"}, {"custom_instructions", typed.substr(std::min<std::size_t>(typed.size(), 9))}});
      hook("SessionStart", {{"source", "compact"}});
      show("\r\nCompacted.");
      return;
    }
    if (typed == "/clear") {
      log({{"step", "command"}, {"text", typed}});
      hook("SessionEnd", {{"reason", "clear"}});
      conversation_ = quorvel::platform::uuid::v4();
      auto started = hook("SessionStart", {{"source", "clear"}});
      if (stopped(started)) show("\r\n" + started.value("stopReason", std::string("Stopped.")));
      return;
    }
    turn(text);
  }

  void draw_trust(bool on_trust) {
    show("\x1b[2J\x1b[H\x1b[1mAccessing workspace:\x1b[0m\r\n\r\n " + cwd_ +
         "\r\n\r\n Quick safety check: Is this a project you created or one you trust?\r\n\r\n" +
         (on_trust ? " \xe2\x9d\xaf 1. Yes, I trust this folder\r\n   2. No, exit\r\n"
                   : "   1. Yes, I trust this folder\r\n \xe2\x9d\xaf 2. No, exit\r\n") +
         "\r\n Enter to confirm \xc2\xb7 Esc to cancel\r\n");
  }

  bool confirm_trust() {
    bool on_trust = script_.trust != "exit";
    draw_trust(on_trust);
    while (true) {
      int c = next();
      if (c < 0) return false;
      if (c == '\r') {
        log({{"step", "trust"}, {"key", "enter"}, {"trusted", on_trust}});
        show("\x1b[2J\x1b[H");
        return on_trust;
      }
      if (c == '\x1b' && next() == '[') {
        int key = next();
        if (key == 'A' || key == 'B') {
          log({{"step", "trust"}, {"key", key == 'B' ? "down" : "up"}});
          on_trust = !on_trust;
          draw_trust(on_trust);
        }
      }
    }
  }

  Json hook(const std::string& name, Json fields) {
    Json event = {{"hook_event_name", name}, {"session_id", conversation_}, {"cwd", cwd_}, {"transcript_path", transcript_}};
    for (auto& [key, value] : fields.items()) event[key] = value;
    Json reply = Json::object();
    auto command = command_for(name);
    if (command.empty()) return reply;
    auto started = wall();
    auto result = quorvel::platform::process::run({"/bin/sh", "-c", command}, json_text(event),
                                                  std::chrono::seconds(25));
    try {
      auto text = result.out.substr(0, result.out.find('\n'));
      reply = text.empty() ? Json::object() : parse_json(text);
    } catch (const std::exception&) {
      reply = {{"unreadable", result.out}};
    }
    log({{"step", "hook"}, {"name", name}, {"event", event}, {"status", result.status}, {"reply", reply},
         {"stderr", result.err}, {"started", started}});
    return reply;
  }

  std::string command_for(const std::string& name) {
    auto hooks = settings_.value("hooks", Json::object());
    if (!hooks.contains(name) || hooks[name].empty()) return "";
    return hooks[name][0]["hooks"][0].value("command", "");
  }

  static bool stopped(const Json& reply) { return reply.is_object() && reply.value("continue", true) == false; }

  void turn(const std::string& prompt) {
    log({{"step", "prompt"}, {"text", prompt}});
    if (script_.submit_hook) {
      auto admitted = hook("UserPromptSubmit", {{"prompt", prompt}});
      if (stopped(admitted)) {
        show("\r\n" + admitted.value("stopReason", std::string("Held.")));
        return;
      }
    }
    int count = 0;
    ++turns_;
    record({{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}});
    for (const auto& tool : script_.rejected) {
      auto id = "toolu_" + std::to_string(turns_) + "_" + std::to_string(++count);
      model_message({{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", Json::object()}}});
      tool_result(id, "<tool_use_error>InputValidationError: " + tool +
                          " was called with input that could not be parsed as JSON</tool_use_error>", true);
    }
    while (!script_.hold.empty() && ::access(script_.hold.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (script_.flood > 0) {
      std::string line(99, 'x');
      for (long printed = 0; printed < script_.flood; printed += 101) show(line + "\r\n");
    }
    if (script_.crash >= 0) {
      finish(script_.crash);
      std::exit(script_.crash);
    }
    if (!script_.fail.empty()) {
      show("\r\n\xe2\x96\xa0 " + script_.fail);
      return;
    }
    if (script_.stall) {
      while (next() >= 0) {
      }
      std::exit(finish(0));
    }
    if (!script_.model.is_null()) call_model();
    for (const auto& use : script_.tools) {
      // Tool call ids are unique for the life of the agent, as the real tool's are.
      auto id = "toolu_" + std::to_string(turns_) + "_" + std::to_string(++count);
      auto tool = use.mcp ? "mcp__quorvel__" + use.name : use.name;
      auto input = use.mcp ? with_ids(use.input, prompt) : use.input;
      model_message({{{"type", "text"}, {"text", "Using " + tool + "."}},
                     {{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}});
      Json fields = {{"tool_name", tool}, {"tool_input", input}, {"tool_use_id", id}};
      auto decision = hook("PreToolUse", fields);
      auto specific = decision.value("hookSpecificOutput", Json::object());
      if (stopped(decision) || specific.value("permissionDecision", "") == "deny") {
        show("\r\n  \xe2\x8e\xbf " + tool + " denied");
        tool_result(id, "Permission denied.", true);
        continue;
      }
      show("\r\n  \xe2\x8e\xbf " + tool + " ran");
      fields["tool_response"] = use.mcp ? call_mcp(use.name, input) : use.response;
      tool_result(id, json_text(fields["tool_response"]), false);
      hook("PostToolUse", fields);
    }
    while (!script_.linger.empty() && ::access(script_.linger.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    model_message({{{"type", "text"}, {"text", script_.reply}}});
    show("\r\n" + script_.reply);
    hook("Stop", {{"last_assistant_message", script_.reply}, {"stop_hook_active", false}});
  }

  // Appends one transcript entry, stamped as the real tool stamps them.
  void record(Json entry) {
    if (transcript_.empty()) return;
    auto now = std::chrono::system_clock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t whole = std::chrono::system_clock::to_time_t(now);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::gmtime(&whole));
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    entry["uuid"] = "entry-" + std::to_string(::getpid()) + "-" + std::to_string(++entries_);
    entry["timestamp"] = std::string(stamp) + fraction + "Z";
    entry["sessionId"] = conversation_;
    entry["cwd"] = cwd_;
    std::ofstream(transcript_, std::ios::app) << json_text(entry) << "\n";
  }

  // One model message: one assistant entry per content block, all with the message's
  // id; the output count rises to the message's own with the last block.
  void model_message(const std::vector<Json>& blocks) {
    auto id = "msg_" + std::to_string(::getpid()) + "_" + std::to_string(++messages_);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      long output = i + 1 == blocks.size() ? script_.output_tokens : 1;
      record({{"type", "assistant"},
              {"message",
               {{"id", id},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-fake-model"},
                {"content", {blocks[i]}},
                {"usage",
                 {{"input_tokens", script_.input_tokens},
                  {"cache_creation_input_tokens", 0},
                  {"cache_read_input_tokens", 0},
                  {"output_tokens", output}}}}}});
    }
  }

  void tool_result(const std::string& id, const std::string& content, bool error) {
    record({{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", error}}}}}}});
  }

  // `input` with every text "$REQUEST_ID" or "$MESSAGE_ID" replaced by the id that
  // `prompt` names after that placeholder's lead.
  static Json with_ids(const Json& input, const std::string& prompt) {
    static const std::map<std::string, std::string> leads = {
        {"$REQUEST_ID", "Structured project request "}, {"$MESSAGE_ID", "workflow_result with messageId "}};
    if (input.is_string() && leads.count(input.get<std::string>())) {
      const std::string& lead = leads.at(input.get<std::string>());
      auto at = prompt.find(lead);
      return at == std::string::npos ? input : Json(prompt.substr(at + lead.size(), 36));
    }
    if (!input.is_structured()) return input;
    Json copy = input;
    for (auto& item : copy) item = with_ids(item, prompt);
    return copy;
  }

  // One JSON-RPC request to the quorvel MCP server, started on first use from the
  // --mcp-config file; the reply with the same id.
  Json rpc(const std::string& method, const Json& params) {
    if (!mcp_) {
      std::string config;
      for (std::size_t i = 0; i + 1 < args_.size(); ++i)
        if (args_[i] == "--mcp-config") config = args_[i + 1];
      auto server = parse_json(read(config))["mcpServers"]["quorvel"];
      std::vector<std::string> argv = {server["command"]};
      for (const auto& arg : server.value("args", Json::array())) argv.push_back(arg);
      mcp_ = std::make_unique<quorvel::platform::process::Child>(quorvel::platform::process::Child::Spec{argv, {}, {}});
      rpc("initialize", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "fake-agent"}, {"version", "1"}}}});
      mcp_->write(json_text(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}) + "\n");
    }
    auto id = ++requests_;
    mcp_->write(json_text(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}) + "\n");
    while (auto line = mcp_->read_line()) {
      auto reply = parse_json(*line);
      if (reply.value("id", Json()) == id) return reply;
    }
    throw std::runtime_error("the MCP server ended");
  }

  // Calls one tool; its answer (the parsed text) and whether it was an error, logged.
  Json call_mcp(const std::string& name, const Json& arguments) {
    Json entry = {{"step", "mcp"}, {"name", name}, {"arguments", arguments}};
    try {
      auto result = rpc("tools/call", {{"name", name}, {"arguments", arguments}}).value("result", Json::object());
      auto text = result["content"][0].value("text", "");
      entry["error"] = result.value("isError", false);
      entry["answer"] = entry["error"] == true ? Json(text) : parse_json(text);
    } catch (const std::exception& failure) {
      entry["error"] = true;
      entry["answer"] = failure.what();
    }
    log(entry);
    return entry["answer"];
  }

  Script script_;
  std::vector<std::string> args_;
  Json settings_ = Json::object();
  std::string conversation_;
  std::string cwd_;
  std::string pushed_;
  bool eof_ = false;
  int pastes_ = 0;
  int turns_ = 0;
  int entries_ = 0;
  int messages_ = 0;
  std::string transcript_;
  std::unique_ptr<quorvel::platform::process::Child> mcp_;
  int requests_ = 0;
  bool codex_ = false;
  bool fresh_conversation_ = false;
  std::string profile_;
  std::string first_prompt_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string system;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--append-system-prompt-file") {
      std::ifstream in(argv[i + 1]);
      system.assign(std::istreambuf_iterator<char>(in), {});
    }
  auto script = read_script(system);
  if (script.ignore_hangup) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  return Agent(std::move(script), std::vector<std::string>(argv + 1, argv + argc)).run();
}
