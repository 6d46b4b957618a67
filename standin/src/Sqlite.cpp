/*
 * Wraps SQLite's C calls: binds, steps, and the start and commit of a transaction turn a failure
 * into a thrown SqlError, while prepare() hands the code back. A statement is prepared, bound by
 * position from 1, stepped, and read by column from 0. Cells belong to the row that step() reached
 * last, so they are read before the next step or reset.
 */
#include "Sqlite.h"

#include <sqlite3.h>

namespace standin {

void check(sqlite3 *db, int rc, int32_t code) {
  // The text is the connection's latest error, so check has to run before another call on that
  // connection replaces it.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(code, sqlite3_errmsg(db));
}

void execute(sqlite3 *db, const std::string &sql) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  // Copied before the free, because fail() throws and nothing after it would run.
  const std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  fail(kCodeFailed, text);
}

PreparedStatement::PreparedStatement(sqlite3 *db, const std::string &sql) { check(db, prepare(db, sql)); }

PreparedStatement::~PreparedStatement() { sqlite3_finalize(m_statement); }

int PreparedStatement::prepare(sqlite3 *db, const std::string &sql, const char **tail) {
  m_db = db;
  // The old handle is overwritten, not finalized, hence the need for an empty statement. It is
  // null after an error, and also after SQLITE_OK when the text holds only blanks or a comment.
  return sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &m_statement, tail);
}

PreparedStatement &PreparedStatement::text(int at, const std::string &value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may be a temporary.
  check(m_db, sqlite3_bind_text(m_statement, at, value.data(), int(value.size()), SQLITE_TRANSIENT));
  return *this;
}

PreparedStatement &PreparedStatement::blob(int at, const std::string &value) {
  check(m_db, sqlite3_bind_blob(m_statement, at, value.data(), int(value.size()), SQLITE_TRANSIENT));
  return *this;
}

PreparedStatement &PreparedStatement::number(int at, int64_t value) {
  check(m_db, sqlite3_bind_int64(m_statement, at, value));
  return *this;
}

PreparedStatement &PreparedStatement::value(int at, const Value &value) {
  switch (value.kind) {
    case Value::Null: check(m_db, sqlite3_bind_null(m_statement, at)); break;
    case Value::Integer: check(m_db, sqlite3_bind_int64(m_statement, at, value.integer)); break;
    case Value::Real: check(m_db, sqlite3_bind_double(m_statement, at, value.real)); break;
    case Value::Text: text(at, value.text); break;
  }
  return *this;
}

bool PreparedStatement::step() {
  const int rc = sqlite3_step(m_statement);
  check(m_db, rc);
  return rc == SQLITE_ROW;
}

// The result is ignored because sqlite3_reset only repeats the failure that step() has already
// thrown.
void PreparedStatement::reset() { sqlite3_reset(m_statement); }

int64_t PreparedStatement::numberAt(int column) const { return sqlite3_column_int64(m_statement, column); }

std::string PreparedStatement::textAt(int column) const {
  // Null for a NULL cell and for a zero-length one; both give an empty string, and isNullAt()
  // tells them apart.
  const auto *bytes = static_cast<const char *>(sqlite3_column_blob(m_statement, column));
  return std::string(bytes ? bytes : "", size_t(sqlite3_column_bytes(m_statement, column)));
}

bool PreparedStatement::isNullAt(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

Value PreparedStatement::valueAt(int column) const {
  Value value;
  switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_INTEGER:
      value.kind = Value::Integer;
      value.integer = sqlite3_column_int64(m_statement, column);
      break;
    case SQLITE_FLOAT:
      value.kind = Value::Real;
      value.real = sqlite3_column_double(m_statement, column);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      value.kind = Value::Text;
      value.text = textAt(column);
      break;
    default: break;
  }
  return value;
}

int PreparedStatement::columnCount() const { return sqlite3_column_count(m_statement); }

std::string PreparedStatement::columnName(int column) const { return sqlite3_column_name(m_statement, column); }

const char *PreparedStatement::declaredTypeAt(int column) const { return sqlite3_column_decltype(m_statement, column); }

// IMMEDIATE takes the write lock now, so a busy database fails here and not halfway through the
// work.
void beginWriteTransaction(sqlite3 *db) { check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)); }

void commitTransaction(sqlite3 *db) { check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr)); }

// Unchecked, since SQLite may already have rolled back by itself, and the caller's first exception
// should be the one that goes on.
void rollbackTransaction(sqlite3 *db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

}  // namespace standin
