// Stands in for the local editor's command-line launcher `code`, which the tests find
// on PATH. Like the real launcher it hands the folder to the editor and returns; here
// it appends one JSON line to the file of its own path followed by ".log": `arguments`
// (every argument after the program), `cwd`, and `descriptors`, the open descriptors
// with what each points at. It also prints to both streams, which must reach nobody.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/json.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  quorvel::Json record = {{"arguments", quorvel::Json::array()}, {"cwd", fs::current_path().string()}};
  for (int i = 1; i < argc; ++i) record["arguments"].push_back(argv[i]);
  quorvel::Json descriptors = quorvel::Json::object();
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(entry.path(), error);
    if (target.string().starts_with("/proc/")) continue;  // the listing's own
    descriptors[entry.path().filename().string()] = error ? "" : target.string();
  }
  record["descriptors"] = descriptors;
  std::cout << "fake editor output" << std::endl;
  std::cerr << "fake editor error" << std::endl;
  std::ofstream(std::string(argv[0]) + ".log", std::ios::app) << quorvel::platform::json_text(record) << "\n";
  return 0;
}
