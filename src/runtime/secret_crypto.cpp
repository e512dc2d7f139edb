// The credential helper: seals and opens one value with AES-256-GCM under the
// owner's 32-byte key file, binding the context as associated data so that a
// value sealed for one project and service never opens for another.
//
// Request on standard input: {"action": "encrypt"|"decrypt", "keyPath", "context", "value"}.
// Answer on standard output: {"value": ...}, exit status 0 only on success. The
// sealed text is "v1:" and the Base64 of nonce (12 bytes), cipher text and tag (16 bytes).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/json.h"
#include "runtime/components.h"

namespace quorvel::runtime {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::string_view PREFIX = "v1:";

// Holds the key and wipes it when the helper is done with it.
struct Key {
  unsigned char bytes[KEY_BYTES] = {};
  // A plain memset just before an object dies can be dropped as a dead store; OPENSSL_cleanse is
  // not. In the destructor it also runs when an exception unwinds the stack.
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Reads exactly 32 bytes from a regular file reached through no link.
void read_key(const std::string& path, Key& key) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("The key file cannot be opened.");
  struct stat status {};
  std::size_t got = 0;
  // The tests look at the open descriptor, not the path, so the file measured is the file read. A
  // failed test leaves `got` at 0 and ends in the size error below.
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == KEY_BYTES) {
    while (got < KEY_BYTES) {
      // One read may deliver less than asked: after 20 bytes the next call asks for 12 more at
      // offset 20. End of file and a read error both leave the loop short.
      auto count = ::read(descriptor, key.bytes + got, KEY_BYTES - got);
      if (count <= 0) break;
      got += static_cast<std::size_t>(count);
    }
  }
  ::close(descriptor);
  if (got != KEY_BYTES) throw std::runtime_error("The key file does not hold 32 bytes.");
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Prepares a context for either direction, with `encrypt` passed on as 1 or 0. The update with a
// null output pointer feeds `context` in as associated data, which must come before the first byte
// of the value. `nonce` must point to 12 bytes, the default length for GCM.
Cipher start(const Key& key, const unsigned char* nonce, const std::string& context, bool encrypt) {
  Cipher cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  if (!cipher || EVP_CipherInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce, encrypt) != 1 ||
      EVP_CipherUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(context.data()),
                       static_cast<int>(context.size())) != 1)
    throw std::runtime_error("The cipher cannot start.");
  return cipher;
}

std::string seal(const Key& key, const std::string& context, const std::string& plain) {
  // Reusing a nonce under the same key breaks GCM's protection, so each call draws a new one and
  // stores it in front of the cipher text.
  auto nonce = platform::crypto::random_bytes(NONCE_BYTES);
  auto cipher = start(key, reinterpret_cast<const unsigned char*>(nonce.data()), context, true);
  // GCM adds no padding, so the cipher text is as long as the value and the tag follows directly.
  // A 5-byte value takes 21 bytes here, 33 with the nonce, and 44 Base64 characters after the
  // prefix.
  std::string sealed(plain.size() + TAG_BYTES, '\0');
  int length = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (EVP_CipherUpdate(cipher.get(), out, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                       static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(cipher.get(), out + length, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out + plain.size()) != 1)
    throw std::runtime_error("The value cannot be sealed.");
  return std::string(PREFIX) + platform::crypto::base64(nonce + sealed);
}

std::string open(const Key& key, const std::string& context, const std::string& text) {
  if (text.rfind(PREFIX, 0) != 0) throw std::runtime_error("Unknown sealed form.");
  auto bytes = platform::crypto::base64_decode(text.substr(PREFIX.size()));
  // Without this test the subtraction below would wrap around on short input. Exactly 28 bytes
  // passes: that is a sealed empty value.
  if (bytes.size() < NONCE_BYTES + TAG_BYTES) throw std::runtime_error("The sealed value is too short.");
  auto body = bytes.substr(NONCE_BYTES, bytes.size() - NONCE_BYTES - TAG_BYTES);
  auto tag = bytes.substr(bytes.size() - TAG_BYTES);
  auto cipher = start(key, reinterpret_cast<const unsigned char*>(bytes.data()), context, false);
  std::string plain(body.size(), '\0');
  int length = 0, last = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The expected tag must be set before EVP_CipherFinal_ex, which compares it. The update has
  // already written plain text by then, so `plain` counts as unverified until the final call
  // returns 1, and is wiped if it does not.
  bool opened = EVP_CipherUpdate(cipher.get(), out, &length, reinterpret_cast<const unsigned char*>(body.data()),
                                 static_cast<int>(body.size())) == 1 &&
                EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
                EVP_CipherFinal_ex(cipher.get(), out + length, &last) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw std::runtime_error("The sealed value does not open under this key and context.");
  }
  return plain;
}

}  // namespace

int secret_crypto(const std::vector<std::string>& args) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto request = platform::parse_json(input);
  const auto action = request.at("action").get<std::string>();
  const auto context = request.at("context").get<std::string>();
  const auto value = request.at("value").get<std::string>();
  // Refused before the key file is read, so an unknown action loads no key.
  if (action != "encrypt" && action != "decrypt") throw std::runtime_error("Unknown action.");
  Key key;
  read_key(request.at("keyPath").get<std::string>(), key);
  auto result = action == "encrypt" ? seal(key, context, value) : open(key, context, value);
  Json answer = {{"value", result}};
  auto text = platform::json_text(answer, platform::Style::compact());
  OPENSSL_cleanse(result.data(), result.size());
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output is buffered, so a write error may show up only at the flush; status 1 then reports the
  // lost answer.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace quorvel::runtime
