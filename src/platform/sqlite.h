#pragma once
// SQLite with bound parameters only. No SQL text is ever built from request data:
// statements are literals in the code and every value travels as a parameter.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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
};

// One result row, readable by column name and by position.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);
  const Value& operator[](std::string_view name) const;  // throws NotFound for an unknown column
  const Value& at(std::size_t index) const { return values_.at(index); }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  bool has(std::string_view name) const;

  std::string text(std::string_view name) const;                  // NULL -> ""
  std::optional<std::string> optional_text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;              // NULL -> 0
  double real(std::string_view name) const;                        // NULL -> 0
  bool is_null(std::string_view name) const;
  // The row as a JSON object, columns in order: text, number or null.
  Json json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;

// A prepared statement. Parameters are bound by position (1-based in SQL, given here in order).
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(std::initializer_list<Param> params);
  Statement& bind_at(int index, const Param& param);
  // Steps once; true while a row is available.
  bool step();
  Row row() const;
  void reset();

 private:
  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
};

class Connection {
 public:
  // Opens (creating) the database file with the given busy time-out. Throws FolderUnavailable
  // when the file cannot be opened.
  explicit Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs constant SQL text (schema scripts, BEGIN, pragmas). Never for request data.
  void script(std::string_view sql);
  // Prepares, binds and runs one statement; returns every row.
  std::vector<Row> query(std::string_view sql, std::initializer_list<Param> params = {});
  std::optional<Row> query_one(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs one data-changing statement; returns the number of changed rows.
  int run(std::string_view sql, std::initializer_list<Param> params = {});
  std::int64_t last_insert_id() const;
  bool in_transaction() const;
  // Column names of a table, in order.
  std::vector<std::string> columns(std::string_view table);

  sqlite3* handle() { return db_; }
  [[noreturn]] void fail(int code) const;  // throws Error with SQLite's message

 private:
  sqlite3* db_ = nullptr;
};

// A transaction that commits when its scope ends normally and rolls back when
// an exception passes through it. On a connection that is already inside a
// transaction it begins nothing and leaves commit and rollback to the outer one.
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
};

}  // namespace quorvel::platform::sqlite
