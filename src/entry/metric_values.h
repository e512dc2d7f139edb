#pragma once
// The allow-listed figures of an agent tool's status-line sample. Pure functions:
// no state, no lock, nothing read but the argument; both the metrics component and
// the service's metric intake use them.
#include "platform/json.h"

namespace quorvel::entry::metric_values {

// The normalized metric record of `value`, in this order: `context` (the five
// figures `total_input_tokens`, `total_output_tokens`, `context_window_size`,
// `used_percentage`, `remaining_percentage` of `context_window`), `estimatedCostUsd`
// (`total_cost_usd` of `cost`) and `model` (`id` of `model` as text, cut to 160 code
// points, "" when absent). A missing or empty section counts as an empty object.
// Each figure is null or a finite non-negative number, kept as given (an integer
// stays an integer), at most 100 for the percentages, 1,000,000,000 for the other
// context figures and 10,000,000 for the cost; anything else refuses the whole sample
// with UserError "Invalid provider metric.". A sample that is not an object, or a
// non-empty section that is not one, is refused with a UserError of its own sentence.
Json normalize(const Json& value);

}  // namespace quorvel::entry::metric_values
