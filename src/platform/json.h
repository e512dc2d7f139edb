#pragma once
// JSON values in memory are nlohmann ordered_json; JSON text is written only by
// json_text, in one of the named styles below, so that digests of JSON are
// digests of a text form that never changes with the library.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

using Json = nlohmann::ordered_json;

namespace platform {

struct Style {
  bool ascii = true;    // every character outside ASCII as a lower-case \u escape (surrogate pairs above U+FFFF)
  bool tight = false;   // "," and ":" instead of ", " and ": "
  bool sorted = false;  // object keys in code-point order instead of insertion order
  int indent = -1;      // -1: one line; n: n blanks per level, "," at line ends and ": " after keys

  static constexpr Style compact() { return {}; }                        // ", " ": " with \u escapes
  static constexpr Style compact_raw() { return {false, false, false, -1}; }  // as compact, UTF-8 kept
  static constexpr Style tight_ascii() { return {true, true, false, -1}; }
  static constexpr Style tight_raw() { return {false, true, false, -1}; }
  static constexpr Style sorted_tight() { return {true, true, true, -1}; }
  static constexpr Style sorted_tight_raw() { return {false, true, true, -1}; }  // canonical text
  static constexpr Style sorted_compact() { return {true, false, true, -1}; }
  static constexpr Style sorted_compact_raw() { return {false, false, true, -1}; }
  static constexpr Style indented() { return {true, false, false, 2}; }      // two blanks, \u escapes
  static constexpr Style indented_raw() { return {false, false, false, 2}; }  // two blanks, UTF-8 kept
  static constexpr Style indented_sorted() { return {true, false, true, 2}; }
};

// Writes `value` in `style`. Integers and floats stay apart: 1 is written "1",
// 1.0 is written "1.0"; floats use the shortest text that reads back the same.
// Throws UserError on a string that is not valid UTF-8.
std::string json_text(const Json& value, Style style = Style::compact());

// Appends `text` as one JSON string, quoted and escaped exactly as json_text writes it
// in a style with `ascii` set or not, for writers that stream a large text by hand.
// Throws UserError on a string that is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text, bool ascii);

// As above, but none as soon as the text grows past `limit` bytes, so that a value
// whose text is refused for its size is never written out in full first.
std::optional<std::string> json_text(const Json& value, Style style, std::size_t limit);

// Parses JSON text as the standard reader of stored files does: NaN, Infinity and
// -Infinity are numbers, and a number beyond a double's range reads as an infinity
// (below it, as zero). Throws UserError with the place and the reason on malformed
// text (never quoting the text), and on arrays and objects nested more than 1000
// levels deep. A \u escape of a surrogate without its partner is refused, or read as
// U+FFFD when `surrogates` is replaced (for text from programs whose strings are
// UTF-16, which write such escapes).
enum class Surrogates { refused, replaced };
Json parse_json(std::string_view text, Surrogates surrogates = Surrogates::refused);

// As parse_json, for the text of a file: a leading byte-order mark is refused, since
// JSON text never starts with one and the reader would pass over it unnoticed.
Json parse_json_text(std::string_view text);

// Puts `value` at the end of the object `object` as the member `name`, without the
// search that `object[name]` makes: for builders of large views that know the object
// has no member of that name yet.
inline void append_member(Json& object, std::string name, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(std::move(name), std::move(value));
}

// A required member of a request body; NotFound with the key's name when absent.
const Json& required(const Json& body, const std::string& key);

// The change counter that follows `version`: one more. UserError `damaged` when
// `version` is no whole number, or has no successor that a 64-bit integer holds (a
// record edited or damaged outside the service).
std::int64_t next_version(const Json& version, const std::string& damaged);

// Whether two values differ. Unlike `!=`, which answers false whenever a NaN takes
// part, a NaN differs from every value, itself included: a version check with it fails.
bool differ(const Json& a, const Json& b);

// Whether a JSON value counts as set: true, a non-zero number, a non-empty text, list or object.
bool truthy(const Json& value);

// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json& member(const Json& object, const std::string& key);

// The text member `key` of `object`; "" when `object` is not an object or the member
// is absent or not text.
std::string text_member(const Json& object, const std::string& key);

// A failure told in the owner's words: our own sentences as they stand, the system's
// description of a file-system failure, and `shape` for a JSON value that lacks a
// member or has the wrong kind. Never a library's own text.
std::string failure_text(const std::exception& failure, std::string_view shape);

// Parses the whole file at `path`: FolderUnavailable when it cannot be read, UserError
// as parse_json when it is not JSON.
Json read_json_file(const std::filesystem::path& path);

// As above, but `fallback` when the file does not exist.
Json read_json_file(const std::filesystem::path& path, const Json& fallback);

}  // namespace platform
}  // namespace quorvel
