// Stands in for the packaged browser helper. The first argument picks its behaviour:
//   answer      reads the request and answers {"available":true,"passed":true,"request":...,"sees":...}
//               ("sees" lists which secret variables reached it)
//   json-exit1  answers valid JSON, then exits with status 1
//   not-json    answers text that is not JSON, status 0
//   not-utf8    answers a byte that is not UTF-8, status 0
//   sleep FILE  starts a grandchild that sleeps, writes its pid to FILE and sleeps too
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "answer") {
    const std::string request{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::string sees;
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "QUORVEL_CREDENTIAL_KEY_FILE"})
      if (std::getenv(name)) sees += std::string(sees.empty() ? "\"" : ",\"") + name + "\"";
    std::cout << R"({"available":true,"passed":true,"request":)" << request << R"(,"sees":[)" << sees << "]}";
    return 0;
  }
  if (mode == "json-exit1") {
    std::cout << R"({"available":true,"passed":true})";
    return 1;
  }
  if (mode == "not-json") {
    std::cout << "Browser finished.";
    return 0;
  }
  if (mode == "not-utf8") {
    std::cout << "\"\xff\"";
    return 0;
  }
  if (mode == "sleep" && argc > 2) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    std::ofstream(argv[2]) << grandchild;
    for (;;) ::pause();
  }
  return 2;
}
