/*
 * Carries JSON records between two processes through files in one shared folder. A caller of
 * request puts a uniquely named ".req" file, then polls for the ".res" file of the same id and
 * hands it to read_file, while client wraps that exchange for standard input and output. Writers
 * publish by rename, so a name that appears already has its whole content; readers check a file
 * before and after opening it, because it can change in between.
 */
#include "workers/worker_mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <thread>

#include "platform/uuid.h"

namespace quorvel::workers::worker_mailbox {

namespace {

constexpr auto POLL = std::chrono::milliseconds(50);

// Reads errno, so call it straight after the system call that failed. Only the file's name goes
// into the sentence, not its folder.
[[noreturn]] void system_failure(const std::string& what, const fs::path& path) {
  throw Unavailable(what + " " + path.filename().string() + ": " + std::strerror(errno));
}

// Closes the descriptor on every path out.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

Json read_file(const fs::path& path, std::size_t limit) {
  struct stat seen{};
  // lstat describes a link itself instead of its target, so the check below can refuse it.
  if (::lstat(path.c_str(), &seen) != 0) system_failure("Mailbox file unavailable:", path);
  // A link, FIFO, folder or device is refused before anything opens it.
  if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1 || static_cast<std::size_t>(seen.st_size) > limit)
    throw UserError("Invalid mailbox file.");
  // The path may have been swapped since lstat: O_NOFOLLOW makes a link fail here, and O_NONBLOCK
  // keeps a FIFO without a writer from hanging the open.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) system_failure("Mailbox file unavailable:", path);
  struct stat opened{};
  if (::fstat(file.fd, &opened) != 0) system_failure("Mailbox file unavailable:", path);
  // The same device and inode mean that the opened file is the one checked above.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    throw UserError("Mailbox file changed.");
  // Sized by the checked length; a file that grew since is read on, at most one byte past
  // the limit.
  std::string bytes(std::min(limit + 1, static_cast<std::size_t>(seen.st_size) + 1), '\0');
  std::size_t got = 0;
  while (true) {
    // The spare byte lets an unchanged file reach its end without a resize: 100 checked bytes get
    // a buffer of 101. If that fills, it grows to 202, then 404, capped at limit + 1.
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(std::min(limit + 1, 2 * got));
    }
    auto count = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) system_failure("Mailbox file unreadable:", path);
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got > limit) throw UserError("Mailbox request is too large.");
  bytes.resize(got);
  return platform::parse_json(bytes);
}

void put(const fs::path& root, const std::string& name, const Json& value) {
  auto text = platform::json_text(value, platform::Style::compact_raw());
  if (text.size() > LIMIT) throw UserError("Mailbox response is too large.");
  auto temporary = root / (platform::uuid::v4() + ".tmp");
  {
    // O_EXCL fails if the name exists already, even as a link, so nothing present is overwritten.
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.fd < 0) system_failure("Mailbox file not created:", temporary);
    std::size_t written = 0;
    while (written < text.size()) {
      // A write may take only part of the text, so the loop goes on from what was written.
      auto count = ::write(file.fd, text.data() + written, text.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) system_failure("Mailbox file not written:", temporary);
      written += static_cast<std::size_t>(count);
    }
  }
  if (::rename(temporary.c_str(), (root / name).c_str()) != 0) system_failure("Mailbox file not renamed:", temporary);
}

Json request(const fs::path& root, const Json& value, std::chrono::milliseconds seconds) {
  auto id = platform::uuid::v4();
  put(root, id + ".req", value);
  // A steady clock keeps changes of the system time from stretching or cutting the wait.
  auto deadline = std::chrono::steady_clock::now() + seconds;
  auto answer = root / (id + ".res");
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat seen{};
    if (::lstat(answer.c_str(), &seen) == 0) {
      // Parsed before it is removed, so an answer that read_file refuses stays in the folder.
      auto result = read_file(answer);
      fs::remove(answer);
      return result;
    }
    std::this_thread::sleep_for(POLL);
  }
  throw Timeout("Quorvel did not confirm this operation. Do not replay possible external effects.");
}

int client(const fs::path& root) {
  try {
    auto value = platform::parse_json(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    std::cout << platform::json_text(request(root, value)) << std::endl;
    return 0;
  } catch (const Timeout& timeout) {
    std::cerr << timeout.what() << std::endl;
    return 3;
  } catch (const std::exception& refusal) {
    std::cerr << refusal.what() << std::endl;
    return 1;
  }
}

}  // namespace quorvel::workers::worker_mailbox
