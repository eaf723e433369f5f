#include "backend/foundation/stores/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace quorvanel::sqlite {
namespace {

// The text comes from the connection's most recent error, so call this before another SQLite call
// on the same handle can replace it. Without a handle, the generic text for rc is used.
[[noreturn]] void throw_error(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(rc, fmt::format("{}: {}", what, msg ? msg : sqlite3_errstr(rc)));
}

// The connection's journal mode ("wal", "delete", ...), read from the file's header.
std::string journal_mode(sqlite3* db) {
  // The statement is finalised on return, which ends its read before switch_to_wal asks for the
  // mode change.
  Statement st(db, "PRAGMA journal_mode");
  return st.step() ? st.get_text(0) : std::string();
}

// One mutex per database file: the switch to the write-ahead log is made by one connection
// of this process at a time.
std::mutex& wal_switch_mutex(const std::filesystem::path& path) {
  // Map nodes never move and none is erased, so the returned reference stays valid after
  // registry_mutex is released and other files are added.
  static std::mutex registry_mutex;
  static std::map<std::string, std::mutex> mutexes;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  std::lock_guard lk(registry_mutex);
  // Relative and dotted spellings share one mutex: "a/../db.sqlite" and "db.sqlite" give the same
  // key.
  return mutexes[(ec ? path : abs).lexically_normal().string()];
}

// Puts the file in write-ahead-log mode unless it is already (the mode is kept in the file,
// so the switch happens once per file). The switch takes the file's write lock while
// holding a read lock, and SQLite answers "database is locked" at once instead of waiting
// when another connection does the same: connections of this process look and switch one
// at a time under the file's mutex, and a collision with another process's switch is
// retried until the busy time-out has passed.
void switch_to_wal(sqlite3* db, const std::filesystem::path& path, int busy_timeout_ms) {
  std::lock_guard lk(wal_switch_mutex(path));
  // Checked under the mutex, so a thread that waited while another made the switch finds "wal"
  // here and leaves.
  if (journal_mode(db) == "wal") return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    if (rc == SQLITE_OK) return;
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_RECOVERY is 261, and 261 &
    // 0xFF is 5, SQLITE_BUSY.
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) throw Error(rc, "exec failed: " + msg);
    // Tested after the attempt, so even a time-out of 0 gets one try.
    if (std::chrono::steady_clock::now() >= deadline) throw Error(rc, "exec failed: " + msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed, so sql need not end in a NUL. Only the first statement of the text is
  // compiled; exec() is the one that runs several.
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // Finalising a null handle does nothing. The clean-up is needed here because a constructor
    // that throws gets no destructor call.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_error(db, rc, "prepare failed");
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

// Typical causes are an index outside 1..n (SQLITE_RANGE) and binding to a statement that was
// stepped but not reset (SQLITE_MISUSE).
void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) throw_error(db_, rc, fmt::format("bind of parameter {} failed", index));
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may be a temporary.
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8),
             index);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement must be reset before it can run again.
  sqlite3_reset(stmt_);
  // The reset reports the step's failure again and leaves its message on the connection, so
  // throw_error still finds the right text.
  throw_error(db_, rc, "step failed");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The return code is ignored because it only repeats an error that step() has already thrown.
  // Bindings survive sqlite3_reset, so they are cleared separately; a parameter not bound again
  // then reads as NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  // Names are compared exactly, case included, and the first of two equal names wins. The getters
  // by name repeat this search on each call, so long loops do better to keep the index.
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  throw Error(SQLITE_RANGE, fmt::format("no column named {}", name));
}

bool Statement::is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// SQL NULL reads as 0 here; ask is_null() where the difference matters.
int64_t Statement::get_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::get_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::get_text(int index) const {
  // Text is fetched before its byte count, so the count belongs to the UTF-8 form even if SQLite
  // had to convert the value. Using the count keeps embedded NULs. NULL gives an empty string.
  const auto* p = sqlite3_column_text(stmt_, index);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

// ---- Connection ----

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (options.create_parent && path.has_parent_path()) {
    std::error_code ec;
    // A failure here is not reported by itself; it shows up as the open error below.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  Connection c;
  c.path_ = path;
  // NOMUTEX drops SQLite's own lock around the connection, which is why one must not be used by
  // two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create_file) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so the message is copied from it
    // before close() releases it.
    std::string msg = fmt::format("cannot open {}: {}", path.string(),
                                  c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc));
    c.close();
    throw Error(rc, msg);
  }
  sqlite3_extended_result_codes(c.db_, 1);
  // Before any statement, so that each one waits for other connections' locks.
  sqlite3_busy_timeout(c.db_, options.busy_timeout_ms);
  if (options.wal) {
    switch_to_wal(c.db_, path, options.busy_timeout_ms);
    if (options.synchronous_normal) c.exec("PRAGMA synchronous=NORMAL");
    if (options.wal_autocheckpoint >= 0) sqlite3_wal_autocheckpoint(c.db_, options.wal_autocheckpoint);
  }
  if (options.mmap_size > 0) c.exec(fmt::format("PRAGMA mmap_size={}", options.mmap_size));
  return c;
}

Connection::~Connection() { close(); }

// The cached statements and the hook live behind unique_ptr, so their addresses survive the move,
// including the one SQLite holds for the hook.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      wal_hook_(std::move(other.wal_hook_)) {
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    wal_hook_ = std::move(other.wal_hook_);
    other.db_ = nullptr;
  }
  return *this;
}

void Connection::close() noexcept {
  cache_.clear();  // statements first
  if (db_) {
    if (wal_hook_) sqlite3_wal_hook(db_, nullptr, nullptr);
    // With close_v2, a statement from prepare() that outlives the connection only delays the
    // release of the handle until it is finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc, "exec failed: " + msg);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

StatementLease Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  // The statement is compiled before it is inserted, so SQL that fails to prepare leaves no entry.
  // The key is the exact text, and entries stay until close().
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  return StatementLease(*it->second);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::vector<std::string> Connection::table_columns(std::string_view table) {
  std::vector<std::string> cols;
  auto st = prepare(fmt::format("PRAGMA table_info({})", table));
  int name_col = -1;
  while (st.step()) {
    if (name_col < 0) name_col = st.column_index("name");
    cols.push_back(st.get_text(name_col));
  }
  return cols;
}

void Connection::set_wal_hook(std::function<void(int)> hook) {
  if (!hook) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    wal_hook_.reset();
    return;
  }
  // SQLite has a single WAL hook slot, which automatic checkpoints use too; installing a hook
  // therefore replaces them, and checkpoints must then be requested.
  wal_hook_ = std::make_unique<std::function<void(int)>>(std::move(hook));
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3*, const char*, int pages) {
        (*static_cast<std::function<void(int)>*>(arg))(pages);
        return SQLITE_OK;
      },
      wal_hook_.get());
}

Connection::CheckpointResult Connection::checkpoint_passive() {
  CheckpointResult r;
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &r.log_pages, &r.copied_pages);
  // Busy is a normal outcome for a passive checkpoint, so it is not thrown.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw_error(db_, rc, "checkpoint failed");
  return r;
}

bool Connection::checkpoint_restart() {
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) throw_error(db_, rc, "checkpoint failed");
  return true;
}

bool Connection::table_exists(std::string_view table) {
  // Views don't count, nor do temporary tables, which are listed in another schema table.
  auto st = prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.bind(1, table);
  return st.step();
}

// ---- Transaction ----

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  // Immediate takes the write lock now, so code that reads and then writes cannot fail halfway on
  // obtaining it.
  conn_.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) {
    try {
      rollback();
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Reached only if COMMIT succeeded; after a failure the destructor still rolls back.
  open_ = false;
}

void Transaction::rollback() {
  // Cleared first, so the destructor won't repeat a ROLLBACK that threw. SQLite may also have
  // ended the transaction itself after a severe error, hence the check before ROLLBACK.
  open_ = false;
  if (conn_.in_transaction()) conn_.exec("ROLLBACK");
}

// For example, "50%_a" becomes "50\%\_a".
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quorvanel::sqlite
