#pragma once
// The hook client that agent tools run for each hook event (`--component hook
// CONFIG`): the event on standard input is posted to the service's hook route and
// the service's reply printed as one line. A failed connection or an unusable
// answer blocks the operation; the client never lets one pass on its own. A refusal
// (a 4xx with the service's sentence) answers that one event with the sentence.
#include <string>

namespace quorvel::sessions::agent_hook {

// Runs one hook event with the agent configuration file `config`; the exit status
// (0 with a reply printed, 2 with one message on standard error).
int run(const std::string& config);

}  // namespace quorvel::sessions::agent_hook
