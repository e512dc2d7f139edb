#pragma once
// A GET request for handlers called in the test's own process, split as the server splits it.
#include <string>

#include "platform/http.h"

namespace quorvel::testing {

inline platform::http::Request get_request(const std::string& target) {
  platform::http::Request request;
  request.method = "GET";
  request.target = target;
  const auto query = target.find('?');
  request.path = target.substr(0, query);
  request.query = query == std::string::npos ? "" : target.substr(query + 1);
  return request;
}

}  // namespace quorvel::testing
