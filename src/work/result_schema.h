#pragma once
// Result schemas: the bounded JSON-schema vocabulary in which a caller states the shape
// of an agent's typed JSON result, its checker, the canonical JSON text that results,
// schemas and input digests are stored and hashed in, and the time a request may take.
//
// The vocabulary has fourteen keywords: description, type, enum, required, properties,
// additionalProperties, items, minItems, maxItems, minLength, maxLength, minimum,
// maximum and anyOf; `type` names one of object, array, string, boolean, integer,
// number and null. Every array is bounded to 10,000 elements and every string to
// 4,000,000 characters even when the schema names no bound. No state; any thread.
#include <string>

#include "platform/json.h"

namespace quorvel::work {

// Returns when `value` conforms to `schema`; otherwise throws UserError with the first
// failure found, depth first in the value's own member order, as `path` (naming the
// root; members as ".name", elements as "[i]") followed by the failure, e.g.
// "$.files[1] is missing required fields.". A keyword outside the vocabulary, or a
// keyword value of the wrong kind, fails with "Unsupported result schema vocabulary."
// (no path) when that schema is applied. Only `anyOf` passes over a failing branch.
// An integer is a number token without fraction or exponent (2, never 2.0 or 2e0);
// booleans are never numbers. Lengths count code points.
void validate(const Json& value, const Json& schema, const std::string& path = "$");

// The canonical JSON text of `value`: members sorted by code point at every depth, no
// white space, characters outside ASCII as themselves, integers in plain decimal and
// other numbers in the shortest text that reads back the same. Equal values give equal
// texts. Throws UserError for NaN or an infinity, and for text that is not UTF-8.
std::string encode(const Json& value);

// The seconds a structured request with `schema` may run once delivered: 600 when the
// top-level `properties` name `readyForHumanReview` (a review turn), else 1,800.
int execution_limit(const Json& schema);

}  // namespace quorvel::work
