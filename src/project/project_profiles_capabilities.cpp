// The capability report and the submission preflight: what the connected folder
// supports, read afresh from the folder on every call.
#include <map>

#include "platform/errors.h"
#include "platform/files.h"
#include "project/framework_checks.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "project/project_resources.h"
#include "service/project_files.h"

namespace quorvel::project {

namespace {

constexpr std::size_t IGNORED_LIMIT = 100;

constexpr const char* STANDARD_LIMITS =
    "150 text files / 700 KB; read-only assets 64 MiB. Hidden inputs and linked dependencies are unsupported. "
    "Review ignored inputs before assigning work.";
constexpr const char* REPOSITORY_LIMITS =
    "1024 text files / 16 MB / 2 MB per file, including maintained dist; read-only assets 64 MiB. Hidden inputs "
    "and linked dependencies are unsupported. Review ignored inputs before assigning work.";

struct Scans {
  std::map<std::string, std::string> sources;
  Json assets = Json::object();
};

// Runs one scan; its refusal or file-system failure becomes an error of the report.
template <class Scan>
bool scanned(Json& errors, Scan&& scan) {
  try {
    scan();
    return true;
  } catch (const UserError& failure) {
    errors.push_back(failure.what());
  } catch (const FolderUnavailable& failure) {
    errors.push_back(failure.what());
  } catch (const fs::filesystem_error& failure) {
    errors.push_back(platform::files::describe(failure));
  }
  return false;
}

// Inputs that neither scan covers: skipped, hidden and linked folders (with "/"), and
// files of neither list, in walk order; the walk stops once more than 100 are found.
Json ignored_inputs(const fs::path& root, const Scans& scans) {
  Json ignored = Json::array();
  service::walk(root, [&](service::Folder& folder) {
    std::erase_if(folder.folders, [&](const std::string& name) {
      bool omitted = service::SKIP().contains(name) || name.front() == '.' || platform::files::is_link(folder.path / name);
      if (omitted) ignored.push_back(folder.prefix + name + "/");
      return omitted;
    });
    for (const auto& name : folder.files) {
      const std::string path = folder.prefix + name;
      if (!scans.sources.contains(path) && !scans.assets.contains(path)) ignored.push_back(path);
    }
    return ignored.size() <= IGNORED_LIMIT;
  });
  return ignored;
}

// Declared dependencies without an installed node_modules folder. A package.json that
// cannot be read as a JSON object says nothing here.
bool dependencies_missing(const fs::path& root) {
  std::error_code error;
  const fs::path file = root / "package.json";
  if (!fs::exists(file, error)) return false;
  Json package;
  try {
    auto text = platform::files::read_regular_file(fs::canonical(file));
    if (!text) return false;
    package = platform::parse_json(*text);
  } catch (const std::exception&) {
    return false;
  }
  if (!package.is_object()) return false;
  const bool declared = platform::truthy(package.value("dependencies", Json())) ||
                        platform::truthy(package.value("devDependencies", Json()));
  return declared && !fs::is_directory(root / "node_modules", error);
}

void check_packages(const fs::path& root, const Json& checks, const Json& package, Json& errors) {
  if (!platform::truthy(checks.value("npmScripts", Json()))) return;
  if (platform::truthy(package["issue"]))
    errors.push_back(package["issue"]);
  else if (package["packageHash"] != checks.value("npmPackageHash", Json()))
    errors.push_back("Package commands changed. Save the selected workflow again.");
  if (dependencies_missing(root)) errors.push_back("Install the project dependencies before starting build checks.");
}

// Names on disk need not be UTF-8; the report shows such bytes replaced, as a JSON text must.
Json shown(const Json& texts) {
  Json kept = Json::array();
  for (const auto& text : texts) {
    if (text.is_string()) kept.push_back(platform::files::utf8_replace_invalid(text.get_ref<const std::string&>()));
    else kept.push_back(text);
  }
  return kept;
}

std::string preset(const Json& package, const Scans& scans) {
  if (!package["scripts"].empty()) return "Framework / npm";
  bool documents = !scans.sources.empty();
  for (const auto& [name, hash] : scans.sources) {
    if (name.ends_with(".py")) return "Python";
    documents = documents && (name.ends_with(".md") || name.ends_with(".txt"));
  }
  return documents ? "Documents" : "Software";
}

}  // namespace

namespace {

// The report, once `scan` has taken the folder's source inventory (or thrown its refusal).
template <class Scan>
Json report(const Json& config, Scan&& scan) {
  const fs::path root = platform::required(config, "path").get<std::string>();
  Json errors = Json::array();
  Scans scans;
  if (scanned(errors, [&] { scans.sources = scan(root); }))
    scanned(errors, [&] { scans.assets = service::resources(root); });
  std::error_code error;
  if (!fs::is_directory(root, error)) errors.push_back("Project folder is unavailable.");
  Json ignored = ignored_inputs(root, scans);
  const Json package = package_info(root);
  const Json workflow = config.value("workflow", Json::object());
  const Json checks = workflow.is_object() ? workflow.value("checks", Json::object()) : Json::object();
  if (checks.is_object()) check_packages(root, checks, package, errors);
  if (ignored.size() > IGNORED_LIMIT) ignored.erase(ignored.begin() + IGNORED_LIMIT, ignored.end());
  return {{"ready", errors.empty()},
          {"errors", shown(errors)},
          {"suggestedPreset", preset(package, scans)},
          {"sourceFiles", scans.sources.size()},
          {"readOnlyAssets", scans.assets.size()},
          {"ignored", shown(ignored)},
          {"limits", service::repository_source() ? REPOSITORY_LIMITS : STANDARD_LIMITS}};
}

}  // namespace

Json capabilities(const Json& config) {
  return report(config, [](const fs::path& root) { return service::inventory(root); });
}

Json capabilities(const Json& config, const std::map<std::string, std::string>& sources) {
  return report(config, [&](const fs::path& root) {
    // An empty folder gets the walk's own refusal.
    return sources.empty() ? service::inventory(root) : sources;
  });
}

void preflight(const Json& config) {
  const Json report = capabilities(config);
  if (report["ready"] == true) return;
  std::string message = "Project setup needs attention: ";
  for (std::size_t i = 0; i < report["errors"].size(); ++i)
    message += (i ? "; " : "") + report["errors"][i].get<std::string>();
  throw UserError(message);
}

}  // namespace quorvel::project
