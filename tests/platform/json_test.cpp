// JSON text forms checked against what the reference writer (json.dumps with the
// matching ensure_ascii, separators, sort_keys and indent) gives for the same data.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/errors.h"
#include "platform/json.h"
#include "platform/json_digest.h"
#include "support/refusal.h"

namespace quorvel::platform {
namespace {

using quorvel::testing::refusal;

constexpr std::array<Style, 10> styles = {Style::compact(),        Style::compact_raw(), Style::tight_ascii(),
                                          Style::tight_raw(),      Style::sorted_tight(), Style::sorted_compact(),
                                          Style::indented(),       Style::indented_raw(), Style::indented_sorted(),
                                          Style::sorted_compact_raw()};

struct Case {
  const char* input;                       // parsed with parse_json
  std::array<const char*, 10> expected;    // one per entry of `styles`
};

const Case cases[] = {
    {"{\"b\": 1, \"a\": [1.0, 1e16, 1e-05, 123.456, -0.0, 0.1, 1e15, 12345678901234567890, -9223372036854775808, true, false, null], \"\\u00e9\": \"x\"}",
     {"{\"b\": 1, \"a\": [1.0, 1e+16, 1e-05, 123.456, -0.0, 0.1, 1000000000000000.0, 12345678901234567890, -9223372036854775808, true, false, null], \"\\u00e9\": \"x\"}",
      "{\"b\": 1, \"a\": [1.0, 1e+16, 1e-05, 123.456, -0.0, 0.1, 1000000000000000.0, 12345678901234567890, -9223372036854775808, true, false, null], \"é\": \"x\"}",
      "{\"b\":1,\"a\":[1.0,1e+16,1e-05,123.456,-0.0,0.1,1000000000000000.0,12345678901234567890,-9223372036854775808,true,false,null],\"\\u00e9\":\"x\"}",
      "{\"b\":1,\"a\":[1.0,1e+16,1e-05,123.456,-0.0,0.1,1000000000000000.0,12345678901234567890,-9223372036854775808,true,false,null],\"é\":\"x\"}",
      "{\"a\":[1.0,1e+16,1e-05,123.456,-0.0,0.1,1000000000000000.0,12345678901234567890,-9223372036854775808,true,false,null],\"b\":1,\"\\u00e9\":\"x\"}",
      "{\"a\": [1.0, 1e+16, 1e-05, 123.456, -0.0, 0.1, 1000000000000000.0, 12345678901234567890, -9223372036854775808, true, false, null], \"b\": 1, \"\\u00e9\": \"x\"}",
      "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    1e+16,\n    1e-05,\n    123.456,\n    -0.0,\n    0.1,\n    1000000000000000.0,\n    12345678901234567890,\n    -9223372036854775808,\n    true,\n    false,\n    null\n  ],\n  \"\\u00e9\": \"x\"\n}",
      "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    1e+16,\n    1e-05,\n    123.456,\n    -0.0,\n    0.1,\n    1000000000000000.0,\n    12345678901234567890,\n    -9223372036854775808,\n    true,\n    false,\n    null\n  ],\n  \"é\": \"x\"\n}",
      "{\n  \"a\": [\n    1.0,\n    1e+16,\n    1e-05,\n    123.456,\n    -0.0,\n    0.1,\n    1000000000000000.0,\n    12345678901234567890,\n    -9223372036854775808,\n    true,\n    false,\n    null\n  ],\n  \"b\": 1,\n  \"\\u00e9\": \"x\"\n}",
      "{\"a\": [1.0, 1e+16, 1e-05, 123.456, -0.0, 0.1, 1000000000000000.0, 12345678901234567890, -9223372036854775808, true, false, null], \"b\": 1, \"é\": \"x\"}"}},
    {"[\"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
     {"[\"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
      "[\"é€😀 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
      "[\"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
      "[\"é€😀 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
      "[\"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
      "[\"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"]",
      "[\n  \"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"\n]",
      "[\n  \"é€😀 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\"\n]",
      "[\n  \"\\u00e9\\u20ac\\ud83d\\ude00 \\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\"\n]",
      "[\"é€😀 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\"]"}},
    {"{\"a\": {}, \"b\": [], \"c\": [[], {}], \"d\": {\"e\": []}}",
     {"{\"a\": {}, \"b\": [], \"c\": [[], {}], \"d\": {\"e\": []}}",
      "{\"a\": {}, \"b\": [], \"c\": [[], {}], \"d\": {\"e\": []}}",
      "{\"a\":{},\"b\":[],\"c\":[[],{}],\"d\":{\"e\":[]}}",
      "{\"a\":{},\"b\":[],\"c\":[[],{}],\"d\":{\"e\":[]}}",
      "{\"a\":{},\"b\":[],\"c\":[[],{}],\"d\":{\"e\":[]}}",
      "{\"a\": {}, \"b\": [], \"c\": [[], {}], \"d\": {\"e\": []}}",
      "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    [],\n    {}\n  ],\n  \"d\": {\n    \"e\": []\n  }\n}",
      "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    [],\n    {}\n  ],\n  \"d\": {\n    \"e\": []\n  }\n}",
      "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    [],\n    {}\n  ],\n  \"d\": {\n    \"e\": []\n  }\n}",
      "{\"a\": {}, \"b\": [], \"c\": [[], {}], \"d\": {\"e\": []}}"}},
    {"{\"b\": 1, \"B\": 2, \"\\u00e9\": 3, \"a\": {\"z\": 1, \"y\": [2, {\"x\": null}]}, \"\\ud83d\\ude00\": 4, \"\\uffff\": 5}",
     {"{\"b\": 1, \"B\": 2, \"\\u00e9\": 3, \"a\": {\"z\": 1, \"y\": [2, {\"x\": null}]}, \"\\ud83d\\ude00\": 4, \"\\uffff\": 5}",
      "{\"b\": 1, \"B\": 2, \"é\": 3, \"a\": {\"z\": 1, \"y\": [2, {\"x\": null}]}, \"😀\": 4, \"￿\": 5}",
      "{\"b\":1,\"B\":2,\"\\u00e9\":3,\"a\":{\"z\":1,\"y\":[2,{\"x\":null}]},\"\\ud83d\\ude00\":4,\"\\uffff\":5}",
      "{\"b\":1,\"B\":2,\"é\":3,\"a\":{\"z\":1,\"y\":[2,{\"x\":null}]},\"😀\":4,\"￿\":5}",
      "{\"B\":2,\"a\":{\"y\":[2,{\"x\":null}],\"z\":1},\"b\":1,\"\\u00e9\":3,\"\\uffff\":5,\"\\ud83d\\ude00\":4}",
      "{\"B\": 2, \"a\": {\"y\": [2, {\"x\": null}], \"z\": 1}, \"b\": 1, \"\\u00e9\": 3, \"\\uffff\": 5, \"\\ud83d\\ude00\": 4}",
      "{\n  \"b\": 1,\n  \"B\": 2,\n  \"\\u00e9\": 3,\n  \"a\": {\n    \"z\": 1,\n    \"y\": [\n      2,\n      {\n        \"x\": null\n      }\n    ]\n  },\n  \"\\ud83d\\ude00\": 4,\n  \"\\uffff\": 5\n}",
      "{\n  \"b\": 1,\n  \"B\": 2,\n  \"é\": 3,\n  \"a\": {\n    \"z\": 1,\n    \"y\": [\n      2,\n      {\n        \"x\": null\n      }\n    ]\n  },\n  \"😀\": 4,\n  \"￿\": 5\n}",
      "{\n  \"B\": 2,\n  \"a\": {\n    \"y\": [\n      2,\n      {\n        \"x\": null\n      }\n    ],\n    \"z\": 1\n  },\n  \"b\": 1,\n  \"\\u00e9\": 3,\n  \"\\uffff\": 5,\n  \"\\ud83d\\ude00\": 4\n}",
      "{\"B\": 2, \"a\": {\"y\": [2, {\"x\": null}], \"z\": 1}, \"b\": 1, \"é\": 3, \"￿\": 5, \"😀\": 4}"}},
    {"[5e-324, 1.7976931348623157e308, 2.5e-5, 0.0001, 1e22, 100.0, 1e16, -1.5e-7, 1234567890123456.7, 0.30000000000000004]",
     {"[5e-324, 1.7976931348623157e+308, 2.5e-05, 0.0001, 1e+22, 100.0, 1e+16, -1.5e-07, 1234567890123456.8, 0.30000000000000004]",
      "[5e-324, 1.7976931348623157e+308, 2.5e-05, 0.0001, 1e+22, 100.0, 1e+16, -1.5e-07, 1234567890123456.8, 0.30000000000000004]",
      "[5e-324,1.7976931348623157e+308,2.5e-05,0.0001,1e+22,100.0,1e+16,-1.5e-07,1234567890123456.8,0.30000000000000004]",
      "[5e-324,1.7976931348623157e+308,2.5e-05,0.0001,1e+22,100.0,1e+16,-1.5e-07,1234567890123456.8,0.30000000000000004]",
      "[5e-324,1.7976931348623157e+308,2.5e-05,0.0001,1e+22,100.0,1e+16,-1.5e-07,1234567890123456.8,0.30000000000000004]",
      "[5e-324, 1.7976931348623157e+308, 2.5e-05, 0.0001, 1e+22, 100.0, 1e+16, -1.5e-07, 1234567890123456.8, 0.30000000000000004]",
      "[\n  5e-324,\n  1.7976931348623157e+308,\n  2.5e-05,\n  0.0001,\n  1e+22,\n  100.0,\n  1e+16,\n  -1.5e-07,\n  1234567890123456.8,\n  0.30000000000000004\n]",
      "[\n  5e-324,\n  1.7976931348623157e+308,\n  2.5e-05,\n  0.0001,\n  1e+22,\n  100.0,\n  1e+16,\n  -1.5e-07,\n  1234567890123456.8,\n  0.30000000000000004\n]",
      "[\n  5e-324,\n  1.7976931348623157e+308,\n  2.5e-05,\n  0.0001,\n  1e+22,\n  100.0,\n  1e+16,\n  -1.5e-07,\n  1234567890123456.8,\n  0.30000000000000004\n]",
      "[5e-324, 1.7976931348623157e+308, 2.5e-05, 0.0001, 1e+22, 100.0, 1e+16, -1.5e-07, 1234567890123456.8, 0.30000000000000004]"}},
    {"[]",
     {"[]",
      "[]",
      "[]",
      "[]",
      "[]",
      "[]",
      "[]",
      "[]",
      "[]",
      "[]"}},
    {"{}",
     {"{}",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}",
      "{}"}},
    {"\"\\u00e9\"",
     {"\"\\u00e9\"",
      "\"é\"",
      "\"\\u00e9\"",
      "\"é\"",
      "\"\\u00e9\"",
      "\"\\u00e9\"",
      "\"\\u00e9\"",
      "\"é\"",
      "\"\\u00e9\"",
      "\"é\""}},
    {"5",
     {"5",
      "5",
      "5",
      "5",
      "5",
      "5",
      "5",
      "5",
      "5",
      "5"}},
};

TEST(JsonText, MatchesReferenceWriterInEveryStyle) {
  for (const Case& c : cases) {
    const Json value = parse_json(c.input);
    for (std::size_t i = 0; i < styles.size(); ++i) {
      EXPECT_EQ(json_text(value, styles[i]), c.expected[i]) << c.input << " in style " << i;
    }
  }
}

TEST(JsonText, FloatsWithoutJsonSpelling) {
  const struct {
    double value;
    const char* text;
  } floats[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00009, "9e-05"},
  };
  for (const auto& f : floats) EXPECT_EQ(json_text(Json(f.value)), f.text);
}

TEST(JsonText, IntegersStayApartFromFloats) {
  const Json value = {{"signed", std::int64_t{-5}}, {"unsigned", std::numeric_limits<std::uint64_t>::max()}, {"float", 5.0}};
  EXPECT_EQ(json_text(value, Style::tight_ascii()), R"({"signed":-5,"unsigned":18446744073709551615,"float":5.0})");
}

TEST(JsonText, RefusesInvalidUtf8InValuesAndKeys) {
  const char* invalid[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\xe2\x82"};
  for (const char* text : invalid) {
    EXPECT_THROW(json_text(Json(text)), UserError) << text;
    EXPECT_THROW(json_text(Json{{text, 1}}, Style::compact_raw()), UserError) << text;
  }
}

TEST(ParseJson, MalformedTextCarriesTheParserMessage) {
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "-NaN", "infinity", "-Inf", "01", "1.", ".5", "+1", "-",
                           "1e", "1e+", "[1 2]", "{1: 2}", "{\"a\": 1,}", "\"abc", "\"\\x\"", "\"\\u12\"",
                           "\"\t\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\xff\"", "\"\xc0\xaf\"",
                           "true false", "[]]"}) {
    try {
      parse_json(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const UserError& error) {
      EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << error.what();
    }
  }
}

TEST(ParseJson, LoneSurrogatesCanBeReadAsReplacementCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const auto& [text, read] : cases) EXPECT_EQ(parse_json(text, Surrogates::replaced), Json(read)) << text;
  EXPECT_THROW(parse_json(R"("\ud83d\u00zz")", Surrogates::replaced), UserError);
}

TEST(ParseJson, FileTextRefusesAByteOrderMarkThatTheReaderPassesOver) {
  EXPECT_EQ(parse_json("\xEF\xBB\xBF[1]"), Json::array({1}));
  EXPECT_THROW(parse_json_text("\xEF\xBB\xBF[1]"), UserError);
  EXPECT_THROW(parse_json_text("\xEF\xBB\xBF"), UserError);
  EXPECT_EQ(parse_json_text(" [1] "), Json::array({1}));
}

TEST(ParseJson, MalformedTextIsNeverQuotedBack) {
  const std::string secret = "sk-live-0123456789";
  try {
    parse_json("{\"secret\": \"" + secret + "\", x}");
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_EQ(std::string(error.what()).find("sk-live"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("line 1"), std::string::npos) << error.what();
  }
}

TEST(ParseJson, ThePlaceOfAFailureIsCountedInLinesAndColumns) {
  EXPECT_EQ(refusal([] { parse_json("[1,\n  x]"); }), "parse error at line 2, column 3: invalid literal");
  EXPECT_EQ(refusal([] { parse_json(""); }), "parse error at line 1, column 1: unexpected end of input; expected a value");
}

// The reference reader takes the words NaN, Infinity and -Infinity as numbers and reads
// a number beyond a double's range as an infinity (below it, as zero), so none of these
// may fail, and each reads back as the reference writer spells its value.
TEST(ParseJson, NumbersBeyondADoubleAndTheSpecialWordsReadAsTheReferenceReaderDoes) {
  const struct {
    const char* input;
    const char* compact;
  } cases[] = {
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1.5E+999999999999999999999", "Infinity"},
      {"123456789e301", "Infinity"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.000001e-330", "0.0"},
      {"2.4e-324", "0.0"},
      {"2.5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"{\"summary\": 1e400, \"n\": NaN}", "{\"summary\": Infinity, \"n\": NaN}"},
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\": 3, \"b\": 2}"},
      {"\"\\ud83d\\ude00\\u00e9\\/\"", "\"\\ud83d\\ude00\\u00e9/\""},
      {"\xef\xbb\xbf [1] ", "[1]"},
  };
  for (const auto& c : cases) {
    Json value;
    ASSERT_NO_THROW(value = parse_json(c.input)) << c.input;
    EXPECT_EQ(json_text(value), c.compact) << c.input;
  }
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
  EXPECT_TRUE(parse_json("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parse_json("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(parse_json("18446744073709551616").is_number_float());
}

TEST(ParseJson, RefusesDeepNestingButNotBracketsInStrings) {
  std::string nested = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parse_json(nested).is_array());
  EXPECT_THROW(parse_json("[" + nested + "]"), UserError);
  EXPECT_THROW(parse_json(std::string(300000, '{')), UserError);
  EXPECT_TRUE(parse_json("[\"" + std::string(2000, '[') + "\\\"\"]").is_array());
}

TEST(Truthy, EmptyTextListObjectZeroAndNullAreNotSet) {
  for (const Json& unset : {Json(""), Json(false), Json(0), Json(0.0), Json::array(), Json::object(), Json(nullptr)})
    EXPECT_FALSE(truthy(unset)) << unset.dump();
  for (const Json& set : {Json("x"), Json(true), Json(2), Json::array({0}), Json{{"a", nullptr}}})
    EXPECT_TRUE(truthy(set)) << set.dump();
}

TEST(TextMember, OnlyTextOfAnObjectCounts) {
  const Json object = {{"a", "x"}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(text_member(object, "a"), "x");
  for (const char* key : {"n", "z", "missing"}) EXPECT_EQ(text_member(object, key), "") << key;
  EXPECT_EQ(text_member(Json::array({"a"}), "a"), "");
  EXPECT_EQ(text_member(Json("a"), "a"), "");
}

// A stored change counter edited or damaged by hand must never wrap round or be cut short.
TEST(NextVersion, OneMoreOrRefusedAsDamaged) {
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  const std::pair<Json, std::int64_t> raised[] = {
      {Json(0), 1}, {Json(-5), -4}, {Json(41u), 42}, {Json(highest - 1), highest}, {Json(3.0), 4}, {Json(-0.0), 1}};
  for (const auto& [version, next] : raised) EXPECT_EQ(next_version(version, "Damaged."), next) << version;
  const Json refused[] = {Json(highest),
                          Json(static_cast<std::uint64_t>(highest)),
                          Json(std::numeric_limits<std::uint64_t>::max()),
                          Json(2.5),
                          Json(1e300),
                          Json(9007199254740992.0),
                          Json(std::numeric_limits<double>::infinity()),
                          Json(std::nan("")),
                          Json("3"),
                          Json(true),
                          Json(),
                          Json::array({1})};
  for (const auto& version : refused) EXPECT_EQ(refusal([&] { next_version(version, "Damaged."); }), "Damaged.");
}

TEST(JsonText, ALimitedTextStopsOnceItPassesTheLimit) {
  Json deep = Json::array({1, "\u00e9"});
  for (int level = 0; level < 900; ++level) deep = Json::array({std::move(deep), level});
  const std::string whole = json_text(deep, Style::indented_raw());
  EXPECT_EQ(json_text(deep, Style::indented_raw(), whole.size()), whole);
  EXPECT_EQ(json_text(deep, Style::indented_raw(), whole.size() - 1), std::nullopt);
  EXPECT_EQ(json_text(deep, Style::indented_raw(), 100), std::nullopt);
  EXPECT_EQ(json_text(Json("abc"), Style::compact(), 4), std::nullopt);
  EXPECT_EQ(json_text(Json("abc"), Style::compact(), 5), "\"abc\"");
}

TEST(ParseJson, KeepsMemberOrder) {
  EXPECT_EQ(json_text(parse_json(R"({"z": 1, "a": 2})")), R"({"z": 1, "a": 2})");
}

}  // namespace
}  // namespace quorvel::platform

// The digest of a preview's fingerprint, against a vector written by an independent
// JSON writer: keys sorted at every level, ", " and ": ", \u escapes for control
// characters, DEL and everything outside ASCII (a surrogate pair above U+FFFF).
TEST(JsonDigest, MatchesAFixedVector) {
  const auto value = quorvel::platform::parse_json(
      R"({"ref":"refs/heads/caf\u00e9","head":"a/b","files":{"z.md":"1","\u00e9.md":"2","A.md":"3"},)"
      R"("index":"\b\f\n\r\t\"\\\u0001\u007f\ud83d\ude00","n":[1,true,null]})");
  EXPECT_EQ(quorvel::platform::json_digest(value), "22ce5e52324cbfd628e4eef75f55dc17cf8aaa0a8466e98994a8db00639d8a47");
}
