#pragma once
// The request handler: the gates every request passes (host, origin, content type,
// size, sign-in) and the GET and POST route tables behind them.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::service {

class Runner;
class Store;

struct Handler {
  Store& store;
  Runner& runner;
  std::filesystem::path data;
  int port;
};

// One complete JSON answer in the compact form with \u escapes.
platform::http::Response json(int status, const Json& value);

// Every answer of the main listener: the gates and routes, with the two security headers.
platform::http::Response handle(const Handler& handler, platform::http::Request& request);

// The host allow-list: "127.0.0.1:<port>", "localhost:<port>" and the public origin's network location.
bool allowed_host(const Handler& handler, const platform::http::Request& request);

// The route tables. Each route answers with json() or a file; failures are thrown and
// mapped to statuses in one place.
platform::http::Response do_GET(const Handler& handler, platform::http::Request& request);
platform::http::Response do_POST(const Handler& handler, platform::http::Request& request);

// The request body of an action route as a JSON object. Throws UserError when it is not one.
Json body_object(platform::http::Request& request);

}  // namespace quorvel::service
