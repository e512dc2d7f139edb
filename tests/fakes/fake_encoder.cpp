// Stands in for the local encoder helper where a test needs it to misbehave. It reads
// {"texts": [...]} and, unless told otherwise, answers one vector of `dimensions`
// numbers per text (1 in the first place, 0 elsewhere) named "Fake encoder". Options:
//   --fail            writes a long error text and exits with status 1
//   --short           answers one vector fewer than it was given texts
//   --dimensions N    vectors of N numbers (default 384)
//   --sleep-ms N      waits N ms before answering
//   --log FILE        appends each request's text to FILE, one line per run
//   --wait-for FILE   waits (up to 20 s) until FILE exists before answering
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/json.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  bool fail = false, short_answer = false;
  std::size_t dimensions = 384;
  long sleep_ms = 0;
  std::string log, wait_for;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--fail") fail = true;
    else if (option == "--short") short_answer = true;
    else if (option == "--dimensions") dimensions = std::stoul(value), ++i;
    else if (option == "--sleep-ms") sleep_ms = std::stol(value), ++i;
    else if (option == "--log") log = value, ++i;
    else if (option == "--wait-for") wait_for = value, ++i;
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!log.empty()) std::ofstream(log, std::ios::app) << input << "\n";
  if (fail) {
    std::cerr << std::string(400, '-') << "The model files are missing.";
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(sleep_ms));
  for (auto end = steady_clock::now() + seconds(20); !wait_for.empty() && !std::filesystem::exists(wait_for) &&
                                                     steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(20));
  const auto request = quorvel::platform::parse_json(input);
  std::size_t count = request["texts"].size() - (short_answer ? 1 : 0);
  quorvel::Json vector = quorvel::Json::array();
  for (std::size_t i = 0; i < dimensions; ++i) vector.push_back(i == 0 ? 1.0 : 0.0);
  quorvel::Json vectors = quorvel::Json::array();
  for (std::size_t i = 0; i < count; ++i) vectors.push_back(vector);
  std::cout << quorvel::platform::json_text(quorvel::Json{{"vectors", vectors}, {"engine", "Fake encoder"}});
  return 0;
}
