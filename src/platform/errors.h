#pragma once
// The one small hierarchy of failures. Components throw; only the route tables
// catch them and map each kind to its HTTP status, in one place.
#include <stdexcept>
#include <string>

namespace quorvel {

// The base of our failures. It keeps the whole sentence: what() ends at the first
// NUL byte, and a sentence may quote outside text that holds one.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& message) : std::runtime_error(message), sentence(message) {}
  std::string sentence;
};

// A refused or conflicting request: a full sentence for the owner (409).
struct UserError : Failure {
  using Failure::Failure;
};

// A missing record (404).
struct NotFound : Failure {
  using Failure::Failure;
};

// A failed internal step or a child program's time-out (503).
struct Unavailable : Failure {
  using Failure::Failure;
};

// A file-system failure (409 with "The project folder or file is unavailable: " and the detail).
struct FolderUnavailable : Failure {
  using Failure::Failure;
};

// A refusal with a status of its own, where a route names one.
struct Refused : Failure {
  Refused(int status, const std::string& message) : Failure(message), status(status) {}
  int status;
};

}  // namespace quorvel
