// Stands in for the evaluation helper where a test needs it to fail: it reads its
// request and then, by its options,
//   --fail N        writes N characters ("0123456789" over and over, then "END") to
//                   standard error and exits with status 1
//   --sleep-ms N    waits N ms, then answers {"results": []}
//   --log FILE      appends one line per run to FILE
//   --link FILE     puts a symbolic link to /dev/null in place of FILE while it runs
//   --sql DB TEXT   runs the statement TEXT on the database DB while it runs, as another
//                   request finishing first would
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/sqlite.h"

int main(int argc, char** argv) {
  long fail = -1, sleep_ms = 0;
  std::string log, link, database, statement;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--sql" && i + 2 < argc) database = argv[i + 1], statement = argv[i + 2], ++i;
    if (option == "--fail") fail = std::stol(argv[i + 1]);
    else if (option == "--sleep-ms") sleep_ms = std::stol(argv[i + 1]);
    else if (option == "--log") log = argv[i + 1];
    else if (option == "--link") link = argv[i + 1];
  }
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!log.empty()) std::ofstream(log, std::ios::app) << "run\n";
  if (!database.empty()) quorvel::platform::sqlite::Connection(database).script(statement);
  if (!link.empty()) {
    ::unlink(link.c_str());
    if (::symlink("/dev/null", link.c_str()) != 0) return 2;
  }
  if (fail >= 0) {
    std::string text;
    for (long i = 0; i + 3 < fail; ++i) text += static_cast<char>('0' + i % 10);
    std::cerr << text << "END";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  std::cout << "{\"results\": []}\n";
  return 0;
}
