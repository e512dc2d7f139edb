#include "platform/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <exception>

#include "platform/errors.h"

namespace quorvel::platform::sqlite {

// ---- Row ----

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

bool Row::has(std::string_view name) const {
  for (const std::string& column : *names_) {
    if (column == name) return true;
  }
  return false;
}

const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw NotFound("The result has no column named " + std::string(name) + ".");
}

std::string Row::text(std::string_view name) const { return optional_text(name).value_or(""); }

std::optional<std::string> Row::optional_text(std::string_view name) const {
  const Value& value = (*this)[name];
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (const auto* real = std::get_if<double>(&value)) return json_text(Json(*real));
  return std::nullopt;
}

std::int64_t Row::integer(std::string_view name) const {
  const Value& value = (*this)[name];
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  if (const auto* text = std::get_if<std::string>(&value)) return std::stoll(*text);
  return 0;
}

double Row::real(std::string_view name) const {
  const Value& value = (*this)[name];
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* text = std::get_if<std::string>(&value)) return std::stod(*text);
  return 0;
}

bool Row::is_null(std::string_view name) const { return std::holds_alternative<std::nullptr_t>((*this)[name]); }

Json Row::json() const {
  Json object = Json::object();
  for (std::size_t i = 0; i < names_->size(); ++i) {
    std::visit([&](const auto& value) { object[(*names_)[i]] = value; }, values_[i]);
  }
  return object;
}

// ---- Statement ----

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v2(connection_.handle(), sql.data(), static_cast<int>(sql.size()), &statement_, &tail);
  if (code != SQLITE_OK) connection_.fail(code);
  // Only whitespace and comments may follow: a second statement would silently never run.
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  sqlite3_stmt* extra = nullptr;
  const int rest_code = sqlite3_prepare_v2(connection_.handle(), rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
  if (rest_code != SQLITE_OK || extra != nullptr) {
    sqlite3_finalize(extra);
    sqlite3_finalize(statement_);
    throw Error("More than one SQL statement was given to prepare.", SQLITE_MISUSE);
  }
  auto names = std::make_shared<std::vector<std::string>>();
  const int count = statement_ ? sqlite3_column_count(statement_) : 0;
  for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(statement_, i));
  names_ = std::move(names);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(std::initializer_list<Param> params) {
  const int expected = statement_ ? sqlite3_bind_parameter_count(statement_) : 0;
  if (static_cast<int>(params.size()) != expected) {
    throw Error("The statement takes " + std::to_string(expected) + " parameters but " +
                    std::to_string(params.size()) + " were given.",
                SQLITE_RANGE);
  }
  int index = 1;
  for (const Param& param : params) bind_at(index++, param);
  return *this;
}

Statement& Statement::bind_at(int index, const Param& param) {
  int code = SQLITE_OK;
  if (const auto* integer = std::get_if<std::int64_t>(&param.value)) {
    code = sqlite3_bind_int64(statement_, index, *integer);
  } else if (const auto* real = std::get_if<double>(&param.value)) {
    code = sqlite3_bind_double(statement_, index, *real);
  } else if (const auto* text = std::get_if<std::string>(&param.value)) {
    code = sqlite3_bind_text64(statement_, index, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    code = sqlite3_bind_null(statement_, index);
  }
  if (code != SQLITE_OK) connection_.fail(code);
  return *this;
}

bool Statement::step() {
  if (statement_ == nullptr) return false;
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  connection_.fail(code);
}

Row Statement::row() const {
  std::vector<Value> values;
  values.reserve(names_->size());
  for (int i = 0; i < static_cast<int>(names_->size()); ++i) {
    switch (sqlite3_column_type(statement_, i)) {
      case SQLITE_INTEGER: values.emplace_back(std::int64_t{sqlite3_column_int64(statement_, i)}); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(statement_, i)); break;
      case SQLITE_NULL: values.emplace_back(nullptr); break;
      default: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, i));
        values.emplace_back(std::string(bytes ? bytes : "", sqlite3_column_bytes(statement_, i)));
      }
    }
  }
  return Row(names_, std::move(values));
}

void Statement::reset() {
  if (statement_) sqlite3_reset(statement_);
}

// ---- Connection ----

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  // A new database is the service's own: private to its account, as are the journals
  // SQLite makes beside it, which take the database's mode.
  if (!path.empty() && path != ":memory:") {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const int code = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    throw FolderUnavailable(path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::fail(int code) const { throw Error(sqlite3_errmsg(db_), code); }

void Connection::script(std::string_view sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return;
  const std::string text = message ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  throw Error(text, code);
}

std::vector<Row> Connection::query(std::string_view sql, std::initializer_list<Param> params) {
  Statement statement(*this, sql);
  statement.bind(params);
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, std::initializer_list<Param> params) {
  Statement statement(*this, sql);
  statement.bind(params);
  if (!statement.step()) return std::nullopt;
  return statement.row();
}

int Connection::run(std::string_view sql, std::initializer_list<Param> params) {
  Statement statement(*this, sql);
  statement.bind(params);
  while (statement.step()) {
  }
  return sqlite3_changes(db_);
}

std::int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::vector<std::string> Connection::columns(std::string_view table) {
  std::vector<std::string> names;
  for (const Row& row : query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table})) {
    names.push_back(row.text("name"));
  }
  return names;
}

// ---- Transaction ----

Transaction::Transaction(Connection& connection, Mode mode)
    : connection_(connection), exceptions_at_start_(std::uncaught_exceptions()) {
  if (connection_.in_transaction()) return;
  connection_.script(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  owner_ = true;
}

Transaction::~Transaction() noexcept(false) {
  if (!owner_ || done_) return;
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    // Already unwinding: a failed rollback must not end the program.
    try {
      connection_.script("ROLLBACK");
    } catch (const Error&) {
    }
    return;
  }
  commit();
}

void Transaction::commit() {
  if (!owner_ || done_) return;
  try {
    connection_.script("COMMIT");
  } catch (const Error&) {
    // A commit that failed (busy, disk full) leaves the transaction open: end it
    // so that the connection is usable again, then report the failure.
    done_ = true;
    if (connection_.in_transaction()) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  done_ = true;
}

}  // namespace quorvel::platform::sqlite
