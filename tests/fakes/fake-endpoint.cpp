// A stand-in for a model server on loopback: an OpenAI-compatible chat-completions
// server, the Messages API (POST .../v1/messages, streamed as named events) that the
// Claude Code command-line tool speaks, and the Responses API (POST .../responses, named
// events) that the Codex command-line tool speaks.
//
//   fake-endpoint SCRIPT LOG
//
// Prints "port N" as its first line of standard output, then serves until it is
// killed: one request per connection, each on a thread of its own.
//
// SCRIPT is a JSON file, read afresh for every request, so a test may change it
// between requests:
//   "key"     when set, a request without "Authorization: Bearer <key>" gets 401
//   "models"  the answer of GET .../models
//   "turns"   the answers of POST .../chat/completions, of Messages requests that
//             offer tools and of Responses requests without an output format, in
//             order; past the end, 500. The others (the tools' own titles and
//             summaries) take no turn: a Messages request gets "OK.", a Responses
//             request the text {"title":"Scripted task"}.
//   "images"  the answers of POST .../images/generations and .../images/edits, in
//             order (they take no turn); past the end, 500
//   "probe"   the answer of a chat request that offers the tool quorvel_probe (it
//             takes no turn), with "@code" written as the prompt's code ("@CODE" upper
//             case); absent: the correct call
// An answer is an object:
//   "status"  the HTTP status (200)
//   "repeat"  how many requests in a row get this answer (1): the tools retry a failed
//             request before they give up on it
//   "delay"   milliseconds to wait before the answer's head
//   "json"    a JSON body; "pad" N pads it with blanks to N bytes
//   "text"    a raw body; "contentType" its type (application/json)
//   "events"  an event stream: an object as one "data: " line and a blank line, a text
//             as one raw line ("hex:" and hex digits: those bytes); then "data: [DONE]"
//             unless "done" is false
//   "gap"     milliseconds between two events
//   "stall"   true: after the body the connection stays open and silent
//   "reply"   shorthand: the assistant's text, finish_reason "stop"
//   "call"    shorthand: one tool call {name, arguments (a value, sent as its JSON text)}
//   "usage"   with a shorthand: the usage object (absent: none)
// A shorthand answer is streamed when the request asks for a stream; on the Messages
// API "reply" is a text block, "call" a tool_use block whose input is "arguments"; on
// the Responses API "reply" is a message item and "call" a function_call item (with
// "input", a text, instead of "arguments": a custom_tool_call item; with "namespace", the
// function's namespace, as a tool of a namespace is called).
// A HEAD request gets 200 and no body; the key of a Messages request is its x-api-key.
//
// LOG gets one JSON line per request: method, path, authorization (or the x-api-key
// of a Messages request), headers (each by its lower-case name) and body (the parsed JSON, or the text when it is not JSON).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/json.h"

namespace {

using quorvel::Json;
using quorvel::platform::json_text;
using quorvel::platform::parse_json;

std::string script_path;
std::string log_path;
std::mutex state_lock;
std::size_t turns_taken = 0;
std::size_t repeats_taken = 0;  // answers of the current turn so far
std::size_t images_taken = 0;

struct Request {
  std::string method, path, authorization, body;
  Json headers = Json::object();  // every header by its lower-case name
};

bool send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    auto count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool read_request(int fd, Request& request) {
  std::string data;
  char buffer[65536];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    auto count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(count));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> request.method >> request.path;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = lower(line.substr(0, colon));
    auto value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                 ? line.size()
                                 : line.find_first_not_of(' ', colon + 1));
    if (name == "content-length") length = std::stoul(value);
    if (name == "authorization" || name == "x-api-key") request.authorization = value;
    request.headers[name] = value;
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    auto count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(count));
  }
  return true;
}

void log_request(const Request& request) {
  Json body;
  try {
    body = parse_json(request.body);
  } catch (const std::exception&) {
    body = request.body;
  }
  Json line = {{"method", request.method},
               {"path", request.path},
               {"authorization", request.authorization},
               {"headers", request.headers},
               {"body", body}};
  std::lock_guard guard(state_lock);
  std::ofstream(log_path, std::ios::app) << json_text(line, quorvel::platform::Style::compact_raw()) << "\n";
}

Json read_script() {
  std::ifstream in(script_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.empty() ? Json::object() : parse_json(text);
}

bool offers_probe(const Json& body) {
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.value("function", Json::object()).value("name", "") == "quorvel_probe") return true;
  return false;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The probe's answer with its code: the word after "code " in the prompt.
Json probe_answer(const Json& script, const Json& body) {
  std::string prompt = body["messages"][0].value("content", "");
  auto start = prompt.find("code ") + 5;
  auto code = prompt.substr(start, prompt.find('.', start) - start);
  if (!script.contains("probe")) return {{"call", {{"name", "quorvel_probe"}, {"arguments", {{"code", code}}}}}};
  std::string shout = code;
  for (auto& c : shout) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return parse_json(replace_all(replace_all(json_text(script["probe"]), "@code", code), "@CODE", shout));
}

Json call_of(const Json& call) {
  return {{"id", "call-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())},
          {"type", "function"},
          {"function", {{"name", call["name"]}, {"arguments", json_text(call.value("arguments", Json::object()))}}}};
}

// A shorthand answer as a plain body or as stream events.
void expand(Json& answer, bool stream) {
  Json message = {{"role", "assistant"}, {"content", answer.value("reply", Json(""))}};
  if (answer.contains("call")) message["tool_calls"] = Json::array({call_of(answer["call"])});
  std::string reason = answer.contains("call") ? "tool_calls" : "stop";
  if (!stream) {
    answer["json"] = {{"id", "fake"}, {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", reason}}}}};
    if (answer.contains("usage")) answer["json"]["usage"] = answer["usage"];
    return;
  }
  Json delta = {{"role", "assistant"}, {"content", message["content"]}};
  if (message.contains("tool_calls")) {
    auto call = message["tool_calls"][0];
    call["index"] = 0;
    delta["tool_calls"] = Json::array({call});
  }
  answer["events"] = Json::array({{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}},
                                  {{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}}}}});
  if (answer.contains("usage")) answer["events"].push_back({{"choices", Json::array()}, {"usage", answer["usage"]}});
}

// A Messages API shorthand answer as a plain body or as named stream events.
void expand_messages(Json& answer, bool stream, const Json& body) {
  auto id = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  Json content = Json::array();
  if (answer.contains("reply")) content.push_back({{"type", "text"}, {"text", answer["reply"]}});
  if (answer.contains("call"))
    content.push_back({{"type", "tool_use"},
                       {"id", "toolu_" + id},
                       {"name", answer["call"]["name"]},
                       {"input", answer["call"].value("arguments", Json::object())}});
  std::string reason = answer.contains("call") ? "tool_use" : "end_turn";
  Json usage = answer.value("usage", Json{{"input_tokens", 10}, {"output_tokens", 5}});
  Json message = {{"id", "msg_" + id},          {"type", "message"},  {"role", "assistant"},
                  {"model", body.value("model", "")}, {"content", content}, {"stop_reason", reason},
                  {"stop_sequence", nullptr},   {"usage", usage}};
  if (!stream) {
    answer["json"] = message;
    return;
  }
  auto named = [](const Json& event) {
    return "event: " + event["type"].get<std::string>() + "\ndata: " + json_text(event) + "\n";
  };
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  Json events = Json::array({named({{"type", "message_start"}, {"message", start}})});
  for (std::size_t i = 0; i < content.size(); ++i) {
    Json block = content[i];
    Json delta;
    if (block["type"] == "text") {
      delta = {{"type", "text_delta"}, {"text", block["text"]}};
      block["text"] = "";
    } else {
      delta = {{"type", "input_json_delta"}, {"partial_json", json_text(block["input"])}};
      block["input"] = Json::object();
    }
    events.push_back(named({{"type", "content_block_start"}, {"index", i}, {"content_block", block}}));
    events.push_back(named({{"type", "content_block_delta"}, {"index", i}, {"delta", delta}}));
    events.push_back(named({{"type", "content_block_stop"}, {"index", i}}));
  }
  events.push_back(named({{"type", "message_delta"},
                          {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", usage.value("output_tokens", 5)}}}}));
  events.push_back(named({{"type", "message_stop"}}));
  answer["events"] = events;
  answer["done"] = false;
}

// A Responses API shorthand answer as named stream events (a Responses request always streams).
void expand_responses(Json& answer) {
  auto id = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  Json item;
  if (answer.contains("call") && answer["call"].contains("input")) {
    item = {{"type", "custom_tool_call"}, {"id", "ctc_" + id}, {"call_id", "call_" + id},
            {"name", answer["call"]["name"]}, {"input", answer["call"]["input"]}, {"status", "completed"}};
  } else if (answer.contains("call")) {
    item = {{"type", "function_call"}, {"id", "fc_" + id}, {"call_id", "call_" + id}, {"name", answer["call"]["name"]},
            {"arguments", json_text(answer["call"].value("arguments", Json::object()))}, {"status", "completed"}};
    if (answer["call"].contains("namespace")) item["namespace"] = answer["call"]["namespace"];
  } else {
    item = {{"type", "message"}, {"id", "msg_" + id}, {"role", "assistant"}, {"status", "completed"},
            {"content", {{{"type", "output_text"}, {"text", answer["reply"]}, {"annotations", Json::array()}}}}};
  }
  auto named = [](const Json& event) {
    return "event: " + event["type"].get<std::string>() + "\ndata: " + json_text(event) + "\n";
  };
  Json usage = answer.value("usage", Json{{"input_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 0}}},
                                          {"output_tokens", 5}, {"output_tokens_details", {{"reasoning_tokens", 0}}},
                                          {"total_tokens", 15}});
  Json added = item;
  added["status"] = "in_progress";
  if (added["type"] == "message") added["content"] = Json::array();
  answer["events"] = Json::array(
      {named({{"type", "response.created"}, {"response", {{"id", "resp_" + id}}}}),
       named({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", added}}),
       named({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}),
       named({{"type", "response.completed"},
              {"response", {{"id", "resp_" + id}, {"output", Json::array({item})}, {"usage", usage}}}})});
  answer["done"] = false;
}

bool offers_tools(const Json& body) {
  return body.is_object() && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
}

std::string raw_line(const std::string& text) {
  if (!text.starts_with("hex:")) return text;
  std::string bytes;
  for (std::size_t i = 4; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

bool messages_api(const Request& request) { return request.path.starts_with("/v1/messages"); }
bool responses_api(const Request& request) { return request.method == "POST" && request.path.ends_with("/responses"); }

Json choose(const Request& request, const Json& script, const Json& body) {
  auto key = script.value("key", std::string());
  if (script.contains("key") && request.authorization != (messages_api(request) ? key : "Bearer " + key))
    return {{"status", 401}, {"json", {{"error", {{"message", "Incorrect API key provided."}}}}}};
  if (request.method == "GET" && request.path.ends_with("/models"))
    return script.value("models", Json{{"status", 404}, {"json", Json::object()}});
  if (request.method == "HEAD") return {{"status", 200}, {"text", ""}};
  if (messages_api(request) && request.path.find("/count_tokens") != std::string::npos)
    return {{"json", {{"input_tokens", 10}}}};
  if (messages_api(request) && !offers_tools(body)) return {{"reply", "OK."}};
  if (responses_api(request) && body.is_object() && body.value("text", Json::object()).contains("format"))
    return {{"reply", "{\"title\":\"Scripted task\"}"}};
  if (request.method == "POST" && request.path.find("/images/") != std::string::npos) {
    std::lock_guard guard(state_lock);
    const Json images = script.value("images", Json::array());
    if (images_taken >= images.size()) return {{"status", 500}, {"json", {{"error", "No scripted image is left."}}}};
    return images[images_taken++];
  }
  if (request.method != "POST" ||
      !(request.path.ends_with("/chat/completions") || messages_api(request) || responses_api(request)))
    return {{"status", 404}, {"json", Json::object()}};
  if (offers_probe(body)) return probe_answer(script, body);
  std::lock_guard guard(state_lock);
  const Json turns = script.value("turns", Json::array());
  if (turns_taken >= turns.size()) return {{"status", 500}, {"json", {{"error", "No scripted turn is left."}}}};
  const Json& turn = turns[turns_taken];
  if (++repeats_taken >= turn.value("repeat", std::size_t{1})) {
    ++turns_taken;
    repeats_taken = 0;
  }
  return turn;
}

void answer(int fd) {
  Request request;
  if (!read_request(fd, request)) return;
  log_request(request);
  Json body;
  try {
    body = parse_json(request.body);
  } catch (const std::exception&) {
  }
  Json reply = choose(request, read_script(), body);
  bool stream = body.is_object() && body.value("stream", false) == true;
  if ((reply.contains("reply") || reply.contains("call")) && messages_api(request)) {
    expand_messages(reply, stream, body);
  } else if ((reply.contains("reply") || reply.contains("call")) && responses_api(request)) {
    expand_responses(reply);
  } else if (reply.contains("reply") || reply.contains("call")) {
    expand(reply, stream);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(reply.value("delay", 0)));

  int status = reply.value("status", 200);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nConnection: close\r\n";
  if (reply.contains("events")) {
    if (!send_all(fd, head + "Content-Type: text/event-stream; charset=utf-8\r\n\r\n")) return;
    for (const auto& event : reply["events"]) {
      auto line = event.is_string() ? raw_line(event) + "\n" : "data: " + json_text(event) + "\n\n";
      if (!send_all(fd, line)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.value("gap", 0)));
    }
    if (reply.value("done", true) && !send_all(fd, "data: [DONE]\n\n")) return;
  } else {
    std::string content = reply.contains("json") ? json_text(reply["json"]) : reply.value("text", std::string());
    if (reply.contains("pad")) content.resize(std::max<std::size_t>(content.size(), reply["pad"]), ' ');
    auto type = reply.value("contentType", std::string("application/json"));
    if (!send_all(fd, head + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(content.size()) +
                          "\r\n\r\n" + content))
      return;
  }
  if (reply.value("stall", false)) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake-endpoint SCRIPT LOG\n");
    return 2;
  }
  script_path = argv[1];
  log_path = argv[2];
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("fake-endpoint");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      try {
        answer(fd);
      } catch (const std::exception& failure) {
        std::fprintf(stderr, "fake-endpoint: %s\n", failure.what());
      }
      ::close(fd);
    }).detach();
  }
}
