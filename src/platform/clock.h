#pragma once
// The one UTC text form of every time stamp: YYYY-MM-DDTHH:MM:SS.ffffff+00:00,
// with the point and the six digits left out when the microseconds are zero.
// Texts of this form sort as text in time order.
#include <chrono>
#include <functional>
#include <string>

namespace quorvel::platform::clock {

using TimePoint = std::chrono::system_clock::time_point;

std::string text(TimePoint time);
std::string now_text();

// Wall-clock seconds since the Unix epoch, with fraction.
double wall_seconds();

// Parses a text written by `text` (also accepts "Z" and other offsets). Throws UserError.
TimePoint parse(const std::string& text);

// A clock that tests can replace; components that depend on elapsed time take one.
using Source = std::function<TimePoint()>;
inline TimePoint system_now() { return std::chrono::system_clock::now(); }

}  // namespace quorvel::platform::clock
