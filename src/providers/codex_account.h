#pragma once
// The service's own Codex home and its ChatGPT sign-in, reached through the Codex
// app server over stdio.
#include <chrono>
#include <memory>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::codex_account {

// One app-server connection for one caller, which closes it.
class Client {
 public:
  // Starts the app server and opens the connection. UserError "Install Codex on the
  // computer running Quorvel first." when there is no codex program.
  explicit Client(service::Runner& runner);
  // Closes the connection when the caller has not.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; its `result` (an empty object when the reply has none). UserError
  // when no reply comes within `timeout` or the reply carries an error.
  Json call(const std::string& method, const Json& params, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Ends the app server; a second call does nothing.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The read-only sign-in status of the service's Codex home: `installed`, `loggedIn`,
// `authMethod` (when the program was found) and `detail`. Never returns a token or
// an account identifier.
Json status(service::Runner& runner);

// Starts the ChatGPT sign-in of the service's Codex home.
Json connect(service::Runner& runner);

// Signs the service's Codex home out.
Json disconnect(service::Runner& runner);

}  // namespace quorvel::providers::codex_account
