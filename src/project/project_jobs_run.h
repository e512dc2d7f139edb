#pragma once
// One reviewed task's run, shared by the files that carry its phases: preparation and
// the author turn, each pass over the candidate, the review with its one repair and the
// outcome, and the team receipts along the way. Lives on the pool's worker only.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "project/project_jobs.h"

namespace quorvel::project {

// What a failure says when a saved file of the task lacks a member or has the wrong kind.
inline constexpr std::string_view DAMAGED_TASK = "The task's saved files lack a member the run needs.";

// A hash map of a folder: relative POSIX path to SHA-256 hex.
using Files = std::map<std::string, std::string>;

// The map that a JSON object of path to digest holds (an absent member: empty).
Files as_files(const Json& object);
Json to_json(const Files& files);

// Copies every folder and regular file below `source` to the same place below `target`
// (which must not exist yet), keeping file times; links and other entries are left out.
void copy_tree(const fs::path& source, const fs::path& target);

// The lines joined by line feeds.
std::string joined(const std::vector<std::string>& lines);

// The unified diff of each path of `changed` from snapshot to candidate, three lines of
// context, headed "current/<path>" and "proposed/<path>".
std::string diff_of(const fs::path& snapshot, const fs::path& candidate, const std::vector<std::string>& changed);

class TaskRun {
 public:
  TaskRun(service::Runner& runner, std::string rid, RunServices services);

  // The whole run: every failure is recorded by `fail`, except a stop of the service.
  void execute();

 private:
  // Preparation and the author turn.
  void load();
  void copies();
  void first_copies();
  void revision_copies();
  std::string context_of(const Files& files) const;
  void author_prompt();
  // The pinned agent of `key` ("authorAgentId" or "reviewerAgentId"), else the office.
  std::string office(const char* key, const char* fallback) const;
  void propose();

  // One pass over the candidate; returns whether the configured checks, the browser
  // evidence and the preview freeze passed.
  bool check_pass();
  void write_contents();
  void browser_evidence();
  void freeze();

  // The review of a pass whose checks gave `checks_passed` (true when the pass passed),
  // and the one repair (true when a second pass should run).
  bool review_pass(bool checks_passed);
  bool repair();
  void outcome();
  void fail(const std::exception& failure);

  // Team receipts.
  void assign();
  void hand_over();
  void hand_back();
  void report_failure(const std::string& last_status, const std::string& message);
  void receipt_failed(const std::exception& failure);

  std::string author_name() const;
  std::string reviewer_name() const;
  fs::path file(const std::string& name) const { return folder / name; }

  service::Runner& runner;
  const std::string rid;
  const RunServices services;
  fs::path folder;

  Json meta;  // project.json
  Json task;  // the run store row
  Json workflow;
  fs::path root, base, candidate;
  Files hashes;
  Json resource_hashes = Json::object();
  std::string prompt;
  Json schema;
  Json proposal;
  Contents contents;
  Json receipts = Json::array();

  Files candidate_hashes;
  std::vector<std::string> changed;
  std::string diff;
  Json manifest;
  Json validation;
  std::vector<std::string> logs;
  bool passed = false;
  Json review;
};

}  // namespace quorvel::project
