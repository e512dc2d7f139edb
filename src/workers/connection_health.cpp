/*
 * Runs one connection check in three stages: a snapshot of the connection under the mutation lock,
 * discovery without that lock, and a save that takes it again and compares configuration
 * fingerprints. Changes elsewhere can therefore go on during a slow discovery, and a result for an
 * outdated configuration is dropped. The probe lock is held from the snapshot until check returns.
 * Whatever discovery yields, failure texts included, goes through scrub before it is stored.
 */
#include "workers/connection_health.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "shared/service_integrations.h"
#include "service/runner.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"
#include "workers/mcp_probe.h"

namespace quorvel::workers::connection_health {

namespace {

const char* const UNFINISHED = "The connection check could not finish. Check its configuration and installed server.";

// Returns a copy, so the result outlives the document it was found in, which save passes as a
// temporary.
std::optional<Json> find(const Json& document, const Json& id) {
  for (const Json& connection : platform::member(document, "connections"))
    if (platform::member(connection, "id") == id) return connection;
  return std::nullopt;
}

// The shape of a receipt for a failed discovery; check later adds the time and the fingerprint to
// it.
Json unavailable(const std::string& detail) {
  return {{"status", "unavailable"}, {"detail", detail}, {"toolCalls", 0}, {"resourceReads", 0}};
}

// The receipt of one discovery, before scrubbing.
Json discovery(const Json& config, const std::string& project) {
  // A failure becomes a receipt instead of an exception, so it is saved and shown like a success.
  // Only a ProbeError's own sentence is kept; other exceptions get the fixed text.
  try {
    return mcp_probe::discover(config, project);
  } catch (const mcp_probe::ProbeError& failure) {
    return unavailable(failure.what());
  } catch (const std::exception&) {
    return unavailable(UNFINISHED);
  }
}

void save(service::Runner& runner, const std::string& project, const Json& id, const Json& receipt,
          const ConnectionList& list) {
  // Held across the comparison and the read, change and write of the receipt file, so that two
  // saves cannot lose each other's entries.
  std::lock_guard lock(runner.mutation_lock);
  const auto current = find(list.read(), id);
  // A connection deleted meanwhile is refused like a changed one. The comparison comes before any
  // write, so the earlier receipt stays.
  if (!current || fingerprint(*current) != receipt["configurationHash"])
    throw UserError("The connection changed during discovery. Its old result was not saved.");
  Json receipts = read(runner, project);
  receipts[id.get<std::string>()] = receipt;
  const fs::path file = location(runner, project);
  try {
    // Creates just the last folder and accepts one that exists; if the data folder itself is
    // missing, this fails.
    fs::create_directory(file.parent_path());
  } catch (const fs::filesystem_error& failure) {
    throw FolderUnavailable(platform::files::describe(failure));
  }
  shared::write_json(file, receipts);
}

}  // namespace

std::string fingerprint(const Json& connection) {
  // Sorted keys make the hash independent of member order. Only `config` counts, so renaming a
  // connection does not outdate its receipt.
  return platform::crypto::sha256_hex(platform::json_text(connection.at("config"), platform::Style::sorted_compact()));
}

fs::path location(service::Runner& runner, const std::string& project) {
  // Hashing turns a project path, slashes and all, into one file name of fixed length.
  return runner.data / "connection-health" / (platform::crypto::sha256_hex(project) + ".json");
}

Json read(service::Runner& runner, const std::string& project) {
  return platform::read_json_file(location(runner, project), Json::object());
}

Json check(service::Runner& runner, const std::string& project, const Json& body, const ConnectionList& list) {
  // Declared outside the block below so that the probe lock outlives the mutation lock; it is
  // released on return or on any exception.
  std::unique_lock<std::mutex> probe;
  Json connection;
  const Json& id = platform::member(body, "id");
  {
    std::lock_guard lock(runner.mutation_lock);
    const Json document = list.read();
    // A missing version is refused like a stale one, before the connection is looked up.
    if (!body.contains("version") || platform::differ(platform::member(document, "version"), body["version"]))
      throw UserError("Connections changed. Refresh before checking this server.");
    auto found = find(document, id);
    if (!found) throw UserError("This connection is unavailable.");
    connection = std::move(*found);
    // Tries instead of waiting. Waiting would hold up every user of the mutation lock, and could
    // deadlock, because save takes the mutation lock while this probe lock is held.
    probe = std::unique_lock(runner.connection_probe_lock, std::try_to_lock);
    if (!probe.owns_lock()) throw UserError("Another connection check is running. Wait for its result.");
  }
  const std::string name = platform::text_member(connection, "name");
  vault::before(project, "user", id.get<std::string>(), "mcp-discovery");
  // Scrubbed with the snapshot's configuration, the one discovery ran with.
  Json receipt = scrub(discovery(connection["config"], project), connection["config"]);
  // The time and the hash are added after scrubbing, since a short secret such as "5" would
  // otherwise be replaced inside them and the comparison in save would fail.
  receipt["checkedAt"] = vault::now();
  receipt["configurationHash"] = fingerprint(connection);
  save(runner, project, id, receipt, list);
  try {
    vault::append(project, "connection", "user", "Connection check: " + name,
                  Json{{"id", id}, {"status", receipt["status"]}, {"checkedAt", receipt["checkedAt"]},
                       {"toolCalls", 0}, {"resourceReads", 0}});
  } catch (const std::exception& failure) {
    // The receipt stands; the owner's view must say so rather than report a failed check.
    std::cerr << "The check of connection " << id.get<std::string>()
              << " was saved but not journaled: " << failure.what() << "\n";
  }
  return list.state();
}

// ---- scrubbing ----

namespace {

const char* const MARKER = "[redacted]";

// Percent-decoding can yield arbitrary bytes; invalid UTF-8 is replaced so that the secret is
// valid text.
std::string decoded(std::string_view text, bool plus_as_space) {
  return platform::files::utf8_replace_invalid(platform::http::percent_decode(text, plus_as_space));
}

// The secrets of the URL: its query values and its fragment, decoded.
void url_secrets(const std::string& url, std::vector<std::string>& secrets) {
  // The fragment is split off first, so a "?" after "#" belongs to the fragment and starts no
  // query.
  const std::size_t hash = url.find('#');
  const std::string_view before = std::string_view(url).substr(0, hash);
  if (const std::size_t question = before.find('?'); question != std::string_view::npos) {
    std::string_view query = before.substr(question + 1);
    for (;;) {
      const std::size_t amp = query.find('&');
      const std::string_view field = query.substr(0, amp);
      // Fields without "=" or with nothing after it give no secret: "?a=1&b=&c" yields only "1".
      if (const std::size_t equals = field.find('='); equals != std::string_view::npos && equals + 1 < field.size())
        secrets.push_back(decoded(field.substr(equals + 1), true));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  // Here "+" stays a plus; it stands for a space only in query values.
  if (hash != std::string::npos && hash + 1 < url.size()) secrets.push_back(decoded(url.substr(hash + 1), false));
}

// Collects values, not names. Empty texts are skipped, as an empty secret would match everywhere.
std::vector<std::string> secrets_of(const Json& config) {
  std::vector<std::string> secrets;
  for (const char* member : {"env", "headers"})
    for (const Json& value : platform::member(config, member))
      if (value.is_string() && !value.get_ref<const std::string&>().empty()) secrets.push_back(value.get<std::string>());
  // Fixed before the loop, which appends to the same list and must not visit its own additions.
  const std::size_t values = secrets.size();
  for (std::size_t i = 0; i < values; ++i) {
    // A copy, because push_back may move the list's storage. "Bearer abc" is kept whole and also
    // adds "abc", which may appear alone in an answer.
    const std::string value = secrets[i];
    const std::string lower = shared::lower_ascii(value);
    if ((lower.starts_with("bearer ") || lower.starts_with("basic ")) && value.size() > value.find(' ') + 1)
      secrets.push_back(value.substr(value.find(' ') + 1));
  }
  const Json& args = platform::member(config, "args");
  for (const Json& argument : args)
    if (argument.is_string() && !argument.get_ref<const std::string&>().empty() &&
        !argument.get_ref<const std::string&>().starts_with("-"))
      secrets.push_back(argument.get<std::string>());
  // Options are covered here: "--token=xyz" adds "xyz". With "--token" and "xyz" as separate
  // arguments, the loop above has already taken "xyz".
  for (const Json& argument : args) {
    if (!argument.is_string()) continue;
    const std::string& text = argument.get_ref<const std::string&>();
    if (const std::size_t equals = text.find('='); equals != std::string::npos && equals + 1 < text.size())
      secrets.push_back(text.substr(equals + 1));
  }
  url_secrets(platform::text_member(config, "url"), secrets);
  // With "abc" and "abcdef" both secret, replacing the shorter first would turn "abcdef" into
  // "[redacted]def" and leave its tail readable.
  std::stable_sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return platform::text::code_points(a) > platform::text::code_points(b);
  });
  return secrets;
}

// Rebuilds the value recursively. Only text changes; numbers, booleans and null pass through.
Json clean(const Json& item, const std::vector<std::string>& secrets) {
  if (item.is_string()) {
    std::string text = item.get<std::string>();
    for (const std::string& secret : secrets) text = platform::text::replace_all(text, secret, MARKER);
    return text;
  }
  if (item.is_array()) {
    Json result = Json::array();
    for (const Json& element : item) result.push_back(clean(element, secrets));
    return result;
  }
  if (item.is_object()) {
    Json result = Json::object();
    for (const auto& [key, value] : item.items()) result[clean(key, secrets).get<std::string>()] = clean(value, secrets);
    return result;
  }
  return item;
}

}  // namespace

Json scrub(const Json& value, const Json& config) { return clean(value, secrets_of(config)); }

}  // namespace quorvel::workers::connection_health
