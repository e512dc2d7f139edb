#pragma once
// Libraries that only some modes need are loaded when first used instead of linked,
// so that the short-lived helper components start without them.
#include <string>

namespace quorvel::platform::shared_library {

// Loads the library `soname` and keeps it for the life of the process. Throws
// Unavailable naming `what` when it cannot be loaded.
void* open(const char* soname, const std::string& what);

// The address of `name` in `library`; Unavailable naming `what` when it lacks it.
void* symbol(void* library, const char* name, const std::string& what);

// Sets `function` to the function `name` of `library`.
template <class Function>
void resolve(void* library, const char* name, const std::string& what, Function& function) {
  function = reinterpret_cast<Function>(symbol(library, name, what));
}

}  // namespace quorvel::platform::shared_library
