#pragma once
// Digests, HMAC, random bytes and the Base64 forms, over OpenSSL (loaded on first use;
// Unavailable when it cannot be).
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::platform::crypto {

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// SHA-256 of a whole regular file (a link to one is followed); throws FolderUnavailable
// when it cannot be read or is a pipe, device or folder. Never waits for a writer.
std::string file_sha256_hex(const std::filesystem::path& path);

// HMAC-SHA256 of `data` keyed with `key`, as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Raw HMAC-SHA256 (32 bytes).
std::string hmac_sha256(std::string_view key, std::string_view data);

// Raw SHA-256 (32 bytes).
std::string sha256(std::string_view data);

// Raw SHA-1 (20 bytes), for name-based identifiers only.
std::string sha1(std::string_view data);

// `count` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t count);

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string hex(std::string_view bytes);
std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes, bool padding = false);
// Accepts missing padding. Throws UserError on characters outside the alphabet.
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);
// Standard Base64 with its padding: refuses (UserError) anything else, line breaks and
// blanks included.
std::string base64_decode_strict(std::string_view text);

}  // namespace quorvel::platform::crypto
