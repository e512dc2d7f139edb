/*
 * Measures, trims, changes case of and matches UTF-8 text. Counting and trimming work on the bytes
 * once they are known to be valid; case mapping and patterns go through ICU's UTF-16 strings by
 * way of wide() and back by narrow(). A Pattern keeps just the compiled expression, and each call
 * builds its own subject and matcher, so calls share no changing state.
 */
#include "platform/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace quorvel::platform::unicode {

namespace {

// On valid UTF-8 the lenient counting and trimming of `text` are exact.
std::string_view checked(std::string_view text) {
  if (!files::valid_utf8(text)) throw UserError("The text is not valid UTF-8.");
  return text;
}

// ICU counts with int32_t, so `text` must be shorter than 2^31 bytes.
icu::UnicodeString wide(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string narrow(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::size_t length(std::string_view text) { return text::code_points(checked(text)); }

std::string trim(std::string_view text) { return std::string(text::trim(checked(text))); }

// The default folding leaves out the Turkic mappings, so "I" folds to "i" and not to the dotless
// form.
std::string fold_case(std::string_view text) { return narrow(wide(text).foldCase(U_FOLD_CASE_DEFAULT)); }

std::string lower(std::string_view text) {
  // Plain ASCII, the common case of searched text, lower-cases byte by byte alike.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(text);
    // Shifts by the distance between the two cases: 'Q' is 81, and 81 - 65 + 97 is 113, 'q'.
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
  }
  // The root locale keeps the result the same on each machine; under Turkish rules "I" would
  // become a dotless i.
  return narrow(wide(text).toLower(icu::Locale::getRoot()));
}

bool alphanumeric(char32_t code_point) {
  // A letter category decides at once; anything else passes by its numeric value. "½" has the
  // value 0.5 and passes, while "_" has none and does not.
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return u_getNumericValue(static_cast<UChar32>(code_point)) != U_NO_NUMERIC_VALUE;
  }
}

std::string upper(std::string_view text) { return narrow(wide(text).toUpper(icu::Locale::getRoot())); }

// Defined here and merely declared in the header, which keeps ICU's types out of the code that
// includes it.
struct Pattern::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;

  // A matcher of its own per call: matchers hold state, the compiled pattern does not.
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& subject) const {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to `subject` without copying it. The callers therefore hold the converted
    // text in a named local that outlives the matcher; a temporary would leave it pointing at
    // freed memory.
    std::unique_ptr<icu::RegexMatcher> made(pattern->matcher(subject, status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("A text pattern could not be applied: ") + u_errorName(status));
    return made;
  }
};

Pattern::Pattern(std::string_view pattern, Flags flags) : compiled_(std::make_unique<Compiled>()) {
  uint32_t bits = UREGEX_UNIX_LINES;
  if (flags.ignore_case) bits |= UREGEX_CASE_INSENSITIVE;
  if (flags.multi_line) bits |= UREGEX_MULTILINE;
  if (flags.dot_all) bits |= UREGEX_DOTALL;
  UParseError where{};
  // ICU reports through `status` and throws nothing, so success has to be asked for after the
  // call.
  UErrorCode status = U_ZERO_ERROR;
  compiled_->pattern.reset(icu::RegexPattern::compile(wide(pattern), bits, where, status));
  if (U_FAILURE(status)) throw std::invalid_argument("Invalid text pattern: " + std::string(pattern));
}

// Must stay in this file: destroying the unique_ptr needs the complete type Compiled.
Pattern::~Pattern() = default;

bool Pattern::search(std::string_view text) const {
  const auto subject = wide(text);
  UErrorCode status = U_ZERO_ERROR;
  // An error during the search counts as no match.
  return compiled_->matcher(subject)->find(0, status) && U_SUCCESS(status);
}

bool Pattern::match_start(std::string_view text) const {
  const auto subject = wide(text);
  UErrorCode status = U_ZERO_ERROR;
  // lookingAt ties the match to the start but not to the end: the pattern "ab" accepts "abc" and
  // refuses "cab".
  return compiled_->matcher(subject)->lookingAt(status) && U_SUCCESS(status);
}

std::vector<std::string> Pattern::find_all(std::string_view text, int group) const {
  const auto subject = wide(text);
  auto matcher = compiled_->matcher(subject);
  std::vector<std::string> found;
  // Each find goes on after the previous match. The pattern "(a)(n)?" with group 2 on "banana"
  // matches "an", "an" and "a", which gives "n", "n" and "".
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) found.push_back(narrow(matcher->group(group, status)));
  return found;
}

std::string Pattern::remove_all(std::string_view text) const {
  const auto subject = wide(text);
  UErrorCode status = U_ZERO_ERROR;
  return narrow(compiled_->matcher(subject)->replaceAll(icu::UnicodeString(), status));
}

}  // namespace quorvel::platform::unicode
