/*
 * Reads one JSON status sample from standard input, turns it into a fixed set of figures, posts
 * them to the service and prints one line of text. main loads the configuration and passes it to
 * status_line, which reads the sample, normalizes it, posts it and words the result. Failures on
 * that path travel as exceptions up to main, which swaps the line for a fallback. The line is
 * built after the post has been accepted, so figures on screen mean that the service took them.
 */
#include "providers/agent_metrics.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "entry/metric_values.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/loopback_http.h"

namespace quorvel::providers::agent_metrics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t SAMPLE_LIMIT = 65'536;  // characters
// Bounds the reading as a whole, not each poll, so input that trickles in cannot stretch it.
constexpr auto INPUT_WAIT = std::chrono::seconds(3);
constexpr auto POST_WAIT = std::chrono::seconds(3);

Json read_config(const std::string& path) {
  // A named pipe in the file's place must not hold the agent's status line.
  auto text = platform::files::read_regular_file(path);
  if (!text) throw UserError("The agent configuration is not a regular file.");
  return platform::parse_json(*text);
}

// Standard input until its end, refused past SAMPLE_LIMIT characters. Reading stops
// with the chunk that passes the limit, so an endless input costs no more than that.
std::string read_sample() {
  std::string text;
  std::size_t characters = 0;
  auto deadline = Clock::now() + INPUT_WAIT;
  char chunk[8192];
  for (;;) {
    // Rounded up so that a remainder of 0.4 ms polls for 1 ms; cut to 0 it would count as a
    // time-out before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw UserError("The status sample did not end.");
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) throw UserError("The status sample did not end.");
    ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw UserError("The status sample could not be read.");
    if (got == 0) break;
    // Counts the bytes that start a UTF-8 character and skips continuation bytes (10xxxxxx): "é"
    // is C3 A9, two bytes but one character.
    for (ssize_t i = 0; i < got; ++i) characters += (static_cast<unsigned char>(chunk[i]) & 0xC0) != 0x80;
    text.append(chunk, static_cast<std::size_t>(got));
    // Exactly 65,536 characters still pass; 65,537 are refused.
    if (characters > SAMPLE_LIMIT) throw UserError("Oversized status sample.");
  }
  // Checked on the joined text, because a chunk may end in the middle of a character.
  if (!platform::files::valid_utf8(text)) throw UserError("The status sample is not UTF-8 text.");
  return text;
}

const Json& text_of(const Json& config, const std::string& key) {
  const Json& value = platform::required(config, key);
  if (!value.is_string()) throw UserError("The agent configuration's " + key + " is not text.");
  return value;
}

std::string fixed(double value, int decimals) {
  char text[64];
  // printf rounds the exact binary value, ties to even.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// An integer keeps its form and other numbers get one decimal: 42 gives "42%", 42.0 gives "42.0%"
// and 37.25 gives "37.2%".
std::string context_part(const Json& used) {
  if (used.is_null()) return "unavailable";
  return (used.is_number_integer() ? std::to_string(used.get<long long>()) : fixed(used.get<double>(), 1)) + "%";
}

std::string cost_part(const Json& cost) { return cost.is_null() ? "unavailable" : "$" + fixed(cost.get<double>(), 3); }

std::string status_line(const Json& config) {
  Json sample = platform::parse_json(read_sample());
  Json normalized = entry::metric_values::normalize(sample);
  // The identifiers come from two places: `sessionId` and `launchId` from the configuration,
  // `session_id` from the sample as it stands, or null when it has none.
  Json body = {{"sessionId", platform::required(config, "sessionId")},
               {"sample",
                {{"session_id", sample.value("session_id", Json())},
                 {"launchId", platform::required(config, "metricsLaunchId")},
                 {"sampledAt", platform::clock::wall_seconds()},
                 {"context_window", normalized["context"]},
                 {"cost", {{"total_cost_usd", normalized["estimatedCostUsd"]}}},
                 {"model", {{"id", normalized["model"]}}}}}};
  const auto& origin = text_of(config, "origin").get_ref<const std::string&>();
  const auto& token = text_of(config, "token").get_ref<const std::string&>();
  auto answer = platform::loopback::post(
      origin + "/api/agent-metrics",
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}, {"Origin", origin}},
      platform::json_text(body), POST_WAIT);
  // A redirect such as 302 counts as a refusal too.
  if (answer.status < 200 || answer.status > 299) throw UserError("The service refused the sample.");
  return "Quorvel | context " + context_part(normalized["context"]["used_percentage"]) + " | estimate " +
         cost_part(normalized["estimatedCostUsd"]);
}

}  // namespace

int main(const std::string& config) {
  std::string line;
  try {
    // The configuration is read first, so a bad one fails before standard input is touched.
    line = status_line(read_config(config));
  } catch (...) {
    // Every refusal, the service's included, shows as the one fallback line.
    line = "Quorvel | metrics unavailable";
  }
  line += "\n";
  // The flush is part of the check because a buffered write error may not show until then.
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace quorvel::providers::agent_metrics
