#include "sessions/agent_hook.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "platform/files.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::sessions::agent_hook {

namespace {

constexpr const char* UNREACHABLE =
    "Quorvel could not read the project vault or agent controls. Restore the local service before continuing.";

Json post(const Json& config, const Json& event) {
  platform::http::ClientRequest request;
  request.method = "POST";
  request.url = config.at("url").get<std::string>();
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer " + config.at("token").get<std::string>());
  request.headers.add("Origin", config.at("origin").get<std::string>());
  request.body = platform::json_text(Json{{"sessionId", config.at("sessionId")}, {"event", event}});
  request.timeout = std::chrono::seconds(20);
  auto response = platform::http::fetch(request);
  if (response.status < 200 || response.status > 299) throw std::runtime_error("refused");
  auto reply = platform::parse_json(response.body);
  if (!reply.is_object()) throw std::runtime_error("not an object");
  return reply;
}

}  // namespace

int run(const std::string& path) {
  Json config = Json::object();
  Json reply;
  try {
    config = platform::parse_json(platform::files::read_file(path));
  } catch (const std::exception&) {
  }
  if (!config.is_object() || config.empty()) {
    std::fputs("Quorvel could not load its hook configuration.", stderr);
    return 2;
  }
  // Codex reads its hook replies in a form of its own, which its connector translates.
  if (config.value("provider", "") == "codex") {
    std::fputs("Quorvel could not validate the operation boundary.", stderr);
    return 2;
  }
  try {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    reply = post(config, platform::parse_json(input));
  } catch (const std::exception&) {
    reply = {{"continue", false}, {"stopReason", UNREACHABLE}};
  }
  std::cout << platform::json_text(reply) << "\n" << std::flush;
  return 0;
}

}  // namespace quorvel::sessions::agent_hook
