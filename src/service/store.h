#pragma once
// The run store: the service-wide record of runs (table `runs`) and their events
// (table `events`) in quorvel.sqlite3, on SQLite's rollback journal.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::service {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;

// The service clock: UTC ISO-8601 text with microseconds (left out when zero) and "+00:00".
std::string now();

// SHA-256 of a whole regular file as 64 lower-case hexadecimal digits, read without ever
// blocking; FolderUnavailable when unreadable or not a regular file.
std::string digest(const fs::path& path);

// True for the statuses of an active run: queued, preparing, testing, applying, rolling_back.
bool active_status(const std::string& status);


class Store {
 public:
  // Creates the database's folder and brings both tables up to date.
  explicit Store(fs::path path);

  const fs::path path;

  // One scoped use: a connection of its own (10 s busy time-out) and one transaction,
  // committed when `block` returns and rolled back when it throws. A use inside another
  // on the same thread has a connection and a transaction of its own.
  template <class Block>
  auto db(Block&& block, sqlite::Transaction::Mode mode = sqlite::Transaction::Mode::deferred) const {
    auto connection = connections_.take();
    sqlite::Transaction transaction(*connection, mode);
    return block(*connection);
  }

  // Closes the connections kept between uses (at shutdown); a later use opens one.
  void close_connections() const { connections_.close_idle(); }

  // Appends one event on `connection` inside the caller's transaction; returns its id.
  static std::string event(sqlite::Connection& connection, const std::string& rid, const std::string& type,
                           const std::string& office, const std::string& summary);

  // The run that command id `command` made; none when it made none.
  std::optional<std::string> run_for_command(const std::string& command) const;

  // A queued run for a new command id, or the run that the id already made (created false).
  // Throws UserError "An office task is already running. Wait for it to finish." while a run is active.
  std::pair<std::string, bool> create(const std::optional<std::string>& command,
                                      const std::string& title = "Check current Quorvel world",
                                      const std::string& prompt = "", const std::string& kind = "check") const;

  // Sets status and office labels (and the outcome when given) and appends the named event.
  void update(const std::string& rid, const std::string& status, const std::string& coding,
              const std::string& testing, const std::string& type, const std::string& office,
              const std::string& summary, const std::optional<std::string>& outcome = std::nullopt) const;

  // The owner's acknowledgement of a finished run. NotFound "Project check not found.";
  // UserError "Wait for the check to finish before acknowledging its result.".
  void review(const std::string& rid) const;

  // True while any run, of any kind, is active.
  bool busy() const;

  // Marks queued, preparing and testing runs interrupted (start-up).
  void recover() const;

  // The latest 25 runs and 150 events, newest first.
  Json snapshot() const;

 private:
  mutable sqlite::Pool connections_;
};

}  // namespace quorvel::service
