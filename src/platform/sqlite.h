#pragma once
// SQLite with bound parameters only. No SQL text is ever built from request data:
// statements are literals in the code and every value travels as a parameter.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::platform::sqlite {

// A failure reported by SQLite, carrying its message and result code. Deliberately
// not one of the owner-facing kinds: a database fault is a fault of the service.
struct Error : std::runtime_error {
  Error(const std::string& message, int code) : std::runtime_error(message), code(code) {}
  int code;  // SQLite's (extended) result code
};

// Whether `failure` is a lock that another writer held past the busy time-out.
bool busy(const Error& failure);

// SQLite's fixed description of a result code ("database is locked"), never a value of the data.
std::string code_text(int code);

// One SQL value: NULL, INTEGER, REAL or TEXT (BLOBs read back as text).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Helpers so that call sites can pass plain C++ values as parameters.
struct Param {
  Value value;
  Param(std::nullptr_t) : value(nullptr) {}
  Param(int v) : value(std::int64_t{v}) {}
  Param(long v) : value(std::int64_t{v}) {}
  Param(long long v) : value(std::int64_t{v}) {}
  Param(unsigned v) : value(std::int64_t{v}) {}
  Param(bool v) : value(std::int64_t{v ? 1 : 0}) {}
  Param(double v) : value(v) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  template <class T>
  Param(const std::optional<T>& v) : value(v ? Param(*v).value : Value(nullptr)) {}
  // Bytes bound as a BLOB rather than as text.
  static Param blob(std::string bytes) {
    Param param(std::move(bytes));
    param.is_blob = true;
    return param;
  }
  bool is_blob = false;
};

// The column names of a statement's result, and whether no name repeats (a join's
// `SELECT a.*,b.*` may repeat one).
struct Columns {
  std::vector<std::string> names;
  bool unique = true;
};

// One result row, readable by column name and by position.
class Row {
 public:
  Row(std::shared_ptr<const Columns> columns, std::vector<Value> values);
  const Value& operator[](std::string_view name) const;  // throws NotFound for an unknown column
  const Value& at(std::size_t index) const { return values_.at(index); }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return names_->names; }
  bool has(std::string_view name) const;

  std::string text(std::string_view name) const;                  // NULL -> ""
  std::optional<std::string> optional_text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;              // NULL -> 0
  double real(std::string_view name) const;                        // NULL -> 0
  bool is_null(std::string_view name) const;
  // The row as a JSON object, columns in order: text, number or null; a repeated name
  // keeps its first place and its last value.
  Json json() const;

 private:
  std::shared_ptr<const Columns> names_;
  std::vector<Value> values_;
};

// Rows as a JSON array of objects, each as Row::json gives it.
Json rows_json(const std::vector<Row>& rows);

// Sets the library up for this process, once, before its first connection (every
// Connection calls it): memory statistics off, since keeping them takes a lock that
// every allocation of every connection in the process waits on.
void initialize();

// The LIKE pattern that finds `text` anywhere in a value: "%text%", with "%" and "_" in
// `text` left as wildcards. UserError when the pattern would pass the library's bound on
// pattern length, which fails the whole statement.
std::string containing(const std::string& text);

class Connection;

// A prepared statement. Parameters are bound by position (1-based in SQL, given here in order).
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(std::initializer_list<Param> params);
  Statement& bind(std::span<const Param> params);
  Statement& bind_at(int index, const Param& param);
  // Steps once; true while a row is available.
  bool step();
  Row row() const;
  // Makes the statement ready to run again and lets go of its bound values.
  void reset();

 private:
  void read_names();

  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<const Columns> names_;
  int prepared_ = 0;  // times SQLite had prepared it again when the names were read
};

class Connection {
 public:
  // Opens (creating) the database file with the given busy time-out: a statement that
  // finds the database locked by another connection tries again in short steps for that
  // long, then fails with SQLite's busy error. Throws FolderUnavailable when the file
  // cannot be opened.
  explicit Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs constant SQL text (schema scripts, BEGIN, pragmas). Never for request data.
  void script(std::string_view sql);
  // Binds and runs one statement, prepared on the first call with this text and kept
  // for the connection's life; returns every row.
  std::vector<Row> query(std::string_view sql, std::initializer_list<Param> params = {});
  // The same for values gathered at run time (a visibility filter's keys, ...).
  std::vector<Row> query(std::string_view sql, std::span<const Param> params);
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs one data-changing statement; returns the number of changed rows.
  int run(std::string_view sql, std::initializer_list<Param> params = {});
  std::int64_t last_insert_id() const;
  bool in_transaction() const;
  // Column names of a table, in order.
  std::vector<std::string> columns(std::string_view table);

  sqlite3* handle() { return db_; }
  // The database file's full path, as SQLite resolved it.
  std::string file() const;
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }
  [[noreturn]] void fail(int code) const;  // throws Error with SQLite's message

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The kept statement for `sql`, bound to `params`, ready to step.
  Statement& prepared(std::string_view sql, std::span<const Param> params);
  // SQLite's busy handler: true (non-zero) to try again.
  static int wait_for_lock(void* connection, int attempt);

  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> statements_;
};

// Copies the whole database `source` into `target` (created when absent) with one pass
// of SQLite's online backup. The source is opened read-only through a `file:` URI whose
// path is percent-encoded, so no character of the path can add URI parameters. Throws
// FolderUnavailable when either cannot be opened, Error when the copy fails.
void backup(const std::filesystem::path& source, const std::filesystem::path& target);

// The turn of one immediate writer of a database file in this process. Writers get
// their turns in the order they asked, so that SQLite's busy time-out, which sleeps and
// retries rather than queues, only ever concerns writers in other processes. A thread
// that already holds the turn of that file is given it again at once. Waits at most
// `limit`, then throws Error "database is locked" as SQLite would.
class WriterTurn {
 public:
  WriterTurn(const std::string& file, std::chrono::milliseconds limit);
  ~WriterTurn();
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  struct Line;
  std::shared_ptr<Line> line_;
};

// A savepoint inside the connection's open transaction: released when its scope ends
// normally; when an exception passes through it, its own changes are rolled back and
// the outer transaction goes on (a failed rollback leaves the outer one to end it).
class Savepoint {
 public:
  explicit Savepoint(Connection& connection);
  ~Savepoint() noexcept(false);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

 private:
  Connection& connection_;
  int exceptions_at_start_;
};

// A transaction that commits when its scope ends normally and rolls back when
// an exception passes through it. On a connection that is already inside a
// transaction it begins nothing and leaves commit and rollback to the outer one.
// An immediate one waits for its writer turn first and keeps it until it ends.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  explicit Transaction(Connection& connection, Mode mode = Mode::deferred);
  ~Transaction() noexcept(false);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  int exceptions_at_start_;
  bool owner_ = false;  // false: a participant in an outer transaction
  bool done_ = false;
  std::optional<WriterTurn> turn_;
};

// Connections to one database file kept between uses. A use takes an idle connection,
// or opens one (then runs `setup` on it) when none is idle, and gives it back when it
// ends, so that no two uses hold one connection at once. At most `keep` idle ones stay
// open; one given back inside a transaction is closed.
class Pool {
 public:
  Pool(std::filesystem::path file, std::chrono::milliseconds busy_timeout, std::size_t keep,
       std::function<void(Connection&)> setup = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One connection for the length of a use. The pool must outlive it.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> connection) : pool_(pool), connection_(std::move(connection)) {}
    ~Lease() { pool_.give_back(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    Pool& pool_;
    std::unique_ptr<Connection> connection_;
  };

  Lease take();
  // Closes every idle connection; later uses open new ones.
  void close_idle();

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::filesystem::path file_;
  const std::chrono::milliseconds busy_timeout_;
  const std::size_t keep_;
  const std::function<void(Connection&)> setup_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace quorvel::platform::sqlite
