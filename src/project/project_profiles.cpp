/*
 * Turns workflow settings into one canonical form, refuses what lies outside its limits, and
 * hashes the result. normalize() hands each section to a helper that rebuilds it from known
 * members, so unknown keys are refused rather than carried along. Missing sections take their
 * defaults, which means that settings differing only in omitted defaults share a fingerprint.
 * roles() applies the same path to the workflow inside a larger object. A refusal is a UserError,
 * and no partial result is returned.
 */
#include "project/project_profiles.h"

#include <set>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "project/project_resources.h"
#include "service/project_files.h"

namespace quorvel::project {

namespace text = platform::text;

// Returned as it stands for null settings, while its sections pass through role() and checks()
// when only they are missing. It must therefore stay in the form those helpers produce, or null
// and an empty object would get different fingerprints.
const Json DEFAULT = {
    {"version", 1},
    {"author", {{"name", "Coding HQ"}, {"instructions", "Implement the requested source changes."}}},
    {"reviewer",
     {{"name", "Testing HQ"}, {"instructions", "Independently inspect the proposal and actual check results."}}},
    {"checks", {{"nodeTests", true}, {"pythonTests", false}, {"documents", Json::array()}}},
};

namespace {

[[noreturn]] void refuse(const char* sentence) { throw UserError(sentence); }

// A non-object fails too, so callers need no type check of their own before looking up members. An
// empty object passes.
bool only_keys(const Json& value, std::initializer_list<const char*> allowed) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

// The fallback covers only an absent key. An explicit null is returned as null and then fails the
// caller's type check, so "minWords": null is refused while leaving it out gives 0.
Json member(const Json& object, const char* key, const Json& fallback) {
  auto found = object.find(key);
  return found == object.end() ? fallback : *found;
}

// A JSON integer (never a boolean or a float) within [low, high].
bool integer_in(const Json& value, long long low, long long high) {
  // The upper bound is compared while the number is still unsigned. With a high of 300,
  // 18446744073709551615 is refused there; cast first, it would turn into -1. This relies on high
  // not being negative.
  if (value.is_number_unsigned()) {
    auto number = value.get<unsigned long long>();
    return number <= static_cast<unsigned long long>(high) && static_cast<long long>(number) >= low;
  }
  if (!value.is_number_integer()) return false;
  auto number = value.get<long long>();
  return number >= low && number <= high;
}

// Accepts 1, 1.0 and true, but not the string "1". normalize() writes the integer 1 whichever was
// given.
bool numerically_one(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_number() && value.get<double>() == 1.0;
}

// Lengths count code points, not bytes. The name is measured after trimming, so one of only spaces
// is refused; instructions are measured before it, so 2000 letters plus a trailing space are
// refused.
Json role(const Json& value) {
  if (!only_keys(value, {"name", "instructions"})) refuse("Invalid office role.");
  Json name = member(value, "name", "");
  Json instructions = member(value, "instructions", "");
  if (!name.is_string() || !instructions.is_string()) refuse("Role names need 1–60 characters; instructions allow up to 2000.");
  auto trimmed = std::string(text::trim(name.get_ref<const std::string&>()));
  auto length = text::code_points(trimmed);
  if (length < 1 || length > 60 || text::code_points(instructions.get<std::string>()) > 2000)
    refuse("Role names need 1–60 characters; instructions allow up to 2000.");
  return {{"name", trimmed}, {"instructions", std::string(text::trim(instructions.get_ref<const std::string&>()))}};
}

bool markdown_path(const Json& value) {
  if (!value.is_string()) return false;
  const auto& path = value.get_ref<const std::string&>();
  return text::code_points(path) <= 240 && service::plain_relative(path) && service::suffix(path) == ".md";
}

// An entry must hold something after trimming, but its limit of 200 applies to the untrimmed text.
// Order and duplicates are kept, and both affect the fingerprint.
Json requirements(const Json& value) {
  const char* sentence = "Document requirements must be short text entries.";
  if (!value.is_array() || value.size() > 30) refuse(sentence);
  Json cleaned = Json::array();
  for (const auto& entry : value) {
    if (!entry.is_string()) refuse(sentence);
    auto trimmed = std::string(text::trim(entry.get_ref<const std::string&>()));
    if (trimmed.empty() || text::code_points(entry.get<std::string>()) > 200) refuse(sentence);
    cleaned.push_back(trimmed);
  }
  return cleaned;
}

// The result has all four members even when only a path was given, so leaving out headings,
// contains or minWords hashes the same as giving empty lists and 0. A missing path becomes an
// empty string and fails the Markdown check.
Json document(const Json& value) {
  if (!only_keys(value, {"path", "headings", "contains", "minWords"})) refuse("Invalid document check.");
  Json path = member(value, "path", "");
  if (!markdown_path(path)) refuse("Use a relative Markdown file path within the project.");
  Json headings = requirements(member(value, "headings", Json::array()));
  Json contains = requirements(member(value, "contains", Json::array()));
  Json words = member(value, "minWords", 0);
  if (!integer_in(words, 0, 10000)) refuse("Minimum words must be between 0 and 10000.");
  return {{"path", path}, {"headings", headings}, {"contains", contains}, {"minWords", words}};
}

bool script_name(const Json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  // Counting bytes is enough here because the loop below admits only ASCII. The cast is needed
  // since std::isalnum is undefined for negative char values. The first character must be a letter
  // or digit, so a name like "-x" is refused.
  if (name.empty() || name.size() > 80 || !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name)
    if (c >= 0x80 || !(std::isalnum(c) || c == ':' || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

// The caller passes the same set for every script, and insert() reports false for a name already
// in it, so a second "test" in the list is refused.
Json script(const Json& value, std::set<std::string>& names) {
  if (!only_keys(value, {"name", "timeout", "command"})) refuse("Invalid package script check.");
  Json name = member(value, "name", "");
  Json timeout = member(value, "timeout", 120);
  if (!script_name(name) || !names.insert(name.get<std::string>()).second) refuse("Choose distinct package script names.");
  if (!integer_in(timeout, 5, 300)) refuse("Script time limits must be 5–300 seconds.");
  Json cleaned = {{"name", name}, {"timeout", timeout}};
  // Kept only when given, so a script with a saved command has a different fingerprint from the
  // same script without one.
  if (value.contains("command")) {
    const auto& command = value["command"];
    if (!command.is_string() || text::code_points(command.get<std::string>()) > 3000) refuse("Invalid saved script command.");
    cleaned["command"] = command;
  }
  return cleaned;
}

// Capital hex digits are refused, which leaves each hash a single spelling and keeps equal
// settings equal in the fingerprint.
bool lower_hex_64(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 64) return false;
  for (char c : value.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Json checks(const Json& value) {
  if (!only_keys(value, {"nodeTests", "pythonTests", "documents", "npmScripts", "npmPackageHash"}))
    refuse("Unsupported project checks.");
  Json node = member(value, "nodeTests", true);
  Json python = member(value, "pythonTests", false);
  if (!node.is_boolean() || !python.is_boolean()) refuse("Check selections must be true or false.");
  Json documents = member(value, "documents", Json::array());
  if (!documents.is_array() || documents.size() > 12) refuse("Choose up to 12 document checks.");
  Json cleaned = {{"nodeTests", node}, {"pythonTests", python}, {"documents", Json::array()}};
  for (const auto& entry : documents) cleaned["documents"].push_back(document(entry));
  Json scripts = member(value, "npmScripts", Json::array());
  if (!scripts.is_array() || scripts.size() > 8) refuse("Choose up to eight package scripts.");
  // An empty list gives the same form as no list at all: npmScripts is left out. npmPackageHash is
  // left out with it, since it is read only alongside scripts.
  if (scripts.empty()) return cleaned;
  std::set<std::string> names;
  cleaned["npmScripts"] = Json::array();
  for (const auto& entry : scripts) cleaned["npmScripts"].push_back(script(entry, names));
  if (value.contains("npmPackageHash")) {
    if (!lower_hex_64(value["npmPackageHash"])) refuse("Invalid package fingerprint.");
    cleaned["npmPackageHash"] = value["npmPackageHash"];
  }
  return cleaned;
}

}  // namespace

Json normalize(const Json& value) {
  if (value.is_null()) return DEFAULT;
  if (!only_keys(value, {"version", "author", "reviewer", "checks"})) refuse("Unsupported workflow settings.");
  // A missing version is accepted and treated as 1.
  if (value.contains("version") && !numerically_one(value["version"])) refuse("Unsupported workflow version.");
  Json result = {{"version", 1}};
  result["author"] = role(member(value, "author", DEFAULT["author"]));
  result["reviewer"] = role(member(value, "reviewer", DEFAULT["reviewer"]));
  result["checks"] = checks(member(value, "checks", DEFAULT["checks"]));
  return result;
}

// Normalizing first means raw and already normalized settings give the same hash, and invalid ones
// throw instead of getting one. Changing the JSON style or the normalized form changes the hash,
// and check_evidence would then refuse tasks whose manifest holds the old one.
std::string fingerprint(const Json& value) {
  return platform::crypto::sha256_hex(platform::json_text(normalize(value), platform::Style::sorted_tight()));
}

// Falls back to DEFAULT when meta is not an object, has no workflow or has a null one.
Json roles(const Json& meta) {
  return normalize(meta.is_object() && meta.contains("workflow") ? meta["workflow"] : Json());
}

}  // namespace quorvel::project
