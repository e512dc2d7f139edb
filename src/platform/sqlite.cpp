/*
 * Wraps the SQLite C library in owning C++ types that throw on failure. A Connection compiles each
 * SQL text once and keeps the Statement; a query binds it, steps it, copies the results into Row
 * values and resets it for the next use. Transaction and Savepoint commit or roll back in their
 * destructors, depending on whether an exception is unwinding. Immediate transactions first queue
 * in WriterTurn, which admits the writers of one file in arrival order within the process, and
 * only then ask SQLite for its lock. Pool keeps idle connections for reuse.
 */
#include "platform/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"

namespace quorvel::platform::sqlite {

namespace {

// Statements a connection keeps; past this many (texts made at run time) it starts over.
constexpr std::size_t statement_limit = 200;

// Leaves a kept statement reset and unbound however its use ends: a statement left
// mid-way would hold its read lock, and bound texts would stay in memory.
struct Finished {
  Statement& statement;
  ~Finished() { statement.reset(); }
};

}  // namespace

// ---- Row ----

Row::Row(std::shared_ptr<const Columns> names, std::vector<Value> values)
    : names_(std::move(names)), values_(std::move(values)) {}

bool Row::has(std::string_view name) const {
  for (const std::string& column : names_->names) {
    if (column == name) return true;
  }
  return false;
}

// When two columns share a name, the first one is returned. A missing column throws, so a misspelt
// name is not mistaken for NULL.
const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->names.size(); ++i) {
    if (names_->names[i] == name) return values_[i];
  }
  throw NotFound("The result has no column named " + std::string(name) + ".");
}

std::string Row::text(std::string_view name) const { return optional_text(name).value_or(""); }

// Numbers are turned into text, so nullopt means exactly SQL NULL. The type tests follow what
// SQLite stored in this row, not the declared column type.
std::optional<std::string> Row::optional_text(std::string_view name) const {
  const Value& value = (*this)[name];
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (const auto* real = std::get_if<double>(&value)) return json_text(Json(*real));
  return std::nullopt;
}

// NULL gives 0. A real is cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Text goes through
// std::stoll, which stops at the first character that does not fit: "12abc" gives 12, while text
// without a leading number throws std::invalid_argument.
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
  const auto& names = names_->names;
  // With repeated names the assignment overwrites, so the object keeps the last value, whereas
  // operator[] finds the first. Appending here would put the same key in twice.
  if (!names_->unique) {
    for (std::size_t i = 0; i < names.size(); ++i) std::visit([&](const auto& value) { object[names[i]] = value; }, values_[i]);
    return object;
  }
  // Every name is new, so each member goes on the end without a search for its name.
  object.get_ref<Json::object_t&>().reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    std::visit([&](const auto& value) { append_member(object, names[i], Json(value)); }, values_[i]);
  return object;
}

// ---- Statement ----

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v2(connection_.handle(), sql.data(), static_cast<int>(sql.size()), &statement_, &tail);
  if (code != SQLITE_OK) connection_.fail(code);
  // Only whitespace and comments may follow: a second statement would silently never run.
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  // Compiling the rest is the test itself: SQLite returns OK and a null statement for blanks and
  // comments, and anything else sets `extra` or fails.
  sqlite3_stmt* extra = nullptr;
  const int rest_code = sqlite3_prepare_v2(connection_.handle(), rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
  if (rest_code != SQLITE_OK || extra != nullptr) {
    // The destructor does not run when a constructor throws, so both statements are finalized by
    // hand; finalizing null does nothing.
    sqlite3_finalize(extra);
    sqlite3_finalize(statement_);
    throw Error("More than one SQL statement was given to prepare.", SQLITE_MISUSE);
  }
  read_names();
}

// A kept statement is prepared again by SQLite when the schema changes, and a table's
// new columns then change what `SELECT *` returns.
void Statement::read_names() {
  // A fresh Columns is built instead of changing the old one, because rows already handed out
  // share the old one and must keep the names that match their values.
  auto columns = std::make_shared<Columns>();
  const int count = statement_ ? sqlite3_column_count(statement_) : 0;
  for (int i = 0; i < count; ++i) {
    std::string name = sqlite3_column_name(statement_, i);
    if (std::find(columns->names.begin(), columns->names.end(), name) != columns->names.end()) columns->unique = false;
    columns->names.push_back(std::move(name));
  }
  names_ = std::move(columns);
  // The last argument 0 reads the counter without clearing it. step() compares later readings with
  // this one to notice that SQLite has compiled the statement again.
  prepared_ = statement_ ? sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(std::initializer_list<Param> params) { return bind(std::span(params.begin(), params.size())); }

// The count must match exactly. SQLite would treat an unbound parameter as NULL, so a forgotten
// one would otherwise pass unnoticed.
Statement& Statement::bind(std::span<const Param> params) {
  const int expected = statement_ ? sqlite3_bind_parameter_count(statement_) : 0;
  if (static_cast<int>(params.size()) != expected) {
    throw Error("The statement takes " + std::to_string(expected) + " parameters but " +
                    std::to_string(params.size()) + " were given.",
                SQLITE_RANGE);
  }
  // SQLite numbers parameters from 1, while column indexes in row() start at 0.
  int index = 1;
  for (const Param& param : params) bind_at(index++, param);
  return *this;
}

// Blobs and texts are both held as std::string, so the is_blob test has to come before the plain
// text case. SQLITE_TRANSIENT makes SQLite take its own copy, so the parameters may be gone by the
// time the statement is stepped.
Statement& Statement::bind_at(int index, const Param& param) {
  int code = SQLITE_OK;
  if (const auto* integer = std::get_if<std::int64_t>(&param.value)) {
    code = sqlite3_bind_int64(statement_, index, *integer);
  } else if (const auto* real = std::get_if<double>(&param.value)) {
    code = sqlite3_bind_double(statement_, index, *real);
  } else if (const auto* bytes = std::get_if<std::string>(&param.value); bytes && param.is_blob) {
    code = sqlite3_bind_blob64(statement_, index, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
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
  if (code == SQLITE_ROW) {
    // Recompiling happens inside sqlite3_step, so the names can only be checked after it, and must
    // be before row() pairs them with values.
    if (sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0) != prepared_) read_names();
    return true;
  }
  if (code == SQLITE_DONE) return false;
  connection_.fail(code);
}

// Copies the current row out of SQLite, whose column pointers become invalid at the next step or
// reset. Texts and blobs both become std::string, so the difference between them is not kept.
Row Statement::row() const {
  std::vector<Value> values;
  values.reserve(names_->names.size());
  for (int i = 0; i < static_cast<int>(names_->names.size()); ++i) {
    switch (sqlite3_column_type(statement_, i)) {
      case SQLITE_INTEGER: values.emplace_back(std::int64_t{sqlite3_column_int64(statement_, i)}); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(statement_, i)); break;
      case SQLITE_NULL: values.emplace_back(nullptr); break;
      default: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, i));
        // A zero-length blob comes back as a null pointer, which std::string must not be given;
        // the length is then 0, so the result is empty. Taking the length explicitly also keeps
        // zero bytes inside the value.
        values.emplace_back(std::string(bytes ? bytes : "", sqlite3_column_bytes(statement_, i)));
      }
    }
  }
  return Row(names_, std::move(values));
}

void Statement::reset() {
  if (!statement_) return;
  // The return value is ignored because it repeats the error of the last step, which step() has
  // already thrown. Resetting leaves the bindings in place, hence the separate call to clear them.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// ---- Connection ----

Json rows_json(const std::vector<Row>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(row.json());
  return list;
}

std::string containing(const std::string& text) {
  constexpr std::size_t bound = 50000;  // SQLITE_MAX_LIKE_PATTERN_LENGTH, in bytes
  // The 2 stands for the added percent signs: 49,998 bytes make a pattern of exactly 50,000 and
  // pass, 49,999 are refused.
  if (text.size() + 2 > bound) throw UserError("Search for at most 49,998 bytes of text.");
  return "%" + text + "%";
}

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sqlite3_config is accepted only before SQLite is initialized, so this order matters. Turning
    // memory statistics off spares allocations a process-wide lock.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : busy_timeout_(busy_timeout) {
  initialize();
  // A new database is the service's own: private to its account, as are the journals
  // SQLite makes beside it, which take the database's mode.
  if (!path.empty() && path != ":memory:") {
    // O_EXCL makes this create a file or do nothing, so an existing database keeps its mode. A
    // failure is not reported here; sqlite3_open_v2 meets the same path next and reports what
    // stops it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  const int code = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed. The
    // message belongs to that handle, so it is copied first.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    throw FolderUnavailable(path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps `this` for the handler, so the Connection must stay at the same address for as
  // long as it is open.
  sqlite3_busy_handler(db_, &Connection::wait_for_lock, this);
}

// SQLite's own handler sleeps up to 100 ms between tries, so a lock held for a
// millisecond by another connection of the service could cost a writer or a reader far
// more than that.
int Connection::wait_for_lock(void* data, int attempt) {
  auto& connection = *static_cast<Connection*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) connection.busy_since_ = now;
  if (now - connection.busy_since_ >= connection.busy_timeout_) return 0;
  // The pause doubles from 50 to 1,600 microseconds (50 << 5) and then stays there. The time limit
  // is checked before each pause, so a wait can run slightly past it. Returning 0 above makes
  // SQLite give up with SQLITE_BUSY.
  std::this_thread::sleep_for(std::chrono::microseconds(50 << std::min(attempt, 5)));
  return 1;
}

Connection::~Connection() {
  // Statements are finalized first; sqlite3_close_v2 would otherwise leave the database open until
  // the last of them was gone.
  statements_.clear();
  sqlite3_close_v2(db_);
}

void backup(const std::filesystem::path& source, const std::filesystem::path& target) {
  // The path becomes part of a URI, where a raw '?' or '#' would end the file name early.
  auto uri = "file:" + http::percent_encode(std::filesystem::absolute(source).string(), "/_.-~") + "?mode=ro";
  sqlite3* from = nullptr;
  int code = sqlite3_open_v2(uri.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> reader(from, sqlite3_close_v2);
  if (code != SQLITE_OK)
    throw FolderUnavailable(source.string() + ": " + (from ? sqlite3_errmsg(from) : sqlite3_errstr(code)));
  Connection copy(target);
  auto* pass = sqlite3_backup_init(copy.handle(), "main", from, "main");
  if (!pass) copy.fail(sqlite3_errcode(copy.handle()));
  // -1 copies all pages in a single step, so success is SQLITE_DONE. The pass is finished before
  // the code is checked, which releases it on failure too.
  code = sqlite3_backup_step(pass, -1);
  sqlite3_backup_finish(pass);
  if (code != SQLITE_DONE) throw Error(sqlite3_errstr(code), code);
}

void Connection::fail(int code) const { throw Error(sqlite3_errmsg(db_), code); }

void Connection::script(std::string_view sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return;
  const std::string text = message ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  throw Error(text, code);
}

// A statement is only ever running inside one of the three calls below, and none of
// them calls out while it runs, so dropping the kept statements here never pulls one
// from under a caller.
Statement& Connection::prepared(std::string_view sql, std::span<const Param> params) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    // Clearing comes before the insert, so the new statement survives: with 200 kept, the next new
    // text drops them and leaves one. References returned earlier become invalid here.
    if (statements_.size() >= statement_limit) statements_.clear();
    auto statement = std::make_unique<Statement>(*this, sql);
    found = statements_.emplace(std::string(sql), std::move(statement)).first;
  }
  found->second->bind(params);
  return *found->second;
}

std::vector<Row> Connection::query(std::string_view sql, std::initializer_list<Param> params) {
  return query(sql, std::span(params.begin(), params.size()));
}

std::vector<Row> Connection::query(std::string_view sql, std::span<const Param> params) {
  Statement& statement = prepared(sql, params);
  Finished finished{statement};
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, std::initializer_list<Param> params) {
  Statement& statement = prepared(sql, std::span(params.begin(), params.size()));
  Finished finished{statement};
  // Only the first row is fetched. The Row is a full copy, made before `finished` resets the
  // statement.
  if (!statement.step()) return std::nullopt;
  return statement.row();
}

int Connection::run(std::string_view sql, std::initializer_list<Param> params) {
  Statement& statement = prepared(sql, std::span(params.begin(), params.size()));
  Finished finished{statement};
  while (statement.step()) {
  }
  // SQLite counts only INSERT, UPDATE and DELETE here; after another kind of statement, such as
  // BEGIN, this is still the count of the last such change.
  return sqlite3_changes(db_);
}

std::string Connection::file() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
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

// ---- WriterTurn ----

struct WriterTurn::Line {
  std::mutex mutex;
  std::condition_variable moved;
  std::deque<std::uint64_t> waiting;  // tickets in arrival order; the first one holds the turn
  std::uint64_t next = 0;
  // Meaningful only while depth is above 0. Depth counts the nested turns of the holding thread,
  // which share one ticket.
  std::thread::id holder;
  int depth = 0;
};

WriterTurn::WriterTurn(const std::string& file, std::chrono::milliseconds limit) {
  // One line per database file for the whole process: the writers of a file may belong
  // to different owners (every vault use opens its own connection). Never destroyed,
  // so that a writer finishing during exit finds it.
  static auto* lines_mutex = new std::mutex;
  static auto* lines = new std::unordered_map<std::string, std::weak_ptr<Line>>;
  {
    std::lock_guard guard(*lines_mutex);
    // The map holds weak pointers, so a line lives as long as some WriterTurn uses it. The map's
    // mutex covers only this lookup, so waiting for one file does not hold up writers of another.
    line_ = (*lines)[file].lock();
    if (!line_) {
      std::erase_if(*lines, [](const auto& entry) { return entry.second.expired(); });
      line_ = std::make_shared<Line>();
      (*lines)[file] = line_;
    }
  }
  std::unique_lock lock(line_->mutex);
  // A thread that already has the turn would wait for itself if it queued again, so it only raises
  // the depth.
  if (line_->depth > 0 && line_->holder == std::this_thread::get_id()) {
    ++line_->depth;
    return;
  }
  const std::uint64_t ticket = line_->next++;
  line_->waiting.push_back(ticket);
  // The wait ends when this ticket is at the front. With 0, 1 and 2 queued, 0 has the turn; if 1
  // times out it removes itself from the middle, and 2 follows once 0 is done.
  if (!line_->moved.wait_for(lock, limit, [&] { return line_->waiting.front() == ticket; })) {
    line_->waiting.erase(std::find(line_->waiting.begin(), line_->waiting.end(), ticket));
    // The same code SQLite gives for a lock, so busy() recognizes both kinds of waiting in vain.
    throw Error("database is locked", SQLITE_BUSY);
  }
  line_->holder = std::this_thread::get_id();
  line_->depth = 1;
}

WriterTurn::~WriterTurn() {
  std::lock_guard lock(line_->mutex);
  if (--line_->depth > 0) return;
  line_->holder = {};
  line_->waiting.pop_front();
  // Each waiter looks for its own ticket, so waking just one could wake the wrong one and leave
  // the next in line asleep.
  line_->moved.notify_all();
}

// ---- Transaction ----

Savepoint::Savepoint(Connection& connection)
    : connection_(connection), exceptions_at_start_(std::uncaught_exceptions()) {
  connection_.run("SAVEPOINT nested_use");
}

Savepoint::~Savepoint() noexcept(false) {
  // Comparing with the count at the start, rather than with zero, lets a savepoint opened while
  // another exception is unwinding still be released normally.
  if (std::uncaught_exceptions() == exceptions_at_start_) {
    connection_.run("RELEASE nested_use");
    return;
  }
  try {
    connection_.run("ROLLBACK TO nested_use");
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; RELEASE removes
    // it.
    connection_.run("RELEASE nested_use");
  } catch (...) {
    // The outer transaction is rolled back when the error reaches its owner.
  }
}

Transaction::Transaction(Connection& connection, Mode mode)
    : connection_(connection), exceptions_at_start_(std::uncaught_exceptions()) {
  // Inside an open transaction this object owns nothing: its commit() and destructor do nothing,
  // and the outer owner decides. The requested mode has no effect then either.
  if (connection_.in_transaction()) return;
  // The turn is taken before BEGIN IMMEDIATE, so writers in this process wait in order here
  // instead of competing through the busy handler. If BEGIN throws, the member's destructor gives
  // the turn back.
  if (mode == Mode::immediate) turn_.emplace(connection_.file(), connection_.busy_timeout());
  connection_.run(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  owner_ = true;
}

Transaction::~Transaction() noexcept(false) {
  if (!owner_ || done_) return;
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    // Already unwinding: a failed rollback must not end the program.
    try {
      connection_.run("ROLLBACK");
    } catch (const Error&) {
    }
    return;
  }
  commit();
}

void Transaction::commit() {
  if (!owner_ || done_) return;
  try {
    connection_.run("COMMIT");
  } catch (const Error&) {
    // A commit that failed (busy, disk full) leaves the transaction open: end it
    // so that the connection is usable again, then report the failure.
    done_ = true;
    // Some failures make SQLite roll back by itself, hence the check. Calling sqlite3_exec
    // directly ignores a second error, so the original one is rethrown.
    if (connection_.in_transaction()) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    turn_.reset();
    throw;
  }
  done_ = true;
  // The turn is given up only after COMMIT has released SQLite's lock, so the next writer does not
  // run into it.
  turn_.reset();
}

// ---- Pool ----

Pool::Pool(std::filesystem::path file, std::chrono::milliseconds busy_timeout, std::size_t keep,
           std::function<void(Connection&)> setup)
    : file_(std::move(file)), busy_timeout_(busy_timeout), keep_(keep), setup_(std::move(setup)) {}

// Reuses the connection returned last, or opens a new one. `keep_` limits only the idle
// connections, not how many are out at once.
Pool::Lease Pool::take() {
  {
    std::lock_guard guard(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  // Opened outside the mutex, so a slow open does not block others. Setup runs once per
  // connection, and its effects must hold for later users too.
  auto connection = std::make_unique<Connection>(file_, busy_timeout_);
  if (setup_) setup_(*connection);
  return Lease(*this, std::move(connection));
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // A connection with an open transaction is dropped, not kept, because the next user would
  // continue inside it; closing it rolls the transaction back.
  if (!connection || connection->in_transaction()) return;
  std::lock_guard guard(mutex_);
  if (idle_.size() < keep_) idle_.push_back(std::move(connection));
}

void Pool::close_idle() {
  // Declared before the guard and so destroyed after it: the connections close once the mutex is
  // free. Those on lease are not affected.
  std::vector<std::unique_ptr<Connection>> closing;
  std::lock_guard guard(mutex_);
  closing.swap(idle_);
}

bool busy(const Error& failure) {
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xFF is 5, SQLITE_BUSY.
  const int primary = failure.code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string code_text(int code) { return sqlite3_errstr(code); }

}  // namespace quorvel::platform::sqlite
