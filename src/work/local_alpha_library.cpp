// The local project library: every folder the service connected, under its library key,
// and the owner's creation of a new project folder or edit of the project's details.
#include <pwd.h>

#include <mutex>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "work/local_alpha.h"

namespace quorvel::work {

namespace fs = std::filesystem;

namespace {

// Creates, edits and remembers the owner's projects. project_action takes the mutation lock and
// either makes a new folder with a starter README and connects it, or edits the connected
// project's details. An edit is checked in full on a copy, written to project.json and then merged
// by remember into library.json, where the entry is found by a key made from the project's path.
constexpr std::string_view README = "# New project\n\nDescribe the purpose, deliverables and requirements here.\n";

// `path` with a leading "~" or "~user" put as that user's home folder.
std::string expanded(const std::string& path) {
  if (!path.starts_with('~')) return path;
  const auto slash = path.find('/');
  // For "~dev/site" the slash is at 4, which makes the user "dev"; for "~" or "~/site" the user is
  // empty.
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    if (const char* variable = std::getenv("HOME"); variable && *variable) home = variable;
  }
  if (home.empty()) {
    const passwd* entry = user.empty() ? ::getpwuid(::getuid()) : ::getpwnam(user.c_str());
    // An unknown user leaves the path as it is; it still begins with "~", so new_folder refuses it
    // as not absolute.
    if (!entry || !entry->pw_dir) return path;
    home = entry->pw_dir;
  }
  return home + (slash == std::string::npos ? "" : path.substr(slash));
}

// The folder the create act makes: the absolute `path`, or `name` inside it.
fs::path new_folder(const Json& body) {
  const Json given = body.value("path", Json(""));
  const std::string path = given.is_string() ? expanded(given.get<std::string>()) : "";
  // The system reads a name only up to a NUL: another folder than the one named would be made.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    throw UserError("Choose a full new folder path.");
  const Json name = body.value("name", Json());
  if (name.is_null()) return path;
  const char* refused = "Use a project name without slashes or special filename characters.";
  if (!name.is_string()) throw UserError(refused);
  const std::string& text = name.get_ref<const std::string&>();
  const std::string trimmed(platform::text::trim(text));
  // The length counts the text before trimming. The view's explicit length of 10 keeps the NUL
  // among the refused characters, where a plain literal would end at it. A trailing space or dot
  // is refused, not trimmed away: "Site " fails.
  if (trimmed.empty() || platform::text::code_points(text) > 80 ||
      text.find_first_of(std::string_view("/\\<>:\"|?*\0", 10)) != std::string::npos || trimmed == "." ||
      trimmed == ".." || text.back() == '.' || text.back() == ' ')
    throw UserError(refused);
  return fs::path(path) / trimmed;
}

Json create(service::Runner& runner, const Pipeline& pipeline, const Json& body) {
  const fs::path folder = new_folder(body);
  // symlink_status does not follow links, so a link to nowhere counts as existing too.
  if (fs::symlink_status(folder).type() != fs::file_type::not_found)
    throw UserError(
        "This folder already exists. Choose Open existing project to use it, or enter a different project name.");
  try {
    fs::create_directories(folder.parent_path());
    // create_directory returns false without an error when the folder has appeared since the check
    // above. Treating that as a failure keeps the README out of a folder this call did not make.
    if (!fs::create_directory(folder))
      throw fs::filesystem_error("create", folder, std::make_error_code(std::errc::file_exists));
    platform::files::atomic_write(folder / "README.md", README);
  } catch (const fs::filesystem_error& failure) {
    throw FolderUnavailable(platform::files::describe(failure));
  }
  return pipeline.connect(runner, folder.string());
}

// The detail `field` of the edit: the body's value, else the saved one, of at most
// `limit` characters before trimming; stored trimmed.
void detail(Json& config, const Json& body, const char* field, std::size_t limit) {
  const Json value = body.contains(field) ? body[field] : config.value(field, Json(""));
  if (!value.is_string() || platform::text::code_points(value.get_ref<const std::string&>()) > limit)
    throw UserError(std::string("Invalid project ") + field);
  config[field] = std::string(platform::text::trim(value.get_ref<const std::string&>()));
}

Json edit(service::Runner& runner, const Pipeline& pipeline, const Json& body) {
  auto connected = pipeline.configuration(runner);
  if (!connected || body.value("projectPath", Json()) != connected->value("path", Json()))
    throw UserError("The selected project changed. Refresh first.");
  if (runner.store.busy()) throw UserError("Wait for the active task before editing project details.");
  Json config = *connected;
  detail(config, body, "name", 100);
  detail(config, body, "brief", 3000);
  detail(config, body, "deliverables", 2000);
  detail(config, body, "previewOutput", 160);
  // detail stores the name trimmed, so a name of blanks alone ends up empty and is refused here.
  if (config["name"] == "") throw UserError("Give the project a name.");
  const std::string output = config["previewOutput"];
  if (!output.empty()) {
    service::relative(output);
    // Only the first path part decides: "dist/site" gives "dist" and passes, "dist" without a
    // slash is taken whole, and "distribution/site" is refused.
    const std::string first = output.substr(0, output.find('/'));
    if (first != "dist" && first != "build") throw UserError("Choose a static output folder within dist or build.");
  }
  shared::write_json(runner.data / "project.json", config);
  remember(runner, config);
  return config;
}

}  // namespace

Json library(service::Runner& runner) { return platform::read_json_file(runner.data / "library.json", Json::object()); }

// Takes no lock: the read, merge and write form one change only while the caller holds the
// mutation lock, as project_action does. An existing entry keeps the keys that `config` lacks, and
// `id` is set last so that an `id` in `config` cannot replace the key.
void remember(service::Runner& runner, const Json& config) {
  Json document = library(runner);
  auto id = service::key(config.at("path").get<std::string>());
  Json entry = document.contains(id) ? document[id] : Json::object();
  for (const auto& [name, value] : config.items()) entry[name] = value;
  entry["id"] = id;
  document[id] = entry;
  shared::write_json(runner.data / "library.json", document);
}

Json project_action(service::Runner& runner, const Pipeline& pipeline, const Json& body) {
  std::scoped_lock hold(runner.mutation_lock);
  if (body.value("action", Json()) == "create") return create(runner, pipeline, body);
  // Every action other than "create", a missing one included, is treated as an edit.
  return edit(runner, pipeline, body);
}

}  // namespace quorvel::work
