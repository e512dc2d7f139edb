// A stand-in for the image-generation service's job protocol and its picture host, over
// HTTPS with a test CA. It listens on 0.0.0.0:443 (or --port), so that a test inside its
// own network namespace can give it public addresses on the loopback device and name
// its hosts in a bind-mounted /etc/hosts.
//
//   fake-image-service --cert CERT --key KEY --log FILE --control FILE [--port N]
//
// It prints "port N" once it listens.
//
// platform.higgsfield.ai
//   POST /higgsfield-ai/soul/v2/standard  {request_id, status_url}; one request id per
//                                          Idempotency-Key
//   GET /requests/ID/status               "queued" on the first poll of a request, then
//                                          "completed" with the pictures
//                                          https://images.higgsfield.test/ID/N.png
//                                          (N from 1; two pictures unless the control
//                                          file's "images N" says otherwise)
// images.higgsfield.test and any other host
//   GET /ID/N.png                         a small PNG picture
// The control file's first word makes the second picture of every request misbehave:
//   redirect  a 302 to another address      gif       a GIF picture
//   oversize  4,194,305 bytes of PNG        drip      the head, then a byte every 15 s
//   private   its address names private-images.test (a private address)
// Every request appends one JSON line {host, local, method, target, idempotencyKey,
// authorization} to the log; `local` is the address the client connected to.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/uuid.h"
#include "tls_server.h"

namespace {

using namespace quorvel::fakes;

namespace fs = std::filesystem;
using quorvel::Json;

struct Options {
  fs::path cert, key, log, control;
  int port = 443;
};
Options options;
std::mutex lock;
std::map<std::string, std::string> requests;  // Idempotency-Key to request id
std::map<std::string, int> polls;             // request id to polls answered

constexpr const char* API_HOST = "platform.higgsfield.ai";

struct Answer {
  int status = 200;
  std::string type = "application/json", body, location;
  bool drip = false;
};

std::vector<std::string> control() {
  std::ifstream in(options.control);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string png(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes.resize(std::max(size, bytes.size()), 'p');
  return bytes;
}

Answer json(const Json& value) { return {200, "application/json", quorvel::platform::json_text(value), "", false}; }

Answer api(const std::string& method, const std::string& target, const std::string& key,
           const std::vector<std::string>& words) {
  std::lock_guard guard(lock);
  if (method == "POST" && target == "/higgsfield-ai/soul/v2/standard") {
    auto& id = requests[key];
    if (id.empty()) id = quorvel::platform::uuid::v4();
    return json({{"request_id", id}, {"status_url", std::string("https://") + API_HOST + "/requests/" + id + "/status"}});
  }
  const std::string prefix = "/requests/", suffix = "/status";
  if (method == "GET" && target.starts_with(prefix) && target.ends_with(suffix)) {
    const auto id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    if (polls[id]++ == 0) return json({{"request_id", id}, {"status", "queued"}});
    int count = 2;
    if (words.size() > 1 && words[0] == "images") count = std::stoi(words[1]);
    Json images = Json::array();
    for (int n = 1; n <= count; ++n) {
      const bool hidden = n == 2 && !words.empty() && words[0] == "private";
      images.push_back({{"url", std::string("https://") + (hidden ? "private-images.test" : "images.higgsfield.test") +
                                    "/" + id + "/" + std::to_string(n) + ".png"}});
    }
    return json({{"request_id", id}, {"status", "completed"}, {"images", images}});
  }
  return {404, "application/json", "{\"detail\": \"Not Found\"}", "", false};
}

Answer picture(const std::string& target, const std::vector<std::string>& words) {
  const bool second = target.ends_with("/2.png");
  const std::string mode = second && !words.empty() ? words[0] : "";
  if (mode == "redirect") return {302, "text/plain", "", "https://images.higgsfield.test/elsewhere.png", false};
  if (mode == "oversize") return {200, "image/png", png(4194305), "", false};
  if (mode == "gif") return {200, "image/gif", "GIF89a\x01\x00\x01\x00", "", false};
  return {200, "image/png", png(second ? 96 : 64), "", mode == "drip"};
}

void serve(SSL_CTX* context, int client, std::string local) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, client);
  const auto request = read_request(ssl);
  if (!request) return hang_up(ssl, client);
  const auto key = header(request->head, "Idempotency-Key");
  {
    std::lock_guard guard(lock);
    std::ofstream(options.log, std::ios::app)
        << quorvel::platform::json_text(Json{{"host", request->host},
                                             {"local", local},
                                             {"method", request->method},
                                             {"target", request->target},
                                             {"idempotencyKey", key},
                                             {"authorization", header(request->head, "Authorization")}})
        << "\n";
  }
  const auto words = control();
  const Answer answer = request->host == API_HOST ? api(request->method, request->target, key, words)
                                                  : picture(request->target, words);
  reply(ssl, client, answer.status, answer.type, answer.body, answer.location, answer.drip ? 15 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--cert") options.cert = value;
    else if (name == "--key") options.key = value;
    else if (name == "--log") options.log = value;
    else if (name == "--control") options.control = value;
    else if (name == "--port") options.port = std::stoi(value);
  }
  SSL_CTX* context = server_context(options.cert, options.key);
  const int listener = listen_on(INADDR_ANY, options.port, "fake-image-service");
  for (;;) {
    sockaddr_in local{};
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size) == 0)
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    std::thread(serve, context, client, std::string(text)).detach();
  }
}
