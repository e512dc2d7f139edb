#pragma once
// Where the installation and the owner's data live, and the command lines of the
// helper processes. Nothing is cached: every call looks at the executable's path,
// the file system and the environment afresh.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::entry {

namespace fs = std::filesystem;

// Always true for the built service: every operation takes its installed form.
bool packaged();

// The running executable's path with links resolved, then its parent's parent.
fs::path install_root();

// install root / "runtime" / name. Throws UserError "Use a named runtime resource."
// unless `name` is a bare file or folder name.
fs::path runtime_resource(const std::string& name);

// The default data folder of the running machine.
fs::path default_data();

// `folder` made absolute and resolved; refuses one equal to or inside the installation
// with UserError "Choose a data folder outside the read-only Quorvel installation."
fs::path validate_data(const fs::path& folder);

// The command line of a helper component: quorvel-service, "--component", kind, config.
std::vector<std::string> component_command(const std::string& kind, const fs::path& config);

// The command line of one of the nine packaged helper scripts, chosen by name.
std::vector<std::string> node_helper(const std::string& node, const std::string& name);

// The first of python3, then python, on the search path.
fs::path project_python();

// The package target text ("linux-x64") of a system and machine name (empty: the running one).
std::string native_target(const std::string& system = "", const std::string& machine = "");

// The data folder for an operating system's name ("Linux", "Darwin", "Windows").
fs::path user_data_directory(const std::string& system = "", const std::optional<fs::path>& home = std::nullopt,
                             const std::optional<std::map<std::string, std::string>>& environ = std::nullopt);

}  // namespace quorvel::entry
