#pragma once
// Name resolution for outbound connections and the check that an address is one the
// public internet can reach, so that a download can be pinned to an address that was
// checked and never lands on this machine or its private network.
#include <string>
#include <vector>

namespace quorvel::platform::addresses {

// The numeric addresses (IPv4 and IPv6 together) that the system resolver gives `host`
// for TCP `port`, in the resolver's order. Throws Unavailable when resolution fails.
std::vector<std::string> resolve(const std::string& host, int port);

// True when the numeric IPv4 or IPv6 `address` is globally reachable by the IANA
// special-purpose address registries: loopback, private-use, link-local, shared,
// unique-local, documentation, benchmarking, multicast and reserved space is not, and
// neither is text that is no address.
bool global(const std::string& address);

}  // namespace quorvel::platform::addresses
