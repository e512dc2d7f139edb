/*
 * Turns one JSON page request into one HTTPS call and the answer back into JSON. The checks run
 * from cheap to costly: URL and approval, method, body, headers and last the name lookup, so a
 * request refused earlier causes no lookup. origin gives both the canonical text compared with the
 * approved list and the parsed parts from which the call's URL is rebuilt, so the approved host is
 * the requested one. checked_address then pins the connection to an address that
 * globally_reachable accepted. No state is kept between requests.
 */
#include "workers/browser_network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace quorvel::workers::browser_network {

namespace {

// The URL and header value limits count code points. The upload and answer limits count bytes, the
// upload after Base64 decoding: 1048576 is 1 MiB and 4194304 is 4 MiB.
constexpr std::size_t URL_LIMIT = 4000;
constexpr std::size_t UPLOAD_LIMIT = 1048576;
constexpr std::size_t ANSWER_LIMIT = 4194304;
constexpr std::size_t HEADER_VALUE_LIMIT = 16000;
constexpr auto WAIT = std::chrono::seconds(30);
constexpr const char* HTTPS_ONLY = "Only approved HTTPS destinations are supported.";
// Matched exactly, so "get" is refused.
constexpr std::array<std::string_view, 7> METHODS = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
// Entries must be lower case, because forwarded lowers the incoming name before looking it up
// here.
constexpr std::array<std::string_view, 10> FORWARDED = {"user-agent", "range",   "x-requested-with", "referer",
                                                         "accept",     "cookie",  "authorization",    "content-type",
                                                         "origin",     "accept-language"};
// These describe how the answer was framed on its own connection and would be wrong for the Base64
// body handed on.
constexpr std::array<std::string_view, 3> DROPPED = {"transfer-encoding", "content-length", "connection"};

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One block of the special-purpose address registries. The most specific block that
// holds an address decides; an address in none is globally reachable.
struct Block {
  // Must be a well-formed address of its table's family: decide parses it without looking at
  // inet_pton's result.
  const char* prefix;
  int bits;
  bool global;
};

constexpr Block V4[] = {
    {"0.0.0.0", 8, false},      {"10.0.0.0", 8, false},       {"100.64.0.0", 10, false},   {"127.0.0.0", 8, false},
    {"169.254.0.0", 16, false}, {"172.16.0.0", 12, false},    {"192.0.0.0", 24, false},    {"192.0.0.9", 32, true},
    {"192.0.0.10", 32, true},   {"192.0.2.0", 24, false},     {"192.88.99.0", 24, false},  {"192.168.0.0", 16, false},
    {"198.18.0.0", 15, false},  {"198.51.100.0", 24, false},  {"203.0.113.0", 24, false},  {"224.0.0.0", 4, false},
    {"240.0.0.0", 4, false},
};

// Exceptions nest here too: 2001:20::/28 is reachable although it lies in the blocked 2001::/23.
constexpr Block V6[] = {
    {"::", 128, false},          {"::1", 128, false},        {"::ffff:0:0", 96, false},   {"64:ff9b:1::", 48, false},
    {"100::", 64, false},        {"2001::", 23, false},      {"2001:1::1", 128, true},    {"2001:1::2", 128, true},
    {"2001:1::3", 128, true},    {"2001:3::", 32, true},     {"2001:4:112::", 48, true},  {"2001:20::", 28, true},
    {"2001:30::", 28, true},     {"2001:db8::", 32, false},  {"2002::", 16, false},       {"3fff::", 20, false},
    {"5f00::", 16, false},       {"fc00::", 7, false},       {"fe80::", 10, false},       {"ff00::", 8, false},
};

bool within(const unsigned char* address, const unsigned char* prefix, int bits) {
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(address, prefix, static_cast<std::size_t>(whole)) != 0) return false;
  // Must come before the masked compare: a full-length prefix (32 or 128 bits) would otherwise
  // read one byte past the address.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (address[whole] & mask) == (prefix[whole] & mask);
}

// Size is the address length in bytes, 4 or 16, and has to agree with the family.
template <std::size_t N, std::size_t Size>
bool decide(int family, const unsigned char* address, const Block (&blocks)[N]) {
  int best = -1;
  bool global = true;
  for (const auto& block : blocks) {
    unsigned char prefix[Size];
    ::inet_pton(family, block.prefix, prefix);
    // The length test keeps a wider block from overruling a narrower one already found, wherever
    // each stands in the table.
    if (block.bits > best && within(address, prefix, block.bits)) {
      best = block.bits;
      global = block.global;
    }
  }
  return global;
}

// Expects an IPv4 or IPv6 address; checked_address calls it only after globally_reachable has
// refused other families.
std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = address->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  ::inet_ntop(address->sa_family, bytes, text, sizeof text);
  // The brackets keep the colons of an IPv6 address apart from those separating the fields of the
  // connect_to entry.
  return address->sa_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

// The first address of `host`, once every address it resolves to was found public.
std::string checked_address(const std::string& host) {
  addrinfo hints{};
  // Both families are asked for, so a blocked IPv6 address counts even when the IPv4 one is
  // public.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int failure = ::getaddrinfo(host.c_str(), "443", &hints, &found); failure != 0)
    throw Unavailable(std::string("The browser destination could not be resolved: ") + ::gai_strerror(failure) + ".");
  // Frees the list on the refusals below as well as on success.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (auto* entry = found; entry; entry = entry->ai_next) {
    // One blocked address refuses the whole host, even if it is not the first and would not be
    // used.
    if (!globally_reachable(entry->ai_addr)) throw UserError("Private and local browser destinations are blocked.");
    addresses.push_back(numeric(entry->ai_addr));
  }
  if (addresses.empty()) throw UserError("Private and local browser destinations are blocked.");
  return addresses.front();
}

// Names outside the list and unusable values are left out silently; only a headers value that is
// not an object fails the request.
platform::http::Headers forwarded(const Json& given) {
  platform::http::Headers headers;
  if (!given.is_object()) throw UserError("Browser request headers must be an object.");
  for (const auto& [name, value] : given.items()) {
    if (!platform::text::among(FORWARDED, lower(name)) || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    // A line break in a value would end the header and start another one of the sender's choosing.
    if (platform::text::code_points(text) > HEADER_VALUE_LIMIT || text.find_first_of("\r\n") != std::string::npos)
      continue;
    headers.add(name, text);
  }
  return headers;
}

// Header names are lowered to become JSON keys, so when a name repeats the last value stands.
// Set-Cookie is the exception: "a=1" and "b=2" become "a=1\nb=2".
Json answered(const platform::http::ClientResponse& response) {
  Json headers = Json::object();
  std::string cookies;
  bool any_cookie = false;
  for (const auto& [name, value] : response.headers.fields()) {
    auto key = lower(name);
    if (platform::text::among(DROPPED, key)) continue;
    headers[key] = value;
    if (key == "set-cookie") {
      cookies += (any_cookie ? "\n" : "") + value;
      any_cookie = true;
    }
  }
  // Replaces the single cookie that the loop stored under the same key with the joined list.
  if (any_cookie) headers["set-cookie"] = cookies;
  return {{"status", response.status}, {"headers", headers}, {"body", platform::crypto::base64(response.body)}};
}

}  // namespace

std::pair<std::string, platform::http::Url> origin(const std::string& url) {
  auto parts = platform::http::split_url(url);
  // The digits and length are tested before std::stoi, which would throw its own exceptions on
  // text or on a number too large for int. "99999" is refused here; "8443" is readable and falls
  // to the next check.
  if (parts.port && (parts.port->empty() || parts.port->size() > 5 ||
                     parts.port->find_first_not_of("0123456789") != std::string::npos ||
                     std::stoi(*parts.port) > 65535))
    throw UserError("The browser URL has an unreadable port.");
  if (parts.scheme != "https" || parts.host.empty() || !parts.user.empty() || !parts.password.empty() ||
      (parts.port && std::stoi(*parts.port) != 443) || platform::text::code_points(url) > URL_LIMIT)
    throw UserError(HTTPS_ONLY);
  return {"https://" + lower(parts.host), parts};
}

bool globally_reachable(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return decide<std::size(V4), 4>(
        AF_INET, reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr), V4);
  if (address->sa_family == AF_INET6)
    return decide<std::size(V6), 16>(
        AF_INET6, reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr),
        V6);
  // Any other address family counts as unreachable.
  return false;
}

Json fetch(const Json& request, const std::vector<std::string>& origins) {
  const auto& path = platform::required(request, "path");
  if (!path.is_string()) throw UserError(HTTPS_ONLY);
  auto [canonical, url] = origin(path.get<std::string>());
  // A plain text comparison: entries of `origins` must already have the form that origin returns.
  if (std::find(origins.begin(), origins.end(), canonical) == origins.end())
    throw UserError("Browser destination is not approved.");
  const auto& method = platform::required(request, "method");
  if (!method.is_string() || !platform::text::among(METHODS, method.get<std::string>()))
    throw UserError("Unsupported browser method.");
  // A missing body counts as empty, but an explicit null is not a string and is refused.
  auto encoded = request.value("body", Json(""));
  if (!encoded.is_string()) throw UserError("A browser request body must be Base64 text.");
  auto body = platform::crypto::base64_decode_strict(encoded.get<std::string>());
  // Measured on the decoded bytes, since Base64 text is about a third longer.
  if (body.size() > UPLOAD_LIMIT) throw UserError("Browser upload exceeds 1 MiB.");

  platform::http::ClientRequest call;
  call.method = method.get<std::string>();
  call.headers = forwarded(request.value("headers", Json::object()));
  // Asks for an uncompressed body. Accept-Encoding is not in FORWARDED, so the browser's own value
  // cannot compete with this one.
  call.headers.add("Accept-Encoding", "identity");
  call.body = std::move(body);
  call.bare = true;
  call.max_bytes = ANSWER_LIMIT;
  // WAIT bounds a stall, while the ten minutes below bound the whole call, so a slow but steady
  // answer may take longer than 30 s.
  call.stall_timeout = WAIT;
  call.timeout = std::chrono::minutes(10);
  // A host containing a colon is an IPv6 literal and needs brackets in a URL; checked_address gets
  // it without them, as getaddrinfo expects.
  auto host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  call.url = "https://" + host + (url.path.empty() ? "/" : url.path) + (url.query.empty() ? "" : "?" + url.query);
  // Resolved and checked once; the connection goes to that very address.
  call.connect_to = {host + ":443:" + checked_address(url.host) + ":443"};
  // OpenSSL's default verify paths: the file SSL_CERT_FILE names, else the system's roots.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) call.ca_file = roots;
  try {
    return answered(platform::http::fetch(call));
  } catch (const platform::http::FetchFailure& failure) {
    // Only the size limit becomes an owner's sentence; other failures are rethrown unchanged for
    // the caller to tell apart.
    if (failure.kind == platform::http::FetchFailure::Kind::too_large)
      throw UserError("Browser response exceeds 4 MiB.");
    throw;
  }
}

}  // namespace quorvel::workers::browser_network
