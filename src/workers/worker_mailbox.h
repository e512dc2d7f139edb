#pragma once
// The file mailbox between a protected worker container and its host broker: one JSON
// request file per call, answered by one JSON file of the same identifier. Every file
// in the mailbox folder is hostile input (the container can create, link, swap and
// delete them at any moment); the folder itself is made and mounted by the host.
// Both ends use this component: the broker reads requests and writes answers, the
// container's gateway writes requests and waits for their answers.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/json.h"

namespace quorvel::workers::worker_mailbox {

namespace fs = std::filesystem;

// The largest mailbox file in bytes, requests and answers alike.
inline constexpr std::size_t LIMIT = 8388608;

// No answer came before the wait ran out; whatever the request asked for may or may not
// have happened.
struct Timeout : Unavailable {
  using Unavailable::Unavailable;
};

// Reads the mailbox file `path` without following a link and parses its JSON. Refuses
// (UserError) anything but a regular file with one link of at most `limit` bytes
// ("Invalid mailbox file."), a file swapped after that check ("Mailbox file changed.")
// and one that grew past `limit` ("Mailbox request is too large."); never reads more
// than `limit` + 1 bytes and never blocks on a FIFO. Removes nothing.
Json read_file(const fs::path& path, std::size_t limit = LIMIT);

// Writes `value` as UTF-8 JSON (non-ASCII kept) under `name` in `root` by an exclusive
// temporary file and one rename. Refuses text over LIMIT bytes ("Mailbox response is
// too large.") before writing anything; a failed write leaves its temporary file.
void put(const fs::path& root, const std::string& name, const Json& value);

// The container side of one exchange: writes `value` as a fresh "<uuid>.req", then looks
// for "<uuid>.res" every 0.05 s until `seconds` have passed, reads and deletes it and
// returns the answer. Throws Timeout "Quorvel did not confirm this operation. Do not
// replay possible external effects." when none came; the request stays.
Json request(const fs::path& root, const Json& value, std::chrono::milliseconds seconds = std::chrono::seconds(190));

// The container's mailbox client component ("/helpers/worker_mailbox CHANNEL"): one
// request record read from standard input, its answer printed as JSON on standard
// output. Exit status 0 with an answer, 3 when none came in time, 1 on a refusal; the
// reason goes to standard error.
int client(const fs::path& root);

}  // namespace quorvel::workers::worker_mailbox
