// backend/foundation/stores/sqlite.h: a small RAII layer over the SQLite C API.
//
// Connection owns one database handle, Statement one prepared statement, Transaction one
// BEGIN ... COMMIT that rolls back when it is left without commit(). Values always travel
// through bind(); SQL text is fixed by the caller. Errors are thrown as sqlite::Error.
//
// Threads: one thread at a time per Connection, together with its statements and transactions;
// separate connections share nothing and may be used on separate threads. Every call may block on
// the file or another connection's lock, so not on the event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvanel::sqlite {

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct OpenOptions {
  // How long a statement waits for another connection's lock before it fails (set before
  // the connection runs anything).
  int busy_timeout_ms = 5000;
  // Switch the journal to write-ahead logging when the file is not in that mode yet; one
  // connection at a time per file in this process, and a collision with another process's
  // switch is retried within the busy time-out, so connections opening a new file at once
  // all succeed.
  bool wal = true;
  // With WAL, commits skip the per-commit fsync (the log is synced at checkpoints); the file
  // stays consistent after a crash, only the last commits before a power loss may be lost.
  bool synchronous_normal = true;
  // Create the parent folder and the file when missing.
  bool create_parent = true;
  bool create_file = true;
  // WAL pages after which a commit checkpoints (0: never; negative: SQLite's default).
  int wal_autocheckpoint = -1;
  // Bytes of the file read through memory mapping (0: none).
  int64_t mmap_size = 0;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Runs to the next row: true when a row is ready, false when done.
  bool step();
  // Runs a statement that returns no rows (or ignores them).
  void run();
  // Ready for another run with new bindings.
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  // Column index of a result column name; throws when there is none.
  int column_index(std::string_view name) const;
  bool is_null(int index) const;
  int64_t get_int64(int index) const;
  double get_double(int index) const;
  std::string get_text(int index) const;
  // By column name.
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  int64_t get_int64(std::string_view name) const { return get_int64(column_index(name)); }
  double get_double(std::string_view name) const { return get_double(column_index(name)); }
  std::string get_text(std::string_view name) const { return get_text(column_index(name)); }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check_bind(int rc, int index);
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A cached statement on loan: reset (bindings cleared, read finished) when the loan ends,
// so a statement left half-read never keeps a read transaction open.
class StatementLease {
 public:
  explicit StatementLease(Statement& st) : st_(&st) {}
  ~StatementLease() {
    if (st_) st_->reset();
  }
  StatementLease(StatementLease&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  StatementLease& operator=(StatementLease&&) = delete;
  Statement* operator->() const { return st_; }
  Statement& operator*() const { return *st_; }

 private:
  Statement* st_;
};

class Connection {
 public:
  Connection() = default;
  static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // Runs one or more statements that take no parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement prepared once per connection and kept, lent until the lease ends. Don't
  // hold two leases of the same text at once.
  StatementLease cached(const std::string& sql);

  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;
  // Names of a table's columns (empty when the table does not exist). `table` must be a
  // fixed identifier, never outside input.
  std::vector<std::string> table_columns(std::string_view table);
  bool table_exists(std::string_view table);

  // Called after every commit on this connection with the number of pages in the WAL.
  // It runs inside the committing call and must not use this connection.
  void set_wal_hook(std::function<void(int pages)> hook);
  // Copies what it can of the WAL into the file without waiting for readers or writers.
  // Returns the pages in the log afterwards and how many of them are now in the file.
  struct CheckpointResult {
    int log_pages = 0;
    int copied_pages = 0;
  };
  CheckpointResult checkpoint_passive();
  // Copies the whole WAL, waiting (busy timeout) for writers and readers, so the next commit
  // writes the log from its start again. False when the wait ran out.
  bool checkpoint_restart();

  sqlite3* handle() const { return db_; }

 private:
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
  std::unique_ptr<std::function<void(int)>> wal_hook_;
};

// BEGIN (DEFERRED or IMMEDIATE) on construction, ROLLBACK in the destructor unless committed.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();

 private:
  Connection& conn_;
  bool open_ = true;
};

// Doubles a LIKE pattern's escape character and escapes "%" and "_" with it, so the text
// matches only itself (use with ESCAPE '\').
std::string escape_like(std::string_view text);

}  // namespace quorvanel::sqlite
