// Which addresses a download may be pinned to: only those the public internet reaches.
#include <gtest/gtest.h>

#include "platform/addresses.h"
#include "platform/errors.h"

namespace quorvel::platform::addresses {
namespace {

TEST(Addresses, OnlyGloballyReachableAddressesArePublic) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},         {"1.1.1.1", true},          {"192.0.0.9", true},     {"2606:4700::1111", true},
      {"2001:4860:4860::8888", true}, {"2001:3::1", true},   {"64:ff9b::808:808", true},
      {"127.0.0.1", false},      {"10.0.0.1", false},        {"172.16.5.4", false},   {"172.31.255.255", false},
      {"192.168.1.1", false},    {"169.254.169.254", false}, {"100.64.0.1", false},   {"0.0.0.0", false},
      {"192.0.0.8", false},      {"192.0.2.1", false},       {"198.18.0.1", false},   {"198.51.100.7", false},
      {"203.0.113.9", false},    {"224.0.0.1", false},       {"240.0.0.1", false},    {"255.255.255.255", false},
      {"::", false},             {"::1", false},             {"::ffff:8.8.8.8", false}, {"fc00::1", false},
      {"fd12::1", false},        {"fe80::1", false},         {"ff02::1", false},      {"2001:db8::1", false},
      {"2001::1", false},        {"2002:808:808::1", false}, {"100::1", false},       {"64:ff9b:1::1", false},
      {"3fff::1", false},        {"4000::1", false},         {"not an address", false}, {"", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(global(address), expected) << address;
}

TEST(Addresses, ResolutionGivesNumericAddressesOrFails) {
  const auto local = resolve("localhost", 443);
  ASSERT_FALSE(local.empty());
  // What localhost resolves to depends on the machine, so only its not being public is checked.
  for (const auto& address : local) EXPECT_FALSE(global(address)) << address;
  // A numeric address comes back unchanged, even one that global refuses: resolving does not
  // filter.
  EXPECT_EQ(resolve("203.0.113.9", 443), std::vector<std::string>{"203.0.113.9"});
  // The .invalid top-level domain is reserved, so this name cannot come to exist.
  EXPECT_THROW(resolve("no-such-host.invalid", 443), Unavailable);
}

}  // namespace
}  // namespace quorvel::platform::addresses
