/*
 * Decides whether a request may enter, by the access key itself or by a session cookie that
 * signing in with the key returns. The cookie carries its issue time and an HMAC made with the
 * key, so no session is stored here and a changed key ends every earlier one. Without a key file
 * each request counts as signed in and login is refused. The only state that changes after
 * construction is the table of failed attempts per peer, which login guards with a mutex.
 */
#include "service/self_host_access.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace quorvel::service {

namespace crypto = platform::crypto;
namespace http = platform::http;

// The extern gives this constant external linkage, which a const at namespace scope otherwise
// lacks. The script resolves "next" as a URL before checking it, so parent segments are already
// folded when the origin and the "/harnlow-r01/" prefix are compared; any other target falls back
// to the landing page. Errors are shown through textContent and so are never read as markup.
extern const std::string_view LOGIN = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in · Quorvel</title>
<style>
body { font: 17px system-ui, sans-serif; background: #10243b; color: #e7f4ff; max-width: 460px; margin: 12vh auto 0; padding: 24px; }
p { line-height: 1.5; }
input, button { width: 100%; font: inherit; padding: 14px; margin: 14px 0; box-sizing: border-box; }
button { background: #287bc0; color: white; border: 0; border-radius: 8px; }
</style>
</head>
<body>
<h1>Welcome to Quorvel.</h1>
<p>Enter this installation’s access key to open your city.</p>
<form id="login">
<label>Access key <input id="key" type="password" autocomplete="current-password" required></label>
<button type="submit">Open my city</button>
</form>
<p id="error" role="alert"></p>
<script>
const landing = "/harnlow-r01/city-inspector.html?kind=department&id=command";
document.getElementById("login").addEventListener("submit", async (event) => {
  event.preventDefault();
  const error = document.getElementById("error");
  try {
    const answer = await fetch("/api/login", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({key: document.getElementById("key").value}),
    });
    const result = await answer.json();
    if (!answer.ok) throw new Error(result.error);
    const next = new URLSearchParams(location.search).get("next") || landing;
    const target = new URL(next, location.origin);
    const allowed = target.origin === location.origin && target.pathname.startsWith("/harnlow-r01/");
    location.assign(allowed ? target.href : landing);
  } catch (failure) {
    error.textContent = failure.message;
  }
});
</script>
</body>
</html>
)html";

namespace {

// Eight hours in seconds. The Max-Age in login repeats this number, so the two must change
// together.
constexpr double cookie_lifetime = 28800;
constexpr double failure_window = 60;
constexpr int failure_limit = 5;
constexpr std::string_view white_space = " \t\n\r\v\f\x1c\x1d\x1e\x1f";

bool ascii(std::string_view text) {
  // The unsigned parameter matters: where char is signed, a byte of 0x80 or more would be negative
  // and pass the test.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(white_space) - first + 1));
}

// The shortest decimal text that reads back as the same double.
std::string seconds_text(double seconds) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  std::string text(buffer, end);
  // Keeps whole numbers recognisable as floating point: 1700000001 becomes "1700000001.0", while a
  // text with a point, an exponent, "inf" or "nan" stays as it is.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::optional<double> parse_seconds(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" gives none just as an empty text does.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects trailing slashes to be gone already, because even a path of "/" is refused.
void check_origin(const std::string& origin) {
  auto url = http::split_url(origin);
  bool spaced = std::any_of(origin.begin(), origin.end(), [](unsigned char c) { return std::isspace(c); });
  if (url.scheme != "https" || url.host.empty() || !url.path.empty() || !url.query.empty() ||
      !url.fragment.empty() || url.has_user || url.has_password || spaced)
    throw UserError("The public origin must be an HTTPS origin without credentials, a path, query or fragment.");
  if (url.port && !url.port->empty()) {
    const auto& port = *url.port;
    bool digits = std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    // The length test comes before stoi so that a long run of digits cannot overflow it; "70000"
    // passes that test and is refused by value.
    if (!digits || port.size() > 5 || std::stoi(port) > 65535) throw UserError("Use a valid public HTTPS port.");
  }
}

// A key that other accounts of the machine can read (or replace) signs them in as the owner.
void refuse_shared_key_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto mode = std::filesystem::status(path, error).permissions();
  if (error) return;  // the read below reports a missing or unreadable file
  using std::filesystem::perms;
  // One group or other bit is enough to refuse: 0600 passes, 0640 does not. For a link, the mode
  // judged is that of its target.
  if ((mode & (perms::group_all | perms::others_all)) == perms::none) return;
  throw UserError("The access-key file " + path.string() +
                  " is open to other users of this machine. Make it private with \"chmod 600 " + path.string() +
                  "\", then start Quorvel again.");
}

}  // namespace

Access::Access(const std::optional<std::filesystem::path>& token_file, const std::optional<std::string>& public_origin,
               platform::clock::Source clock)
    : clock_(std::move(clock)) {
  bool has_file = token_file && !token_file->empty();
  if (has_file) {
    refuse_shared_key_file(*token_file);
    auto text = platform::files::read_stream(*token_file);
    if (!platform::files::valid_utf8(text)) throw UserError("The access-key file is not valid UTF-8 text.");
    // Trimming keeps a final newline in the file from becoming part of the key, and the length
    // bounds apply to what remains.
    token_ = trimmed(text);
    if (token_->empty() || token_->size() < 32 || token_->size() > 4096 || !ascii(*token_))
      throw UserError("Use an ASCII access key with at least 32 random characters.");
  }
  if (public_origin && !public_origin->empty()) {
    auto origin = *public_origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    origin_ = origin;
    // A value made only of slashes is empty by now and counts as no public origin, so it does not
    // demand a key file.
    if (!origin.empty()) {
      check_origin(origin);
      if (!has_file) throw UserError("A public installation requires an access-key file.");
    }
  }
}

double Access::seconds() const {
  return std::chrono::duration<double>(clock_().time_since_epoch()).count();
}

bool Access::authenticated(const http::Request& request) const {
  if (!token_ || token_->empty()) return true;
  auto bearer = request.headers.value("Authorization");
  // A header without the "Bearer " prefix is compared as it stands. A wrong key here is not final,
  // since the cookie may still admit the request.
  if (bearer.starts_with("Bearer ")) bearer.erase(0, 7);
  if (!bearer.empty() && ascii(bearer) && crypto::constant_time_equal(bearer, *token_)) return true;

  auto cookies = http::parse_cookies(request.headers.value("Cookie"));
  auto found = cookies.find("quorvel_session");
  if (found == cookies.end()) return false;
  const auto& value = found->second;
  auto dot = value.find('.');
  // Exactly one dot is accepted: "a.b" splits into payload and signature, "a.b.c" is refused.
  if (dot == std::string::npos || value.find('.', dot + 1) != std::string::npos) return false;
  auto payload = value.substr(0, dot);
  auto signature = value.substr(dot + 1);
  // The signature is checked before the payload is decoded, so only text signed with the current
  // key reaches the parser.
  if (!ascii(signature) || !crypto::constant_time_equal(signature, crypto::hmac_sha256_hex(*token_, payload)))
    return false;
  try {
    auto issued = parse_seconds(crypto::base64url_decode(payload));
    if (!issued) return false;
    double age = seconds() - *issued;
    // An issue time in the future is refused, as can happen after the clock is set back. An age of
    // exactly 28800 seconds still passes.
    return age >= 0 && age <= cookie_lifetime;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Access::login(const http::Request& request, const Json& key) {
  if (!token_ || token_->empty()) throw UserError("Access-key login is not enabled on this local instance.");
  {
    // One lock spans reading the count, comparing the key and storing the result, so parallel
    // attempts cannot all pass on the same old count.
    std::lock_guard guard(lock_);
    double current = seconds();
    auto [start, count] = failures_.count(request.peer) ? failures_[request.peer] : std::pair{current, 0};
    // The window runs from the first failure and does not slide. After failures at 0, 10, 20, 30
    // and 40 seconds, an attempt at 50 is refused even with the right key, and one at 61 starts
    // again from zero.
    if (current - start > failure_window) start = current, count = 0;
    if (count >= failure_limit) throw UserError("Too many sign-in attempts. Wait a minute before trying again.");
    // The type test must come first, because get_ref throws when the JSON value is not a string.
    bool right = key.is_string() && ascii(key.get_ref<const std::string&>()) &&
                 crypto::constant_time_equal(key.get_ref<const std::string&>(), *token_);
    if (!right) {
      failures_[request.peer] = {start, count + 1};
      throw UserError("The access key is incorrect.");
    }
    failures_.erase(request.peer);
  }
  auto cookie = "quorvel_session=" + cookie_value() + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800";
  // Added only with a public origin, which is HTTPS; a local instance reached over plain HTTP
  // could otherwise lose its cookie.
  if (origin_ && !origin_->empty()) cookie += "; Secure";
  return cookie;
}

std::string Access::cookie_value() const {
  // The time text may contain a dot, but its base64url form cannot, which leaves the separator
  // unambiguous. A key must be set, as login has checked.
  auto payload = crypto::base64url(seconds_text(seconds()));
  return payload + "." + crypto::hmac_sha256_hex(*token_, payload);
}

std::filesystem::path default_access_key(const std::filesystem::path& data) {
  auto path = data / "access-key";
  // Looking at the entry itself makes a dangling link count as present, so it is not replaced. An
  // existing key is kept, and cookies signed with it stay valid across restarts. The 32 random
  // bytes encode to at least 43 characters, above the minimum of 32 the constructor demands.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) {
    platform::files::atomic_write(path, crypto::base64url(crypto::random_bytes(32)));
  }
  return path;
}

}  // namespace quorvel::service
