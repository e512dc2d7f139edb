// The allow-list and bounds of status-line metric samples.
#include "entry/metric_values.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "support/refusal.h"

namespace quorvel::entry::metric_values {
namespace {

using testing::refusal;

// The tests compare this text whole with what refusal() returns, so rewording the message in
// normalize fails them. The last refusal test uses it the other way round: a wrong container must
// be refused with some other text.
const std::string INVALID = "Invalid provider metric.";

// Holds a single figure and leaves the other sections out. Since missing sections are accepted as
// nulls, a refusal can only come from the figure under test.
Json sample(const std::string& section, const std::string& key, const Json& figure) {
  return Json{{section, {{key, figure}}}};
}

TEST(MetricValues, EmptyAndMissingSectionsGiveNulls) {
  // An absent cost is null, while an absent model is the empty string. The comparison below is on
  // the serialised text, so key order and the choice between null and "" both count.
  const Json all_null = {{"context",
                          {{"total_input_tokens", nullptr},
                           {"total_output_tokens", nullptr},
                           {"context_window_size", nullptr},
                           {"used_percentage", nullptr},
                           {"remaining_percentage", nullptr}}},
                         {"estimatedCostUsd", nullptr},
                         {"model", ""}};
  // Empty or falsy values standing in for a section (null, false, 0, "", an empty array) count as
  // missing, and the unknown key "extra" is dropped without a refusal.
  for (const auto& input : {Json::object(), Json{{"context_window", nullptr}, {"cost", Json::object()}},
                            Json{{"context_window", false}, {"cost", 0}, {"model", ""}},
                            Json{{"context_window", Json::array()}, {"extra", {{"a", 1}}}}})
    EXPECT_EQ(platform::json_text(normalize(input)), platform::json_text(all_null)) << input;
}

TEST(MetricValues, BoundsAndKinds) {
  struct Case {
    Json input;
    std::string refused;  // "" when accepted
  };
  // Both ends of a range are allowed: percentages run from 0 to 100, token counts reach
  // 1'000'000'000 and the cost reaches 10'000'000. A whole number may arrive as a double (1e9),
  // and -0.0 is not below zero. Booleans and numeric text are refused instead of being converted
  // to 1 or 5.
  const Case cases[] = {
      {sample("context_window", "used_percentage", 100), ""},
      {sample("context_window", "used_percentage", 100.5), INVALID},
      {sample("context_window", "remaining_percentage", 0), ""},
      {sample("context_window", "remaining_percentage", -1), INVALID},
      {sample("context_window", "total_input_tokens", 1'000'000'000), ""},
      {sample("context_window", "total_input_tokens", 1'000'000'001), INVALID},
      {sample("context_window", "context_window_size", 1e9), ""},
      {sample("context_window", "total_output_tokens", -0.0), ""},
      {sample("cost", "total_cost_usd", 10'000'000), ""},
      {sample("cost", "total_cost_usd", 10'000'000.01), INVALID},
      {sample("cost", "total_cost_usd", std::numeric_limits<double>::quiet_NaN()), INVALID},
      {sample("cost", "total_cost_usd", std::numeric_limits<double>::infinity()), INVALID},
      {sample("cost", "total_cost_usd", std::numeric_limits<std::uint64_t>::max()), INVALID},
      {sample("context_window", "total_input_tokens", true), INVALID},
      {sample("context_window", "total_input_tokens", "5"), INVALID},
      {sample("context_window", "total_input_tokens", Json::array({5})), INVALID},
      {sample("context_window", "total_input_tokens", Json::object()), INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { normalize(c.input); }), c.refused) << c.input;
}

TEST(MetricValues, NumbersBeyondADoubleFromJsonText) {
  // Parsing happens inside the checked call as well, so a parser error with its own wording would
  // fail the test. 1e400 is past the largest double, about 1.8e308, and must still end in the
  // metric refusal.
  for (const char* text : {R"({"cost": {"total_cost_usd": 1e400}})", R"({"context_window": {"used_percentage": -1e400}})",
                           R"({"cost": {"total_cost_usd": NaN}})", R"({"cost": {"total_cost_usd": Infinity}})"})
    EXPECT_EQ(refusal([&] { normalize(platform::parse_json(text)); }), INVALID) << text;
  // Underflow is harmless where overflow is not: 1e-400 is too small for a double, becomes 0.0 and
  // lies within the cost range.
  EXPECT_EQ(normalize(platform::parse_json(R"({"cost": {"total_cost_usd": 1e-400}})"))["estimatedCostUsd"], 0.0);
}

TEST(MetricValues, NumbersKeepTheirKind) {
  auto kept = normalize(Json{{"context_window", {{"context_window_size", 200000}, {"used_percentage", 42.0}}},
                             {"cost", {{"total_cost_usd", 0.0042}}}});
  // The kind is asked for directly because a JSON comparison treats 42 and 42.0 as equal and would
  // miss a conversion.
  EXPECT_TRUE(kept["context"]["context_window_size"].is_number_integer());
  EXPECT_TRUE(kept["context"]["used_percentage"].is_number_float());
  EXPECT_EQ(platform::json_text(kept["context"]["used_percentage"]), "42.0");
  EXPECT_EQ(kept["estimatedCostUsd"].get<double>(), 0.0042);
}

TEST(MetricValues, ModelIdIsCutToCodePoints) {
  std::string long_id;
  for (int i = 0; i < 200; ++i) long_id += "\u00e9";
  auto model = normalize(Json{{"model", {{"id", long_id}, {"display_name", "x"}}}})["model"].get<std::string>();
  // The input is 200 characters or 400 bytes. A limit counted in bytes would give 160 here and
  // could split a character in half.
  EXPECT_EQ(model.size(), 320u);  // 160 two-byte characters
  // A numeric id is turned into text, unlike a numeric string among the figures, which is refused.
  EXPECT_EQ(normalize(Json{{"model", {{"id", 7}}}})["model"], "7");
  // The display name is no substitute for a missing id.
  EXPECT_EQ(normalize(Json{{"model", {{"display_name", "Opus"}}}})["model"], "");
}

TEST(MetricValues, ShapesThatAreNotObjectsAreRefused) {
  // An empty array is fine as a section but not as the whole sample, and a section that is neither
  // falsy nor an object is refused.
  for (const auto& input : {Json::array(), Json("sample"), Json(), Json{{"cost", "1.5"}}, Json{{"model", "opus"}},
                            Json{{"context_window", {1, 2}}}}) {
    auto message = refusal([&] { normalize(input); });
    EXPECT_FALSE(message.empty()) << input;
    EXPECT_NE(message, INVALID) << input;
  }
}

TEST(MetricValues, NormalizingTheRebuiltSampleGivesTheSameResult) {
  const Json input = {{"session_id", "abc"},
                      {"context_window",
                       {{"total_input_tokens", 1200}, {"total_output_tokens", 30.5}, {"used_percentage", 12.25}}},
                      {"cost", {{"total_cost_usd", 1.5}, {"total_duration_ms", 9}}},
                      {"model", {{"id", "claude-opus"}}}};
  auto once = normalize(input);
  // Output names are mapped back to input names. The figures left out of the input are null in the
  // first result, so this also needs normalize to accept an explicit null figure.
  Json rebuilt = {{"context_window", once["context"]},
                  {"cost", {{"total_cost_usd", once["estimatedCostUsd"]}}},
                  {"model", {{"id", once["model"]}}}};
  EXPECT_EQ(platform::json_text(normalize(rebuilt)), platform::json_text(once));
  EXPECT_FALSE(once.contains("session_id"));
}

}  // namespace
}  // namespace quorvel::entry::metric_values
