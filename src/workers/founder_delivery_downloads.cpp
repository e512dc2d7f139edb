// The owner's downloads: the deliverable files of a folder as a listing, one file or
// a ZIP archive, and the archive of a reviewed task's candidate copy.
#include <algorithm>
#include <cctype>
#include <map>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "platform/zip.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "workers/founder_delivery.h"

namespace quorvel::workers {

namespace {

namespace files = platform::files;

constexpr const char* SCOPE =
    "Supported source files and artwork; excludes hidden files, credentials, dependencies and build output.";

// A file whose own name (not its folders) holds one of these words is never exported.
bool secret_named(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"secret", "credential", "private"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// The export table of one resolved folder, made afresh for every call: relative path to
// digest, in code-point order. Every read goes through `content`.
class Export {
 public:
  explicit Export(const fs::path& root) : root_(fs::weakly_canonical(fs::absolute(root))) {
    hashes_ = service::inventory(root_, true);
    const Json assets = service::resources(root_);
    for (const auto& [name, hash] : assets.items()) hashes_[name] = hash.get<std::string>();
    // A name the relative-path check refuses ("..js", "a\\b.js", "c:d.js") could never be
    // read back by name: it is left out of the listing and the archive alike, so that one
    // such file does not refuse the whole download.
    std::erase_if(hashes_, [](const auto& entry) {
      return secret_named(entry.first) || !service::plain_relative(entry.first);
    });
  }

  const std::map<std::string, std::string>& hashes() const { return hashes_; }

  // The bytes of `key` once they are proven to be the listed file.
  std::string content(const std::string& key) const {
    service::relative(key);
    const auto found = hashes_.find(key);
    if (found == hashes_.end()) throw UserError("This file is not a supported project deliverable.");
    const fs::path path = root_ / key;
    if (files::is_link(path) || !files::within(path, root_)) throw UserError("Linked project files are unsupported.");
    const auto bytes = files::read_regular_file(path);
    if (!bytes || platform::crypto::sha256_hex(*bytes) != found->second)
      throw UserError("A project file changed. Try again.");
    return *bytes;
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> hashes_;
};

}  // namespace

Json project_files(const fs::path& root, const std::optional<std::string>& name) {
  const Export table(root);
  if (name) {
    const std::string data = table.content(*name);
    return {{"name", *name},
            {"text", files::valid_utf8(data) ? Json(data) : Json()},
            {"bytes", data.size()},
            {"sha256", table.hashes().at(*name)}};
  }
  // Names on disk need not be UTF-8; the listing shows such bytes replaced, as a JSON text must.
  Json listed = Json::array();
  for (const auto& [path, hash] : table.hashes())
    listed.push_back({{"name", files::utf8_replace_invalid(path)}, {"sha256", hash}});
  return {{"files", listed}, {"scope", SCOPE}};
}

std::string project_download(const fs::path& root) {
  const Export table(root);
  platform::zip::Writer archive;
  for (const auto& [path, hash] : table.hashes()) archive.add(path, table.content(path));
  return archive.finish();
}

std::string candidate_download(service::Runner& runner, const std::string& run_id) {
  const fs::path folder = service::folder_for(runner, platform::uuid::canonical(run_id));
  const auto config = service::saved_configuration(runner);
  const Json task = platform::read_json_file(folder / "project.json");
  if (!config || !task.is_object() || platform::required(task, "path") != (*config)["path"])
    throw UserError("Open this review from the selected project.");
  std::error_code error;
  if (!fs::is_regular_file(folder / "proposal.json", error)) throw UserError("The review copy is not ready yet.");
  return project_download(folder / "candidate");
}

}  // namespace quorvel::workers
