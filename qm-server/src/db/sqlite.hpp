#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/app_error.hpp"
#include "base/datetime.hpp"
#include "db/table_watch.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::db {

// The display text of an error raised by SQLite, as every store failure
// carries it: "error returned from database: (code: N) message", N being the
// extended result code.
std::string database_error_text(int extended_code, std::string_view message);

// A store failure raised by SQLite: its display text, with the code that
// tells a refused constraint or a busy store from other failures.
AppError sqlite_error(int extended_code, std::string_view message);

// Whether a store failure is SQLite's refusal of a duplicate under a UNIQUE
// constraint, for callers that answer it with words of their own.
bool is_unique_violation(const AppError& error);

class Connection;

// One prepared statement, borrowed from its connection's cache for as long as
// this object lives; destruction resets it and clears its bindings. Bind
// values with bind(...), then step() through the rows and read the columns of
// the current row. Reading a column of the wrong type converts as SQLite does.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds the values to the parameters 1, 2, ... in order.
  template <class... Args>
  Statement& bind(const Args&... args) {
    int index = 1;
    (bind_at(index++, args), ...);
    return *this;
  }

  void bind_at(int index, std::nullopt_t);
  void bind_at(int index, std::int64_t value);
  void bind_at(int index, double value);
  void bind_at(int index, std::string_view value);
  void bind_at(int index, const std::string& value) { bind_at(index, std::string_view(value)); }
  void bind_at(int index, const char* value) { bind_at(index, std::string_view(value)); }
  template <class T>
    requires std::is_integral_v<T>
  void bind_at(int index, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      bind_at(index, std::int64_t{value ? 1 : 0});
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      bind_unsigned(index, static_cast<std::uint64_t>(value));
    } else {
      bind_at(index, static_cast<std::int64_t>(value));
    }
  }
  template <class T>
  void bind_at(int index, const std::optional<T>& value) {
    if (value) {
      bind_at(index, *value);
    } else {
      bind_at(index, std::nullopt);
    }
  }

  // true when a row is ready, false when the statement has finished.
  AppResult<bool> step();
  // Steps to the end; the number of rows changed.
  AppResult<std::int64_t> execute();

  // The first row mapped by `map(const Statement&)`, or none when there is no
  // row. `map` returns a value or an AppResult of one.
  template <class Map>
  auto fetch_optional(Map map);
  // Every row, mapped.
  template <class Map>
  auto fetch_all(Map map);

  // Columns of the current row, counted from 0.
  int column_count() const;
  std::string_view column_name(int column) const;
  bool is_null(int column) const;
  std::int64_t get_int64(int column) const;
  double get_double(int column) const;
  bool get_bool(int column) const { return get_int64(column) != 0; }
  std::string get_text(int column) const;
  std::optional<std::int64_t> get_optional_int64(int column) const;
  std::optional<std::string> get_optional_text(int column) const;
  // A time column as the store writes it (see time_text.hpp): an AppError
  // Database naming the column when the text is not a time.
  AppResult<DateTime> get_time(int column) const;
  AppResult<std::optional<DateTime>> get_optional_time(int column) const;

  const char* sql() const;
  // Ends the statement early (after the first of several rows), so that
  // what it wrote is committed and its read snapshot released now.
  void finish();

 private:
  friend class Connection;
  struct CacheEntry;
  Statement(Connection* connection, sqlite3_stmt* stmt, CacheEntry* entry)
      : connection_(connection), stmt_(stmt), entry_(entry) {}

  void bind_unsigned(int index, std::uint64_t value);
  void note_bind_result(int rc);
  AppError error_from_connection() const;

  template <class T>
  struct MapResult {
    using type = T;
  };
  template <class T>
  struct MapResult<Result<T, AppError>> {
    using type = T;
  };

  Connection* connection_;
  sqlite3_stmt* stmt_;
  CacheEntry* entry_;  // null for a statement prepared outside the cache
  std::optional<AppError> bind_error_;
};

struct Statement::CacheEntry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct ConnectionOptions {
  // How long a statement retries while another connection holds the lock.
  std::int64_t busy_timeout_ms = 5000;
  std::size_t statement_cache_capacity = 100;
};

// One SQLite connection, used by one thread at a time, with its own cache of
// prepared statements (least recently used dropped first).
class Connection {
 public:
  // Opens an existing file for reading and writing; never creates it.
  static AppResult<std::unique_ptr<Connection>> open(const std::string& path,
                                                     const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The cached prepared form of `sql` (its first statement).
  AppResult<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs one statement; the number of rows changed.
  template <class... Args>
  AppResult<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(args...);
    return stmt->execute();
  }

  // Runs every statement of `sql` in turn, uncached, discarding rows.
  AppResult<void> execute_batch(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  std::size_t cached_statement_count() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

  // The current error of this connection as a store error text.
  AppError last_error() const;

  // Notes every row this connection inserts, updates or deletes in one of
  // the watch's tables; settle_watch() then moves the watch's count once.
  // Each call adds one more watch. SQLite calls the hook for rows deleted by
  // a cascade too, but not for a whole table emptied by a DELETE without
  // WHERE (no code here does that).
  void watch(std::shared_ptr<TableWatch> watch);
  // After the statements (and their transaction) have ended: each watch's
  // count moves if one of its tables was touched since the last call.
  void settle_watch();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db, std::size_t cache_capacity);
  void release(Statement::CacheEntry* entry);

  static void on_row_change(void* self, int op, const char* database, const char* table, long long rowid);

  sqlite3* db_;
  struct Watched {
    std::shared_ptr<TableWatch> watch;
    bool changed = false;
  };
  std::vector<Watched> watches_;
  std::size_t cache_capacity_;
  std::list<Statement::CacheEntry> cache_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Statement::CacheEntry>::iterator> index_;
};

template <class Map>
auto Statement::fetch_optional(Map map) {
  using Mapped = std::invoke_result_t<Map&, const Statement&>;
  using T = typename MapResult<Mapped>::type;
  using Out = AppResult<std::optional<T>>;
  auto row = step();
  if (!row) return Out(Err(std::move(row).error()));
  if (!*row) return Out(std::optional<T>());
  if constexpr (std::is_same_v<Mapped, T>) {
    std::optional<T> value(map(*this));
    finish();
    return Out(std::move(value));
  } else {
    auto value = map(*this);
    finish();
    if (!value) return Out(Err(std::move(value).error()));
    return Out(std::optional<T>(std::move(value).value()));
  }
}

template <class Map>
auto Statement::fetch_all(Map map) {
  using Mapped = std::invoke_result_t<Map&, const Statement&>;
  using T = typename MapResult<Mapped>::type;
  using Out = AppResult<std::vector<T>>;
  std::vector<T> rows;
  for (;;) {
    auto row = step();
    if (!row) return Out(Err(std::move(row).error()));
    if (!*row) return Out(std::move(rows));
    if constexpr (std::is_same_v<Mapped, T>) {
      rows.push_back(map(*this));
    } else {
      auto value = map(*this);
      if (!value) return Out(Err(std::move(value).error()));
      rows.push_back(std::move(value).value());
    }
  }
}

// The first column of the first row as an id, none without rows.
template <class... Args>
AppResult<std::optional<std::int64_t>> select_id(Connection& connection, std::string_view sql, const Args&... args) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return Err(std::move(stmt).error());
  stmt->bind(args...);
  return stmt->fetch_optional([](const Statement& row) { return row.get_int64(0); });
}

}  // namespace qm::db
