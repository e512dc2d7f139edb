/*
 * Walks a JSON value and its schema side by side, stopping with UserError at the first mismatch,
 * and also produces the canonical text for storage and hashing. `validate` enters `check`, which
 * screens the keywords, settles `anyOf`, `type` and `enum`, then passes objects and arrays to
 * helpers that call `check` again with a longer path. A schema part is judged only when a value
 * reaches it, so an ill-formed schema for an absent member raises nothing. Calls share no changing
 * state.
 */
#include "work/result_schema.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "platform/errors.h"
#include "platform/text.h"

namespace quorvel::work {

namespace {

// Listing a name here only lets it past the gate in `check`. Its rule must be coded there or in a
// helper as well, or the keyword is accepted without effect, as `description` is.
constexpr std::array<std::string_view, 14> KEYWORDS = {
    "description", "type",     "enum",      "required",  "properties", "additionalProperties", "items",
    "minItems",    "maxItems", "minLength", "maxLength", "minimum",    "maximum",              "anyOf"};
constexpr std::array<std::string_view, 7> TYPES = {"object", "array", "string", "boolean", "integer", "number", "null"};
constexpr const char* UNSUPPORTED = "Unsupported result schema vocabulary.";

// Defaults for an absent `maxItems` or `maxLength`. A bound in the schema replaces them, even a
// larger one: with `maxItems` 20000, an array of 15,000 elements passes.
constexpr double MAX_ITEMS = 10'000;
constexpr double MAX_LENGTH = 4'000'000;

[[noreturn]] void unsupported() { throw UserError(UNSUPPORTED); }
[[noreturn]] void fail(const std::string& path, const char* text) { throw UserError(path + text); }

bool keyword(const std::string& name) {
  for (auto known : KEYWORDS)
    if (known == name) return true;
  return false;
}

// The kind test of one type name; booleans are never numbers.
bool of_type(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  // Holds for signed and unsigned integers alike; 2.0 is stored as a float and passes only as
  // `number`.
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "null") return value.is_null();
  return false;
}

// A number's exact value: an extended double holds every 64-bit integer and double as
// it is, so integers and floats of any size compare by value (the library's own
// comparison casts a large unsigned value to a negative one).
long double exact(const Json& number) {
  // The unsigned test must come first, because the library counts unsigned values as integers too:
  // read as signed, 18446744073709551615 would become -1.
  if (number.is_number_unsigned()) return static_cast<long double>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<long double>(number.get<std::int64_t>());
  return static_cast<long double>(number.get<double>());
}

// Value equality of JSON: numbers by value (1 equals 1.0), objects regardless of member
// order, a boolean only the same boolean.
bool same(const Json& a, const Json& b) {
  // Numbers are settled before the types are compared, since 1 and 1.0 carry different type tags
  // and would otherwise differ.
  if (a.is_number() && b.is_number()) return exact(a) == exact(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each member of `a` in `b` also proves that `b` has
    // no extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A keyword's member of the schema; null when absent.
const Json& member(const Json& schema, const char* name) {
  // Static, so that the returned reference outlives the call. Callers test for null, so a keyword
  // written as null counts as absent here.
  static const Json none;
  auto found = schema.find(name);
  return found == schema.end() ? none : *found;
}

// A numeric bound, `fallback` when absent; a bound that is not a number is ill-formed.
double bound(const Json& schema, const char* name, double fallback) {
  auto found = schema.find(name);
  if (found == schema.end()) return fallback;
  // Unlike `member`, this refuses an explicit null: `"minItems": null` is unsupported, while
  // `"minimum": null` means no minimum.
  if (!found->is_number()) unsupported();
  return found->get<double>();
}

void check(const Json& value, const Json& schema, const std::string& path);

void check_object(const Json& value, const Json& schema, const std::string& path) {
  const Json& required = member(schema, "required");
  if (!required.is_null() && !required.is_array()) unsupported();
  // Iterating over null makes no passes, so an absent `required` needs no branch of its own.
  for (const auto& name : required) {
    if (!name.is_string()) unsupported();
    if (!value.contains(name.get<std::string>())) fail(path, " is missing required fields.");
  }
  const Json& properties = member(schema, "properties");
  if (!properties.is_null() && !properties.is_object()) unsupported();
  const Json& additional = member(schema, "additionalProperties");
  // Only a literal false closes the object; true, an absent keyword or a value of another kind
  // leaves it open. Without `properties` the lookup finds no name, so just the empty object
  // passes.
  if (additional.is_boolean() && !additional.get<bool>())
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!properties.contains(it.key())) fail(path, " has unexpected fields.");
  if (properties.is_null()) return;
  // Follows the value's members, not the schema's, so a declared member that is missing is no
  // failure here. A member that `properties` does not name goes unchecked.
  for (auto it = value.begin(); it != value.end(); ++it)
    if (auto found = properties.find(it.key()); found != properties.end())
      check(it.value(), *found, path + "." + it.key());
}

void check_array(const Json& value, const Json& schema, const std::string& path) {
  auto count = static_cast<double>(value.size());
  // Both bounds are inclusive: with `minItems` 1 and `maxItems` 3, counts 1 to 3 pass.
  if (count < bound(schema, "minItems", 0) || count > bound(schema, "maxItems", MAX_ITEMS))
    fail(path, " has an invalid item count.");
  auto items = schema.find("items");
  if (items == schema.end()) return;
  // Each element extends the path, so the second element of `$.files` is reported as `$.files[1]`.
  // An empty array never applies `items`, even an ill-formed one.
  for (std::size_t i = 0; i < value.size(); ++i) check(value[i], *items, path + "[" + std::to_string(i) + "]");
}

void check(const Json& value, const Json& schema, const std::string& path) {
  if (!schema.is_object()) unsupported();
  // The whole keyword set is screened before any rule runs, so a misspelled keyword is reported
  // instead of being silently ignored.
  for (auto it = schema.begin(); it != schema.end(); ++it)
    if (!keyword(it.key())) unsupported();

  // The first branch that fits ends the check at once, so keywords beside `anyOf` are not applied.
  // An empty list has no branch to fit and refuses every value.
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    if (!any->is_array()) unsupported();
    for (const auto& branch : *any) {
      try {
        check(value, branch, path);
        return;
      } catch (const UserError&) {
        // A branch that does not fit, for whatever reason, leaves the next one to try.
      }
    }
    fail(path, " does not match any permitted result shape.");
  }

  const Json& type = member(schema, "type");
  bool typed = !type.is_null() && type != "";
  if (typed) {
    if (!type.is_string()) unsupported();
    const auto& name = type.get_ref<const std::string&>();
    bool known = false;
    for (auto candidate : TYPES) known = known || candidate == name;
    // An unknown type name shares the mismatch message: type "date" gives "$ must be date." for
    // any value.
    if (!known || !of_type(value, name)) throw UserError(path + " must be " + name + ".");
  }

  if (auto choices = schema.find("enum"); choices != schema.end()) {
    if (!choices->is_array()) unsupported();
    bool listed = false;
    // Compares with `same`, so a listed 1 also admits 1.0. An empty list admits nothing.
    for (const auto& choice : *choices) listed = listed || same(value, choice);
    if (!listed) fail(path, " has an unsupported value.");
  }

  if (value.is_object()) {
    check_object(value, schema, path);
  } else if (value.is_array()) {
    check_array(value, schema, path);
  } else if (value.is_string()) {
    auto length = static_cast<double>(platform::text::code_points(value.get_ref<const std::string&>()));
    if (length < bound(schema, "minLength", 0) || length > bound(schema, "maxLength", MAX_LENGTH))
      fail(path, " has an invalid length.");
  } else if (value.is_number()) {
    const Json& minimum = member(schema, "minimum");
    const Json& maximum = member(schema, "maximum");
    if ((!minimum.is_null() && !minimum.is_number()) || (!maximum.is_null() && !maximum.is_number())) unsupported();
    // Compared through `exact` instead of `bound`, whose double would round large integers:
    // 9007199254740993 would become 9007199254740992 and slip under a maximum of that size. Both
    // limits are inclusive.
    if ((!minimum.is_null() && exact(value) < exact(minimum)) || (!maximum.is_null() && exact(value) > exact(maximum)))
      fail(path, " is outside the permitted range.");
  }
}

void refuse_non_finite(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    throw UserError("A JSON value holds a number that is not finite.");
  // Descends through arrays and objects, so one NaN at any depth refuses the whole value before
  // `encode` writes text.
  if (value.is_structured())
    for (const auto& item : value) refuse_non_finite(item);
}

}  // namespace

void validate(const Json& value, const Json& schema, const std::string& path) { check(value, schema, path); }

std::string encode(const Json& value) {
  refuse_non_finite(value);
  return platform::json_text(value, platform::Style{false, true, true, -1});
}

int execution_limit(const Json& schema) {
  if (!schema.is_object()) return 1800;
  const Json& properties = member(schema, "properties");
  // Only the presence of the key counts, not the schema beneath it. Absent or ill-formed
  // `properties` fall back to the longer limit.
  return properties.is_object() && properties.contains("readyForHumanReview") ? 600 : 1800;
}

}  // namespace quorvel::work
