#pragma once
// The entry point of a protected worker container: starts the gateway, then runs the
// image's agent tool (`claude`) on the container's terminal with the arguments of
// /config/launch.json, in /workspace, with its home in /home/worker and its model calls
// pointed at the gateway. Ends with the agent tool's exit status.
namespace quorvel::workers::worker_entry {

int run();

}  // namespace quorvel::workers::worker_entry
