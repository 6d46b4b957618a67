// The embedded server's use of SQLite: a call's result checked, a prepared
// statement that is finalized with its owner, and a write transaction.
// SQLite's failures become SqlError.
#pragma once

#include "Catalog.h"
#include "SqlError.h"
#include "taos_standin.h"

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace standin {

// Applies a SQLite call's result; a failure becomes an SqlError with `code`
// and SQLite's text.
void check(sqlite3 *db, int rc, int32_t code = kCodeFailed);

// Runs one or more statements that give no rows; a failure is an SqlError
// with SQLite's text.
void execute(sqlite3 *db, const std::string &sql);

// One prepared statement on a connection, owned once: the binds return the
// statement, so that a statement reads as one expression, and step() runs
// it a row at a time.
class PreparedStatement {
 public:
  PreparedStatement() = default;
  // Prepares `sql`; a failure is an SqlError.
  PreparedStatement(sqlite3 *db, const std::string &sql);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement &) = delete;
  PreparedStatement &operator=(const PreparedStatement &) = delete;

  // Prepares `sql` into an empty statement and gives SQLite's result
  // without throwing, for a caller that reads the failure itself; `tail`,
  // when given, is where the first statement of `sql` ended.
  int prepare(sqlite3 *db, const std::string &sql, const char **tail = nullptr);
  explicit operator bool() const { return m_statement != nullptr; }
  sqlite3_stmt *handle() const { return m_statement; }

  PreparedStatement &text(int at, const std::string &value);
  PreparedStatement &blob(int at, const std::string &value);
  PreparedStatement &number(int at, int64_t value);
  PreparedStatement &value(int at, const Value &value);
  // Steps once: true while there is a row; a failure is an SqlError.
  bool step();
  // Back to the start, for the next binds (the bound values stay).
  void reset();

  // The current row's cells, and the result's columns.
  int64_t numberAt(int column) const;
  std::string textAt(int column) const;
  bool isNullAt(int column) const;
  // A cell as SQLite stores it: integer, real, text (also a blob's bytes)
  // or null.
  Value valueAt(int column) const;
  int columnCount() const;
  std::string columnName(int column) const;
  // The column's declared type, null for a computed column.
  const char *declaredTypeAt(int column) const;

 private:
  sqlite3 *m_db = nullptr;
  sqlite3_stmt *m_statement = nullptr;
};

// A write transaction's statements (BEGIN IMMEDIATE, COMMIT, ROLLBACK).
void beginWriteTransaction(sqlite3 *db);
void commitTransaction(sqlite3 *db);
void rollbackTransaction(sqlite3 *db);

// Runs `work` in a write transaction of the connection: committed when it
// returns; rolled back when it or the commit throws, and then `rolledBack`
// runs and the exception goes on. A failure to begin throws before `work`.
template <typename Work, typename RolledBack>
void inWriteTransaction(sqlite3 *db, Work work, RolledBack rolledBack) {
  beginWriteTransaction(db);
  try {
    work();
    commitTransaction(db);
  } catch (...) {
    rollbackTransaction(db);
    rolledBack();
    throw;
  }
}

template <typename Work>
void inWriteTransaction(sqlite3 *db, Work work) {
  inWriteTransaction(db, work, [] {});
}

}  // namespace standin
