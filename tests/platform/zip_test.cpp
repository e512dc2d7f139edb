// In-memory ZIP archives: what is written reads back, another reader agrees, and damage
// is refused instead of returned as content.
#include "platform/zip.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/refusal.h"

namespace quorvel::platform::zip {
namespace {

std::string archive_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  Writer writer;
  for (const auto& [name, data] : entries) writer.add(name, data);
  return writer.finish();
}

const std::vector<std::pair<std::string, std::string>> SAMPLE = {
    {"a.md", "# A\n"},
    {"img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
    {"docs/R\xC3\xA9sum\xC3\xA9.md", "caf\xC3\xA9\n"},
    {"empty.txt", ""},
    {"big.txt", std::string(300'000, 'x')},
};

// What python3's zipfile reader prints of `bytes` with `listing`, a Python expression over
// the opened archive `z`, after it passed its own check; none when python3 is absent.
std::optional<process::Result> python_reading(const std::string& bytes, const std::string& listing) {
  const auto python = process::which("python3");
  if (!python) return std::nullopt;
  const std::string program =
      "import sys, zipfile, io, hashlib, json\n"
      "z = zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read()))\n"
      "assert z.testzip() is None\n"
      "print(" + listing + ")\n";
  return process::run({python->string(), "-c", program}, bytes, std::chrono::seconds(30));
}

TEST(Zip, EntriesReadBackInOrderWithOwnerOnlyModeAndNameFlags) {
  const auto entries = read(archive_of(SAMPLE));
  ASSERT_EQ(entries.size(), SAMPLE.size());
  for (std::size_t i = 0; i < SAMPLE.size(); ++i) {
    EXPECT_EQ(entries[i].name, SAMPLE[i].first);
    EXPECT_EQ(entries[i].data, SAMPLE[i].second);
    EXPECT_EQ(entries[i].external_attributes >> 16, 0100600u) << entries[i].name;
    const bool ascii = SAMPLE[i].first.find('\xC3') == std::string::npos;
    EXPECT_EQ((entries[i].flags & 0x800) != 0, !ascii) << entries[i].name;
  }
}

TEST(Zip, AnEmptyArchiveIsValid) {
  const std::string bytes = Writer().finish();
  EXPECT_EQ(bytes.size(), 22u);  // only the end-of-central-directory record, no comment
  EXPECT_TRUE(read(bytes).empty());
}

TEST(Zip, DamageIsRefused) {
  const std::string bytes = archive_of(SAMPLE);
  std::string flipped = bytes;
  flipped[60] = static_cast<char>(flipped[60] ^ 0x55);  // inside the first entry's data
  for (const std::string& damaged : {bytes.substr(0, bytes.size() / 2), flipped, std::string("not an archive")})
    EXPECT_EQ(testing::refusal([&] { read(damaged); }), "The archive is damaged.");
}

TEST(Zip, AnotherReaderAgrees) {
  const auto result = python_reading(archive_of(SAMPLE),
                                     "json.dumps([[i.filename, i.compress_type, i.flag_bits & 0x800, "
                                     "i.external_attr >> 16, hashlib.sha256(z.read(i)).hexdigest()] "
                                     "for i in z.infolist()])");
  if (!result) GTEST_SKIP() << "python3 is not on this machine";
  ASSERT_EQ(result->status, 0) << result->err;
  Json expected = Json::array();
  for (const auto& [name, data] : SAMPLE)
    expected.push_back({name, 8, name.find('\xC3') == std::string::npos ? 0 : 0x800, 0100600,
                        crypto::sha256_hex(data)});
  EXPECT_EQ(parse_json(result->out), expected);
}

// A file name on disk need not be UTF-8; flagged as UTF-8 it makes readers refuse the archive.
TEST(Zip, ANameThatIsNotUtf8IsKeptAsItsBytesWithoutTheFlag) {
  const std::string name = "raw\xFF\xFE.bin";
  const std::string bytes = archive_of({{name, "x"}, {"docs/R\xC3\xA9sum\xC3\xA9.md", "y"}});
  const auto entries = read(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(entries[0].flags & 0x800, 0u);
  EXPECT_EQ(entries[1].flags & 0x800, 0x800u);
  const auto result = python_reading(bytes, "len(z.infolist())");
  if (!result) GTEST_SKIP() << "python3 is not on this machine";
  EXPECT_EQ(result->status, 0) << result->err;
  EXPECT_EQ(result->out, "2\n");
}

}  // namespace
}  // namespace quorvel::platform::zip
