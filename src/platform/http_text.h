#pragma once
// Text helpers shared by the HTTP files of the platform; not for components.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform::http {

// ASCII letters folded to lower case; other bytes kept.
std::string lower(std::string_view text);

// "&", "<" and ">" escaped for HTML text (quotes kept).
std::string html_escape(std::string_view text);

// The time of an HTTP date in any of its three forms, when it is in UTC or names
// no zone; nothing for a malformed date or another zone.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace quorvel::platform::http
