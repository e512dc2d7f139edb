/*
 * Parses and checks the addresses, paths and header names of outside REST services, and loads the
 * registry file that lists those services. split cuts a URL into parts and, apart from bracketed
 * hosts, leaves judging them to base_url and resolve, which both use clean_path for the path
 * rules. resolve expects a base that has already passed base_url, because it checks only the
 * request path. Refusals are thrown as UserError. read checks the shape of the registry but leaves
 * the fields inside each record to its callers.
 */
#include "shared/service_integrations.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "service/runner.h"

namespace quorvel::shared {

namespace {

// One URL split as the generic syntax gives it; `netloc` is present only after "//".
struct Split {
  std::string scheme, path, query, fragment;
  std::optional<std::string> netloc;
  std::string user, password, host;  // host in lower case, brackets removed
  std::optional<std::string> port;   // as written; none when empty
};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Space (32) and DEL (127) are refused along with control characters and non-ASCII bytes. An empty
// text passes, so a caller that needs content must test for it.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 33 || c > 126) return false;
  return true;
}

// A leading "v" selects the IPvFuture form; anything else must parse as IPv6. A zone such as
// "%eth0" is cut off first because inet_pton does not accept one here.
void check_bracketed(const std::string& host) {
  static const std::regex future(R"(v[A-Fa-f0-9]+\.[A-Za-z0-9._~!$&'()*+,;=:]+)");
  if (!host.empty() && (host[0] == 'v' || host[0] == 'V')) {
    if (!std::regex_match(host, future)) throw UserError("The service URL holds an invalid IPvFuture address.");
    return;
  }
  in6_addr address{};
  if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &address) != 1)
    throw UserError("The service URL holds an invalid bracketed IPv6 address.");
}

// Fills user, password, host and port from parts.netloc, which must be present. Brackets are
// checked before anything is cut out, so a malformed literal throws early.
void split_netloc(Split& parts) {
  const auto& netloc = *parts.netloc;
  bool open = netloc.find('[') != std::string::npos, close = netloc.find(']') != std::string::npos;
  if (open != close) throw UserError("The service URL holds an unbalanced IPv6 bracket.");
  if (open) {
    auto start = netloc.find('[') + 1;
    check_bracketed(netloc.substr(start, netloc.find(']', start) == std::string::npos
                                             ? std::string::npos
                                             : netloc.find(']', start) - start));
  }
  // The last "@" ends the user information: "a@b@host" gives user "a@b" and host "host", so an
  // earlier "@" cannot pass for the start of the host.
  auto at = netloc.rfind('@');
  std::string hostinfo = netloc;
  if (at != std::string::npos) {
    auto userinfo = netloc.substr(0, at);
    auto colon = userinfo.find(':');
    parts.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) parts.password = userinfo.substr(colon + 1);
    hostinfo = netloc.substr(at + 1);
  }
  std::string port;
  // A bracketed host is cut at its bracket because the address itself contains colons:
  // "[::1]:8443" gives host "::1" and port "8443". Without brackets the first colon splits, so
  // "host:80:90" yields port "80:90", which check_port then refuses.
  if (auto bracket = hostinfo.find('['); bracket != std::string::npos) {
    auto rest = hostinfo.substr(bracket + 1);
    auto end = rest.find(']');
    parts.host = rest.substr(0, end);
    auto after = end == std::string::npos ? std::string() : rest.substr(end + 1);
    if (auto colon = after.find(':'); colon != std::string::npos) port = after.substr(colon + 1);
  } else {
    auto colon = hostinfo.find(':');
    parts.host = hostinfo.substr(0, colon);
    if (colon != std::string::npos) port = hostinfo.substr(colon + 1);
  }
  parts.host = lower_ascii(parts.host);
  if (!port.empty()) parts.port = port;
}

Split split(std::string_view text) {
  Split parts;
  std::string rest(text);
  // The text before the first colon counts as a scheme only if it starts with a letter and holds
  // scheme characters throughout. "localhost:8080" therefore has scheme "localhost" and no host,
  // and base_url refuses it.
  if (auto colon = rest.find(':'); colon != std::string::npos && colon > 0 && ascii_letter(rest[0])) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i)
      scheme = scheme && (ascii_letter(rest[i]) || ascii_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                          rest[i] == '.');
    if (scheme) {
      parts.scheme = lower_ascii(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    auto end = rest.find_first_of("/?#", 2);
    parts.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  // The fragment is cut before the query, so a "?" after "#" stays in the fragment: "a?b#c?d"
  // gives path "a", query "b" and fragment "c?d".
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  if (parts.netloc) split_netloc(parts);
  return parts;
}

// One decoding step: %XX runs become bytes, read as UTF-8 with invalid sequences replaced.
std::string decode_once(const std::string& text) {
  return platform::files::utf8_replace_invalid(platform::http::percent_decode(text));
}

void check_port(const std::optional<std::string>& port) {
  if (!port) return;
  for (char c : *port)
    if (!ascii_digit(c)) throw UserError("The service URL's port is not a number.");
  long number = 0;
  // Capping at 100000 keeps a long digit string from overflowing while still leaving it above
  // 65535, so it is refused below.
  for (char c : *port) number = std::min(number * 10 + (c - '0'), 100000L);
  if (number > 65535) throw UserError("The service URL's port is out of range 0-65535.");
}

std::string strip_trailing(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

}  // namespace

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string clean_path(const Json& value) {
  if (!value.is_string()) throw UserError("Use an encoded service-relative path.");
  const auto& text = value.get_ref<const std::string&>();
  if (platform::text::code_points(text) > 4000 || !visible_ascii(text) || text.find('\\') != std::string::npos)
    throw UserError("Use an encoded service-relative path.");
  std::string decoded = text;
  // Repeated decoding exposes nested escapes: "%252e%252e" becomes "%2e%2e" and then "..", which
  // the segment check refuses. The loop stops early once a step changes nothing; a "%" still
  // present afterwards is refused.
  for (int step = 0; step < 4; ++step) {
    auto next = decode_once(decoded);
    if (next == decoded) break;
    decoded = std::move(next);
  }
  bool bad = decoded.find('%') != std::string::npos || decoded.find('\\') != std::string::npos;
  // Whole segments are compared, so "a..b" passes while "a/../b" does not. The decoded text is
  // used for checking only; the caller gets back the encoded original.
  for (std::size_t start = 0; !bad && start <= decoded.size();) {
    auto end = decoded.find('/', start);
    auto segment = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bad = segment == "." || segment == "..";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (unsigned char c : decoded) bad = bad || c < 32;
  if (bad) throw UserError("A service path cannot traverse directories or contain control characters.");
  return text;
}

std::string base_url(const Json& value) {
  if (!value.is_string()) throw UserError("Provide a service URL.");
  const auto& text = value.get_ref<const std::string&>();
  auto parts = split(text);
  if (platform::text::code_points(text) > 2000 || parts.host.empty() || !parts.user.empty() ||
      !parts.password.empty() || !parts.query.empty() || !parts.fragment.empty())
    throw UserError("Use a base URL without credentials, query or fragment.");
  // The comparison is with exact names, after split has lowered the case and removed the brackets,
  // so "[::1]" matches here as "::1".
  bool local = parts.host == "127.0.0.1" || parts.host == "localhost" || parts.host == "::1";
  if (parts.scheme != "https" && !(parts.scheme == "http" && local))
    throw UserError("Use HTTPS, or HTTP for an explicitly configured local service.");
  if (!visible_ascii(text) || text.find('\\') != std::string::npos) throw UserError("Invalid service URL.");
  // Called for its refusals; the result is dropped because the address is returned as written,
  // less its trailing slashes.
  clean_path(parts.path);
  check_port(parts.port);
  return strip_trailing(text, '/');
}

std::string resolve(const std::string& base, const Json& path) {
  auto request = split(clean_path(path));
  const auto& text = path.get_ref<const std::string&>();
  // The separate "//" test catches "///x", whose host part is present but empty and would pass the
  // test before it. A colon in the first segment, as in "a:b", reads as a scheme and is refused
  // too.
  if (!request.scheme.empty() || (request.netloc && !request.netloc->empty()) || text.rfind("//", 0) == 0 ||
      !request.fragment.empty())
    throw UserError("Use a path inside the configured service.");
  auto service = split(base);
  auto joined = strip_trailing(service.path, '/');
  // Leading slashes are dropped so that the path lands below the base path: "/api" with
  // "/v1/items" gives "/api/v1/items". An empty path leaves "/api", while "/" gives "/api/".
  if (!request.path.empty()) {
    auto relative = request.path.substr(request.path.find_first_not_of('/') == std::string::npos
                                            ? request.path.size()
                                            : request.path.find_first_not_of('/'));
    joined += "/" + relative;
  }
  auto url = service.scheme + "://" + service.netloc.value_or("") + joined;
  if (!request.query.empty()) url += "?" + request.query;
  return url;
}

// The forbidden list is in lower case, so the lookup lowers the name first and "Cookie" is refused
// as well. The owner's spelling is what is returned.
std::string header_name(const Json& value) {
  static const std::regex pattern("[A-Za-z][A-Za-z0-9-]{0,63}");
  if (!value.is_string() || !std::regex_match(value.get_ref<const std::string&>(), pattern) ||
      FORBIDDEN.contains(lower_ascii(value.get<std::string>())))
    throw UserError("Choose a valid authentication header.");
  return value.get<std::string>();
}

// Hashing gives a file name of fixed length without separators, whatever characters the project
// path holds.
fs::path file(service::Runner& runner, const std::string& project) {
  return runner.data / "service-integrations" / (platform::crypto::sha256_hex(project) + ".json");
}

// A missing file counts as version 0, so the first save of a project must send version 0.
Json read(service::Runner& runner, const std::string& project) {
  auto path = file(runner, project);
  auto text = platform::files::read_file_if_exists(path);
  if (!text) return Json{{"version", 0}, {"services", Json::array()}};
  auto document = platform::parse_json(*text);
  // The service never writes another shape; a hand-edited file is refused whole, never repaired.
  bool registry = document.is_object() && document.value("version", Json()).is_number_integer() &&
                  document.value("services", Json()).is_array();
  // The condition keeps "services" from being walked unless it is already known to be an array.
  for (const auto& item : registry ? document["services"] : Json::array()) registry = registry && item.is_object();
  if (!registry)
    throw UserError("The service connection registry " + path.filename().string() +
                    " is not a registry document. Repair or remove it.");
  return document;
}

// hasSecret is set after the copy, so a stored key of that name cannot override the computed
// value.
Json public_view(const Json& item) {
  Json view = Json::object();
  for (const auto& [key, value] : item.items())
    if (key != "credential") view[key] = value;
  view["hasSecret"] = platform::truthy(item.value("credential", Json()));
  return view;
}

}  // namespace quorvel::shared
