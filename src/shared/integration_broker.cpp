/*
 * Sends one HTTP request to a configured service and turns the answer into a receipt with
 * recognised spellings of the credential replaced. perform drives the path: validate checks the
 * arguments, outbound opens the credential and builds the request, and receipt shapes the
 * response, passing text bodies through redact. Validation errors reach the caller, but a standard
 * exception after that becomes an uncertain result, because the service may already have acted.
 * setup must run before any request is under way, since it marks every executing row as uncertain.
 */
#include "shared/integration_broker.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "platform/uuid.h"
#include "shared/service_integrations.h"
#include "shared/service_secrets.h"

namespace quorvel::shared {

namespace {

namespace http = platform::http;

// validate refuses any other key, so a misspelled field is reported and not silently ignored.
const std::set<std::string, std::less<>> FIELDS = {"configVersion", "serviceId", "commandId", "method",
                                                   "headers",       "body",      "path"};
const std::set<std::string, std::less<>> METHODS = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

constexpr const char* UNCERTAIN =
    "The service did not provide a complete receipt. Inspect the external service before approving a new "
    "command. This request will not be repeated.";

// A present key counts as given, null included.
Json field(const Json& args, const char* key, Json fallback) { return args.contains(key) ? args[key] : fallback; }

void check_header(const std::string& name, const Json& value) {
  header_name(name);
  // Lowering the name first makes the refusal independent of case, so "AUTHORIZATION" is caught
  // too.
  auto lowered = lower_ascii(name);
  bool bad = lowered == "user-agent" || lowered == "authorization" || !value.is_string();
  if (!bad) {
    const auto& text = value.get_ref<const std::string&>();
    // Only printable ASCII passes. That excludes carriage return and line feed, which could
    // otherwise end the header and begin another one.
    bad = text.size() > 2000 ||
          std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 32 || c > 126; });
  }
  if (bad) throw UserError("Worker credentials and transport headers cannot be supplied.");
}

Json uncertain() { return Json{{"status", "uncertain"}, {"body", UNCERTAIN}}; }

constexpr std::string_view REDACTED = "[credential redacted]";

// The bytes an escape at the start of `rest` stands for, and how many characters it takes;
// nothing where `rest` starts with a plain byte.
using Decode = std::optional<std::pair<std::string, std::size_t>> (*)(std::string_view rest);

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad character voids the whole number. Callers pass two or four digits, so the value stays
// within 0xFFFF; "2f" gives 2, then 2 * 16 + 15 = 47.
std::optional<unsigned> hex_number(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    if (hex_digit(c) < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(hex_digit(c));
  }
  return value;
}

// "%2f" and "%2F" alike, whatever a writer left unencoded.
std::optional<std::pair<std::string, std::size_t>> percent_escape(std::string_view rest) {
  // A malformed escape such as "%zz" gives nothing, so redact_decoded reads the "%" as a plain
  // byte and moves on by one.
  if (rest.size() < 3 || rest[0] != '%') return std::nullopt;
  auto byte = hex_number(rest.substr(1, 2));
  if (!byte) return std::nullopt;
  return std::pair{std::string(1, static_cast<char>(*byte)), std::size_t{3}};
}

// As percent_escape, with "+" for a space as forms write it.
std::optional<std::pair<std::string, std::size_t>> form_escape(std::string_view rest) {
  if (!rest.empty() && rest[0] == '+') return std::pair{std::string(" "), std::size_t{1}};
  return percent_escape(rest);
}

// Every escape of a JSON string: "\/", "\u00E9" or "\u00e9", surrogate pairs; raw UTF-8 is plain.
std::optional<std::pair<std::string, std::size_t>> json_escape(std::string_view rest) {
  if (rest.size() < 2 || rest[0] != '\\') return std::nullopt;
  // The two strings are paired by position and must stay in step: "n" is at index 5 of the first,
  // and index 5 of the second is the line feed.
  constexpr std::string_view named = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
  if (auto at = named.find(rest[1]); at != std::string_view::npos)
    return std::pair{std::string(1, meant[at]), std::size_t{2}};
  if (rest[1] != 'u' || rest.size() < 6) return std::nullopt;
  auto unit = hex_number(rest.substr(2, 4));
  if (!unit) return std::nullopt;
  if (*unit >= 0xD800 && *unit < 0xDC00 && rest.size() >= 12 && rest.substr(6, 2) == "\\u") {
    auto low = hex_number(rest.substr(8, 4));
    if (low && *low >= 0xDC00 && *low < 0xE000)
      return std::pair{platform::utf8::encode(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)), std::size_t{12}};
  }
  // Half of a pair on its own is no code point and cannot be encoded, so its backslash is treated
  // as plain text.
  if (*unit >= 0xD800 && *unit < 0xE000) return std::nullopt;
  return std::pair{platform::utf8::encode(*unit), std::size_t{6}};
}

// Replaces every stretch of `text` that, read through `decode`, spells `secret`: one
// search covers every mix of escaped and plain characters a writer may choose.
std::string redact_decoded(const std::string& text, const std::string& secret, Decode decode) {
  // The secret must not be empty, or the search below would never advance; redact returns early in
  // that case.
  std::string view;
  std::vector<std::size_t> from, to;  // the stretch of `text` each byte of `view` was read from
  for (std::size_t at = 0; at < text.size();) {
    auto escape = decode(std::string_view(text).substr(at));
    const std::string bytes = escape ? escape->first : std::string(1, text[at]);
    const std::size_t length = escape ? escape->second : 1;
    // An escape may decode to several bytes, and each of them records the whole escape as its
    // source. For "a%2Fb" the view is "a/b", from is 0, 1, 4 and to is 1, 4, 5, so a match on "/b"
    // replaces characters 1 to 4 of the text.
    for (char byte : bytes) {
      view += byte;
      from.push_back(at);
      to.push_back(at + length);
    }
    at += length;
  }
  std::string out;
  std::size_t copied = 0;
  for (auto found = view.find(secret); found != std::string::npos; found = view.find(secret, found + secret.size())) {
    // Two neighbouring matches can share one multi-byte escape, and then the second starts before
    // what was already copied. Without the maximum, the unsigned length below would wrap.
    const std::size_t start = std::max(from[found], copied);
    out.append(text, copied, start - copied).append(REDACTED);
    copied = std::max(copied, to[found + secret.size() - 1]);
  }
  return out.append(text, copied);
}

// The credential is handed out through `secret` so that perform can redact it from the answer.
// With the type "none" it stays empty and redact changes nothing.
http::ClientRequest outbound(service::Runner& runner, const std::string& project, const Json& service,
                             const Json& args, const Checked& checked, std::string& secret) {
  const auto type = service.at("authType").get<std::string>();
  if (type != "none")
    secret = open_secret(runner, project, service.at("id").get<std::string>(), service.at("credential"));
  http::ClientRequest request;
  // The caller's headers go in first and the broker's own after them, so the broker has the last
  // word on a shared name.
  for (const auto& [name, value] : checked.headers.items()) request.headers.set(name, value.get<std::string>());
  if (type == "bearer" || type == "github") request.headers.set("Authorization", "Bearer " + secret);
  if (type == "header") request.headers.set(service.at("authHeader").get<std::string>(), secret);
  if (type == "github") {
    request.headers.set("Accept", "application/vnd.github+json");
    request.headers.set("X-GitHub-Api-Version", "2022-11-28");
  }
  request.headers.set("User-Agent", "Quorvel-service-broker/1");
  // Asks for an uncompressed answer, because receipt omits encoded bodies: a search for the
  // credential cannot see into them.
  request.headers.set("Accept-Encoding", "identity");
  request.url = resolve(service.at("baseUrl").get<std::string>(), field(args, "path", ""));
  request.method = checked.method;
  request.body = checked.body;
  return request;
}

bool redirect(int status) { return status >= 300 && status <= 399; }

// A missing Content-Encoding header counts as identity, in line with HTTP.
bool encoded(const http::Headers& headers) {
  return lower_ascii(headers.get("Content-Encoding").value_or("identity")) != "identity";
}

// The first three exits cover the cases in which want_body declines the body. They must precede
// the tests on the body itself, so that an unread body is explained by its cause and not shown as
// empty text.
Json receipt(const http::ClientResponse& response, bool status_only, const std::string& secret) {
  Json result = {{"status", "completed"}, {"httpStatus", response.status}};
  if (status_only) return result;
  if (redirect(response.status)) {
    result["body"] = "Redirect not followed. Configure and approve the intended service directly.";
    result["redirectBlocked"] = true;
    return result;
  }
  if (encoded(response.headers)) {
    result["body"] = "Encoded response omitted.";
    return result;
  }
  if (response.truncated) {
    result["body"] = "Response exceeds 256 KiB and was omitted. Request a smaller page.";
    result["truncated"] = true;
    return result;
  }
  // Bytes that are not valid UTF-8 cannot be put into JSON text, so they are replaced by a fixed
  // sentence.
  result["body"] = platform::files::valid_utf8(response.body) ? redact(response.body, secret)
                                                               : std::string("Binary response omitted.");
  result["truncated"] = false;
  return result;
}

}  // namespace

Checked validate(const Json& args) {
  if (!args.is_object()) throw UserError("Unsupported integration request field.");
  for (const auto& [key, value] : args.items())
    if (!FIELDS.contains(key)) throw UserError("Unsupported integration request field.");
  auto command = field(args, "commandId", "");
  if (!command.is_string()) throw UserError(platform::uuid::malformed);
  Checked checked;
  checked.command_id = platform::uuid::canonical(command.get<std::string>());
  auto method = field(args, "method", "GET");
  // The comparison is case-sensitive, so "get" is refused.
  if (!method.is_string() || !METHODS.contains(method.get<std::string>()))
    throw UserError("Use a supported HTTP method.");
  checked.method = method.get<std::string>();
  auto headers = field(args, "headers", Json::object());
  if (!headers.is_object() || headers.size() > 20) throw UserError("Use up to 20 request headers.");
  for (const auto& [name, value] : headers.items()) check_header(name, value);
  checked.headers = headers;
  auto body = field(args, "body", "");
  bool bodiless = checked.method == "GET" || checked.method == "HEAD";
  // The limit counts bytes, not characters. An explicit empty body is accepted for GET and HEAD.
  if (!body.is_string() || body.get_ref<const std::string&>().size() > LIMIT ||
      (bodiless && !body.get_ref<const std::string&>().empty()))
    throw UserError("Use a text request body up to 256 KiB; GET and HEAD have no body.");
  checked.body = body.get<std::string>();
  // A missing version falls back to null and fails as well. Only the type is checked here, not
  // whether the version is current.
  if (!field(args, "configVersion", nullptr).is_number_integer())
    throw UserError("Read the current service configuration version first.");
  return checked;
}

std::string redact(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  // The serialised string has a quote at each end; the substr below removes both, since the
  // credential may sit in the middle of a longer string.
  auto escaped = platform::json_text(Json(secret), platform::Style::compact());
  auto base64 = platform::crypto::base64(secret);
  std::set<std::string> distinct = {secret,
                                    platform::http::percent_encode(secret, "-._~"),
                                    escaped.substr(1, escaped.size() - 2),
                                    base64,
                                    base64.substr(0, base64.find('=')),
                                    platform::crypto::base64url(secret, true),
                                    platform::crypto::base64url(secret, false)};
  std::vector<std::string> forms(distinct.begin(), distinct.end());
  // Longer forms go first because one form can be the start of another: replacing unpadded base64
  // first would leave the "=" signs of the padded form behind.
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  auto result = text;
  for (const auto& form : forms) result = platform::text::replace_all(result, form, REDACTED);
  // Then the spellings no list can hold: escapes in either case, partly escaped text, "+" for a space.
  for (Decode decode : {json_escape, percent_escape, form_escape}) result = redact_decoded(result, secret, decode);
  return result;
}

Json perform(service::Runner& runner, const std::string& project, const Json& service, const Json& args,
             std::chrono::seconds timeout, bool status_only) {
  // Kept outside the try block: nothing has been sent yet, so the caller should see the exact
  // error and not an uncertain result.
  auto checked = validate(args);
  std::string secret;
  try {
    auto request = outbound(runner, project, service, args, checked, secret);
    // One deadline for the whole exchange: a service that trickles its answer cannot
    // hold the service-wide lock longer than the time-out.
    request.timeout = timeout;
    // Following a redirect could carry the credential header to an address nobody approved;
    // receipt reports the redirect instead.
    request.max_redirects = 0;
    request.max_bytes = LIMIT;
    // receipt expects an oversized answer as a response marked truncated, which keeps its HTTP
    // status.
    request.keep_truncated = true;
    // A body that no receipt shows is never waited for: a service that stalls after
    // its head still gives its status.
    request.want_body = [status_only](int status, const http::Headers& headers) {
      return !status_only && !redirect(status) && !encoded(headers);
    };
    return receipt(http::fetch(request), status_only, secret);
  } catch (const std::exception&) {
    // A time-out can strike after the service has carried out the command, so the result claims
    // neither success nor failure. Problems before sending, such as a credential that cannot be
    // opened, end here too.
    return uncertain();
  }
}

void setup(platform::sqlite::Connection& db) {
  // The primary key allows one row per command ID within a session.
  db.script(
      "CREATE TABLE IF NOT EXISTS integration_requests(session_id TEXT,command_id TEXT,body TEXT,status TEXT,"
      "result TEXT,PRIMARY KEY(session_id,command_id))");
  // A row still executing at this point belongs to a process that ended before recording an
  // outcome, so whether the service acted is unknown.
  db.run("UPDATE integration_requests SET status='uncertain' WHERE status='executing'");
}

}  // namespace quorvel::shared
