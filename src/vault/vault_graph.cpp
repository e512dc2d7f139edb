/*
 * Answers queries about the vault's records and the links between them, limited to what the caller
 * may see. The request is validated first, then one visibility filter is built that also leaves
 * out deleted records. With an entry id, the links are followed breadth-first from that record;
 * without one, titles and bodies are searched page by page. Both ways select records through the
 * same filter, and a search returns a cursor where a walk returns a truncation flag.
 */
#include "vault/vault_graph.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/errors.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "vault/project_knowledge.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"

namespace quorvel::vault::vault_graph {

namespace {

// Ends in WHERE, so each user must append a condition. The body is not selected: a search can
// match on it, but the result does not carry it.
constexpr const char* NODE = "SELECT id,seq,title,kind,status,scope,scope_key,source FROM records WHERE ";

// The defaults hold for keys the request omits, because integer_in leaves its output untouched
// then.
struct Request {
  std::string query;
  Json entry;
  std::int64_t after = 0;
  std::int64_t limit = 50;
  std::int64_t depth = 1;
};

// A true integer within [low, high]: never a boolean, a fraction or a numeric text.
bool integer_in(const Json& body, const char* key, std::int64_t low, std::int64_t high, std::int64_t& out) {
  if (!body.contains(key)) return true;
  const Json& value = body[key];
  if (!value.is_number_integer()) return false;
  // Compares before the conversion to a signed type, which could not represent such a value.
  // `high` must not be negative, or the cast would turn it into a huge bound.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return false;
  // `out` is overwritten even when the value is out of range, so a caller must discard it on
  // false; read does so by throwing.
  out = value.get<std::int64_t>();
  return out >= low && out <= high;
}

Request read(const Json& body) {
  Request request;
  const Json query = body.value("query", Json(""));
  // The type test must come first, since get_ref throws on anything but a string. The limit is 300
  // code points, not bytes, and an absent query counts as an empty one.
  const bool text = query.is_string() && platform::text::code_points(query.get_ref<const std::string&>()) <= 300;
  if (text) request.query = query.get<std::string>();
  request.entry = body.value("entryId", Json());
  const bool valid = text && integer_in(body, "after", 0, std::numeric_limits<std::int64_t>::max(), request.after) &&
                     integer_in(body, "limit", 1, 100, request.limit) &&
                     integer_in(body, "depth", 0, 3, request.depth);
  if (!valid) throw UserError("Use a short query, up to 100 results and 0–3 relationship levels.");
  return request;
}

// The visibility filter with its values, and the statements that use it.
struct Reader {
  // `values` fill the placeholders of `filter` in order, so the two must be changed together.
  sqlite::Connection& db;
  std::string filter;
  std::vector<std::string> values;

  // The id is bound first because its placeholder precedes the filter. Missing, deleted and hidden
  // records all give nullopt, so callers cannot tell them apart.
  std::optional<Json> node(const std::string& id) const {
    std::vector<sqlite::Param> bound{id};
    bound.insert(bound.end(), values.begin(), values.end());
    auto found = db.query(std::string(NODE) + "id=? AND " + filter, bound);
    if (found.empty()) return std::nullopt;
    return found.front().json();
  }
};

// "%" and "_" in the query match only themselves; the backslash escapes them.
std::string pattern(const std::string& query) {
  // The backslash goes first; done later, it would double the ones added for "%" and "_". The
  // query 50% becomes %50\%%, and an empty query becomes %%, which matches any text.
  std::string escaped = platform::text::replace_all(query, "\\", "\\\\");
  escaped = platform::text::replace_all(escaped, "%", "\\%");
  escaped = platform::text::replace_all(escaped, "_", "\\_");
  return "%" + escaped + "%";
}

// The records are read in `seq` order from the cursor on, so a page ends as soon as it
// is full; "+kind" keeps the kind index from replacing that walk with a sort.
Json search(const Reader& reader, const Request& request) {
  std::vector<sqlite::Param> bound(reader.values.begin(), reader.values.end());
  const std::string like = pattern(request.query);
  // Asks for one row more than the page holds, to learn whether another page exists. With a limit
  // of 50 and 51 rows found, 50 are returned and the cursor is the `seq` of the 50th, so the next
  // page starts at the 51st.
  bound.insert(bound.end(), {request.after, like, like, request.limit + 1});
  const auto found = reader.db.query(std::string(NODE) + reader.filter +
                                         " AND seq>? AND +kind IN ('plan','decision','note','result','skill') AND "
                                         "(title LIKE ? ESCAPE '\\' OR body LIKE ? ESCAPE '\\') ORDER BY seq LIMIT ?",
                                     bound);
  Json nodes = Json::array();
  for (std::size_t i = 0; i < found.size() && static_cast<std::int64_t>(i) < request.limit; ++i)
    nodes.push_back(found[i].json());
  const bool more = static_cast<std::int64_t>(found.size()) > request.limit;
  return {{"nodes", nodes},
          {"links", Json::array()},
          {"nextCursor", more ? Json(nodes.back()["seq"]) : Json()}};
}

Json walk(const Reader& reader, const Request& request) {
  // An entry id that is not a string ends in the same refusal as an unknown or hidden record.
  const std::optional<Json> entry =
      request.entry.is_string() ? reader.node(request.entry.get<std::string>()) : std::nullopt;
  if (!entry) throw UserError("This knowledge record is unavailable.");
  Json nodes = Json::object();  // record id to node, in order of discovery
  Json links = Json::object();  // link id to link, in order first met
  nodes[request.entry.get<std::string>()] = *entry;
  std::vector<std::string> frontier{request.entry.get<std::string>()};
  bool truncated = false;
  // Depth 0 returns the entry alone, without links. For a chain A–B–C starting at A, depth 1 gives
  // A, B and their link, and depth 2 adds C.
  for (std::int64_t level = 0; level < request.depth; ++level) {
    std::vector<std::string> following;
    for (const auto& id : frontier) {
      for (const auto& row : reader.db.query("SELECT * FROM links WHERE source=? OR target=? ORDER BY id", {id, id})) {
        const std::string other = row.text("source") == id ? row.text("target") : row.text("source");
        // Visibility is decided afresh for every link: a record out of sight is never named.
        const auto far = reader.node(other);
        if (!far) continue;
        // A record already found is not queued again, so cycles end. Its link is still recorded
        // below, even when the limit has been reached.
        if (!nodes.contains(other)) {
          // The limit includes the starting record. Skipping the rest of the step also skips the
          // link, so no returned link points to a record left out of the nodes.
          if (static_cast<std::int64_t>(nodes.size()) >= request.limit) {
            truncated = true;
            continue;
          }
          nodes[other] = *far;
          following.push_back(other);
        }
        // Keyed by link id, so a link met from both of its ends is listed once.
        links[row.text("id")] = row.json();
      }
    }
    frontier = std::move(following);
  }
  Json node_list = Json::array();
  for (auto& [id, node] : nodes.items()) node_list.push_back(node);
  Json link_list = Json::array();
  for (auto& [id, link] : links.items()) link_list.push_back(link);
  return {{"nodes", node_list}, {"links", link_list}, {"truncated", truncated}, {"depth", request.depth}};
}

}  // namespace

Json query(const std::filesystem::path& project, const Json& body, const std::optional<std::string>& agent,
           const std::optional<std::string>& department, const std::optional<std::string>& session, bool owner) {
  project_knowledge::setup(project);
  const Request request = read(body);
  const auto visibility = visible(agent, department, "", owner, session);
  auto use = open(project);
  const Reader reader{*use, "status!='deleted' AND " + visibility.clause, visibility.values};
  // Either way the whole request has been validated, though `after` affects only the search and
  // `depth` only the walk.
  return platform::truthy(request.entry) ? walk(reader, request) : search(reader, request);
}

}  // namespace quorvel::vault::vault_graph
