/*
 * Cuts down the text an agent session is sent repeatedly while an environment switch is on.
 * context and guard_notice each keep one row per session and compare the new digest or notice with
 * it, so unchanged material is held back. The two are linked: a refresh event in context deletes
 * the row that guard_notice compares against, so the next notice goes out again. With the switch
 * off, context, guard_notice and mutable_artifact hand back the plain result of the helper they
 * wrap, whereas chat_profile refuses.
 */
#include "sessions/tamsoric_efficiency.h"

#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "sessions/agent_road.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_hook_context.h"

namespace quorvel::sessions::tamsoric_efficiency {

namespace {

// Counted in code points, not bytes: a full page of four-byte characters takes 48,000 bytes.
constexpr std::size_t PAGE = 12'000;

const std::set<std::string, std::less<>> REFRESH = {"SessionStart", "UserPromptSubmit", "PostCompact", "PreCompact"};

// SHA-256 of the snapshot's active records as sorted, escaped ASCII JSON: only a change
// of the active decisions themselves counts.
std::string active_digest(const Json& snapshot) {
  // The snapshot carries its block as JSON text inside a JSON member, hence the second parse.
  const auto parsed = platform::parse_json(platform::text_member(snapshot, "text"));
  const auto& active = platform::member(parsed, "active");
  // A parsed text without the active key hashes like an empty list, so both count as the same
  // state.
  const Json records = parsed.is_object() && parsed.contains("active") ? active : Json::array();
  return platform::crypto::sha256_hex(platform::json_text(records, platform::Style::sorted_compact()));
}

bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works byte by byte, so a non-ASCII character fails on its first byte. "a/b:1" passes, while "-a"
// fails because of its first character.
bool valid_model(const std::string& model) {
  if (model.empty() || model.size() > 120 || !letter_or_digit(model[0])) return false;
  for (char c : model)
    if (!letter_or_digit(c) && std::string_view("._:/[]-").find(c) == std::string_view::npos) return false;
  return true;
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("TAMSORIC_REPOSITORY_SOURCE");
  return value && std::string_view(value) == "1";
}

Json chat_profile(const Json& record, const std::string& model, const std::optional<std::string>& resume) {
  // A resume value that is present but empty counts as none; only a nonempty one marks an existing
  // conversation.
  if (!enabled() || (resume && !resume->empty()))
    throw UserError("Chat model selection requires a new Tamsoric conversation.");
  if (!valid_model(model)) throw UserError("Choose a valid chat model ID.");
  auto chosen = record;
  chosen["model"] = model;
  return chosen;
}

Json mutable_artifact(AgentRoad& road, const Json& row, const Json& args) {
  const auto& sid = platform::required(args, "sessionId");
  const auto& path = platform::required(args, "path");
  if (!path.is_string() || path.get_ref<const std::string&>().empty()) throw UserError("This file is unavailable.");
  // A session ID that is not text is passed on as empty text, unlike the path, which is refused
  // here.
  auto view = road.files(platform::text_member(row, "project"), sid.is_string() ? sid.get<std::string>() : "",
                         path.get<std::string>());
  if (!enabled()) return view;
  const auto& offset = platform::member(args, "offset");
  // The test hangs on the key being present, so an explicit null is refused while a missing offset
  // means 0.
  if (args.contains("offset") && !(offset.is_number_integer() && (offset.is_number_unsigned() || offset >= 0)))
    throw UserError("Use a nonnegative integer offset; stop when nextOffset is null.");
  const std::size_t start = args.contains("offset") ? offset.get<std::size_t>() : 0;
  const auto text = platform::text_member(view, "content");
  const std::size_t total = platform::text::code_points(text);
  const auto page = platform::text::code_point_slice(text, start, PAGE);
  // With 25,000 characters, offset 0 gives nextOffset 12,000, then 24,000, and the third page ends
  // at 25,000 with null.
  const std::size_t end = start + platform::text::code_points(page);
  return {{"path", path},
          {"sha256", view.value("sha256", Json())},
          {"content", std::string(page)},
          {"offset", start},
          {"nextOffset", end < total ? Json(end) : Json()},
          {"complete", end >= total},
          {"totalCharacters", total},
          {"detail", "Mutable working copy. Stop when nextOffset is null; missing nextOffset also means stop. For "
                     "immutable evidence use messageId."}};
}

std::string context(hub::AgentSessions& manager, const Json& row, const Json& snapshot, const Json& event,
                    const std::optional<std::string>& steer) {
  if (!enabled()) return agent_hook_context::compact(snapshot, steer);
  const auto sid = platform::text_member(row, "id");
  const auto digest = active_digest(snapshot);
  return manager.db([&](sqlite::Connection& db) {
    db.run("CREATE TABLE IF NOT EXISTS tamsoric_context_receipts(session TEXT PRIMARY KEY, digest TEXT)");
    auto previous = db.query_one("SELECT digest FROM tamsoric_context_receipts WHERE session=?", {sid});
    const bool refresh = REFRESH.contains(platform::text_member(event, "hook_event_name"));
    if (refresh) {
      // A refresh may come before guard_notice has ever run on this database, and the DELETE needs
      // the table to exist.
      db.run("CREATE TABLE IF NOT EXISTS tamsoric_guard_notices(session TEXT PRIMARY KEY, notice TEXT)");
      db.run("DELETE FROM tamsoric_guard_notices WHERE session=?", {sid});
    }
    // A session without a receipt falls through to the full text. The receipt needs no update
    // here, since the digest is the same.
    if (previous && previous->optional_text("digest") == digest && !refresh)
      return steer && !steer->empty() ? "OWNER STEERING FOR THIS TURN: " + *steer + "\n" : std::string();
    // The text first: a receipt stands only for context the agent is actually given.
    auto text = agent_hook_context::compact(snapshot, steer);
    db.run("INSERT OR REPLACE INTO tamsoric_context_receipts VALUES(?,?)", {sid, digest});
    return text;
  });
}

std::string guard_notice(platform::sqlite::Connection& db, const Json& row) {
  auto notice = agent_guard::notice(db, row);
  if (!enabled()) return notice;
  const auto sid = platform::text_member(row, "id");
  db.run("CREATE TABLE IF NOT EXISTS tamsoric_guard_notices(session TEXT PRIMARY KEY, notice TEXT)");
  auto stored = db.query_one("SELECT notice FROM tamsoric_guard_notices WHERE session=?", {sid});
  // An empty notice is stored too, so a notice that goes away and later returns with the same
  // words is given again.
  const bool repeated = stored && stored->text("notice") == notice;
  // An unchanged notice is already stored: rewriting it would cost every boundary a commit to disk.
  if (!repeated) db.run("INSERT OR REPLACE INTO tamsoric_guard_notices VALUES(?,?)", {sid, notice});
  return repeated ? std::string() : notice;
}

}  // namespace quorvel::sessions::tamsoric_efficiency
