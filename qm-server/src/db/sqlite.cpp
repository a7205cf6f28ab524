/*
 * Wraps the SQLite C interface: store errors become AppErrors carrying the extended code, a
 * Statement borrows a prepared statement from its Connection's cache, and the Connection opens the
 * file, keeps that cache and turns SQLite's per-row change hook into TableWatch notices. A caller
 * prepares, binds, then steps or fetches; the Statement's destructor resets it and hands it back
 * to the cache. Watches are noted row by row as statements run and only reported by settle_watch,
 * which the caller calls after its statements and transaction have ended.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

#include "db/time_text.hpp"

namespace qm::db {

// For code 5 and message "database is locked" this gives "error returned from database: (code: 5)
// database is locked".
std::string database_error_text(int extended_code, std::string_view message) {
  std::string text = "error returned from database: (code: ";
  text += std::to_string(extended_code);
  text += ") ";
  text += message;
  return text;
}

AppError sqlite_error(int extended_code, std::string_view message) {
  AppError::Code code = AppError::Code::None;
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE (2067, that is
  // 8 << 8 | 19) masks to 19, SQLITE_CONSTRAINT.
  switch (extended_code & 0xff) {
    case SQLITE_CONSTRAINT: code = AppError::Code::Constraint; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: code = AppError::Code::Busy; break;
    case SQLITE_NOTFOUND: code = AppError::Code::NotFound; break;
    default: break;
  }
  return AppError::database(database_error_text(extended_code, message), code, extended_code);
}

bool is_unique_violation(const AppError& error) {
  // Other refused constraints, such as NOT NULL or FOREIGN KEY, are Constraint errors but not
  // unique violations.
  return error.code() == AppError::Code::Constraint &&
         (error.sqlite_code() == SQLITE_CONSTRAINT_UNIQUE || error.sqlite_code() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(other.stmt_),
      entry_(other.entry_),
      bind_error_(std::move(other.bind_error_)) {
  // The moved-from object's destructor then returns at its null check, so the statement is
  // released only once.
  other.stmt_ = nullptr;
  other.entry_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset and cleared before being handed back, so the next borrower of the cached statement
  // starts with no row and no old values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (entry_ != nullptr) {
    connection_->release(entry_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

AppError Statement::error_from_connection() const { return connection_->last_error(); }

void Statement::note_bind_result(int rc) {
  // Only the first bind failure is kept; step() reports it without running the statement.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_from_connection();
}

void Statement::bind_at(int index, std::nullopt_t) { note_bind_result(sqlite3_bind_null(stmt_, index)); }

void Statement::bind_at(int index, std::int64_t value) {
  note_bind_result(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_at(int index, double value) {
  note_bind_result(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind_at(int index, std::string_view value) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  static const char empty[] = "";
  const char* data = value.data() != nullptr ? value.data() : empty;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed text may go away once this
  // returns.
  note_bind_result(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_unsigned(int index, std::uint64_t value) {
  // SQLite integers stop at 9223372036854775807; 2^63 records an error and binds nothing, so the
  // next step() fails.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (!bind_error_) {
      bind_error_ = AppError::database("error occurred while encoding a value: " +
                                       std::to_string(value) + " is too large for SQLite");
    }
    return;
  }
  bind_at(index, static_cast<std::int64_t>(value));
}

AppResult<bool> Statement::step() {
  if (bind_error_) return Err(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err(error_from_connection());
}

AppResult<std::int64_t> Statement::execute() {
  // Rows are stepped through and discarded; the count is the connection's figure for its last
  // completed insert, update or delete.
  for (;;) {
    auto row = step();
    if (!row) return Err(std::move(row).error());
    if (!*row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(connection_->handle()));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::get_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::get_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::get_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // NULL gives an empty string; get_optional_text tells it apart.
  if (text == nullptr) return {};
  // The length comes from sqlite3_column_bytes, read after the text call, so zero bytes inside the
  // text are kept.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::get_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return get_int64(column);
}

std::optional<std::string> Statement::get_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return get_text(column);
}

AppResult<DateTime> Statement::get_time(int column) const {
  // Both a NULL and text that does not parse give the decoding error.
  auto parsed = is_null(column) ? std::nullopt : parse_time_text(get_text(column));
  if (!parsed) {
    return Err(AppError::database("error occurred while decoding column \"" +
                                  std::string(column_name(column)) + "\": not a date-time"));
  }
  return *parsed;
}

AppResult<std::optional<DateTime>> Statement::get_optional_time(int column) const {
  // NULL is none here; only non-NULL text that is not a time is an error.
  if (is_null(column)) return std::optional<DateTime>();
  auto time = get_time(column);
  if (!time) return Err(std::move(time).error());
  return std::optional<DateTime>(*time);
}

const char* Statement::sql() const { return sqlite3_sql(stmt_); }

// Resets without clearing the bindings; the destructor does that later.
void Statement::finish() { sqlite3_reset(stmt_); }

// --- Connection --------------------------------------------------------------

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity) {}

namespace {

// SQLite counts every allocation of every connection in process-wide
// figures kept under one mutex, which nothing here reads; with the store's
// threads all running statements (a log-in storm) they queued on it for a
// futex call per allocation. Set once, before the library starts; where it
// had already started (an embedding program), the setting is refused and
// nothing else changes.
void configure_sqlite_once() {
  // A function-local static runs its initializer once, even with several threads; the outcome is
  // not checked further.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

}  // namespace

AppResult<std::unique_ptr<Connection>> Connection::open(const std::string& path,
                                                        const ConnectionOptions& options) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  // No URI parsing: the configured path names a file and nothing else.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may still hand back a handle that carries the message; without one only the code's
    // generic text is known.
    AppError error = db != nullptr ? sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                                   : sqlite_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Err(std::move(error));
  }
  // Extended codes let is_unique_violation tell UNIQUE and PRIMARY KEY refusals from other
  // constraints.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout_ms));
  return std::unique_ptr<Connection>(new Connection(db, options.statement_cache_capacity));
}

void Connection::on_row_change(void* self, int, const char*, const char* table, long long) {
  auto* connection = static_cast<Connection*>(self);
  // Called for each changed row; a watch already flagged is skipped, so many rows still count as
  // one change.
  for (Watched& watched : connection->watches_)
    if (!watched.changed && watched.watch->watches(table)) watched.changed = true;
}

void Connection::watch(std::shared_ptr<TableWatch> watch) {
  if (!watch) return;
  watches_.push_back(Watched{std::move(watch)});
  // One hook serves every watch; registering it again with the same arguments on each call changes
  // nothing.
  sqlite3_update_hook(db_, &Connection::on_row_change, this);
}

void Connection::settle_watch() {
  for (Watched& watched : watches_) {
    if (!watched.changed) continue;
    watched.changed = false;
    // The flag is cleared before changed() runs, so each watch is reported at most once per
    // settle.
    watched.watch->changed();
  }
}

Connection::~Connection() {
  // Pending notices are reported before the cached statements are finalized and the handle closed.
  settle_watch();
  for (auto& entry : cache_) sqlite3_finalize(entry.stmt);
  sqlite3_close_v2(db_);
}

AppError Connection::last_error() const {
  return sqlite_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

AppResult<Statement> Connection::prepare(std::string_view sql) {
  // The index's keys view the sql strings held in the list's entries, which stay put while the
  // entry lives, since list nodes never move.
  auto found = index_.find(sql);
  bool cacheable = cache_capacity_ > 0;
  if (found != index_.end()) {
    auto entry = found->second;
    if (!entry->in_use) {
      // Moving the entry to the front marks it most recently used without invalidating the index's
      // iterators.
      cache_.splice(cache_.begin(), cache_, entry);
      entry->in_use = true;
      return Statement(this, entry->stmt, &*entry);
    }
    // The cached one is in use further up the call stack: use a private copy.
    cacheable = false;
  }

  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is prepared; any tail is ignored.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return Err(last_error());
  // Empty or comment-only text prepares without error yet yields no statement.
  if (stmt == nullptr) {
    return Err(sqlite_error(SQLITE_MISUSE, "the text holds no statement"));
  }
  if (!cacheable) return Statement(this, stmt, nullptr);

  cache_.push_front(Statement::CacheEntry{std::string(sql), stmt, true});
  auto entry = cache_.begin();
  index_.emplace(std::string_view(entry->sql), entry);
  // Drop the least recently used statements that nobody holds.
  for (auto it = cache_.end(); cache_.size() > cache_capacity_ && it != cache_.begin();) {
    --it;
    if (it->in_use) continue;
    sqlite3_finalize(it->stmt);
    index_.erase(std::string_view(it->sql));
    // erase returns the following position, which the next pass steps back from.
    it = cache_.erase(it);
  }
  return Statement(this, stmt, &*entry);
}

// The statement stays cached; only its in-use mark is cleared.
void Connection::release(Statement::CacheEntry* entry) { entry->in_use = false; }

AppResult<void> Connection::execute_batch(std::string_view sql) {
  // Copied because sqlite3_exec needs a zero-terminated text.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message from sqlite3_exec is preferred and freed with sqlite3_free, as SQLite allocated
  // it.
  AppError error = sqlite_error(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return Err(std::move(error));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off only while a BEGIN is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace qm::db
