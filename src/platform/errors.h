#pragma once
// The one small hierarchy of failures. Components throw; only the route tables
// catch them and map each kind to its HTTP status, in one place.
#include <stdexcept>
#include <string>

namespace quorvel {

// A refused or conflicting request: a full sentence for the owner (409).
struct UserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing record (404).
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed internal step or a child program's time-out (503).
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file-system failure (409 with "The project folder or file is unavailable: " and the detail).
struct FolderUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A refusal with a status of its own, where a route names one.
struct Refused : std::runtime_error {
  Refused(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

}  // namespace quorvel
