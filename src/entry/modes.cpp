/*
 * Both entry points ignore their arguments, print a fixed notice to stderr and return exit status
 * 2.
 */
#include "entry/modes.h"

#include <cstdio>

namespace quorvel::entry {

namespace {

int not_built() {
  std::fputs("This component is not built yet.\n", stderr);
  return 2;
}

}  // namespace

int run_installation(const std::vector<std::string>&) { return not_built(); }

int run_recovery(const std::vector<std::string>&) { return not_built(); }

}  // namespace quorvel::entry
