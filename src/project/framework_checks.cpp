/*
 * Reads the scripts of a folder's package.json and copies the selected commands into a workflow
 * profile. `package_info` reports a problem with the file as an `issue` text, and `seal` turns
 * that text into an exception, since a profile cannot be pinned to a file that was not read. The
 * file's digest is stored beside the commands so that a later check can detect a changed
 * package.json.
 */
#include "project/framework_checks.h"

#include <system_error>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace quorvel::project {

namespace {

constexpr std::uintmax_t PACKAGE_LIMIT = 150000;

// A null `issue` means that the scripts and the hash can be used.
Json record(Json scripts, Json hash, Json issue) {
  return {{"scripts", std::move(scripts)}, {"packageHash", std::move(hash)}, {"issue", std::move(issue)}};
}

Json issue(const std::string& sentence) { return record(Json::array(), nullptr, sentence); }

Json read_scripts(const fs::path& file) {
  // The size is tested before the content is loaded: 150,000 bytes pass, 150,001 do not.
  if (platform::files::is_link(file) || fs::file_size(file) > PACKAGE_LIMIT) return issue("Unsupported package.json.");
  auto content = platform::files::read_file(file);
  if (!platform::files::valid_utf8(content)) return issue("package.json is not valid UTF-8 text.");
  Json parsed = platform::parse_json_text(content);
  if (!parsed.is_object()) return issue("package.json must contain a JSON object.");
  Json scripts = parsed.contains("scripts") ? parsed["scripts"] : Json::object();
  if (!scripts.is_object()) return issue("Package scripts must be an object.");
  Json listed = Json::array();
  // An entry whose command is not text is left out, so selecting it makes `seal` report the script
  // as unavailable.
  for (const auto& [name, command] : scripts.items())
    if (command.is_string()) listed.push_back({{"name", name}, {"command", command}});
  return record(listed, digest(file), nullptr);
}

}  // namespace

Json package_info(const fs::path& root) {
  auto file = root / "package.json";
  std::error_code error;
  // This follows links, so a link to a regular file gets past the test below and is refused in
  // `read_scripts`.
  auto status = fs::status(file, error);
  // A link that loops names no file, as a missing one does.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
      error != std::errc::too_many_symbolic_link_levels)
    throw FolderUnavailable(file.string() + ": " + error.message());
  if (!fs::is_regular_file(status)) return issue("No package.json in this project.");
  try {
    return read_scripts(file);
  } catch (const UserError& failure) {
    return issue(failure.what());
  } catch (const FolderUnavailable& failure) {
    return issue(failure.what());
  } catch (const fs::filesystem_error& failure) {
    return issue(platform::files::describe(failure));
  }
}

Json& seal(const fs::path& root, Json& workflow) {
  auto& checks = workflow["checks"];
  if (!checks.contains("npmScripts") || checks["npmScripts"].empty()) return workflow;
  Json info = package_info(root);
  if (!info["issue"].is_null()) throw UserError(info["issue"].get<std::string>());
  std::map<std::string, std::string> commands;
  for (const auto& entry : info["scripts"]) commands[entry["name"].get<std::string>()] = entry["command"].get<std::string>();
  // A throw in this loop can leave earlier entries already changed.
  for (auto& entry : checks["npmScripts"]) {
    auto name = entry["name"].get<std::string>();
    auto found = commands.find(name);
    if (found == commands.end()) throw UserError("Package script is unavailable: " + name);
    if (platform::text::code_points(found->second) > 3000) throw UserError("Package script is too long.");
    entry["command"] = found->second;
  }
  checks["npmPackageHash"] = info["packageHash"];
  return workflow;
}

std::string digest(const fs::path& path) { return platform::crypto::file_sha256_hex(path); }

}  // namespace quorvel::project
