/*
 * Seals and opens service credentials through a helper process, and writes private JSON files.
 * seal and open_secret both derive a context from project and service and hand it to transform,
 * which has key_file check the key before each helper run. A sealed record keeps its context
 * beside the encrypted value, so open_secret can refuse a mismatch before any process starts. No
 * key or plaintext is cached between calls.
 */
#include "shared/service_secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "entry/runtime_paths.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/runner.h"
#include "shared/service_integrations.h"

namespace quorvel::shared {

namespace {

constexpr std::chrono::seconds HELPER_TIMEOUT{15};

// Compares whole path components, so "/data2/key" is not inside "/data", while a folder counts as
// inside itself. Both paths must be in the same resolved form.
bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Resolves links in the part of the path that exists, so a folder that is not there yet can still
// be compared. On an error it falls back to a purely textual form.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  auto result = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path).lexically_normal() : result;
}

// Control characters, line breaks included, are refused byte by byte, while the length counts code
// points, so a character of several UTF-8 bytes counts once.
bool fit_credential(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (unsigned char byte : text)
    if (byte < 0x20 || byte == 0x7F) return false;
  auto length = platform::text::code_points(text);
  return length >= 1 && length <= 4096;
}

}  // namespace

void atomic(const fs::path& path, const Json& value) {
  platform::files::create_private_folders(path.parent_path());
  // Serialised before the temporary file exists, so a value without a JSON text leaves nothing behind.
  auto text = platform::json_text(value, platform::Style::compact());
  platform::files::atomic_write(path, text);
}

// The hash has a fixed length and no colon, so different project and service pairs cannot run
// together into the same text. Changing this format, or moving a project to another path, makes
// existing records fail the comparison in open_secret.
std::string credential_context(const std::string& project, const std::string& service) {
  return "quorvel-service-v1:" + platform::crypto::sha256_hex(project) + ":" + service;
}

fs::path key_file(service::Runner& runner, const std::string& project) {
  const char* variable = std::getenv("QUORVEL_CREDENTIAL_KEY_FILE");
  std::string text = variable ? variable : "";
  if (text.empty() || !fs::path(text).is_absolute())
    throw UserError("Configure an external credential key file before saving service credentials on Linux.");
  // Checks the file and each parent up to the root, where a path is its own parent. This must come
  // before the path is resolved, since resolving would replace the links it looks for.
  for (fs::path step = text;; step = step.parent_path()) {
    if (platform::files::is_link(step)) throw UserError("The credential key cannot use linked paths.");
    if (step == step.parent_path()) break;
  }
  auto key = resolved(text);
  for (const fs::path& folder : {runner.data, fs::path(project), entry::install_root()})
    if (inside(key, resolved(folder)))
      throw UserError("Keep the credential key outside installation, project and runtime data folders.");
  struct stat status {};
  if (::lstat(key.c_str(), &status) != 0)
    throw FolderUnavailable(std::string(std::strerror(errno)) + ": '" + key.string() + "'");
  // The mask keeps the set-ID and sticky bits, so 04600 is refused as well. The size must be
  // exact: a key file with a trailing newline has 33 bytes and fails.
  auto mode = status.st_mode & 07777;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || (mode != 0400 && mode != 0600) ||
      status.st_size != 32)
    throw UserError("The credential key must contain 32 random bytes, belong to this account and have mode 0400 or 0600.");
  return key;
}

// The key file is checked on each call, so a change to its place, owner or mode takes effect with
// the next credential.
Json transform(service::Runner& runner, const std::string& project, const std::string& context,
               const std::string& value, bool decrypt) {
  auto key = key_file(runner, project);
  Json request = {{"action", decrypt ? "decrypt" : "encrypt"},
                  {"keyPath", key.string()},
                  {"context", context},
                  {"value", value}};
  auto command = entry::node_helper(runner.node, "secret-crypto.mjs");
  auto result = platform::process::run(command, platform::json_text(request, platform::Style::compact()),
                                       HELPER_TIMEOUT);
  // The helper's error output may name what it was given; it is never shown.
  if (result.status != 0) throw UserError("Credential storage is locked or the encrypted value is invalid.");
  auto answer = platform::parse_json(result.out);
  // Exit status 0 alone is not enough; an answer without "value" is an error, not an empty result.
  if (!answer.is_object() || !answer.contains("value")) throw NotFound("value");
  return answer["value"];
}

Json seal(service::Runner& runner, const std::string& project, const std::string& service, const Json& value) {
  if (!fit_credential(value))
    throw UserError("Use a nonempty credential without control characters (up to 4,096 characters).");
  auto context = credential_context(project, service);
  auto encrypted = transform(runner, project, context, value.get<std::string>());
  return Json{{"context", context}, {"encrypted", encrypted}};
}

std::string open_secret(service::Runner& runner, const std::string& project, const std::string& service,
                        const Json& saved) {
  auto context = credential_context(project, service);
  // A record copied from another service or project stops here. The context computed from the
  // arguments, not the stored text, is what goes to the helper.
  if (!saved.is_object() || saved.value("context", Json()) != Json(context))
    throw UserError("This credential belongs to another service or project.");
  if (!saved.contains("encrypted")) throw NotFound("encrypted");
  const auto& encrypted = saved["encrypted"];
  auto plain = transform(runner, project, context, encrypted.is_string() ? encrypted.get<std::string>() : "", true);
  if (!plain.is_string()) throw Unavailable("The credential helper returned no credential text.");
  return plain.get<std::string>();
}

}  // namespace quorvel::shared
