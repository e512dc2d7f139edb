// A stand-in for the GitHub command-line tool (tests link it into a folder first on PATH
// as `gh`), for the one call the intake makes:
//
//   gh api --hostname HOST --method GET -H "Accept: application/vnd.github+json" ROUTE
//
// It prints the fixture page of ROUTE on its standard output and exits 0; a route with
// no fixture is answered as GitHub answers an unknown repository: the error object on
// standard output, "gh: Not Found (HTTP 404)" on standard error, exit status 1. Any
// other arguments get a usage line on standard error and exit status 1.
//
// Steered through the folder FAKE_GH_DIR:
//   pages/NAME.json  the fixture of a route, NAME being the route with every character
//                    other than an ASCII letter, digit, "-" and "." written as "_"
//   calls.log        one JSON line per call is appended: the arguments after the program
//   mode             when present, its first word misbehaves instead of answering:
//                      sleep    sleeps a minute with a child of its own that sleeps too
//                               (their process ids are appended to sleepers.log)
//                      slow     answers as usual after a second
//                      fail     "HTTP 401: Bad credentials" on standard error, exit 1
//                      large    a valid JSON list of 5,000,000 bytes, exit 0
//                      endless  prints a JSON list that never ends
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Json;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string fixture_name(const std::string& route) {
  std::string name;
  for (char c : route) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
  return name + ".json";
}

bool api_call(const std::vector<std::string>& args) {
  return args.size() == 8 && args[0] == "api" && args[1] == "--hostname" && args[3] == "--method" &&
         args[4] == "GET" && args[5] == "-H" && args[6] == "Accept: application/vnd.github+json";
}

void sleep_with_child(const fs::path& folder) {
  const pid_t child = ::fork();
  std::ofstream(folder / "sleepers.log", std::ios::app) << ::getpid() << "\n";
  std::this_thread::sleep_for(std::chrono::seconds(60));
  if (child > 0) std::exit(0);
  std::_Exit(0);
}

// Whole lines of a JSON list, forever or until `size` bytes were written.
int print_list(std::size_t size) {
  const std::string entry = "{\"number\": 1, \"title\": \"" + std::string(1000, 'x') + "\"},\n";
  std::size_t written = 2;
  std::fputs("[\n", stdout);
  while (size == 0 || written + entry.size() + 64 < size) {
    if (std::fwrite(entry.data(), 1, entry.size(), stdout) != entry.size()) return 1;
    written += entry.size();
  }
  std::string last = "{\"number\": 2, \"title\": \"";
  last += std::string(size - written - last.size() - 4, 'y') + "\"}]\n";
  std::fputs(last.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* folder_variable = std::getenv("FAKE_GH_DIR");
  const fs::path folder = folder_variable ? folder_variable : ".";
  Json logged = Json::array();
  for (const auto& arg : args) logged.push_back(arg);
  std::ofstream(folder / "calls.log", std::ios::app) << quorvel::platform::json_text(logged) << "\n";

  if (!api_call(args)) {
    std::cerr << "usage: gh api <endpoint> [flags]\n";
    return 1;
  }
  std::istringstream mode(read(folder / "mode"));
  std::string word;
  mode >> word;
  if (word == "sleep") sleep_with_child(folder);
  if (word == "slow") std::this_thread::sleep_for(std::chrono::seconds(1));
  if (word == "fail") {
    std::cout << R"({"message": "Bad credentials", "status": "401"})" << "\n";
    std::cerr << "gh: Bad credentials (HTTP 401)\n";
    return 1;
  }
  if (word == "large") return print_list(5'000'000);
  if (word == "endless") return print_list(0);

  const auto page = folder / "pages" / fixture_name(args[7]);
  if (!fs::exists(page)) {
    std::cout << R"({"message": "Not Found", "status": "404"})" << "\n";
    std::cerr << "gh: Not Found (HTTP 404)\n";
    return 1;
  }
  std::cout << read(page);
  return 0;
}
