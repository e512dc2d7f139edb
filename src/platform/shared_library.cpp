/*
 * Wraps dlopen and dlsym so that a null result becomes an Unavailable; the handle from open goes
 * to symbol and is not closed here.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

#include "platform/errors.h"

namespace quorvel::platform::shared_library {

void* open(const char* soname, const std::string& what) {
  // RTLD_NOW binds functions here, so unresolved ones fail at load.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw Unavailable("The " + what + " library (" + soname + ") could not be loaded.");
  return library;
}

void* symbol(void* library, const char* name, const std::string& what) {
  void* found = ::dlsym(library, name);
  if (!found) throw Unavailable("The " + what + " library is incomplete: it lacks " + name + ".");
  return found;
}

}  // namespace quorvel::platform::shared_library
