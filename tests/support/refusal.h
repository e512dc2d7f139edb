#pragma once
// The message of the failure a call throws, or "" when it succeeds.
#include <exception>
#include <functional>
#include <string>

namespace quorvel::testing {

inline std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace quorvel::testing
