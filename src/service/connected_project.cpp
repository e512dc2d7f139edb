/*
 * Ties requests to the project saved in project.json and turns run ids into folders of the run
 * store. Owner requests are compared with the saved path, while run files are read through the id
 * check, so a bad id and a damaged file both end as a missing value.
 */
#include "service/connected_project.h"

#include <iostream>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "service/runner.h"

namespace quorvel::service {

std::string key(const fs::path& folder) {
  // Resolves links and dots without needing the folder to exist, so /a/b/../c and /a/c share one
  // key when b is a plain folder.
  return platform::crypto::sha256_hex(fs::weakly_canonical(fs::absolute(folder)).string());
}

std::optional<Json> saved_configuration(Runner& runner) {
  auto text = platform::files::read_file_if_exists(runner.data / "project.json");
  if (!text) return std::nullopt;
  return platform::parse_json(*text);
}

std::string connected_project(Runner& runner, const Json& body) {
  auto config = saved_configuration(runner);
  if (!config || !body.contains("projectPath") || (*config)["path"] != body["projectPath"])
    throw UserError("The selected project changed.");
  return (*config)["path"].get<std::string>();
}

fs::path folder_for(Runner& runner, const std::string& rid) {
  // Only the canonical form names a folder: "..", a separator or another spelling of
  // one id would lead elsewhere, or to a second folder for the same run.
  if (!platform::uuid::valid(rid) || platform::uuid::canonical(rid) != rid)
    throw UserError("This run id is not a canonical UUID.");
  return runner.data / "runs" / rid;
}

std::optional<Json> run_json(Runner& runner, const std::string& rid, const std::string& name, bool report) {
  try {
    auto text = platform::files::read_file_if_exists(folder_for(runner, rid) / name);
    if (!text) return std::nullopt;
    return platform::parse_json_text(*text);
  } catch (const std::exception& failure) {
    if (!report) return std::nullopt;
    std::string line = "quorvel: run " + rid + ": " + name + " is left out: " + failure.what();
    // The id and the error text may hold line breaks; blanks in their place keep the report on one
    // line.
    for (auto& character : line)
      if (static_cast<unsigned char>(character) < 0x20) character = ' ';
    std::cerr << line << std::endl;
    return std::nullopt;
  }
}

}  // namespace quorvel::service
