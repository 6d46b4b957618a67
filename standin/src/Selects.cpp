// SELECT: run by SQLite, which may read the server's tables and nothing else.
#include "Statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace standin {

namespace {

// Lets a query read the server's tables and compute, and nothing else: no
// PRAGMA, ATTACH, read of SQLite's own schema or change of any kind can run
// in what reaches SQLite as a SELECT.
int readOnly(void *tables, int action, const char *table, const char *, const char *, const char *) {
  switch (action) {
    case SQLITE_READ: {
      const auto &known = *static_cast<const std::map<TableName, Table> *>(tables);
      const std::string name = table ? table : "";
      const size_t dot = name.find('.');
      return dot != std::string::npos && known.count({name.substr(0, dot), name.substr(dot + 1)}) ? SQLITE_OK : SQLITE_DENY;
    }
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

Result *Statement::select() {
  const std::string query = queryForStorage();
  sqlite3 *db = m_catalog.sqlite;
  PreparedStatement select;
  const char *tail = nullptr;
  sqlite3_set_authorizer(db, readOnly, &m_catalog.tables);
  const int rc = sqlite3_prepare_v2(db, query.c_str(), int(query.size()), &select.statement, &tail);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    if (message.find("no such table") != std::string::npos) fail(kCodeTableNotExist, "Table does not exist");
    if (message.find("no such column") != std::string::npos)
      fail(kCodeInvalidColumn, "Invalid column name" + message.substr(message.find(':')));
    fail(kCodeSyntaxError, "syntax error: " + message);
  }
  while (tail && *tail && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (tail && *tail) fail(kCodeSyntaxError, "syntax error near \"" + std::string(tail).substr(0, 32) + "\" (one statement at a time)");
  return readRows(select.statement);
}

// The table after the first FROM outside parentheses is named as SQLite
// stores it; the rest of the query goes to SQLite as written, since running
// it is what the statement asks for.
std::string Statement::queryForStorage() {
  std::string query = m_sql;
  int depth = 0;
  for (size_t i = 0; i + 1 < m_tokens.size(); ++i) {
    const Token &token = m_tokens[i];
    if (token.isSymbol('(')) ++depth;
    if (token.isSymbol(')')) --depth;
    if (depth != 0 || !token.is("FROM")) continue;
    const Token &start = m_tokens[i + 1];
    if (start.kind != Token::Word && start.kind != Token::QuotedName) break;
    m_cursor.seek(i + 1);
    const auto qualified = tableName();
    const Token &last = m_tokens[m_cursor.position() - 1];
    existingTable(qualified);
    query = m_sql.substr(0, start.offset) + storageName(qualified.first, qualified.second) +
            m_sql.substr(last.offset + last.length);
    break;
  }
  return query;
}

// Reads every row of a prepared query into a result; a computed column
// takes the type of what it holds.
Result *Statement::readRows(sqlite3_stmt *statement) {
  sqlite3 *db = m_catalog.sqlite;
  const int columnCount = sqlite3_column_count(statement);
  std::vector<Column> columns(static_cast<size_t>(columnCount));
  std::vector<bool> declared(static_cast<size_t>(columnCount));
  for (int i = 0; i < columnCount; ++i) {
    columns[size_t(i)].name = sqlite3_column_name(statement, i);
    declared[size_t(i)] = parseDeclaredType(sqlite3_column_decltype(statement, i), columns[size_t(i)]);
  }
  std::vector<std::vector<Value>> rows;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<Value> row(static_cast<size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i) {
      Value &value = row[size_t(i)];
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          value.kind = Value::Integer;
          value.integer = sqlite3_column_int64(statement, i);
          break;
        case SQLITE_FLOAT:
          value.kind = Value::Real;
          value.real = sqlite3_column_double(statement, i);
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          value.kind = Value::Text;
          const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, i));
          value.text.assign(bytes ? bytes : "", size_t(sqlite3_column_bytes(statement, i)));
          break;
        }
        default: break;
      }
    }
    rows.push_back(std::move(row));
  }
  check(db, step);

  // A computed column takes the type of what it holds: BIGINT for integers,
  // DOUBLE for reals, VARCHAR for text.
  for (int i = 0; i < columnCount; ++i) {
    if (declared[size_t(i)]) continue;
    Column &column = columns[size_t(i)];
    column.type = TSDB_DATA_TYPE_VARCHAR;
    column.bytes = 0;
    for (const auto &row : rows) {
      const Value &value = row[size_t(i)];
      if (value.kind == Value::Integer) column.type = TSDB_DATA_TYPE_BIGINT, column.bytes = 8;
      if (value.kind == Value::Real) column.type = TSDB_DATA_TYPE_DOUBLE, column.bytes = 8;
      if (value.kind == Value::Text) column.bytes = std::max(column.bytes, int32_t(value.text.size()));
      if (value.kind != Value::Null) break;
    }
  }
  Block block;
  for (const Column &column : columns) block.fields.push_back(field(column.name, int8_t(column.type), column.bytes));
  for (const auto &row : rows) {
    std::vector<Cell> cells;
    for (int i = 0; i < columnCount; ++i) cells.push_back(cellOf(columns[size_t(i)], row[size_t(i)]));
    block.rows.push_back(std::move(cells));
  }
  return rowsResult(std::move(block));
}

}  // namespace standin
