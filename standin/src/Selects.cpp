// SELECT: run by SQLite, which may read the server's tables and nothing
// else, over the views that present super and child tables as TDengine
// does (columns, tags, tbname).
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
      // "db.table", or "db.stb#rows" and "db.stb#tags" behind a super
      // table's view.
      const auto &known = *static_cast<const std::map<TableName, Table> *>(tables);
      const std::string name = table ? table : "";
      const size_t dot = name.find('.');
      if (dot == std::string::npos) return SQLITE_DENY;
      const std::string stored = name.substr(dot + 1);
      return known.count({name.substr(0, dot), stored.substr(0, stored.find('#'))}) ? SQLITE_OK : SQLITE_DENY;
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

// The database's own functions (when called) and clauses that SQLite
// lacks or reads differently: refused with a clear error rather than
// SQLite's, or a result that the real server would not give.
const char *const kOwnFunctions[] = {
    "LAST_ROW", "LAST", "FIRST", "TOP", "BOTTOM", "INTERP", "TWA", "SPREAD", "APERCENTILE", "PERCENTILE",
    "ELAPSED", "DIFF", "DERIVATIVE", "IRATE", "CSUM", "MAVG", "SAMPLE", "STATECOUNT", "STATEDURATION",
    "HISTOGRAM", "HYPERLOGLOG", "MODE", "UNIQUE", "TAIL", "LEASTSQUARES", "STDDEV", "TIMETRUNCATE",
    "TIMEDIFF", "TODAY", "NOW", "TIMEZONE", "TO_ISO8601", "TO_UNIXTIMESTAMP", "TO_JSON", "TO_TIMESTAMP",
    "TO_CHAR", "DATABASE", "CLIENT_VERSION", "SERVER_VERSION", "SERVER_STATUS", "CURRENT_USER", "USER",
    "_WSTART", "_WEND", "_WDURATION", "_QSTART", "_QEND", "_ROWTS", "_IROWTS"};
const char *const kOwnClauses[] = {"INTERVAL", "SLIDING", "FILL", "PARTITION", "STATE_WINDOW", "SESSION",
                                   "EVENT_WINDOW", "COUNT_WINDOW", "SLIMIT", "SOFFSET", "NOW", "TODAY"};

void Statement::refuseUnsupported(size_t from) {
  for (size_t i = from; i < m_tokens.size(); ++i) {
    const Token &token = m_tokens[i];
    if (token.kind != Token::Word) continue;
    const bool called = i + 1 < m_tokens.size() && m_tokens[i + 1].isSymbol('(');
    for (const char *function : kOwnFunctions)
      if (called && token.is(function)) fail(kCodeNotSupported, function + std::string("() is not supported by the embedded server"));
    for (const char *clause : kOwnClauses)
      if (token.is(clause)) fail(kCodeNotSupported, clause + std::string(" is not supported by the embedded server"));
  }
}

Result *Statement::select() {
  refuseUnsupported(0);
  PreparedStatement select;
  prepareRead(queryForStorage(), select);
  return readRows(select);
}

void Statement::prepareRead(const std::string &query, PreparedStatement &prepared) {
  sqlite3 *db = m_catalog.sqlite;
  const char *tail = nullptr;
  sqlite3_set_authorizer(db, readOnly, &m_catalog.tables);
  const int rc = prepared.prepare(db, query, &tail);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    if (message.find("no such table") != std::string::npos) fail(kCodeTableNotExist, "Table does not exist");
    if (message.find("no such column") != std::string::npos)
      fail(kCodeInvalidColumn, "Invalid column name" + message.substr(message.find(':')));
    if (message.find("no such function: ") != std::string::npos)
      fail(kCodeNotSupported, message.substr(message.find(": ") + 2) + "() is not supported by the embedded server");
    fail(kCodeSyntaxError, "syntax error: " + message);
  }
  while (tail && *tail && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
  if (tail && *tail) fail(kCodeSyntaxError, "syntax error near \"" + std::string(tail).substr(0, 32) + "\" (one statement at a time)");
}

std::string Statement::filterQuery(const Table &table, const std::string &filter) {
  std::string row;
  const size_t sources = table.columns.size() + table.tags.size() + 1;
  for (size_t i = 0; i < sources; ++i)
    row += (i ? ", ?" : "?") + std::to_string(i + 1) + " AS " + quotedIdentifier(sourceColumn(table, i).name);
  return "SELECT 1 FROM (SELECT " + row + ") WHERE (" + filter + "\n)";
}

// The table after the first FROM outside parentheses is named as SQLite
// stores it; a "*" of the select list over a super or child table becomes
// its columns (and a super table's tags), as TDengine gives them; and a
// quoted date and time compared with one of its TIMESTAMP columns becomes
// the number the column holds, as TDengine reads it (SQLite would compare a
// number with a text, which is always smaller). The rest of the query goes
// to SQLite as written, since running it is what the statement asks for.
std::string Statement::queryForStorage() {
  struct Edit {
    size_t offset, length;
    std::string text;
  };
  std::vector<Edit> edits;
  const Table *table = nullptr;
  size_t fromAt = 0;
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
    table = &existingTable(qualified);
    fromAt = i;
    edits.push_back({start.offset, last.offset + last.length - start.offset, storageName(qualified.first, qualified.second)});
    break;
  }
  if (table && table->kind != Table::Kind::Normal) {
    std::string columns;
    for (const Column &column : table->columns) columns += (columns.empty() ? "" : ", ") + quotedIdentifier(column.name);
    if (table->kind == Table::Kind::Super)
      for (const Column &tag : table->tags) columns += ", " + quotedIdentifier(tag.name);
    int listDepth = 0;
    for (size_t j = 1; j < fromAt; ++j) {
      const Token &before = m_tokens[j - 1];
      if (before.isSymbol('(')) ++listDepth;
      if (before.isSymbol(')')) --listDepth;
      if (listDepth == 0 && m_tokens[j].isSymbol('*') &&
          (before.is("SELECT") || before.is("DISTINCT") || before.is("ALL") || before.isSymbol(',')))
        edits.push_back({m_tokens[j].offset, 1, columns});
    }
  }
  if (table) {
    const std::string &precision = m_catalog.databases[table->database].precision;
    for (size_t j = 0; j < m_tokens.size(); ++j) {
      int64_t units = 0;
      if (m_tokens[j].kind == Token::String && comparedWithTime(*table, j) &&
          parseDateTime(m_tokens[j].text, precision, units))
        edits.push_back({m_tokens[j].offset, m_tokens[j].length, std::to_string(units)});
    }
  }
  std::sort(edits.begin(), edits.end(), [](const Edit &a, const Edit &b) { return a.offset < b.offset; });
  std::string query = m_sql;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) query.replace(it->offset, it->length, it->text);
  return query;
}

// Whether the literal at token `at` is compared with a TIMESTAMP column of
// the table: "column op literal", "literal op column" (op of <, >, =, !),
// or "column BETWEEN literal AND literal".
bool Statement::comparedWithTime(const Table &table, size_t at) const {
  const auto isTimeColumn = [&](size_t index) {
    const Token &token = m_tokens[index];
    if (token.kind != Token::Word && token.kind != Token::QuotedName) return false;
    const std::string name = token.kind == Token::Word ? lowered(token.text) : token.text;
    return std::any_of(table.columns.begin(), table.columns.end(),
                       [&](const Column &c) { return c.name == name && c.type == TSDB_DATA_TYPE_TIMESTAMP; });
  };
  const auto isOperator = [&](size_t index) {
    const Token &token = m_tokens[index];
    return token.isSymbol('<') || token.isSymbol('>') || token.isSymbol('=') || token.isSymbol('!');
  };
  size_t left = at;
  while (left > 0 && isOperator(left - 1)) --left;
  if (left < at && left > 0 && isTimeColumn(left - 1)) return true;
  size_t right = at + 1;
  while (right < m_tokens.size() && isOperator(right)) ++right;
  if (right > at + 1 && right < m_tokens.size() && isTimeColumn(right)) return true;
  if (at >= 2 && m_tokens[at - 1].is("BETWEEN") && isTimeColumn(at - 2)) return true;
  return at >= 4 && m_tokens[at - 1].is("AND") && m_tokens[at - 2].kind == Token::String &&
         m_tokens[at - 3].is("BETWEEN") && isTimeColumn(at - 4);
}

// Reads every row of a prepared query into a result; a computed column
// takes the type of what it holds.
Result *Statement::readRows(PreparedStatement &query) {
  const int columnCount = query.columnCount();
  std::vector<Column> columns(static_cast<size_t>(columnCount));
  std::vector<bool> declared(static_cast<size_t>(columnCount));
  for (int i = 0; i < columnCount; ++i) {
    columns[size_t(i)].name = query.columnName(i);
    declared[size_t(i)] = parseDeclaredType(query.declaredTypeAt(i), columns[size_t(i)]);
  }
  std::vector<std::vector<Value>> rows;
  while (query.step()) {
    std::vector<Value> row(static_cast<size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i) row[size_t(i)] = query.valueAt(i);
    rows.push_back(std::move(row));
  }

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
