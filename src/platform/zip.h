#pragma once
// ZIP archives held wholly in memory, over minizip and zlib.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::zip {

struct Entry {
  std::string name;
  std::string data;
  unsigned long external_attributes = 0;  // as stored; the Unix mode sits in the upper 16 bits
  unsigned long flags = 0;                // the general purpose bit flag
};

// Builds an archive in memory, one entry at a time. Entries are deflated at zlib's
// default level and stamped with the local time of the archive's creation as regular
// files readable and writable by their owner only; a UTF-8 name that is not plain
// ASCII carries the UTF-8 flag, a name that is not UTF-8 is stored as its bytes
// without it. No folder entries and no archive comment are written.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends one entry. Throws Unavailable when the archive cannot take it.
  void add(std::string_view name, std::string_view data);
  // Closes the archive and returns its bytes; nothing may be added afterwards.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every entry of an archive, in stored order, with its inflated content. Throws
// UserError "The archive is damaged." when the bytes are no readable archive.
std::vector<Entry> read(std::string_view archive);

// An archive opened for bounded reading, for archives from outside: its directory as it
// declares itself, and entries read one at a time, each never past its declared size.
// Every failure to read is UserError "The archive is damaged.".
class Archive {
 public:
  struct Listed {
    std::string name;
    std::uint64_t size = 0;   // uncompressed size as the directory declares it
    unsigned long flags = 0;  // the general purpose bit flag; bit 0 marks an encrypted entry
  };
  // Holds a copy of `bytes`; refuses bytes that are no readable archive.
  explicit Archive(std::string_view bytes);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The number of entries the archive's end record declares, before any is listed.
  std::uint64_t count() const;
  // The directory's entries in stored order (listed on the first call).
  const std::vector<Listed>& entries();
  // The content of the listed entry `name` (the first of that name). Refuses an
  // encrypted entry, a method other than stored or deflated, data that inflates past or
  // short of the declared size, and data whose CRC-32 differs from the recorded one.
  std::string read(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::platform::zip
