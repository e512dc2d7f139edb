// UUIDs, digests and time stamps against known vectors.
#include <gtest/gtest.h>

#include <regex>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "support/temp_folder.h"

namespace quorvel::platform {
namespace {

TEST(Uuid, NameBasedKnownVectors) {
  EXPECT_EQ(uuid::v5(uuid::dns_namespace, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(uuid::v5(uuid::url_namespace, "https://example.com/a"), "6639460f-3425-5329-8097-a58f06127860");
  EXPECT_EQ(uuid::v5(uuid::dns_namespace, "\xc3\xa9"), "ebfe0af8-3997-5ade-b634-ba92cf69f557");
}

TEST(Uuid, RandomVersionFour) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = uuid::v4();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, uuid::v4());
}

TEST(Uuid, CanonicalAcceptsWhatTheReferenceParserAccepts) {
  const struct {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"{12345678-1234-5678-1234-567812345678}", "12345678-1234-5678-1234-567812345678"},
      {"urn:uuid:12345678123456781234567812345678", "12345678-1234-5678-1234-567812345678"},
      {"uuid:ABCDEF00-1234-5678-1234-567812345678", "abcdef00-1234-5678-1234-567812345678"},
      {"{{1234567812345678123456781234567-8}}", "12345678-1234-5678-1234-567812345678"},
      {"uurn:uid:12345678123456781234567812345678", "12345678-1234-5678-1234-567812345678"},
      {"12345678-1234-5678-1234-56781234567g", nullptr},
      {"1234", nullptr},
      {"", nullptr},
      {"URN:UUID:12345678123456781234567812345678", nullptr},
      {" 12345678123456781234567812345678", nullptr},
  };
  for (const auto& c : cases) {
    if (c.canonical) {
      EXPECT_EQ(uuid::canonical(c.text), c.canonical);
      EXPECT_TRUE(uuid::valid(c.text));
      continue;
    }
    EXPECT_FALSE(uuid::valid(c.text)) << c.text;
    try {
      uuid::canonical(c.text);
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), platform::uuid::malformed);
    }
  }
}

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 1.
  EXPECT_EQ(crypto::hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(crypto::hmac_sha256(std::string(20, '\x0b'), "Hi There").size(), 32u);
  EXPECT_EQ(crypto::random_bytes(16).size(), 16u);
  EXPECT_TRUE(crypto::constant_time_equal("same", "same"));
  EXPECT_FALSE(crypto::constant_time_equal("same", "sane"));
  EXPECT_FALSE(crypto::constant_time_equal("same", "same "));
}

TEST(Crypto, FileDigest) {
  testing::TempFolder folder;
  EXPECT_THROW(crypto::file_sha256_hex(folder / "absent"), FolderUnavailable);
}

TEST(Crypto, Base64Forms) {
  const struct {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64(c.bytes), c.standard);
    EXPECT_EQ(crypto::base64url(c.bytes), c.url);
    EXPECT_EQ(crypto::base64_decode(c.standard), c.bytes);
    EXPECT_EQ(crypto::base64url_decode(c.url), c.bytes);
  }
  EXPECT_EQ(crypto::base64url("f", true), "Zg==");
  EXPECT_EQ(crypto::hex("\x01\xab"), "01ab");
  for (const char* bad : {"Zg=a", "Z", "Zm9v!", "-_-_"}) EXPECT_THROW(crypto::base64_decode(bad), UserError) << bad;
  EXPECT_EQ(crypto::base64_decode_strict("Zg=="), "f");
  EXPECT_EQ(crypto::base64_decode_strict("+/+/"), "\xfb\xff\xbf");
  for (const std::string& bad : std::vector<std::string>{"Zg=", "Zg", "Z===", "====", "Zm9v\n", "Zm9v Zg==", "Zg=a",
                                                          std::string("Zm\0v", 4), "Zm\xffv", "-_-_"})
    EXPECT_THROW(crypto::base64_decode_strict(bad), UserError) << bad;
}

TEST(Clock, TextForm) {
  using namespace std::chrono;
  const struct {
    clock::TimePoint time;
    const char* text;
  } cases[] = {
      {clock::TimePoint{}, "1970-01-01T00:00:00+00:00"},
      {sys_days(2024y / February / 29) + 23h + 59min + 59s + 123456us, "2024-02-29T23:59:59.123456+00:00"},
      {sys_days(2024y / March / 1) + 1us, "2024-03-01T00:00:00.000001+00:00"},
      {sys_days(2024y / March / 1) + 999ns, "2024-03-01T00:00:00+00:00"},  // below a microsecond is dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock::text(c.time), c.text);
    EXPECT_EQ(clock::text(clock::parse(c.text)), c.text);
  }
}

TEST(Clock, ParseOffsetsAndRefusals) {
  EXPECT_EQ(clock::text(clock::parse("2024-03-01T02:30:00.5+02:30")), "2024-03-01T00:00:00.500000+00:00");
  EXPECT_EQ(clock::text(clock::parse("2024-03-01T00:00:00Z")), "2024-03-01T00:00:00+00:00");
  EXPECT_EQ(clock::text(clock::parse("2024-03-01 00:00")), "2024-03-01T00:00:00+00:00");
  for (const char* bad : {"", "2024-02-30T00:00:00+00:00", "2024-03-01T24:00:00", "2024-03-01", "2024-03-01T00:00:00.",
                          "2024-03-01T00:00:00+0200", "2024-03-01T00:00:00Zjunk"}) {
    EXPECT_THROW(clock::parse(bad), UserError) << bad;
  }
  EXPECT_GT(clock::wall_seconds(), 1.7e9);
}

}  // namespace
}  // namespace quorvel::platform
