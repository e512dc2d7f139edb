#pragma once
// The fake GitHub command-line tool (tests/fakes/gh.cpp) linked into a folder first on
// PATH as `gh`, with its fixture pages, its mode and the calls it recorded.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

class FakeGh {
 public:
  // Links the fake into `folder`/bin and points PATH and FAKE_GH_DIR there until the end
  // of this object; `installed` false leaves `gh` out, so that none is found.
  explicit FakeGh(const fs::path& folder, bool installed = true) : bin_(folder / "bin"), folder_(folder / "gh") {
    fs::create_directories(bin_);
    fs::create_directories(folder_ / "pages");
    if (installed) install();
    const char* path = std::getenv("PATH");
    variables_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    variables_.set("FAKE_GH_DIR", folder_.string());
  }

  void install() { fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "gh", bin_ / "gh"); }

  // The route of one page of issues ("issues") or workflow runs ("runs").
  static std::string route(const std::string& repo, const std::string& kind, long long page) {
    return "repos/" + repo + "/" + (kind == "issues" ? "issues?state=all&" : "actions/runs?") +
           "per_page=20&page=" + std::to_string(page);
  }

  // Serves `body` for `route`.
  void page(const std::string& route, const Json& body) const {
    std::string name;
    for (char c : route) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    std::ofstream(folder_ / "pages" / (name + ".json")) << platform::json_text(body);
  }

  // "sleep", "slow", "fail", "large", "endless"; "" answers again.
  void mode(const std::string& word) const { std::ofstream(folder_ / "mode") << word; }

  // The argument lists of every call so far.
  std::vector<Json> calls() const { return lines("calls.log"); }

  // The process ids of the sleeping fake and its child.
  std::vector<int> sleepers() const {
    std::vector<int> pids;
    for (const auto& line : lines("sleepers.log")) pids.push_back(line.get<int>());
    return pids;
  }

  // GitHub's object of issue `number` with `title`.
  static Json issue(long long number, const std::string& title = "") {
    return {{"number", number},
            {"id", 9'000'000 + number},
            {"title", title.empty() ? "Issue " + std::to_string(number) : title},
            {"body", "Steps to reproduce."},
            {"state", "open"},
            {"updated_at", "2026-12-01T10:00:00Z"},
            {"labels", Json::array({{{"name", "bug"}}})},
            {"assignees", Json::array()},
            {"reactions", {{"total_count", 0}}}};
  }

  // A page of issues numbered from `first` on.
  static Json issues(long long first, int count) {
    Json list = Json::array();
    for (int at = 0; at < count; ++at) list.push_back(issue(first + at));
    return list;
  }

 private:
  std::vector<Json> lines(const std::string& name) const {
    std::vector<Json> found;
    std::ifstream in(folder_ / name);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) found.push_back(platform::parse_json(line));
    return found;
  }

  fs::path bin_;
  fs::path folder_;
  ScopedVariables variables_;
};

}  // namespace quorvel::testing
