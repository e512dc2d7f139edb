/*
 * Stores a project's connection list and hands it out in two forms: full configurations for use,
 * and summaries without credential values for display. A change goes through `action`, which holds
 * the mutation lock while it reads the document, compares versions, validates, edits the copy in
 * memory and writes it back. Refusals are thrown before the write, so the stored list stays as it
 * was. The view is then built from the file again, joined with the saved check receipts.
 */
#include "project/project_connections.h"

#include <algorithm>
#include <mutex>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/text.h"
#include "service/runner.h"
#include "shared/service_integrations.h"
#include "shared/service_secrets.h"
#include "vault/project_vault.h"
#include "workers/connection_health.h"

namespace quorvel::project::project_connections {

namespace health = workers::connection_health;
namespace http = platform::http;
using platform::text::code_points;

namespace {

constexpr std::size_t MOST = 12;

bool is_http(const Json& config) { return platform::member(config, "type") == "http"; }

std::string last_component(std::string command) {
  while (!command.empty() && command.back() == '/') command.pop_back();
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept:
  // "/usr/bin/node" and "node" both give "node".
  return command.substr(command.find_last_of('/') + 1);
}

Json summary(const Json& config) {
  if (!is_http(config)) {
    const Json& args = platform::member(config, "args");
    return {{"type", "stdio"},
            {"command", last_component(platform::text_member(config, "command"))},
            {"argumentCount", args.is_array() ? args.size() : 0}};
  }
  const http::Url url = http::split_url(platform::text_member(config, "url"));
  std::string path = url.path;
  const std::size_t slash = path.rfind('/');
  // The search starts at the last slash, so only parameters of the final segment are cut: "/a;b/c"
  // stays whole, while "/a/c;k=1" becomes "/a/c".
  const std::size_t semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  const bool parameters = semicolon != std::string::npos && semicolon + 1 < path.size();
  if (semicolon != std::string::npos) path.resize(semicolon);
  const std::string shown = url.scheme + (url.scheme.empty() ? "" : ":") + (url.netloc.empty() ? "" : "//" + url.netloc) + path;
  return {{"type", "http"}, {"url", shown}, {"parametersHidden", parameters || !url.query.empty() || !url.fragment.empty()}};
}

Json credential_fields(const Json& config) {
  Json names = Json::array();
  for (const char* member : {"env", "headers"})
    if (platform::member(config, member).is_object())
      for (const auto& [name, value] : config[member].items()) names.push_back(name);
  return names;
}

// The order matters: a disabled entry reads "Disabled" even when it has a current receipt.
std::string health_of(const Json& entry, const Json& check) {
  if (platform::member(entry, "enabled") != true) return "Disabled";
  if (check.is_null()) return "Not checked";
  return check.value("status", "") == "connected" ? "Last check connected" : "Last check unavailable";
}

Json view_of(const Json& entry, const Json& receipts) {
  const Json& saved = platform::member(receipts, platform::text_member(entry, "id"));
  // A receipt counts only while its hash matches the entry's present fingerprint. Once that
  // differs, the check becomes null and an enabled entry reads "Not checked".
  const bool current = platform::truthy(saved) && platform::member(saved, "configurationHash") == health::fingerprint(entry);
  const Json check = current ? saved : Json();
  Json view = Json::object();
  for (const auto& [key, value] : entry.items()) {
    if (key != "config") {
      view[key] = value;
      continue;
    }
    view["config"] = summary(value);
    view["check"] = check;
    view["credentialFields"] = credential_fields(value);
    view["configIsSummary"] = true;
    view["health"] = health_of(entry, check);
  }
  return view;
}

// ---- validation of a save ----

bool valid_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  // The length is counted in bytes, which equals characters here because the last test admits
  // ASCII only. "db-2" passes; "2db", "Db" and "quorvel" do not.
  if (text.empty() || text.size() > 40 || text == "quorvel" || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool text_up_to(const Json& value, std::size_t most) {
  return value.is_string() && code_points(value.get_ref<const std::string&>()) <= most;
}

// Refusing unknown keys keeps the two transports apart: a stdio entry cannot carry `url` or
// `headers`, nor an http entry `command` or `env`.
bool only_keys(const Json& config, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : config.items())
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  return true;
}

void check_stdio(const Json& config) {
  const Json& command = platform::member(config, "command");
  if (!only_keys(config, {"command", "args", "type", "env"}) || !command.is_string() ||
      platform::text::trim(command.get_ref<const std::string&>()).empty())
    throw UserError("A local connection needs a command, arguments and optional environment values.");
  const Json args = config.value("args", Json::array());
  if (!args.is_array() || args.size() > 40 ||
      !std::all_of(args.begin(), args.end(), [](const Json& argument) { return text_up_to(argument, 2000); }))
    throw UserError("Invalid server arguments.");
}

void check_http(const Json& config) {
  if (!only_keys(config, {"type", "headers", "url"})) throw UserError("Unsupported HTTP connection options.");
  const Json url = config.value("url", Json(""));
  bool allowed = false;
  if (url.is_string()) {
    const http::Url parts = http::split_url(url.get_ref<const std::string&>());
    const std::string scheme = shared::lower_ascii(parts.scheme), host = shared::lower_ascii(parts.host);
    allowed = !parts.has_user && !parts.has_password &&
              (scheme == "https" ? !host.empty() : scheme == "http" && (host == "127.0.0.1" || host == "localhost"));
  }
  if (!allowed) throw UserError("Use HTTPS for a remote MCP server, or HTTP for a local server.");
}

bool fields_valid(const Json& fields) {
  if (!fields.is_object()) return false;
  for (const auto& [name, value] : fields.items())
    if (code_points(name) > 100 || !text_up_to(value, 4000)) return false;
  return true;
}

void validate(const Json& body) {
  const Json name = body.value("name", Json(""));
  const Json& config = platform::member(body, "config");
  if (!name.is_string() || code_points(name.get_ref<const std::string&>()) < 1 ||
      code_points(name.get_ref<const std::string&>()) > 100 || !config.is_object())
    throw UserError("Provide a name and MCP configuration.");
  // A missing type means stdio, which agrees with is_http treating anything but "http" as stdio.
  const Json type = config.value("type", Json("stdio"));
  if (type == "stdio")
    check_stdio(config);
  else if (type == "http")
    check_http(config);
  else
    throw UserError("Choose stdio or http MCP transport.");
  // The transport check has already refused the key that does not belong, so at least one of these
  // two calls sees the empty default.
  if (!fields_valid(config.value("env", Json::object())) || !fields_valid(config.value("headers", Json::object())))
    throw UserError("Invalid credential fields.");
}

// The pointer refers into the document's array and would dangle once that array grows; `save`
// either assigns through it or appends, never both.
Json* existing(Json& document, const Json& id) {
  for (Json& entry : document["connections"])
    if (platform::member(entry, "id") == id) return &entry;
  return nullptr;
}

void save(Json& document, const Json& body, const Json& id, Json* entry) {
  validate(body);
  // The entry is built from the request alone and replaces the old one whole. Credential values
  // left out of the request are therefore not carried over, and `enabled` is true only for a
  // literal true.
  Json saved = {{"id", id}, {"name", body["name"]}, {"enabled", platform::member(body, "enabled") == true}, {"config", body["config"]}};
  if (entry) {
    *entry = std::move(saved);
    return;
  }
  // The limit applies to additions only, so one of twelve existing entries can still be replaced.
  if (document["connections"].size() >= MOST) throw UserError("Use up to 12 connections per project.");
  document["connections"].push_back(std::move(saved));
}

}  // namespace

fs::path path(service::Runner& runner, const std::string& project) {
  // Hashing gives a file name of fixed length without separators, whatever characters the project
  // key holds.
  return runner.data / "connections" / (platform::crypto::sha256_hex(project) + ".json");
}

Json read(service::Runner& runner, const std::string& project) {
  return platform::read_json_file(path(runner, project), Json{{"version", 0}, {"connections", Json::array()}});
}

// The configurations come back with their credential values, so this result is for starting
// connections, not for display; `state` serves that.
Json enabled(service::Runner& runner, const std::string& project) {
  Json result = Json::object();
  const Json document = read(runner, project);
  for (const Json& entry : document["connections"])
    if (platform::member(entry, "enabled") == true) result[entry["id"].get<std::string>()] = entry["config"];
  return result;
}

Json state(service::Runner& runner, const std::string& project) {
  Json document = read(runner, project);
  const Json receipts = health::read(runner, project);
  document["connectionChecks"] = true;
  Json views = Json::array();
  for (const Json& entry : document["connections"]) views.push_back(view_of(entry, receipts));
  document["connections"] = std::move(views);
  return document;
}

Json action(service::Runner& runner, const std::string& project, const Json& body) {
  if (platform::member(body, "action") == "check") {
    // The check gets callbacks instead of a document, so it reads the list at the moment it calls
    // them. This branch returns before the lock below is taken.
    const health::ConnectionList list{[&] { return read(runner, project); }, [&] { return state(runner, project); }};
    return health::check(runner, project, body, list);
  }
  std::lock_guard lock(runner.mutation_lock);
  Json document = read(runner, project);
  // Two clients may both have loaded version 4: the first change moves the stored version on, and
  // the second, still sending 4, is refused instead of overwriting it.
  if (!body.contains("version") || platform::differ(document["version"], body["version"]))
    throw UserError("Connections changed. Refresh first.");
  const Json id = body.value("id", Json(""));
  if (!valid_id(id)) throw UserError("Choose a short connection ID; quorvel is reserved.");
  Json* entry = existing(document, id);
  const Json& kind = platform::required(body, "action");
  if (kind == "toggle") {
    if (!entry) throw UserError("This connection is unavailable.");
    (*entry)["enabled"] = platform::member(body, "enabled") == true;
  } else if (kind == "save") {
    save(document, body, id, entry);
  } else {
    throw UserError("Unknown connection action.");
  }
  document["version"] = platform::next_version(document["version"], "The connection list is damaged.");
  shared::atomic(path(runner, project), document);
  // The record follows the write, so it never reports a change that failed to be stored. It names
  // the id, action and version but not the configuration, which keeps credentials out of the
  // vault.
  vault::append(project, "connection", "user", "Project connection changed",
                Json{{"id", id}, {"action", kind}, {"version", document["version"]}});
  return state(runner, project);
}

}  // namespace quorvel::project::project_connections
