// A stand-in for GitHub's REST API, its raw-file host and a public skill catalogue
// site, served over HTTPS on loopback from a real git repository, so that trees,
// modes and blob ids are git's own. Clients keep the real host names and port 443 and
// reach it through a connect-to setting, trusting a test CA.
//
//   fake-github --repo GIT_FOLDER --cert CERT --key KEY --log FILE [--control FILE]
//               [--drip-seconds N]
//
// It prints "port N" on standard output once it listens on 127.0.0.1:N.
//
// Hosts (from the Host header):
//   api.github.com             /repos/O/R (default_branch), /repos/O/R/commits/REF (sha),
//                              /repos/O/R/git/trees/SHA?recursive=1 (tree, truncated)
//   raw.githubusercontent.com  /O/R/REF/PATH: the blob at PATH of REF
//   any other host             /PATH: the blob "site/PATH" of HEAD (the catalogue site)
// Unknown resources answer 404 as GitHub does. Every request appends one JSON line
// {host, target} to the log. When the control file exists, its first word misbehaves:
//   redirect      every answer is a 302 to https://elsewhere.invalid/ + the same path
//   oversize N    every raw file answers N + 1 bytes
//   truncated     tree answers say "truncated": true
//   bad-blob      every raw file under a commit gets one byte more than its blob
//   upper-commit  commit answers give the sha in upper case
//   short-commit  commit answers give the first 7 digits of the sha
//   no-rows       the catalogue page README.md answers a page without table rows
//   drip          the answer's head, then one body byte every --drip-seconds (15)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "tls_server.h"

namespace {

using namespace quorvel::fakes;

namespace fs = std::filesystem;
using quorvel::Json;
namespace http = quorvel::platform::http;

struct Options {
  fs::path repo, cert, key, log, control;
  int drip_seconds = 15;
};

Options options;
std::mutex log_lock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> control() {
  std::vector<std::string> words;
  if (options.control.empty()) return words;
  std::istringstream in(read_file(options.control));
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// git in the repository; none when it fails.
std::optional<std::string> git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", options.repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  quorvel::platform::process::Options run;
  run.env = quorvel::platform::process::environment();
  (*run.env)["GIT_CONFIG_GLOBAL"] = "/dev/null";
  (*run.env)["GIT_CONFIG_NOSYSTEM"] = "1";
  auto result = quorvel::platform::process::run(argv, "", std::chrono::seconds(30), run);
  if (result.status != 0) return std::nullopt;
  return result.out;
}

struct Answer {
  int status = 200;
  std::string type = "application/json; charset=utf-8";
  std::string body;
  std::string location;
};

Answer json(const Json& value) { return {200, "application/json; charset=utf-8", quorvel::platform::json_text(value), ""}; }

Answer not_found() { return {404, "application/json; charset=utf-8", R"({"message": "Not Found", "status": "404"})", ""}; }

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  for (std::size_t at; (at = path.find('/', start)) != std::string::npos; start = at + 1)
    parts.push_back(path.substr(start, at - start));
  parts.push_back(path.substr(start));
  return parts;
}

Answer tree(const std::string& sha, const std::vector<std::string>& words) {
  auto listing = git({"ls-tree", "-r", "-t", "-l", "-z", sha});
  if (!listing) return not_found();
  Json entries = Json::array();
  std::size_t start = 0;
  for (std::size_t end; (end = listing->find('\0', start)) != std::string::npos; start = end + 1) {
    const std::string line = listing->substr(start, end - start);
    const std::size_t tab = line.find('\t');
    std::istringstream head(line.substr(0, tab));
    std::string mode, type, object, size;
    head >> mode >> type >> object >> size;
    Json entry = {{"path", line.substr(tab + 1)}, {"mode", mode}, {"type", type}, {"sha", object}};
    if (type == "blob") entry["size"] = std::stoll(size);
    entries.push_back(entry);
  }
  const bool truncated = !words.empty() && words[0] == "truncated";
  return json({{"sha", sha}, {"tree", entries}, {"truncated", truncated}});
}

Answer api(const std::vector<std::string>& parts, const std::string& query, const std::vector<std::string>& words) {
  if (parts.size() < 3 || parts[0] != "repos") return not_found();
  if (parts.size() == 3) {
    auto branch = git({"symbolic-ref", "--short", "HEAD"});
    if (!branch) return not_found();
    branch->pop_back();
    return json({{"name", parts[2]}, {"default_branch", *branch}});
  }
  if (parts.size() == 5 && parts[3] == "commits") {
    auto sha = git({"rev-parse", "--verify", http::percent_decode(parts[4]) + "^{commit}"});
    if (!sha) return not_found();
    sha->pop_back();
    if (!words.empty() && words[0] == "upper-commit")
      for (auto& c : *sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!words.empty() && words[0] == "short-commit") sha->resize(7);
    return json({{"sha", *sha}});
  }
  if (parts.size() == 6 && parts[3] == "git" && parts[4] == "trees" && query == "recursive=1")
    return tree(parts[5], words);
  return not_found();
}

Answer raw(const std::vector<std::string>& parts, const std::vector<std::string>& words) {
  if (parts.size() < 4) return not_found();
  std::string path;
  for (std::size_t i = 3; i < parts.size(); ++i) path += (i > 3 ? "/" : "") + http::percent_decode(parts[i]);
  if (path == "README.md" && !words.empty() && words[0] == "no-rows")
    return {200, "text/plain; charset=utf-8", "# Skills\n\nNothing is listed here yet.\n", ""};
  auto blob = git({"cat-file", "blob", parts[2] + ":" + path});
  if (!blob) return {404, "text/plain; charset=utf-8", "404: Not Found", ""};
  if (!words.empty() && words[0] == "bad-blob" && parts[2].size() == 40) *blob += "x";
  if (words.size() > 1 && words[0] == "oversize") blob->assign(std::stoull(words[1]) + 1, 'a');
  return {200, "text/plain; charset=utf-8", *blob, ""};
}

Answer site(const std::string& path) {
  auto blob = git({"cat-file", "blob", "HEAD:site" + path});
  if (!blob) return {404, "text/html; charset=utf-8", "Not Found", ""};
  return {200, "text/html; charset=utf-8", *blob, ""};
}

void serve(SSL_CTX* context, int client) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, client);
  const auto request = read_request(ssl);
  if (!request) return hang_up(ssl, client);
  const auto& target = request->target;
  const auto& host = request->host;
  {
    std::lock_guard guard(log_lock);
    std::ofstream(options.log, std::ios::app) << quorvel::platform::json_text(Json{{"host", host}, {"target", target}})
                                              << "\n";
  }
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  const auto words = control();
  Answer answer = host == "api.github.com"              ? api(split(path), query, words)
                  : host == "raw.githubusercontent.com" ? raw(split(path), words)
                                                        : site(path);
  if (!words.empty() && words[0] == "redirect") answer = {302, "text/plain", "", "https://elsewhere.invalid" + target};
  reply(ssl, client, answer.status, answer.type, answer.body, answer.location,
        !words.empty() && words[0] == "drip" ? options.drip_seconds : 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--repo") options.repo = value;
    else if (name == "--cert") options.cert = value;
    else if (name == "--key") options.key = value;
    else if (name == "--log") options.log = value;
    else if (name == "--control") options.control = value;
    else if (name == "--drip-seconds") options.drip_seconds = std::stoi(value);
  }
  SSL_CTX* context = server_context(options.cert, options.key);
  const int listener = listen_on(INADDR_LOOPBACK, 0, "fake-github");
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve, context, client).detach();
  }
}
