#pragma once
// Private state files and sealed credentials.
//
// A credential is stored only as a sealed record {context, encrypted}, bound to
// one project text and one service name. The cipher work is done by the packaged
// credential helper with a 32-byte key file that the owner keeps outside the
// installation, the project and the data folder and names in
// QUORVEL_CREDENTIAL_KEY_FILE. The service never reads the key's bytes and never
// writes a plaintext credential anywhere: it passes only through the helper's
// standard input and output.
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

namespace fs = std::filesystem;

// Writes `value` as one line of ASCII JSON (", " and ": ") to `path` by one atomic
// replace, the file with mode 0600 and a folder it creates with mode 0700. Nothing
// is mirrored into the project vault. Throws FolderUnavailable on a file-system
// failure and UserError on a value without a JSON text; the target is then unchanged.
void atomic(const fs::path& path, const Json& value);

// The context that binds a credential: "quorvel-service-v1:", the SHA-256 hex of
// the project text, ":" and the service name.
std::string credential_context(const std::string& project, const std::string& service);

// The resolved path of the credential key file, after every check of its place,
// links, owner, mode and size. Throws UserError with the check's sentence, or
// FolderUnavailable when the file's status cannot be read.
fs::path key_file(service::Runner& runner, const std::string& project);

// Runs the credential helper once (15 s) and returns the `value` of its answer.
// Throws UserError "Credential storage is locked or the encrypted value is invalid."
// when the helper refuses, process::Timeout when it runs too long.
Json transform(service::Runner& runner, const std::string& project, const std::string& context,
               const std::string& value, bool decrypt = false);

// A new sealed record of `value` for `service` in `project`. Refuses a value that is
// not text of 1 to 4,096 characters without control characters before anything else.
Json seal(service::Runner& runner, const std::string& project, const std::string& service, const Json& value);

// The plaintext of a sealed record. Refuses, without starting the helper, a record
// whose context is not the one of `project` and `service`.
std::string open_secret(service::Runner& runner, const std::string& project, const std::string& service,
                        const Json& saved);

}  // namespace quorvel::shared
