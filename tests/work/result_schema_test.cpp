// The result-schema checker over its vocabulary's edge cases, the canonical text and
// the time limit that a schema gives a request.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/errors.h"
#include "work/result_schema.h"

namespace quorvel::testing {
namespace {

using work::encode;
using work::execution_limit;
using work::validate;

// Both halves of a case go through the platform's parser, so a token such as 1.0 or
// 18446744073709551615 reaches the checker with the number kind that the parser gives it, not one
// chosen by a C++ literal.
Json parse(const std::string& text) { return platform::parse_json(text); }

// The checker's sentence for `value` under `schema`; "" when it passes.
std::string refusal(const Json& value, const Json& schema, const std::string& path = "$") {
  // A UserError becomes text; another exception type leaves this helper and fails the test, so a
  // breakdown inside the checker cannot pass for a refusal.
  try {
    validate(value, schema, path);
    return "";
  } catch (const UserError& error) {
    return error.what();
  }
}

// Schema and value are JSON texts that are parsed when the test runs. A string value therefore
// carries its own quotes: "\"a\"" is the JSON string a, while a bare a would not parse.
struct Case {
  const char* name;
  const char* schema;
  const char* value;
  const char* expected;  // "" when the value passes
};

// Unlike the other sentences, this one names no path. A bad member schema reached at $.a gives the
// same text as a bad root schema.
constexpr const char* VOCABULARY = "Unsupported result schema vocabulary.";

// Rows with two faults pin the order of checks: with pattern in the schema and 5 for a string, the
// vocabulary is reported, not the type. The large numbers pin exact comparison: 9007199254740993
// would round to 9007199254740992 as a double, and 18446744073709551615 has the same 64 bits as a
// signed -1. A new row becomes a test by itself, but its name must stay distinct once punctuation
// and blanks are turned into underscores.
const Case CASES[] = {
    // Types, integer and number tokens, booleans apart.
    {"integer accepts an integer token", R"({"type":"integer"})", "3", ""},
    {"integer refuses 1.0", R"({"type":"integer"})", "1.0", "$ must be integer."},
    {"integer refuses 1e2", R"({"type":"integer"})", "1e2", "$ must be integer."},
    {"integer refuses true", R"({"type":"integer"})", "true", "$ must be integer."},
    {"integer accepts a negative token", R"({"type":"integer"})", "-7", ""},
    {"number accepts 3", R"({"type":"number"})", "3", ""},
    {"number accepts 3.5", R"({"type":"number"})", "3.5", ""},
    {"number refuses false", R"({"type":"number"})", "false", "$ must be number."},
    {"boolean refuses 1", R"({"type":"boolean"})", "1", "$ must be boolean."},
    {"null accepts null", R"({"type":"null"})", "null", ""},
    {"object refuses an array", R"({"type":"object"})", "[]", "$ must be object."},
    {"array refuses an object", R"({"type":"array"})", "{}", "$ must be array."},
    {"string refuses a number", R"({"type":"string"})", "5", "$ must be string."},
    {"an unknown type name fails every value", R"({"type":"float"})", "1.5", "$ must be float."},
    {"an empty type checks nothing", R"({"type":""})", "1.5", ""},
    {"a null type checks nothing", R"({"type":null})", "[1]", ""},
    {"a list of type names is no vocabulary", R"({"type":["string","null"]})", "\"a\"", VOCABULARY},
    // Vocabulary.
    {"pattern is refused before the type", R"({"type":"string","pattern":"a"})", "5", VOCABULARY},
    {"pattern is refused for a fitting value", R"({"type":"string","pattern":"a"})", "\"a\"", VOCABULARY},
    {"keywords are compared with their case", R"({"Type":"string"})", "\"a\"", VOCABULARY},
    {"description is ignored", R"({"description":{"any":1},"type":"string"})", "\"a\"", ""},
    {"a schema that is not an object is no vocabulary", R"([1])", "1", VOCABULARY},
    // anyOf.
    {"a failing branch is passed over", R"({"anyOf":[{"pattern":"x"},{"type":"string"}]})", "\"s\"", ""},
    {"an empty anyOf refuses everything", R"({"anyOf":[]})", "null", "$ does not match any permitted result shape."},
    {"no branch fits", R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1",
     "$ does not match any permitted result shape."},
    {"the type beside anyOf is ignored", R"({"anyOf":[{"type":"string"}],"type":"object"})", "\"s\"", ""},
    {"the bounds beside anyOf are ignored", R"({"anyOf":[{}],"maxLength":0})", "\"long\"", ""},
    {"anyOf that is not a list is no vocabulary", R"({"anyOf":{"type":"string"}})", "\"s\"", VOCABULARY},
    // Object members.
    {"an unapplied member schema is never examined", R"({"type":"object","properties":{"a":{"pattern":"x"}}})", "{}", ""},
    {"another member leaves it unexamined", R"({"type":"object","properties":{"a":{"pattern":"x"}}})", R"({"b":1})", ""},
    {"an applied member schema is examined", R"({"type":"object","properties":{"a":{"pattern":"x"}}})", R"({"a":1})",
     VOCABULARY},
    {"required comes before unexpected fields",
     R"({"type":"object","required":["a"],"additionalProperties":false,"properties":{"a":{}}})", R"({"b":1})",
     "$ is missing required fields."},
    {"unexpected fields", R"({"type":"object","required":["a"],"additionalProperties":false,"properties":{"a":{}}})",
     R"({"a":1,"b":2})", "$ has unexpected fields."},
    {"additionalProperties 0 lets extra members through", R"({"additionalProperties":0,"properties":{}})", R"({"b":1})",
     ""},
    {"an additionalProperties schema lets extra members through", R"({"additionalProperties":{}})", R"({"b":1})", ""},
    {"additionalProperties true lets extra members through", R"({"additionalProperties":true})", R"({"b":1})", ""},
    {"an element of a member list is named by its index",
     R"({"type":"object","properties":{"files":{"type":"array","items":{"type":"object","required":["path","content"]}}}})",
     R"({"files":[{"path":"a","content":"x"},{"path":"b"}]})", "$.files[1] is missing required fields."},
    {"the value's member order decides the first failure",
     R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"b":1,"a":2})", "$.b must be string."},
    {"member names are used unchanged in paths", R"({"properties":{"a.b [c]":{"type":"string"}}})", R"({"a.b [c]":1})",
     "$.a.b [c] must be string."},
    {"required applies to objects whatever the type says", R"({"required":["a"]})", R"({})",
     "$ is missing required fields."},
    {"required ignores values that are not objects", R"({"required":["a"]})", "[]", ""},
    // Enumerations.
    {"a string outside the enumeration", R"({"enum":["a","b"]})", "\"c\"", "$ has an unsupported value."},
    {"1.0 equals 1", R"({"enum":[1]})", "1.0", ""},
    {"true never equals 1", R"({"enum":[1]})", "true", "$ has an unsupported value."},
    {"1 never equals true", R"({"enum":[true]})", "1", "$ has an unsupported value."},
    {"objects equal in any member order", R"({"enum":[{"a":1,"b":[null]}]})", R"({"b":[null],"a":1.0})", ""},
    {"arrays equal only in order", R"({"enum":[[1,2]]})", "[2,1]", "$ has an unsupported value."},
    {"null equals only null", R"({"enum":[null]})", "0", "$ has an unsupported value."},
    {"a huge unsigned value never equals -1", R"({"enum":[-1]})", "18446744073709551615", "$ has an unsupported value."},
    {"2^53 + 1 is not 2^53", R"({"enum":[9007199254740992]})", "9007199254740993", "$ has an unsupported value."},
    // Array bounds.
    {"minItems refuses too few", R"({"minItems":2})", "[1]", "$ has an invalid item count."},
    {"minItems applies to arrays only", R"({"minItems":2})", "\"a\"", ""},
    {"maxItems 0 accepts an empty array", R"({"maxItems":0})", "[]", ""},
    {"maxItems 0 refuses one element", R"({"maxItems":0})", "[1]", "$ has an invalid item count."},
    {"items are checked in index order", R"({"items":{"type":"integer"}})", "[1,\"x\",null]", "$[1] must be integer."},
    {"an items schema of an empty array is never examined", R"({"items":{"pattern":"x"}})", "[]", ""},
    {"a bound that is not a number is no vocabulary", R"({"minItems":"2"})", "[1]", VOCABULARY},
    {"a boolean bound is no vocabulary", R"({"maxItems":true})", "[1]", VOCABULARY},
    // String lengths in characters.
    {"one non-ASCII character passes maxLength 1", R"({"maxLength":1})", "\"\u00e9\"", ""},
    {"an emoji is one character", R"({"maxLength":1})", "\"\U0001F600\"", ""},
    {"two characters exceed maxLength 1", R"({"maxLength":1})", "\"ab\"", "$ has an invalid length."},
    {"minLength refuses the empty text", R"({"minLength":1})", "\"\"", "$ has an invalid length."},
    // Number ranges, inclusive; booleans skip them.
    {"the minimum is inclusive", R"({"minimum":0,"maximum":10})", "0", ""},
    {"the maximum is inclusive", R"({"minimum":0,"maximum":10})", "10", ""},
    {"below the minimum", R"({"minimum":0,"maximum":10})", "-1", "$ is outside the permitted range."},
    {"above the maximum", R"({"minimum":0,"maximum":10})", "10.5", "$ is outside the permitted range."},
    {"a boolean skips the range", R"({"minimum":0,"maximum":10})", "true", ""},
    {"a float bound with an integer value", R"({"maximum":2.5})", "3", "$ is outside the permitted range."},
    {"a huge unsigned value is compared exactly", R"({"maximum":-1})", "18446744073709551615",
     "$ is outside the permitted range."},
};

// Holds no state; it exists to give TEST_P its parameter type.
class ResultSchema : public ::testing::TestWithParam<Case> {};

// The path is left at its default, which is why the expected sentences that name a place begin
// with $.
TEST_P(ResultSchema, Checks) {
  const auto& test = GetParam();
  // One comparison covers both outcomes, since an accepted value gives an empty text. The left
  // side is a std::string, so characters are compared and not pointers. The row's name is printed
  // because the generated test name has lost its punctuation.
  EXPECT_EQ(refusal(parse(test.value), parse(test.schema)), test.expected) << test.name;
}

// GoogleTest takes letters, digits and underscores in these names and needs each to be unique
// within the suite. "integer refuses 1.0" becomes integer_refuses_1_0.
INSTANTIATE_TEST_SUITE_P(Vocabulary, ResultSchema, ::testing::ValuesIn(CASES), [](const auto& info) {
  std::string name;
  // std::isalnum is undefined for a negative argument other than EOF, and a non-ASCII byte is
  // negative where char is signed, hence the cast.
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

// The schema is an empty object, so the limits met here come from the checker itself: 4,000,000
// characters for a string and 10,000 elements for an array. Each limit is tried at its last
// accepted size and one above it.
TEST(ResultSchemaDefaults, EveryStringAndArrayIsBounded) {
  EXPECT_EQ(refusal(Json(std::string(4'000'000, 'a')), Json::object()), "");
  EXPECT_EQ(refusal(Json(std::string(4'000'001, 'a')), Json::object()), "$ has an invalid length.");
  EXPECT_EQ(refusal(Json(std::vector<int>(10'000, 0)), Json::object()), "");
  EXPECT_EQ(refusal(Json(std::vector<int>(10'001, 0)), Json::object()), "$ has an invalid item count.");
  // The defaults hold where the value is nested under a schema that names no bound.
  Json nested = {{"a", Json::array({std::string(4'000'001, 'b')})}};
  // The path tells which value was refused: element 0 of member a, whose schema is the empty items
  // object. The array around it has one element and stays within its own default.
  EXPECT_EQ(refusal(nested, parse(R"({"properties":{"a":{"items":{}}}})")), "$.a[0] has an invalid length.");
}

TEST(ResultSchemaDefaults, TheRootIsNamedByThePathGiven) {
  EXPECT_EQ(refusal(Json(5), parse(R"({"type":"string"})"), "$.result"), "$.result must be string.");
  // Steps are appended to the given prefix in the order they are taken: $.result, then .x for the
  // member, then [0] for the element.
  EXPECT_EQ(refusal(parse(R"({"x":[1]})"), parse(R"({"properties":{"x":{"items":{"type":"null"}}}})"), "$.result"),
            "$.result.x[0] must be null.");
}

TEST(ResultSchemaDefaults, AValueDeeperThanItsSchemaIsNotWalked) {
  // Starts as the innermost empty array; after 900 wrappings the value is 901 arrays deep.
  Json deep = Json::array();
  for (int i = 0; i < 900; ++i) {
    Json outer = Json::array();
    // Moving hands the whole chain over at once. Passing it as an lvalue would copy every level
    // built so far on each turn.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // The schema has no items, so it asks nothing of the inner levels. The root is an array with one
  // element, which meets both the type and the default item bound.
  EXPECT_EQ(refusal(deep, parse(R"({"type":"array"})")), "");
}

// Covers nested objects as well as the root, and members written out of order at both levels.
TEST(CanonicalText, SortsMembersAtEveryDepthWithoutBlanks) {
  Json value = parse(R"({"b":1,"a":[true,null,"é"],"B":{"z":0.5,"y":1e300}})");
  // Names sort by character code, not alphabetically: B (0x42) comes before a (0x61). The é stays
  // a plain character instead of becoming an escape, and 1e300 gains the plus sign of the
  // canonical exponent.
  EXPECT_EQ(encode(value), "{\"B\":{\"y\":1e+300,\"z\":0.5},\"a\":[true,null,\"é\"],\"b\":1}");
}

TEST(CanonicalText, NumbersAndEscapes) {
  // Whole-number tokens keep every digit up to both 64-bit ends; 123456789012345678 lies beyond
  // 2^53 and would change if it went through a double. Fractions keep their kind and sign, so 1.0
  // does not shrink to 1. In the last row the raw literal holds a JSON escape while the expected
  // text holds the character itself, so U+2028 is written unescaped, whereas the control character
  // U+0001 stays escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", "1.0"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"1e16", "1e+16"},
      {"123456789012345678", "123456789012345678"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"0.30000000000000004", "0.30000000000000004"},
      {R"("a\"b\\c\u0001\n")", R"("a\"b\\c\u0001\n")"},
      {R"("\u2028/")", "\"\u2028/\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(encode(parse(text)), expected) << text;
}

// JSON has no token for NaN or infinity, so these values are built in C++ instead of being parsed.
TEST(CanonicalText, RefusesNumbersThatAreNotFinite) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The number sits in an array inside a member, so the refusal has to come from the nested
    // levels and not just from a look at the root.
    EXPECT_THROW(encode(Json{{"a", Json::array({1, bad})}}), UserError);
  }
  // A number beyond a double's range reads as an infinity, so it is refused too.
  EXPECT_THROW(encode(parse("[1e400]")), UserError);
}

// Both the root and the object under x list their members in opposite orders, so the text cannot
// depend on how the document was written at either level.
TEST(CanonicalText, EqualValuesGiveEqualTexts) {
  EXPECT_EQ(encode(parse(R"({"x":{"b":2,"a":1},"y":[]})")), encode(parse(R"({"y":[],"x":{"a":1,"b":2}})")));
}

// The limit is 600 when readyForHumanReview is a member of the root's own properties, and 1800
// otherwise.
TEST(ExecutionLimit, FollowsTheTopLevelProperties) {
  EXPECT_EQ(execution_limit(parse(R"({"properties":{"readyForHumanReview":{"type":"boolean"}}})")), 600);
  // The same name one level down, inside the schema of x, does not count.
  EXPECT_EQ(execution_limit(parse(R"({"properties":{"x":{"properties":{"readyForHumanReview":{}}}}})")), 1800);
  EXPECT_EQ(execution_limit(parse(R"({"type":"object"})")), 1800);
  // Malformed schemas fall back to 1800 instead of throwing: here properties is a list, and in the
  // next line the schema is a plain string.
  EXPECT_EQ(execution_limit(parse(R"({"properties":[]})")), 1800);
  EXPECT_EQ(execution_limit(Json("not a schema")), 1800);
}

}  // namespace
}  // namespace quorvel::testing
