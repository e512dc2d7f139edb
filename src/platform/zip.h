#pragma once
// ZIP archives held wholly in memory, over minizip and zlib.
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

}  // namespace quorvel::platform::zip
