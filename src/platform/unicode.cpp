#include "platform/unicode.h"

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

}  // namespace

std::size_t length(std::string_view text) { return text::code_points(checked(text)); }

std::string trim(std::string_view text) { return std::string(text::trim(checked(text))); }

}  // namespace quorvel::platform::unicode
