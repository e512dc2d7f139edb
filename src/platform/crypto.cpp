// OpenSSL's libcrypto is loaded on first use rather than linked, so that the helper
// components that agent tools start for every tool use, which need none of it, start
// without loading and relocating it. Only its headers' types and constants are used.
#include "platform/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "platform/shared_library.h"

namespace quorvel::platform::crypto {
namespace {

// The libcrypto functions used here.
struct OpenSsl {
  // Each pointer's type must match the libcrypto function that load() ties it to, since calls go
  // through this type alone. A new function needs a field here and a resolve call in load().
  EVP_MD_CTX* (*md_ctx_new)();
  void (*md_ctx_free)(EVP_MD_CTX*);
  int (*digest_init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*digest_update)(EVP_MD_CTX*, const void*, std::size_t);
  int (*digest_final)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  int (*digest)(const void*, std::size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  const EVP_MD* (*sha256)();
  const EVP_MD* (*sha1)();
  unsigned char* (*hmac)(const EVP_MD*, const void*, int, const unsigned char*, std::size_t, unsigned char*,
                         unsigned int*);
  int (*rand_bytes)(unsigned char*, int);
  int (*memcmp)(const void*, const void*, std::size_t);
};

OpenSsl load() {
  const std::string what = "cryptography";
  void* library = shared_library::open("libcrypto.so.3", what);
  OpenSsl api{};
  shared_library::resolve(library, "EVP_MD_CTX_new", what, api.md_ctx_new);
  shared_library::resolve(library, "EVP_MD_CTX_free", what, api.md_ctx_free);
  shared_library::resolve(library, "EVP_DigestInit_ex", what, api.digest_init);
  shared_library::resolve(library, "EVP_DigestUpdate", what, api.digest_update);
  shared_library::resolve(library, "EVP_DigestFinal_ex", what, api.digest_final);
  shared_library::resolve(library, "EVP_Digest", what, api.digest);
  shared_library::resolve(library, "EVP_sha256", what, api.sha256);
  shared_library::resolve(library, "EVP_sha1", what, api.sha1);
  shared_library::resolve(library, "HMAC", what, api.hmac);
  shared_library::resolve(library, "RAND_bytes", what, api.rand_bytes);
  shared_library::resolve(library, "CRYPTO_memcmp", what, api.memcmp);
  return api;
}

// Loaded on first use; a failed load is tried again by the next call.
const OpenSsl& openssl() {
  // Threads that arrive during the first load wait for it, as the language demands for a local
  // static, so load() completes once and the table stays constant from then on.
  static const OpenSsl api = load();
  return api;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { openssl().md_ctx_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

DigestContext sha256_context() {
  const auto& api = openssl();
  DigestContext context(api.md_ctx_new());
  // The context is owned before the check, so a failed start frees it on the throw. The null
  // engine selects the default implementation.
  if (!context || api.digest_init(context.get(), api.sha256(), nullptr) != 1) {
    throw Unavailable("The SHA-256 digest could not be started.");
  }
  return context;
}

// Ends the digest and returns it as hex; the call sets length, 32 for SHA-256, so 64 digits come
// out. The context takes no more data without a new start, and its owner still frees it.
std::string finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (openssl().digest_final(context, digest, &length) != 1)
    throw Unavailable("The SHA-256 digest could not be finished.");
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes at a time into a 24-bit group and cuts it into four 6-bit indexes, highest
// first. For the single byte M (0x4D) the group is 0x4D0000, whose first two indexes are 19 and
// 16, giving TQ, then == if padding is wanted. Empty input gives an empty text.
std::string encode(std::string_view bytes, std::string_view alphabet, bool padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < count ? static_cast<unsigned char>(bytes[i + j]) : 0);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of count bytes needs count + 1 characters: one byte takes 2, two take 3, three
      // take 4.
      if (j <= count) {
        out += alphabet[(group >> (18 - 6 * j)) & 0x3F];
      } else if (padding) {
        out += '=';
      }
    }
  }
  return out;
}

// Each byte's value in an alphabet, 64 for a byte outside it.
using Values = std::array<std::uint8_t, 256>;

constexpr Values values_of(std::string_view alphabet) {
  Values values{};
  values.fill(64);
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}

constexpr Values standard_values = values_of(standard_alphabet);
constexpr Values url_values = values_of(url_alphabet);

// Gathers 6 bits per character in group and writes a byte whenever 8 are there. For TQ, 19 and 16
// make 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, the letter M, and the 4 bits left over
// are dropped. Trailing = signs are stripped in any number before this.
std::string decode(std::string_view text, const Values& values) {
  const auto refuse = [] { throw UserError("The text is not valid Base64."); };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left after whole groups holds 6 bits, too few for a byte; two or three left give
  // one or two bytes.
  if (text.size() % 4 == 1) refuse();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const std::uint32_t value = values[static_cast<unsigned char>(c)];
    if (value == 64) refuse();
    // Old bits may shift out at the top of the unsigned group: at most 6 unwritten bits are
    // carried over from one character to the next, and the mask below removes those already
    // written.
    group = (group << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  DigestContext context = sha256_context();
  openssl().digest_update(context.get(), data.data(), data.size());
  return finish(context.get());
}

std::string file_sha256_hex(const std::filesystem::path& path) {
  // O_NONBLOCK: a named pipe put where a file was must not stall the digest.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FolderUnavailable(path.string() + ": " + std::strerror(errno));
  struct stat info {};
  // Checks the open descriptor, not the path, so the file that passes is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FolderUnavailable(path.string() + ": not a regular file");
  }
  DigestContext context = sha256_context();
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, since close() may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      throw FolderUnavailable(path.string() + ": " + std::strerror(error));
    }
    if (got == 0) break;
    openssl().digest_update(context.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return finish(context.get());
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto& api = openssl();
  // HMAC returns null on failure and otherwise sets length, 32 for SHA-256; out has room for the
  // largest digest.
  if (!api.hmac(api.sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &length)) {
    throw Unavailable("The HMAC-SHA256 could not be computed.");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return hex(hmac_sha256(key, data)); }

namespace {

// The raw digest of `data` by `method`; `name` says which in the failure.
std::string raw_digest(std::string_view data, const EVP_MD* method, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The one-shot call needs no context, as the data is all in memory.
  if (openssl().digest(data.data(), data.size(), digest, &length, method, nullptr) != 1)
    throw Unavailable(std::string("The ") + name + " digest could not be computed.");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string sha256(std::string_view data) { return raw_digest(data, openssl().sha256(), "SHA-256"); }

std::string sha1(std::string_view data) { return raw_digest(data, openssl().sha1(), "SHA-1"); }

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // A count of zero gives an empty string without loading the library.
  if (count > 0 && openssl().rand_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw Unavailable("The secure random source is unavailable.");
  }
  return bytes;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The size test comes first because the comparison reads a.size() bytes from both sides.
  return a.size() == b.size() && openssl().memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps byte >> 4 within 0 to 15; a negative char would index outside digits.
  // 0xAF gives 10 and 15, so "af".
  for (const unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

std::string base64(std::string_view bytes) { return encode(bytes, standard_alphabet, true); }

std::string base64url(std::string_view bytes, bool padding) { return encode(bytes, url_alphabet, padding); }

std::string base64_decode(std::string_view text) { return decode(text, standard_values); }

std::string base64url_decode(std::string_view text) { return decode(text, url_values); }

std::string base64_decode_strict(std::string_view text) {
  // Padding only at the end, whole groups of four; the decoding refuses anything else
  // outside the alphabet.
  const auto data = text.substr(0, text.find_last_not_of('=') + 1);
  // decode() strips any number of = signs, so their count is checked here: TQ== has 4 characters
  // and 2 signs and passes, TQ fails the first test, and ==== fails the second instead of decoding
  // to nothing. Empty text passes and gives an empty string.
  if (text.size() % 4 != 0 || text.size() - data.size() > 2) throw UserError("The text is not valid Base64.");
  return decode(text, standard_values);
}

}  // namespace quorvel::platform::crypto
