/*
 * Keeps a project's remote tool connections in one versioned JSON registry and answers the owner's
 * requests on it. Sign-in and operation requests are passed to their own modules; a save, toggle
 * or disconnect runs under mutation_lock as read, version test, change in memory, version step,
 * write and follow-up. A check takes that lock twice, around a discovery that runs without it, and
 * compares the record's revision to notice a change in between. Owner edits move both the
 * registry's version and the record's revision. Answers leave through a filtered view in which the
 * stored credential is only a signedIn flag.
 */
#include "workers/remote_connections.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <mutex>
#include <set>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/text.h"
#include "service/runner.h"
#include "shared/service_secrets.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "workers/connection_health.h"
#include "workers/mcp_probe.h"
#include "workers/remote_oauth.h"
#include "workers/remote_operations.h"

namespace quorvel::workers::remote_connections {

namespace {

// Tested only when a new ID is added, so a project that already has 12 can still save over one of
// them.
constexpr std::size_t MAX_CONNECTIONS = 12;
constexpr const char* DAMAGED = "The remote connection registry is damaged. Restore it from a backup.";
// An allow-list: a field added to the record stays out of the owner's view until it is named here.
constexpr std::array<std::string_view, 10> PUBLIC_KEYS = {"id",       "name",   "url",    "agentIds", "enabled",
                                                          "revision", "authType", "health", "check",  "oauthConfig"};

// Accepts 1 to 40 characters, starting with a lower-case letter: "docs-2" passes, "2docs" and
// "Docs" do not. The empty test has to come before text[0] is read.
bool valid_id(const Json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > 40 || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Whether `text` has no character below code 32 (127 passes).
bool printable(const std::string& text) {
  // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative there
  // and be taken for control characters.
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// Gives the first match. Index 0 is a valid answer, so callers test the optional, not the number.
std::optional<std::size_t> position(const Json& registry, const Json& id) {
  const Json& connections = platform::member(registry, "connections");
  for (std::size_t i = 0; i < connections.size(); ++i)
    if (platform::member(connections[i], "id") == id) return i;
  return std::nullopt;
}

hub::AgentSessions& manager(service::Runner& runner) {
  if (!runner.agent_sessions) throw Unavailable("Agent sessions are still starting. Try again in a moment.");
  return *runner.agent_sessions;
}

// The set sorts and drops duplicates, so ["b", "a", "b"] is stored as ["a", "b"]. The limit of 100
// counts the list as given, before duplicates go. A missing list gives an empty one, while one
// unknown agent refuses the whole save.
Json sorted_agents(const std::set<std::string>& known, const Json& body) {
  const Json& given = body.contains("agentIds") ? body["agentIds"] : Json::array();
  if (!given.is_array() || given.size() > 100) throw UserError("Choose agents from this project.");
  std::set<std::string> chosen;
  for (const Json& agent : given) {
    if (!agent.is_string() || !known.contains(agent.get<std::string>())) throw UserError("Choose agents from this project.");
    chosen.insert(agent.get<std::string>());
  }
  return Json(std::vector<std::string>(chosen.begin(), chosen.end()));
}

// An unknown key is refused rather than dropped. The result has a fixed set of fields, because
// saved_record compares it as a whole with the stored configuration.
Json oauth_config(const Json& body) {
  const Json& given = body.contains("oauthConfig") ? body["oauthConfig"] : Json::object();
  const char* refused = "Provide the OAuth issuer, registered public client ID and scope.";
  if (!given.is_object()) throw UserError(refused);
  for (const auto& [key, value] : given.items())
    if (key != "issuer" && key != "clientId" && key != "scope") throw UserError(refused);
  // endpoint() turns an empty path into "/", and the loop below takes it off again. An issuer
  // typed with or without the final slash is thus stored alike, and retyping it does not cost the
  // sign-in.
  std::string issuer = endpoint(platform::member(given, "issuer"));
  while (issuer.ends_with('/')) issuer.pop_back();
  const Json client = given.contains("clientId") ? given["clientId"] : Json("");
  const Json scope = given.contains("scope") ? given["scope"] : Json("");
  // The type tests come first because get<std::string> throws on other values. The client ID needs
  // 1 to 500 code points; the scope may be empty.
  if (!client.is_string() || !scope.is_string() || platform::text::code_points(client.get<std::string>()) < 1 ||
      platform::text::code_points(client.get<std::string>()) > 500 || platform::text::code_points(scope.get<std::string>()) > 1000 ||
      !printable(client.get<std::string>()) || !printable(scope.get<std::string>()))
    throw UserError("Provide a registered public client ID and valid scope.");
  return {{"issuer", issuer}, {"clientId", client}, {"scope", scope}};
}

// previous is null for a new connection, so it is tested before it is used.
bool has_credential(const Json* previous) { return previous && platform::truthy(platform::member(*previous, "credential")); }

// The record that "save" makes of `body`, with the credential the rules allow.
Json saved_record(service::Runner& runner, const std::string& project, const Json& body, const std::string& id,
                  const Json* previous) {
  // The team registry is read first, so that its failure stops a save before any test.
  const std::set<std::string> known = team::agent_ids(runner, project);
  const Json& name = platform::member(body, "name");
  const Json auth = body.contains("authType") ? body["authType"] : Json("none");
  // The limit of 80 applies to the trimmed name, which is also what is stored: "  Docs " becomes
  // "Docs".
  const std::string trimmed = name.is_string() ? std::string(platform::text::trim(name.get<std::string>())) : "";
  const bool supported = auth == "none" || auth == "bearer" || auth == "oauth";
  if (!name.is_string() || trimmed.empty() || platform::text::code_points(trimmed) > 80 || !supported)
    throw UserError("Provide a name and supported sign-in method.");
  const Json agents = sorted_agents(known, body);
  // Built from nothing, not copied from the old record, so an earlier check result and an
  // unmatched credential fall away on a save. A new connection starts at revision 1; an existing
  // one moves on from its stored revision.
  Json record = {{"id", id},
                 {"name", trimmed},
                 {"url", endpoint(platform::member(body, "url"))},
                 {"authType", auth},
                 {"agentIds", agents},
                 {"enabled", platform::member(body, "enabled") == Json(true)},
                 {"revision", previous ? platform::next_version(platform::member(*previous, "revision"), DAMAGED) : 1},
                 {"health", "Not checked"}};
  if (auth == "bearer") {
    const Json& secret = platform::member(body, "secret");
    if (!secret.is_null() && secret != Json("")) {
      // The label "mcp:" plus the ID has to be the same one that auth_config opens the secret
      // with.
      record["credential"] = shared::seal(runner, project, "mcp:" + id, secret);
    } else if (has_credential(previous) && platform::member(*previous, "url") == record["url"] &&
               platform::member(*previous, "authType") == "bearer") {
      // An empty secret keeps the old token only while both address and sign-in method are
      // unchanged. Otherwise a token given for one server would be sent to another.
      record["credential"] = (*previous)["credential"];
    } else {
      throw UserError("Provide the access token.");
    }
  } else if (auth == "oauth") {
    // A missing credential is no error here: the record is saved as not signed in, and the sign-in
    // action can follow. An existing sign-in survives only if address, method and the whole OAuth
    // configuration are equal.
    record["oauthConfig"] = oauth_config(body);
    if (has_credential(previous) && platform::member(*previous, "url") == record["url"] &&
        platform::member(*previous, "authType") == "oauth" &&
        platform::member(*previous, "oauthConfig") == record["oauthConfig"])
      record["credential"] = (*previous)["credential"];
  }
  return record;
}

// Save, toggle or disconnect `id` in `registry`, in memory.
void change(service::Runner& runner, const std::string& project, const std::string& action, const Json& body,
            const std::string& id, Json& registry) {
  // Works on the caller's copy of the registry, so an exception here leaves the file as it was. If
  // the key is missing, this access creates a null, which the array test below then refuses.
  Json& connections = registry["connections"];
  if (!connections.is_array()) throw UserError(DAMAGED);
  const auto found = position(registry, id);
  if (action == "save") {
    // The new record is finished before the old one is overwritten, because it may take its
    // credential from there.
    Json record = saved_record(runner, project, body, id, found ? &connections[*found] : nullptr);
    if (found) {
      connections[*found] = std::move(record);
    } else if (connections.size() >= MAX_CONNECTIONS) {
      throw UserError("Use up to 12 managed connections per project.");
    } else {
      connections.push_back(std::move(record));
    }
    return;
  }
  if (action != "toggle" && action != "disconnect") throw UserError("Unknown managed connection action.");
  if (!found) throw UserError("This connection is unavailable.");
  Json& record = connections[*found];
  // A disconnect always disables. A toggle enables only on a JSON true; a missing value disables.
  record["enabled"] = action == "toggle" && platform::member(body, "enabled") == Json(true);
  // The new revision makes a check that is still running refuse to store its result on the changed
  // record.
  record["revision"] = platform::next_version(platform::member(record, "revision"), DAMAGED);
  if (action == "disconnect") {
    // Only the credential goes; address, agents and OAuth configuration stay in the record.
    record.erase("credential");
    record["health"] = "Disconnected locally; provider consent may still exist.";
  }
}

// What follows a saved change; the change stands whatever fails here.
void after_change(service::Runner& runner, const std::string& project, const std::string& action, const std::string& id,
                  const Json& version) {
  // The registry is already on disk at this point, so an exception passed on would report a saved
  // change as failed.
  try {
    if (runner.agent_sessions) remote_operations::invalidate(*runner.agent_sessions, project, id);
    vault::append(project, "connection", "user", "Remote tool connection changed",
                  Json{{"id", id}, {"action", action}, {"version", version}});
  } catch (const std::exception& failure) {
    std::cerr << "The " << action << " of remote connection " << id << " was saved, but what follows it failed: "
              << failure.what() << "\n";
  }
}

const char* const CHECK_FAILED = "Check the endpoint, sign-in and permissions. No tool was executed.";

// The scrubbed discovery summary, or the fixed failure record.
Json discovery(const Json& config, const std::string& project) {
  // Scrubbing is inside the try as well, so if it fails the raw summary is not returned. The
  // exception's text is dropped in favour of the fixed one, because the result is stored and shown
  // to the owner.
  try {
    return connection_health::scrub(mcp_probe::discover(config, project, 25, true), config);
  } catch (const std::exception&) {
    return {{"status", "unavailable"}, {"detail", CHECK_FAILED}};
  }
}

}  // namespace

fs::path location(service::Runner& runner, const std::string& project) {
  // The hash gives a file name of fixed length without slashes, whatever the project path
  // contains.
  return runner.data / "remote-connections" / (platform::crypto::sha256_hex(project) + ".json");
}

Json read(service::Runner& runner, const std::string& project) {
  // Version 0 is what the first change of a project without a registry has to name.
  return platform::read_json_file(location(runner, project), Json{{"version", 0}, {"connections", Json::array()}});
}

void save(service::Runner& runner, const std::string& project, const Json& registry) {
  shared::atomic(location(runner, project), registry);
}

std::string endpoint(const Json& value) {
  // The bound of 33 also catches the space, code 32. The string test comes first because get_ref
  // throws on another type.
  const bool clean = value.is_string() && platform::text::code_points(value.get<std::string>()) <= 2000 &&
                     std::none_of(value.get_ref<const std::string&>().begin(), value.get_ref<const std::string&>().end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 33; });
  if (!clean) throw UserError("Provide an HTTPS endpoint without whitespace.");
  const auto url = platform::http::split_url(value.get<std::string>());
  const bool loopback = url.scheme == "http" && (url.host == "localhost" || url.host == "127.0.0.1");
  if (url.host.empty() || !url.user.empty() || !url.password.empty() || !url.fragment.empty() || !url.query.empty() ||
      (url.scheme != "https" && !loopback))
    throw UserError("Use HTTPS, or loopback HTTP, without credentials, query or fragment.");
  // Putting the address together in one form lets saved_record compare addresses as plain text: a
  // host typed with or without its final slash is the same endpoint and keeps its credential.
  return url.scheme + "://" + url.netloc + (url.path.empty() ? "/" : url.path);
}

// Holds an index rather than a pointer, since a pointer into the registry could dangle once the
// selection is copied or moved.
Selection selected(service::Runner& runner, const std::string& project, const Json& id) {
  Selection selection{read(runner, project)};
  const auto found = id.is_string() ? position(selection.registry, id) : std::nullopt;
  if (!found) throw UserError(UNAVAILABLE);
  selection.index = *found;
  return selection;
}

// Copies by allow-list and then adds signedIn, so a sealed credential shows only as true or false.
Json public_view(const Json& record) {
  Json view = Json::object();
  for (const auto& [key, value] : record.items())
    if (platform::text::among(PUBLIC_KEYS, key)) view[key] = value;
  view["signedIn"] = platform::truthy(platform::member(record, "credential"));
  return view;
}

Json state_of(const Json& registry) {
  Json connections = Json::array();
  for (const Json& record : platform::member(registry, "connections")) connections.push_back(public_view(record));
  return {{"version", platform::member(registry, "version")}, {"managedRemoteMcp", true}, {"connections", connections}};
}

Json state(service::Runner& runner, const std::string& project) { return state_of(read(runner, project)); }

// The first five names return before the lock is taken; check in particular takes it itself and
// must not hold it during its network call. Any other name is treated as a change, and change()
// refuses it if unknown.
Json action(service::Runner& runner, const std::string& project, const Json& body,
            const std::optional<std::string>& origin) {
  const std::string name = platform::text_member(body, "action");
  if (name == "signin") return remote_oauth::begin(runner, project, body, origin);
  if (name == "finish-signin") return remote_oauth::finish(runner, project, body, origin);
  if (name == "operations" || name == "cancel") return remote_operations::owner_action(manager(runner), project, body);
  if (name == "check") return check(runner, project, body);
  std::lock_guard lock(runner.mutation_lock);
  Json registry = read(runner, project);
  // Tested under the lock, so no other save can come between test and write. If two pages both
  // show version 4, the first save moves the registry on and the second is refused as stale.
  if (platform::differ(platform::member(body, "version"), platform::member(registry, "version"))) throw UserError(STALE);
  const Json id = body.contains("id") ? body["id"] : Json("");
  if (!valid_id(id)) throw UserError("Choose a short connection ID.");
  change(runner, project, name, body, id.get<std::string>(), registry);
  // Reached only when the change succeeded. Everything so far happened in memory, so an earlier
  // exception leaves file and version alone.
  registry["version"] = platform::next_version(registry["version"], DAMAGED);
  save(runner, project, registry);
  after_change(runner, project, name, id.get<std::string>(), registry["version"]);
  return state_of(registry);
}

// Runs in three steps: read the connection under the lock, discover without it, then read again
// and store under the lock. A failed discovery is stored as a result too and does not throw.
Json check(service::Runner& runner, const std::string& project, const Json& body) {
  // Copied out of the first block, because its selection is gone when the lock is released.
  Json config, revision;
  const Json& id = platform::member(body, "id");
  {
    std::lock_guard lock(runner.mutation_lock);
    auto selection = selected(runner, project, id);
    if (platform::differ(platform::member(body, "version"), platform::member(selection.registry, "version")))
      throw UserError(STALE);
    // Needs the lock, since it may refresh an OAuth token and save the registry.
    config = auth_config(runner, project, selection.record());
    revision = selection.record()["revision"];
  }
  // Comes before any network traffic, so an exception here means that no discovery is made. The ID
  // is known to be text, because selected() refuses anything else.
  vault::before(project, "user", id.get<std::string>(), "remote-mcp-discovery");
  // The lock is free during this call, so a slow server does not hold up other changes.
  Json result = discovery(config, project);
  Json saved;
  {
    std::lock_guard lock(runner.mutation_lock);
    // Read afresh, because saving the first selection would undo what others stored during the
    // discovery, including a token refreshed by auth_config.
    auto selection = selected(runner, project, id);
    Json& record = selection.record();
    // Compares the record's revision, not the registry's version: a change to another connection
    // does not spoil this check, but a toggle of this one, say from revision 3 to 4, does.
    if (platform::differ(platform::member(record, "revision"), revision))
      throw UserError("Connection changed during discovery; refresh and check again.");
    // The service's own clock sets the time; a value that came with the discovery result is
    // discarded.
    result.erase("checkedAt");
    result["checkedAt"] = vault::now();
    record["health"] = result["status"] == "connected" ? "Connected" : "Needs attention";
    record["check"] = result;
    save(runner, project, selection.registry);
    // Made while the lock is held, so the answer shows exactly the registry just saved.
    saved = state_of(selection.registry);
  }
  // The result is already stored, so a journal failure is only logged and the owner still gets the
  // new state.
  try {
    vault::append(project, "connection", "user", "Remote tool discovery checked",
                  Json{{"id", id}, {"status", result["status"]}});
  } catch (const std::exception& failure) {
    std::cerr << "The check of remote connection " << id.get<std::string>() << " was saved but not journaled: "
              << failure.what() << "\n";
  }
  return saved;
}

// A bearer connection without a credential is an error, while for OAuth that decision is left to
// access_token. Method "none" leaves the token empty, and no Authorization header is sent. The
// returned headers hold the token in clear, so they must not go into the registry or an answer.
Json auth_config(service::Runner& runner, const std::string& project, const Json& record) {
  const std::string auth = platform::text_member(record, "authType");
  std::string token;
  if (auth == "oauth") {
    token = remote_oauth::access_token(runner, project, record);
  } else if (auth == "bearer") {
    const Json& credential = platform::member(record, "credential");
    if (!platform::truthy(credential)) throw UserError("Sign in or save a credential before using this connection.");
    token = shared::open_secret(runner, project, "mcp:" + platform::text_member(record, "id"), credential);
  }
  Json headers = Json::object();
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  return {{"type", "http"}, {"url", platform::member(record, "url")}, {"headers", headers}};
}

}  // namespace quorvel::workers::remote_connections
