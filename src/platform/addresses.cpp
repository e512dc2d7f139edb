/*
 * Turns a host name into numeric addresses and judges whether an address is publicly reachable.
 * `resolve` applies no filter of its own, so a caller has to pass each result to `global` before
 * connecting. `global` parses the text into bytes and looks for the longest matching block in the
 * table of its family; where none matches, a default for that family decides.
 */
#include "platform/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>

#include "platform/errors.h"

namespace quorvel::platform::addresses {

namespace {

// One table entry: an address matches when its first `bits` bits equal those of `prefix`. For IPv4
// `bits` is at most 32, so the unused bytes are never compared.
struct Block {
  std::array<std::uint8_t, 16> prefix;  // IPv4 blocks use the first 4 bytes
  int bits;
  bool global;  // the registry's "globally reachable" for the block
};

// The special-purpose blocks; the most specific match decides. Multicast and the
// space the registries leave unassigned are not reachable either.
const std::vector<Block>& v4_blocks() {
  // Order does not matter, because the longest match wins: the two /32 entries are exceptions to
  // the /24 that contains them.
  static const std::vector<Block> blocks = {
      {{0, 0, 0, 0}, 8, false},        {{10, 0, 0, 0}, 8, false},      {{100, 64, 0, 0}, 10, false},
      {{127, 0, 0, 0}, 8, false},      {{169, 254, 0, 0}, 16, false},  {{172, 16, 0, 0}, 12, false},
      {{192, 0, 0, 0}, 24, false},     {{192, 0, 0, 9}, 32, true},     {{192, 0, 0, 10}, 32, true},
      {{192, 0, 2, 0}, 24, false},     {{192, 88, 99, 0}, 24, false},  {{192, 168, 0, 0}, 16, false},
      {{198, 18, 0, 0}, 15, false},    {{198, 51, 100, 0}, 24, false}, {{203, 0, 113, 0}, 24, false},
      {{224, 0, 0, 0}, 4, false},      {{240, 0, 0, 0}, 4, false},
  };
  return blocks;
}

const std::vector<Block>& v6_blocks() {
  // Bytes left out of a prefix are zero, so an empty one with 128 bits is the all-zero address.
  // The reachable 0x20, 0x01 entries are exceptions inside the /23 block.
  static const std::vector<Block> blocks = {
      {{}, 128, false},                                      // unspecified
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, false},  // loopback
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, false},         // IPv4-mapped
      {{0, 0x64, 0xff, 0x9b}, 96, true},                     // IPv4/IPv6 translation
      {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, false},              // local-use translation
      {{0x01, 0x00}, 64, false},                             // discard-only
      {{0x20, 0x01}, 23, false},                             // IETF protocol assignments
      {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, true},
      {{0x20, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128, true},
      {{0x20, 0x01, 0, 3}, 32, true},
      {{0x20, 0x01, 0, 4, 0x01, 0x12}, 48, true},
      {{0x20, 0x01, 0, 0x20}, 28, true},
      {{0x20, 0x01, 0, 0x30}, 28, true},
      {{0x20, 0x01, 0x0d, 0xb8}, 32, false},                 // documentation
      {{0x20, 0x02}, 16, false},                             // 6to4
      {{0x3f, 0xff}, 20, false},                             // documentation
      {{0x5f, 0x00}, 16, false},                             // segment routing
      {{0xfc, 0x00}, 7, false},                              // unique-local
      {{0xfe, 0x80}, 10, false},                             // link-local
      {{0xff, 0x00}, 8, false},                              // multicast
  };
  return blocks;
}

bool within(const std::uint8_t* bytes, const Block& block) {
  for (int bit = 0; bit < block.bits; ++bit) {
    const int byte = bit / 8, mask = 0x80 >> (bit % 8);
    if ((bytes[byte] & mask) != (block.prefix[byte] & mask)) return false;
  }
  return true;
}

bool decide(const std::uint8_t* bytes, const std::vector<Block>& blocks, bool otherwise) {
  int best = -1;
  bool result = otherwise;
  for (const auto& block : blocks)
    if (block.bits > best && within(bytes, block)) {
      best = block.bits;
      result = block.global;
    }
  return result;
}

}  // namespace

std::vector<std::string> resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int failed = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (failed != 0) throw Unavailable("The host name " + host + " could not be resolved: " + ::gai_strerror(failed));
  // Takes ownership only after success, and frees the list on every way out, including an
  // exception while the strings are collected.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<std::string> numeric;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // Only a pointer is formed here; the family test below comes before `inet_ntop` reads through
    // it, so entries of other families are skipped.
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
        ::inet_ntop(entry->ai_family, raw, text, sizeof text))
      numeric.emplace_back(text);
  }
  return numeric;
}

bool global(const std::string& address) {
  // Large enough for either family; an IPv4 address fills the first four bytes.
  std::uint8_t bytes[16] = {};
  // The IPv4 table names the unreachable space, so an address outside it counts as reachable.
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return decide(bytes, v4_blocks(), true);
  // IPv6 works the other way round: outside the table, only a first byte whose top three bits are
  // 001 passes, so 0x2A is reachable and 0x40 is not.
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
    return decide(bytes, v6_blocks(), (bytes[0] & 0xe0) == 0x20);  // only 2000::/3 is assigned for unicast
  return false;
}

}  // namespace quorvel::platform::addresses
