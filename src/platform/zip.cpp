/*
 * Runs minizip on a string in memory by giving it callbacks that move a position through the bytes
 * of a Memory. Writer takes entries one by one until finish() closes the archive and hands the
 * bytes out. The free function read() lets minizip inflate the whole archive in one pass. Archive
 * lists the directory first and remembers where each entry lies; its read() then fetches one
 * entry's compressed bytes and does the inflating and checking itself, bounded by the declared
 * size.
 */
#include "platform/zip.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/errors.h"
#include "platform/files.h"

namespace quorvel::platform::zip {

namespace {

// The archive's bytes and the position minizip reads or writes at.
struct Memory {
  std::string bytes;
  std::uint64_t position = 0;
};

// `opaque` is the Memory address stored by functions(). Returned here, it becomes the `stream` of
// the other callbacks, while the file name is ignored; that is why the open calls can pass any
// name.
voidpf open_memory(voidpf opaque, const void*, int) { return opaque; }

uLong read_memory(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& memory = *static_cast<Memory*>(stream);
  if (memory.position >= memory.bytes.size()) return 0;
  // Near the end the read comes out short: with 10 bytes held and the position at 8, a request for
  // 4 copies 2.
  const auto count = static_cast<uLong>(std::min<std::uint64_t>(size, memory.bytes.size() - memory.position));
  std::memcpy(buffer, memory.bytes.data() + memory.position, count);
  memory.position += count;
  return count;
}

uLong write_memory(voidpf, voidpf stream, const void* buffer, uLong size) {
  auto& memory = *static_cast<Memory*>(stream);
  // Grows the string only when the write passes its end. Writes inside it overwrite in place,
  // which minizip relies on when it goes back to an entry's header to fill in the CRC and sizes.
  if (memory.position + size > memory.bytes.size()) memory.bytes.resize(memory.position + size);
  std::memcpy(memory.bytes.data() + memory.position, buffer, size);
  memory.position += size;
  return size;
}

ZPOS64_T tell_memory(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->position; }

long seek_memory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& memory = *static_cast<Memory*>(stream);
  std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                       : origin == ZLIB_FILEFUNC_SEEK_CUR ? memory.position
                                                          : memory.bytes.size();
  // The very end is a valid position, since appending starts there; anything beyond is refused, so
  // a write cannot leave a gap.
  if (base + offset > memory.bytes.size()) return -1;
  memory.position = base + offset;
  return 0;
}

// Nothing is released here: the Memory belongs to the caller, and its bytes must outlast the close
// for finish() to return them.
int close_memory(voidpf, voidpf) { return 0; }
int error_memory(voidpf, voidpf) { return 0; }

// The table keeps the address of `memory`, which must therefore neither move nor end before the
// minizip handle is closed.
zlib_filefunc64_def functions(Memory& memory) {
  return {open_memory, read_memory, write_memory, tell_memory, seek_memory, close_memory, error_memory, &memory};
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Bit 11 of an entry's general purpose flag, which marks the name as UTF-8.
constexpr uLong UTF8_NAME = 1u << 11;

// A name that is not UTF-8 can only be stored as its bytes: flagged as UTF-8 it would
// make readers refuse the whole archive.
uLong utf8_flag(std::string_view name) { return ascii(name) || !files::valid_utf8(name) ? 0 : UTF8_NAME; }
constexpr uLong OWNER_FILE = 0100600u << 16;   // regular file, rw-------
constexpr uLong MADE_ON_UNIX = (3u << 8) | 20;  // host system 3, format version 2.0

[[noreturn]] void unbuilt() { throw Unavailable("The archive could not be built."); }
[[noreturn]] void damaged() { throw UserError("The archive is damaged."); }

}  // namespace

// `memory` is declared before `io` because the initialiser of `io` takes its address. Living on
// the heap behind impl_, the pair keeps its address.
struct Writer::Impl {
  Memory memory;
  zlib_filefunc64_def io = functions(memory);
  zipFile file = nullptr;
  zip_fileinfo info{};
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {
  impl_->file = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &impl_->io);
  if (!impl_->file) unbuilt();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // minizip counts months from 0 as std::tm does, but the year goes in whole: a tm_year of 100
  // becomes 2000. The stamp is set once here and reused by each add().
  impl_->info.tmz_date = {static_cast<uInt>(local.tm_sec),  static_cast<uInt>(local.tm_min),
                          static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                          static_cast<uInt>(local.tm_mon),  static_cast<uInt>(local.tm_year + 1900)};
  impl_->info.external_fa = OWNER_FILE;
}

Writer::~Writer() {
  // Closes an archive that was not finished, so minizip frees its state. The close still writes to
  // `memory`, so it has to happen before impl_ is destroyed.
  if (impl_->file) zipClose(impl_->file, nullptr);
}

void Writer::add(std::string_view name, std::string_view data) {
  // The format stores the name length in 16 bits and a size in 32, where 0xFFFFFFFF is the ZIP64
  // marker; the largest content taken is therefore 0xFFFFFFFE bytes.
  if (!impl_->file || name.size() > 0xFFFF || data.size() > 0xFFFFFFFEu) unbuilt();
  // A string_view need not end in NUL, which the C call below requires.
  const std::string text(name);
  if (zipOpenNewFileInZip4_64(impl_->file, text.c_str(), &impl_->info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, MADE_ON_UNIX,
                              utf8_flag(name), 0) != ZIP_OK)
    unbuilt();
  const bool written = data.empty() || zipWriteInFileInZip(impl_->file, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
  // The entry is closed even when the write failed; the failure is reported after that.
  if (zipCloseFileInZip(impl_->file) != ZIP_OK || !written) unbuilt();
}

std::string Writer::finish() {
  if (!impl_->file) unbuilt();
  const int closed = zipClose(impl_->file, nullptr);
  // zipClose frees the handle whatever it returns. Cleared before the check, it cannot be closed
  // again by the destructor, and later calls to add() or finish() throw.
  impl_->file = nullptr;
  if (closed != ZIP_OK) unbuilt();
  return std::move(impl_->memory.bytes);
}

std::vector<Entry> read(std::string_view archive) {
  // minizip cannot open an archive without entries: only its end record, all counts zero.
  if (archive == std::string_view("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22)) return {};
  Memory memory{std::string(archive)};
  zlib_filefunc64_def io = functions(memory);
  unzFile file = unzOpen2_64("memory", &io);
  if (!file) damaged();
  std::vector<Entry> entries;
  unz_global_info64 global{};
  // `intact` carries the first failure out of the loop, so that unzClose runs before damaged()
  // throws.
  bool intact = unzGetGlobalInfo64(file, &global) == UNZ_OK;
  for (ZPOS64_T index = 0; intact && index < global.number_entry; ++index) {
    unz_file_info64 info{};
    // A name has at most 65535 bytes, which leaves room for the closing NUL.
    char name[0x10000];
    intact = (index == 0 ? unzGoToFirstFile(file) : unzGoToNextFile(file)) == UNZ_OK &&
             unzGetCurrentFileInfo64(file, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK &&
             unzOpenCurrentFile(file) == UNZ_OK;
    if (!intact) break;
    Entry entry{name, "", info.external_fa, info.flag};
    char buffer[1 << 16];
    // Positive for bytes read, 0 at the end of the entry and negative on an error, hence the test
    // for 0 after the loop.
    int count;
    while ((count = unzReadCurrentFile(file, buffer, sizeof buffer)) > 0) entry.data.append(buffer, count);
    // Closing checks the entry's CRC once all of it was read.
    intact = unzCloseCurrentFile(file) == UNZ_OK && count == 0;
    entries.push_back(std::move(entry));
  }
  unzClose(file);
  if (!intact) damaged();
  return entries;
}

struct Archive::Impl {
  Memory memory;
  zlib_filefunc64_def io = functions(memory);
  unzFile file = nullptr;
  std::uint64_t count = 0;
  bool listed = false;
  std::vector<Listed> entries;
  // Runs parallel to `entries`: the same index means the same archive entry.
  std::vector<unz64_file_pos> positions;
};

Archive::Archive(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  impl_->memory.bytes.assign(bytes);
  impl_->file = unzOpen2_64("memory", &impl_->io);
  unz_global_info64 global{};
  if (!impl_->file || unzGetGlobalInfo64(impl_->file, &global) != UNZ_OK) damaged();
  impl_->count = global.number_entry;
}

Archive::~Archive() {
  if (impl_->file) unzClose(impl_->file);
}

std::uint64_t Archive::count() const { return impl_->count; }

const std::vector<Archive::Listed>& Archive::entries() {
  if (impl_->listed) return impl_->entries;
  for (std::uint64_t index = 0; index < impl_->count; ++index) {
    unz_file_info64 info{};
    char name[0x10000];
    // Saved so that read() can jump straight to an entry without walking the directory again.
    unz64_file_pos position{};
    if ((index == 0 ? unzGoToFirstFile(impl_->file) : unzGoToNextFile(impl_->file)) != UNZ_OK ||
        unzGetCurrentFileInfo64(impl_->file, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzGetFilePos64(impl_->file, &position) != UNZ_OK)
      damaged();
    impl_->entries.push_back({name, info.uncompressed_size, info.flag});
    impl_->positions.push_back(position);
  }
  impl_->listed = true;
  return impl_->entries;
}

namespace {

// The raw (still compressed) bytes of the archive's current entry.
std::string raw_bytes(unzFile file) {
  int method = 0, level = 0;
  // The final 1 asks for raw bytes, so minizip inflates nothing and checks no CRC at the close;
  // Archive::read does both itself.
  if (unzOpenCurrentFile2(file, &method, &level, 1) != UNZ_OK) damaged();
  std::string raw;
  char buffer[1 << 16];
  int count;
  while ((count = unzReadCurrentFile(file, buffer, sizeof buffer)) > 0) raw.append(buffer, count);
  unzCloseCurrentFile(file);
  if (count < 0) damaged();
  return raw;
}

// Inflates a raw deflate stream that must end after exactly `size` bytes of output.
std::string inflated(const std::string& raw, std::uint64_t size) {
  z_stream stream{};
  // The negative window size tells zlib to expect neither a header nor a checksum around the
  // deflate data.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) damaged();
  std::string out(size + 1, '\0');  // one byte more shows a stream that runs past its size
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  // The caller refuses declared sizes from 0xFFFFFFFF up, so size + 1 still fits in 32 bits.
  stream.avail_out = static_cast<uInt>(out.size());
  // One call suffices, as all input and output space is present. For a size of 5 the buffer holds
  // 6: a stream of 4 or 6 bytes ends with the wrong total, and one of 7 does not reach its end.
  // All three are refused.
  const int status = inflate(&stream, Z_FINISH);
  const std::uint64_t made = stream.total_out;
  inflateEnd(&stream);
  if (status != Z_STREAM_END || made != size) damaged();
  out.resize(size);
  return out;
}

}  // namespace

std::string Archive::read(const std::string& name) {
  // Has to come first, because listing is what fills `positions`, used below.
  const auto& listed = entries();
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const Listed& entry) { return entry.name == name; });
  if (found == listed.end()) damaged();
  unz64_file_pos position = impl_->positions[found - listed.begin()];
  unz_file_info64 info{};
  if (unzGoToFilePos64(impl_->file, &position) != UNZ_OK ||
      unzGetCurrentFileInfo64(impl_->file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK || (info.flag & 1u))
    damaged();
  // The declared size bounds the memory of the result before anything is inflated.
  if (info.uncompressed_size >= 0xFFFFFFFFu) damaged();
  const std::string raw = raw_bytes(impl_->file);
  std::string data;
  // Method 0 means stored, so the raw bytes are the content. If their number differs from the
  // declared size, the entry falls through both branches to damaged().
  if (info.compression_method == 0 && raw.size() == info.uncompressed_size)
    data = raw;
  else if (info.compression_method == Z_DEFLATED)
    data = inflated(raw, info.uncompressed_size);
  else
    damaged();
  // The inner call returns the starting value of the checksum; for an empty entry the result stays
  // 0.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  if (crc != info.crc) damaged();
  return data;
}

}  // namespace quorvel::platform::zip
