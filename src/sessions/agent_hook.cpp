#include "sessions/agent_hook.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/loopback_http.h"
#include "providers/codex_provider.h"

namespace quorvel::sessions::agent_hook {

namespace {

constexpr const char* UNREACHABLE =
    "Quorvel could not read the project vault or agent controls. Restore the local service before continuing.";
constexpr auto DEADLINE = std::chrono::seconds(20);
// The reply carries the boundary's context; an answer past this is no usable reply.
constexpr std::size_t REPLY_LIMIT = 64 * 1024 * 1024;

std::string standard_input() {
  std::string text;
  char chunk[65536];
  for (;;) {
    auto got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return text;
    } else if (errno != EINTR) {
      throw Unavailable("The hook event could not be read.");
    }
  }
}

const std::string& text(const Json& config, const char* key) {
  const auto& value = config.at(key);
  if (!value.is_string()) throw UserError(std::string("The hook configuration's ") + key + " is not text.");
  return value.get_ref<const std::string&>();
}

// The service refused this one event with a sentence of its own.
struct Refusal {
  std::string sentence;
};

// The refused event answered in its own form: a tool call is denied, a tool call or
// compaction that has happened already goes on with the sentence as context, and
// any other event stops with it.
Json refused(const Json& event, const std::string& sentence) {
  auto name = event.is_object() ? event.value("hook_event_name", Json()) : Json();
  if (name == "PreToolUse")
    return {{"hookSpecificOutput",
             {{"hookEventName", name}, {"permissionDecision", "deny"}, {"permissionDecisionReason", sentence},
              {"additionalContext", ""}}}};
  if (name == "PostToolUse" || name == "PostToolUseFailure" || name == "PreCompact" || name == "PostCompact")
    return {{"hookSpecificOutput", {{"hookEventName", name}, {"additionalContext", sentence}}}};
  return {{"continue", false}, {"stopReason", sentence}};
}

// The sentence of a refusal (a 4xx whose body is an object with a non-empty `error`).
std::optional<std::string> refusal_sentence(const platform::loopback::Answer& answer) {
  if (answer.status < 400 || answer.status > 499) return std::nullopt;
  try {
    auto body = platform::parse_json(answer.body);
    auto error = body.is_object() ? body.value("error", Json()) : Json();
    if (error.is_string() && !error.get<std::string>().empty()) return error.get<std::string>();
  } catch (const std::exception&) {
    // A refusal without a readable sentence is an unusable answer.
  }
  return std::nullopt;
}

// One POST of the event to the service's hook route; the answer when it is a JSON object.
// Throws `Refusal` when the service refused the event with a sentence.
Json post(const Json& config, const Json& event) {
  const auto& url = text(config, "url");
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"Authorization", "Bearer " + text(config, "token")},
                                                              {"Origin", text(config, "origin")}};
  auto body = platform::json_text(Json{{"sessionId", config.at("sessionId")}, {"event", event}});
  auto answer = platform::loopback::post(url, headers, body, DEADLINE, REPLY_LIMIT);
  if (auto sentence = refusal_sentence(answer)) throw Refusal{*sentence};
  if (answer.status < 200 || answer.status > 299) throw Unavailable("The service refused the hook event.");
  auto reply = platform::parse_json(answer.body);
  if (!reply.is_object()) throw Unavailable("The service's answer is not a hook reply.");
  return reply;
}

void write_out(const std::string& text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int run(const std::string& path) {
  Json config = Json::object();
  Json event = Json::object();
  Json reply;
  try {
    auto read = platform::parse_json_text(platform::files::read_file(path));
    // The service writes only objects; anything else is as unusable as no file at all.
    if (read.is_object()) config = std::move(read);
    event = platform::parse_json(standard_input());
    reply = post(config, event);
  } catch (const Refusal& refusal) {
    reply = refused(event, refusal.sentence);
  } catch (const std::exception&) {
    // Nothing passes on its own: a failed or unusable exchange stops the turn.
    reply = {{"continue", false}, {"stopReason", UNREACHABLE}};
  }
  if (config.value("provider", Json()) == "codex") {
    try {
      reply = providers::codex_provider::response(event, reply);
    } catch (const std::exception&) {
      write_out("Quorvel could not validate the operation boundary.", stderr);
      return 2;
    }
  } else if (config.empty()) {
    write_out("Quorvel could not load its hook configuration.", stderr);
    return 2;
  }
  write_out(platform::json_text(reply) + "\n", stdout);
  return 0;
}

}  // namespace quorvel::sessions::agent_hook
