#pragma once
// Owner sign-in: an access key from a file, a signed session cookie, the key as a
// bearer token, and a limit of five failed sign-ins per client address a minute.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::service {

// The sign-in page, served at /login.
extern const std::string_view LOGIN;

class Access {
 public:
  // Reads and checks the key file and the public origin. Throws UserError with the
  // sentence of the first refused check (a key file that group or others may read or
  // write is refused, with the command that makes it private); a missing or unreadable
  // file throws FolderUnavailable.
  Access(const std::optional<std::filesystem::path>& token_file, const std::optional<std::string>& public_origin,
         platform::clock::Source clock = platform::clock::system_now);

  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& origin() const { return origin_; }

  // Whether the request comes from the owner (the key as bearer token, or a valid cookie).
  bool authenticated(const platform::http::Request& request) const;

  // Checks the key the owner typed; returns the Set-Cookie text of a new session cookie.
  std::string login(const platform::http::Request& request, const Json& key);

 private:
  std::string cookie_value() const;
  double seconds() const;

  std::optional<std::string> token_;
  std::optional<std::string> origin_;
  platform::clock::Source clock_;
  std::mutex lock_;
  std::map<std::string, std::pair<double, int>> failures_;
};

// The access key the service uses when no --access-key-file is given: "access-key"
// in the data folder, made on first start with 43 random URL-safe characters, mode 0600.
std::filesystem::path default_access_key(const std::filesystem::path& data);

}  // namespace quorvel::service
