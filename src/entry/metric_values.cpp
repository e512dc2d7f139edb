/*
 * Reduces a status-line sample to a fixed set of figures and a model name. The flow is one pass:
 * normalize takes each section, number checks each figure in it, and the first failure throws, so
 * a caller gets a whole record or none.
 */
#include "entry/metric_values.h"

#include <cmath>

#include "platform/errors.h"
#include "platform/text.h"

namespace quorvel::entry::metric_values {

namespace {

constexpr const char* CONTEXT_KEYS[] = {"total_input_tokens", "total_output_tokens", "context_window_size",
                                        "used_percentage", "remaining_percentage"};

// The returned reference points into value or at one shared static empty object, so it must not
// outlive the sample.
const Json& section(const Json& value, const char* name) {
  static const Json empty = Json::object();
  auto found = value.find(name);
  if (found == value.end() || !platform::truthy(*found)) return empty;
  if (!found->is_object()) throw UserError("A provider metric section must be a JSON object.");
  return *found;
}

Json number(const Json& object, const char* key, double maximum) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // JSON booleans are not numbers here, so true can't pass as 1.
  if (!found->is_number()) throw UserError("Invalid provider metric.");
  double figure = found->get<double>();
  // The double serves the range check only; returning the original value keeps 1200 an integer.
  // NaN would slip through both comparisons, hence isfinite.
  if (!std::isfinite(figure) || figure < 0 || figure > maximum) throw UserError("Invalid provider metric.");
  return *found;
}

}  // namespace

Json normalize(const Json& value) {
  if (!value.is_object()) throw UserError("A provider metric sample must be a JSON object.");
  const Json& window = section(value, "context_window");
  const Json& cost = section(value, "cost");
  const Json& model = section(value, "model");
  Json context = Json::object();
  for (const char* key : CONTEXT_KEYS)
    context[key] = number(window, key, std::string_view(key).ends_with("percentage") ? 100.0 : 1e9);
  auto id = model.find("id");
  // An id that isn't a string is turned into text, not refused as a bad figure would be.
  std::string text = id == model.end() ? "" : id->is_string() ? id->get<std::string>() : platform::json_text(*id);
  return Json{{"context", std::move(context)},
              {"estimatedCostUsd", number(cost, "total_cost_usd", 1e7)},
              {"model", std::string(platform::text::code_point_prefix(text, 160))}};
}

}  // namespace quorvel::entry::metric_values
