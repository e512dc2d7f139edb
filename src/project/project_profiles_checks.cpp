// The deterministic candidate checks of a workflow profile: per-file syntax, the
// project's Node and Python tests, the Markdown document rules and the package scripts.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "service/project_files.h"
#include "service/runner.h"

namespace quorvel::project {

namespace {

using platform::unicode::Pattern;
using Files = std::map<std::string, std::string>;

constexpr int CHECK_SECONDS = 90;

constexpr const char* COVERAGE = "Configured deterministic checks plus independent agent review; not full acceptance of every project type.";

// Compiles the source from standard input as a module, running nothing of it; a fault
// is printed as its kind and message, and the exit status is then 1.
constexpr const char* PYTHON_SYNTAX =
    "import sys; sys.excepthook=lambda kind,error,trace: sys.stdout.buffer.write((kind.__name__+': '+str(error))"
    ".encode('utf-8','backslashreplace')); compile(sys.stdin.buffer.read().decode('utf-8'),sys.argv[1],'exec',"
    "dont_inherit=True)";

// The same for a JSON list of [name, source] pairs, all in one interpreter: prints a
// JSON list holding, for each source, null or its fault as its kind and message.
constexpr const char* PYTHON_SYNTAX_ALL =
    "import sys,json\n"
    "def fault(name,source):\n"
    "  try: compile(source,name,'exec',dont_inherit=True)\n"
    "  except BaseException as error: return type(error).__name__+': '+str(error)\n"
    "sys.stdout.write(json.dumps([fault(n,s) for n,s in json.loads(sys.stdin.buffer.read().decode('utf-8'))]))";

constexpr const char* PYTHON_TESTS =
    "import unittest,sys; suite=unittest.defaultTestLoader.discover('.',pattern='test*.py'); "
    "count=suite.countTestCases(); print('Discovered Python tests:',count,flush=True); "
    "result=unittest.TextTestRunner(verbosity=2).run(suite); sys.exit(0 if count>0 and result.wasSuccessful() else 1)";

// The last suffix of a path's file name, letter case kept: "" for "name", ".name" and "name.".
std::string last_suffix(const std::string& path) {
  const auto name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 || dot + 1 == name.size() ? "" : name.substr(dot);
}

// The whole text of a candidate file. FolderUnavailable when it cannot be read or is no
// regular file; UserError when it is not UTF-8.
std::string read_text(const fs::path& path) {
  auto content = platform::files::read_regular_file(path);
  if (!content) throw FolderUnavailable("Not a regular file: " + path.string());
  if (auto invalid = platform::files::first_invalid_utf8(*content))
    throw UserError("The file is not UTF-8 text: invalid byte at position " + std::to_string(*invalid) + ".");
  return std::move(*content);
}

// The interpreter's own file, asked of the project's interpreter with a fixed program: a
// launcher in front of it (a version manager's shim) lives outside the installation that
// the check sandbox shows, and could not start there.
fs::path python_executable() {
  const fs::path python = entry::project_python();
  try {
    const auto answer = platform::process::run({python.string(), "-I", "-c", "import sys; print(sys.executable)"}, "",
                                               std::chrono::seconds(CHECK_SECONDS));
    const std::string path(platform::text::trim(answer.out));
    if (answer.status == 0 && path.starts_with("/")) return path;
  } catch (const Unavailable&) {
    // The checks themselves then report what keeps this interpreter from running.
  }
  return python;
}

// UserError with the compiler's message when `source` is not valid Python 3. The source
// goes in on standard input; the sandbox has no check copy.
void check_python_syntax(const fs::path& python, const std::string& source, const std::string& name) {
  platform::sandbox::Spec spec;
  spec.argv = {python.string(), "-I", "-B", "-c", PYTHON_SYNTAX, name};
  spec.input = source;
  spec.timeout = std::chrono::seconds(CHECK_SECONDS);
  platform::process::Result result;
  try {
    result = platform::sandbox::run(spec);
  } catch (const platform::process::Timeout&) {
    throw UserError("The Python syntax check did not finish within 90 seconds.");
  }
  if (result.status == 0) return;
  throw UserError(!result.out.empty()   ? result.out
                  : !result.err.empty() ? result.err
                                        : "The Python syntax check ended with status " + std::to_string(result.status) + ".");
}

// The faults of `sources` ([name, source] pairs) compiled in one interpreter, in their
// order (none: it compiled); nothing when the interpreter did not answer with one result
// per source, as when it crashed or ran out of time.
std::optional<std::vector<std::optional<std::string>>> python_faults(const fs::path& python, const Json& sources) {
  platform::sandbox::Spec spec;
  spec.argv = {python.string(), "-I", "-B", "-c", PYTHON_SYNTAX_ALL};
  spec.input = platform::json_text(sources);
  spec.timeout = std::chrono::seconds(CHECK_SECONDS);
  Json answer;
  try {
    auto result = platform::sandbox::run(spec);
    if (result.status != 0) return std::nullopt;
    answer = platform::parse_json(result.out);
  } catch (const platform::process::Timeout&) {
    return std::nullopt;
  } catch (const UserError&) {
    return std::nullopt;
  }
  if (!answer.is_array() || answer.size() != sources.size()) return std::nullopt;
  std::vector<std::optional<std::string>> faults;
  for (const auto& fault : answer) {
    if (!fault.is_null() && !fault.is_string()) return std::nullopt;
    faults.push_back(fault.is_string() ? std::optional(fault.get<std::string>()) : std::nullopt);
  }
  return faults;
}

struct Validation {
  service::Runner& runner;
  const std::string& rid;
  const fs::path& candidate;
  const CheckRunner& process;
  CheckList checks;
  std::optional<fs::path> python;  // found at its first use
  // The Python files compiled together before the files are checked in turn, with their
  // faults; a file missing here is compiled on its own.
  std::map<std::string, std::optional<std::string>> compiled;

  CommandResult command(const std::vector<std::string>& args) {
    return process(runner, rid, args, candidate, CHECK_SECONDS);
  }

  const fs::path& interpreter() {
    if (!python) python = python_executable();
    return *python;
  }

  // Compiles the Python files of `files` in one interpreter. A file whose text cannot be
  // read is left to its own check, which says why.
  void compile_python(const Files& files) {
    Json sources = Json::array();
    std::vector<std::string> paths;
    for (const auto& [path, hash] : files) {
      if (last_suffix(path) != ".py") continue;
      try {
        sources.push_back(Json::array({path, read_text(candidate / path)}));
        paths.push_back(path);
      } catch (const UserError&) {
      } catch (const FolderUnavailable&) {
      }
    }
    if (paths.size() < 2) return;
    auto faults = python_faults(interpreter(), sources);
    if (!faults) return;
    for (std::size_t i = 0; i < paths.size(); ++i) compiled[paths[i]] = (*faults)[i];
  }

  void syntax(const std::string& path) {
    const auto kind = last_suffix(path);
    const fs::path file = candidate / path;
    if (kind == ".js" || kind == ".mjs" || kind == ".cjs") {
      auto outcome = command({runner.node, "--check", file.string()});
      checks.add("Syntax " + path, outcome.exit_code == 0, outcome.out + outcome.err);
    } else if (kind == ".json") {
      platform::parse_json_text(read_text(file));
      checks.add("JSON " + path, true, "Valid JSON.");
    } else if (kind == ".py") {
      if (auto found = compiled.find(path); found == compiled.end())
        check_python_syntax(interpreter(), read_text(file), path);
      else if (found->second)
        throw UserError(*found->second);
      checks.add("Python syntax " + path, true, "Syntax only; behavior is checked separately if Python tests are enabled.");
    }
  }

  void tests(const Json& selected, const std::vector<std::string>& node_tests) {
    if (selected.at("nodeTests").get<bool>()) {
      if (node_tests.empty()) {
        checks.logs.push_back(
            "Node tests: no *.test.js, *.test.mjs or *.test.cjs files found; no Node behavior coverage.");
      } else {
        std::vector<std::string> args{runner.node, "--test"};
        for (const auto& path : node_tests) args.push_back((candidate / path).string());
        auto outcome = command(args);
        checks.add("Node tests", outcome.exit_code == 0, outcome.out + outcome.err);
      }
    }
    if (selected.at("pythonTests").get<bool>()) {
      auto outcome = command({interpreter().string(), "-B", "-c", PYTHON_TESTS});
      checks.add("Python unit tests", outcome.exit_code == 0, outcome.out + outcome.err);
    }
  }
};

std::string with_line_feeds(const std::string& text) {
  return platform::text::replace_all(platform::text::replace_all(text, "\r\n", "\n"), "\r", "\n");
}

std::set<std::string> headings(const std::string& text) {
  static const Pattern heading("^ {0,3}#{1,6}\\s+(.+)$", {.multi_line = true});
  static const Pattern closing("\\s+#+\\s*$");
  std::set<std::string> found;
  for (const auto& line : heading.find_all(text, 1))
    found.insert(platform::unicode::fold_case(platform::text::trim(closing.remove_all(line))));
  return found;
}

std::size_t words(const std::string& text) {
  static const Pattern word("[\\p{L}\\p{N}_]+");
  return word.find_all(text).size();
}

// The problems of one document rule, in the order headings, texts, word count.
std::vector<std::string> document_problems(const fs::path& file, const Json& rule) {
  const auto text = with_line_feeds(read_text(file));
  const auto folded = platform::unicode::fold_case(text);
  const auto found = headings(text);
  std::vector<std::string> problems;
  for (const auto& heading : rule.at("headings"))
    if (!found.contains(platform::unicode::fold_case(heading.get<std::string>())))
      problems.push_back("Missing heading: " + heading.get<std::string>());
  for (const auto& needed : rule.at("contains"))
    if (folded.find(platform::unicode::fold_case(needed.get<std::string>())) == std::string::npos)
      problems.push_back("Missing required text: " + needed.get<std::string>());
  const auto count = words(text);
  const auto minimum = rule.at("minWords").get<std::size_t>();
  if (count < minimum)
    problems.push_back("Document has " + std::to_string(count) + " words; minimum is " + std::to_string(minimum) + ".");
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace

std::pair<Json, std::vector<std::string>> validate_candidate(service::Runner& runner, const std::string& rid,
                                                             const fs::path& candidate, const Files& files,
                                                             const Json& workflow, const CheckRunner& process,
                                                             const CancelCheck& cancelled) {
  const Json profile = normalize(workflow);
  const Json& selected = profile.at("checks");
  Validation run{runner, rid, candidate, process, {}, {}, {}};
  CheckList& checks = run.checks;

  std::vector<std::string> node_tests;
  cancelled(runner, rid);
  run.compile_python(files);
  for (const auto& [path, hash] : files) {
    cancelled(runner, rid);
    try {
      run.syntax(path);
    } catch (const UserError& fault) {
      checks.add("Syntax " + path, false, fault.what());
    }
    if (path.ends_with(".test.js") || path.ends_with(".test.mjs") || path.ends_with(".test.cjs")) node_tests.push_back(path);
  }
  run.tests(selected, node_tests);

  for (const auto& rule : selected.at("documents")) {
    cancelled(runner, rid);
    const auto path = rule.at("path").get<std::string>();
    const auto problems = files.contains(path) ? document_problems(service::safe_target(candidate, path), rule)
                                               : std::vector<std::string>{"Required document is missing."};
    checks.add("Document " + path, problems.empty(),
               problems.empty()
                   ? "Configured heading, required-text and minimum-word checks passed. Editorial quality still requires review."
                   : joined(problems));
  }

  if (selected.contains("npmScripts") && !selected["npmScripts"].empty()) {
    auto [entries, logs] = run_scripts(runner, rid, candidate, files, profile, process, cancelled);
    for (auto& entry : entries) checks.entries.push_back(std::move(entry));
    for (auto& line : logs) checks.logs.push_back(std::move(line));
  }
  checks.logs.push_back(
      "Only the listed checks ran. Quorvel did not install dependencies or verify browser behavior, factual accuracy "
      "or external actions. Selected package scripts execute their saved commands locally; builds run only when "
      "selected.");

  bool passed = true;
  for (const auto& entry : checks.entries) passed = passed && entry.at("passed").get<bool>();
  Json result = {{"workflowHash", fingerprint(profile)}, {"passed", passed}, {"checks", std::move(checks.entries)}, {"coverage", COVERAGE}};
  return {std::move(result), std::move(checks.logs)};
}

}  // namespace quorvel::project
