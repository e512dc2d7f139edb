// Owner attachments: a small picture, PDF or text file kept in the project vault and
// handed to the session in its working copy's hidden inputs folder.
#include <array>
#include <regex>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/project_files.h"
#include "sessions/agent_road.h"
#include "vault/project_vault.h"

namespace quorvel::sessions {

namespace {

// The limit counts decoded bytes, so the base64 text of a full 2,000,000-byte file may run to
// 2,666,668 characters.
constexpr std::size_t LIMIT = 2'000'000;
constexpr std::array<std::string_view, 8> SUFFIXES = {".png", ".jpg", ".jpeg", ".webp", ".pdf", ".txt", ".md", ".json"};

std::string checked_name(const Json& value) {
  // The pattern must match the whole name: 1 to 120 characters, the first a letter or digit. With
  // no slash and no leading dot, the name stays one visible path component in both target folders.
  static const std::regex simple("[A-Za-z0-9][A-Za-z0-9 _.-]{0,119}");
  if (!value.is_string() || !std::regex_match(value.get_ref<const std::string&>(), simple) ||
      !platform::text::among(SUFFIXES, service::suffix(value.get_ref<const std::string&>())))
    throw UserError("Use a simple filename for an image, PDF or text attachment.");
  return value.get<std::string>();
}

std::string checked_content(const Json& value) {
  constexpr const char* invalid = "Invalid attachment data.";
  if (!value.is_string()) throw UserError(invalid);
  std::string content;
  try {
    content = platform::crypto::base64_decode_strict(value.get_ref<const std::string&>());
  } catch (const UserError&) {
    // The decoder's own message is replaced, so a wrong type and bad base64 give the caller the
    // same answer.
    throw UserError(invalid);
  }
  if (content.empty() || content.size() > LIMIT) throw UserError("Attachments allow up to 2 MB each.");
  return content;
}

void write_copy(const fs::path& path, const std::string& content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  platform::files::WriteOptions options;
  options.mode = mode;
  platform::files::atomic_write(path, content, options);
}

}  // namespace

Json AgentRoad::attach(const Json& row, const Json& body) {
  // A missing name becomes an empty string, which the pattern refuses; missing data becomes null,
  // which fails the string check. Neither needs a test of its own here.
  auto name = checked_name(body.value("name", Json("")));
  auto content = checked_content(body.value("base64", Json()));
  const Json& command = platform::required(body, "commandId");
  if (!command.is_string()) throw UserError(platform::uuid::malformed);
  // This id names the folder of both copies and the key of the vault record, so a repeated command
  // is compared with what its first run left.
  auto id = platform::uuid::canonical(command.get_ref<const std::string&>());
  auto project = field(row, "project");
  auto sid = field(row, "id");
  auto vault_copy = service::safe_target(vault::location(project, true), "attachments/" + id + "/" + name);
  auto inputs_copy = service::safe_target(field(row, "workspace"), ".quorvel-inputs/" + id + "/" + name);

  // The same object is stored as the record and returned to the caller. It is compared whole, so a
  // retry must match in name, path, hash and size.
  Json result = {{"id", id},
                 {"name", name},
                 {"workspacePath", inputs_copy.string()},
                 {"sha256", platform::crypto::sha256_hex(content)},
                 {"bytes", content.size()}};
  // The journal keeps one record per attachment id: an id reused for another name or
  // session is refused here, before any copy is written.
  auto recorded = vault::record_body(project, "attachment:" + id);
  if (recorded && platform::parse_json(*recorded) != result) throw UserError("This attachment ID contains different data.");
  // This also covers a vault copy without a record, left by a call that failed between writing and
  // appending. The same content may go on and complete the record.
  if (auto stored = platform::files::read_file_if_exists(vault_copy); stored && *stored != content)
    throw UserError("This attachment ID contains different data.");

  vault::before(project, "user", sid, "attach-file");
  write_copy(vault_copy, content, fs::perms::owner_read | fs::perms::owner_write);
  // The agent reads its copy as any file of its working copy.
  write_copy(inputs_copy, content, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  // The record is appended last, after both writes have returned, so a failed write leaves no new
  // entry for a missing file.
  vault::AppendOptions options;
  options.run_id = sid;
  options.source = vault_copy.string();
  options.entry_id = "attachment:" + id;
  vault::append(project, "artifact", "user", "Attached " + name, result, options);
  return result;
}

}  // namespace quorvel::sessions
