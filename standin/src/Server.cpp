#include "Server.h"

#include "Broker.h"
#include "SqlTokens.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace standin {

namespace {

constexpr int kTopicPartitions = 2;

// A statement that fails: its code and the server's text.
struct SqlError {
  int32_t code;
  std::string text;
};

[[noreturn]] void fail(int32_t code, std::string text) { throw SqlError{code, std::move(text)}; }

// The statement's text from a token on, as the real server quotes it.
std::string near(const std::string &sql, const Token &token) {
  std::string rest = sql.substr(std::min(token.offset, sql.size()), 32);
  return "syntax error near \"" + rest + "\"";
}

// Names of databases, tables, columns and topics: letters, digits and
// underscores, not starting with a digit, at most 192 bytes. Only such names
// are ever written into SQL for SQLite (quoted), so no name can change what
// a statement does.
bool isValidName(const std::string &name) {
  if (name.empty() || name.size() > 192 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string lowered(std::string text) {
  for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A quoted identifier for SQLite, from a name that isValidName accepted (or
// a database and table name joined by a dot).
std::string quotedIdentifier(const std::string &name) { return "\"" + name + "\""; }

std::string storageName(const std::string &database, const std::string &table) {
  return quotedIdentifier(database + "." + table);
}

// --- column types ---------------------------------------------------------

struct TypeName {
  const char *name;
  uint8_t type;
  int32_t bytes;
};

const TypeName kFixedTypes[] = {
    {"TIMESTAMP", TSDB_DATA_TYPE_TIMESTAMP, 8}, {"BOOL", TSDB_DATA_TYPE_BOOL, 1},
    {"TINYINT", TSDB_DATA_TYPE_TINYINT, 1},     {"SMALLINT", TSDB_DATA_TYPE_SMALLINT, 2},
    {"INT", TSDB_DATA_TYPE_INT, 4},             {"INTEGER", TSDB_DATA_TYPE_INT, 4},
    {"BIGINT", TSDB_DATA_TYPE_BIGINT, 8},       {"FLOAT", TSDB_DATA_TYPE_FLOAT, 4},
    {"DOUBLE", TSDB_DATA_TYPE_DOUBLE, 8},
};

uint8_t unsignedOf(uint8_t type) {
  switch (type) {
    case TSDB_DATA_TYPE_TINYINT: return TSDB_DATA_TYPE_UTINYINT;
    case TSDB_DATA_TYPE_SMALLINT: return TSDB_DATA_TYPE_USMALLINT;
    case TSDB_DATA_TYPE_INT: return TSDB_DATA_TYPE_UINT;
    case TSDB_DATA_TYPE_BIGINT: return TSDB_DATA_TYPE_UBIGINT;
    default: return TSDB_DATA_TYPE_NULL;
  }
}

// The type as it is declared to SQLite and read back from a result's
// declared column type: TDengine's own spelling.
std::string declaredType(const Server::Column &column) {
  switch (column.type) {
    case TSDB_DATA_TYPE_TIMESTAMP: return "TIMESTAMP";
    case TSDB_DATA_TYPE_BOOL: return "BOOL";
    case TSDB_DATA_TYPE_TINYINT: return "TINYINT";
    case TSDB_DATA_TYPE_SMALLINT: return "SMALLINT";
    case TSDB_DATA_TYPE_INT: return "INT";
    case TSDB_DATA_TYPE_BIGINT: return "BIGINT";
    case TSDB_DATA_TYPE_FLOAT: return "FLOAT";
    case TSDB_DATA_TYPE_DOUBLE: return "DOUBLE";
    case TSDB_DATA_TYPE_UTINYINT: return "TINYINT UNSIGNED";
    case TSDB_DATA_TYPE_USMALLINT: return "SMALLINT UNSIGNED";
    case TSDB_DATA_TYPE_UINT: return "INT UNSIGNED";
    case TSDB_DATA_TYPE_UBIGINT: return "BIGINT UNSIGNED";
    case TSDB_DATA_TYPE_NCHAR: return "NCHAR(" + std::to_string(column.bytes) + ")";
    default: return "VARCHAR(" + std::to_string(column.bytes) + ")";
  }
}

// Reads a declared type back; false for one that no table declared.
bool parseDeclaredType(const char *declared, Server::Column &column) {
  if (!declared) return false;
  const std::string text = declared;
  for (const TypeName &fixed : kFixedTypes) {
    if (text == fixed.name) {
      column.type = fixed.type;
      column.bytes = fixed.bytes;
      return true;
    }
    if (text == std::string(fixed.name) + " UNSIGNED") {
      column.type = unsignedOf(fixed.type);
      column.bytes = fixed.bytes;
      return true;
    }
  }
  int length = 0;
  if (std::sscanf(declared, "VARCHAR(%d)", &length) == 1) {
    column.type = TSDB_DATA_TYPE_VARCHAR;
  } else if (std::sscanf(declared, "NCHAR(%d)", &length) == 1) {
    column.type = TSDB_DATA_TYPE_NCHAR;
  } else {
    return false;
  }
  column.bytes = length;
  return true;
}

// --- values ---------------------------------------------------------------

// A value as SQLite stores it.
struct Value {
  enum Kind { Null, Integer, Real, Text } kind = Null;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

template <typename T>
Cell bytesOf(T value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// The cell of a column's type for a stored value, in the row layout of the
// client library.
Cell cellOf(const Server::Column &column, const Value &value) {
  if (value.kind == Value::Null) return std::nullopt;
  const int64_t i = value.kind == Value::Real ? int64_t(value.real) : value.kind == Value::Text ? std::atoll(value.text.c_str()) : value.integer;
  const double d = value.kind == Value::Real ? value.real : value.kind == Value::Text ? std::atof(value.text.c_str()) : double(value.integer);
  switch (column.type) {
    case TSDB_DATA_TYPE_BOOL: return bytesOf<int8_t>(i != 0);
    case TSDB_DATA_TYPE_TINYINT:
    case TSDB_DATA_TYPE_UTINYINT: return bytesOf<int8_t>(int8_t(i));
    case TSDB_DATA_TYPE_SMALLINT:
    case TSDB_DATA_TYPE_USMALLINT: return bytesOf<int16_t>(int16_t(i));
    case TSDB_DATA_TYPE_INT:
    case TSDB_DATA_TYPE_UINT: return bytesOf<int32_t>(int32_t(i));
    case TSDB_DATA_TYPE_BIGINT:
    case TSDB_DATA_TYPE_UBIGINT:
    case TSDB_DATA_TYPE_TIMESTAMP: return bytesOf<int64_t>(i);
    case TSDB_DATA_TYPE_FLOAT: return bytesOf<float>(float(d));
    case TSDB_DATA_TYPE_DOUBLE: return bytesOf<double>(d);
    default:
      if (value.kind == Value::Text) return value.text;
      return value.kind == Value::Real ? std::to_string(value.real) : std::to_string(value.integer);
  }
}

int64_t unitsPerSecond(const std::string &precision) {
  return precision == "ns" ? 1000000000LL : precision == "us" ? 1000000LL : 1000LL;
}

int64_t now(const std::string &precision) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (precision == "ns") return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (precision == "us") return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// A duration such as 10s or 5m in the database's time unit; false for a
// text that is not one.
bool parseDuration(const std::string &text, const std::string &precision, int64_t &units) {
  size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == 0 || end + 1 != text.size()) return false;
  const double amount = std::atof(text.substr(0, end).c_str());
  const double perSecond = double(unitsPerSecond(precision));
  double seconds;
  switch (text[end]) {
    case 'b': seconds = 1e-9; break;
    case 'u': seconds = 1e-6; break;
    case 'a': seconds = 1e-3; break;
    case 's': seconds = 1; break;
    case 'm': seconds = 60; break;
    case 'h': seconds = 3600; break;
    case 'd': seconds = 86400; break;
    case 'w': seconds = 604800; break;
    default: return false;
  }
  units = int64_t(std::llround(amount * seconds * perSecond));
  return true;
}

// A date and time "YYYY-MM-DD HH:MM:SS[.fff]" (or with a T), in local time
// unless it ends in Z or an offset; false for any other text.
bool parseDateTime(const std::string &text, const std::string &precision, int64_t &units) {
  std::tm parts{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
    return false;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  size_t at = size_t(consumed);
  int64_t fraction = 0, fractionScale = 1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      if (fractionScale < 1000000000) {
        fraction = fraction * 10 + (text[at] - '0');
        fractionScale *= 10;
      }
      ++at;
    }
  }
  std::time_t seconds;
  if (at == text.size()) {
    parts.tm_isdst = -1;
    seconds = std::mktime(&parts);
  } else if (text.compare(at, std::string::npos, "Z") == 0) {
    seconds = timegm(&parts);
  } else {
    int hours = 0, minutes = 0;
    char sign = 0;
    if (std::sscanf(text.c_str() + at, "%c%2d:%2d", &sign, &hours, &minutes) != 3 || (sign != '+' && sign != '-'))
      return false;
    seconds = timegm(&parts) - (sign == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
  }
  const int64_t perSecond = unitsPerSecond(precision);
  units = int64_t(seconds) * perSecond + fraction * perSecond / fractionScale;
  return true;
}

bool parseInteger(const std::string &text, int64_t &value) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 0);
  if (errno || *end) return false;
  value = parsed;
  return true;
}

bool parseUnsigned(const std::string &text, uint64_t &value) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end) return false;
  value = parsed;
  return true;
}

bool parseReal(const std::string &text, double &value) {
  if (text.empty()) return false;
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !*end;
}

size_t characterCount(const std::string &utf8) {
  return size_t(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A literal of an INSERT, as written.
struct Literal {
  enum Kind { Null, Number, String, Now, Bool } kind = Null;
  std::string text;       // the number (with its sign) or the string
  bool truth = false;
  Token where;            // for the error text
};

// --- statements -----------------------------------------------------------

// The index of a table's column; a name the table lacks fails the statement.
size_t columnIndex(const Server::Table &table, const std::string &column) {
  auto it = std::find_if(table.columns.begin(), table.columns.end(),
                         [&](const Server::Column &c) { return c.name == column; });
  if (it == table.columns.end()) fail(kCodeInvalidColumn, "Invalid column name: " + column);
  return size_t(it - table.columns.begin());
}

// Applies a SQLite call's result; a failure becomes the statement's error.
void check(sqlite3 *db, int rc, int32_t code = kCodeFailed) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(code, sqlite3_errmsg(db));
}

struct PreparedStatement {
  sqlite3_stmt *statement = nullptr;
  ~PreparedStatement() { sqlite3_finalize(statement); }
};

}  // namespace

// One statement being run, with the server locked.
class Statement {
 public:
  Statement(Server &server, Session &session, const std::string &sql)
      : m_server(server), m_session(session), m_sql(sql), m_cursor(m_tokens) {}

  Result *run();

 private:
  using Column = Server::Column;
  using Table = Server::Table;

  void expectEnd();
  [[noreturn]] void syntaxError() { fail(kCodeSyntaxError, near(m_sql, m_cursor.peek())); }
  void expectWord(const char *word) {
    if (!m_cursor.accept(word)) syntaxError();
  }
  void expectSymbol(char symbol) {
    if (!m_cursor.acceptSymbol(symbol)) syntaxError();
  }
  std::string name();
  std::pair<std::string, std::string> tableName();  // (database, table)
  bool ifNotExists();
  bool ifExists();
  Table &existingTable(const std::pair<std::string, std::string> &name);
  void execSqlite(const std::string &sql);

  void createDatabase();
  void dropDatabase();
  void use();
  void createTable();
  void dropTable();
  void insert();
  void createTopic();
  void dropTopic();
  Result *show();
  Result *select();

  Literal literal();
  Value valueFor(const Column &column, const Literal &literal, const std::string &precision);

  Server &m_server;
  Session &m_session;
  const std::string &m_sql;
  std::vector<Token> m_tokens;
  TokenCursor m_cursor;
  Table *m_currentTable = nullptr;  // the table whose values INSERT is reading
  // NOW, taken once per statement as the server does, in each time unit.
  std::map<std::string, int64_t> m_now;
};

void Statement::expectEnd() {
  m_cursor.acceptSymbol(';');
  if (!m_cursor.atEnd()) syntaxError();
}

std::string Statement::name() {
  const Token &token = m_cursor.peek();
  if (token.kind != Token::Word && token.kind != Token::QuotedName) syntaxError();
  const std::string text = token.kind == Token::Word ? lowered(token.text) : token.text;
  if (!isValidName(text)) fail(kCodeSyntaxError, "Invalid identifier name: " + token.text.substr(0, 64));
  m_cursor.next();
  return text;
}

std::pair<std::string, std::string> Statement::tableName() {
  std::string first = name();
  if (m_cursor.acceptSymbol('.')) return {first, name()};
  if (m_session.database.empty()) fail(kCodeNoDatabase, "Database not specified");
  return {m_session.database, first};
}

bool Statement::ifNotExists() {
  if (!m_cursor.accept("IF")) return false;
  expectWord("NOT");
  expectWord("EXISTS");
  return true;
}

bool Statement::ifExists() {
  if (!m_cursor.accept("IF")) return false;
  expectWord("EXISTS");
  return true;
}

Server::Table &Statement::existingTable(const std::pair<std::string, std::string> &name) {
  if (!m_server.m_databases.count(name.first)) fail(kCodeDatabaseNotExist, "Database not exist");
  auto it = m_server.m_tables.find(name);
  if (it == m_server.m_tables.end()) fail(kCodeTableNotExist, "Table does not exist: " + name.first + "." + name.second);
  return it->second;
}

void Statement::execSqlite(const std::string &sql) {
  char *message = nullptr;
  if (sqlite3_exec(m_server.m_sqlite, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "storage failure";
    sqlite3_free(message);
    fail(kCodeFailed, text);
  }
}

Result *Statement::run() {
  size_t faultAt = 0;
  if (!tokenize(m_sql, m_tokens, faultAt))
    fail(kCodeSyntaxError, "syntax error near \"" + m_sql.substr(faultAt, 32) + "\" (unclosed quote)");
  if (m_cursor.atEnd()) fail(kCodeSyntaxError, "syntax error near \"\" (empty statement)");

  const Token &first = m_cursor.peek();
  if (first.is("SELECT")) return select();
  if (first.is("SHOW")) return show();
  m_cursor.next();
  if (first.is("CREATE")) {
    if (m_cursor.accept("DATABASE")) {
      createDatabase();
    } else if (m_cursor.accept("TABLE")) {
      createTable();
    } else if (m_cursor.accept("TOPIC")) {
      createTopic();
    } else if (m_cursor.peek().is("STABLE")) {
      fail(kCodeSyntaxError, "super tables are not supported by the embedded server");
    } else {
      syntaxError();
    }
  } else if (first.is("DROP")) {
    if (m_cursor.accept("DATABASE")) {
      dropDatabase();
    } else if (m_cursor.accept("TABLE")) {
      dropTable();
    } else if (m_cursor.accept("TOPIC")) {
      dropTopic();
    } else {
      syntaxError();
    }
  } else if (first.is("USE")) {
    use();
  } else if (first.is("INSERT")) {
    insert();
  } else {
    fail(kCodeSyntaxError, near(m_sql, first));
  }
  return newResult(Result::Kind::Statement);
}

void Statement::createDatabase() {
  const bool quiet = ifNotExists();
  const std::string database = name();
  Server::Database settings;
  // Options come as pairs of a word and a value; PRECISION matters here, the
  // others (KEEP, VGROUPS, DURATION, ...) are accepted and have no effect.
  while (!m_cursor.atEnd() && !m_cursor.peek().isSymbol(';')) {
    const Token option = m_cursor.next();
    if (option.kind != Token::Word) fail(kCodeSyntaxError, near(m_sql, option));
    const Token value = m_cursor.next();
    if (value.kind == Token::End) fail(kCodeSyntaxError, near(m_sql, value));
    if (option.is("PRECISION")) {
      if (value.kind != Token::String || (value.text != "ms" && value.text != "us" && value.text != "ns"))
        fail(kCodeSyntaxError, "Invalid option precision: " + value.text.substr(0, 32));
      settings.precision = value.text;
    }
  }
  expectEnd();
  if (m_server.m_databases.count(database)) {
    if (quiet) return;
    fail(kCodeDatabaseExists, "Database already exists");
  }
  m_server.m_databases[database] = settings;
}

void Statement::dropDatabase() {
  const bool quiet = ifExists();
  const std::string database = name();
  expectEnd();
  if (!m_server.m_databases.count(database)) {
    if (quiet) return;
    fail(kCodeDatabaseNotExist, "Database not exist");
  }
  for (const auto &topic : m_server.m_topics)
    if (topic.second.database == database)
      fail(kCodeTopicInUse, "Topic " + topic.first + " selects from this database; drop it first");
  for (auto it = m_server.m_tables.begin(); it != m_server.m_tables.end();) {
    if (it->first.first == database) {
      execSqlite("DROP TABLE " + storageName(it->first.first, it->first.second));
      it = m_server.m_tables.erase(it);
    } else {
      ++it;
    }
  }
  m_server.m_databases.erase(database);
  if (m_session.database == database) m_session.database.clear();
}

void Statement::use() {
  const std::string database = name();
  expectEnd();
  if (!m_server.m_databases.count(database)) fail(kCodeDatabaseNotExist, "Database not exist");
  m_session.database = database;
}

void Statement::createTable() {
  const bool quiet = ifNotExists();
  const auto qualified = tableName();
  if (!m_server.m_databases.count(qualified.first)) fail(kCodeDatabaseNotExist, "Database not exist");
  Table table{qualified.first, qualified.second, {}};
  expectSymbol('(');
  do {
    Column column{name(), TSDB_DATA_TYPE_NULL, 0};
    const Token type = m_cursor.next();
    if (type.is("BINARY") || type.is("VARCHAR") || type.is("NCHAR")) {
      column.type = type.is("NCHAR") ? TSDB_DATA_TYPE_NCHAR : TSDB_DATA_TYPE_VARCHAR;
      expectSymbol('(');
      const Token length = m_cursor.next();
      int64_t bytes = 0;
      if (length.kind != Token::Number || !parseInteger(length.text, bytes) || bytes < 1 || bytes > 16382)
        fail(kCodeSyntaxError, "Invalid length of " + type.text + " column " + column.name + ": " + length.text.substr(0, 32));
      column.bytes = int32_t(bytes);
      expectSymbol(')');
    } else {
      for (const TypeName &fixed : kFixedTypes)
        if (type.is(fixed.name)) {
          column.type = fixed.type;
          column.bytes = fixed.bytes;
        }
      if (column.type == TSDB_DATA_TYPE_NULL) fail(kCodeSyntaxError, near(m_sql, type));
      if (m_cursor.accept("UNSIGNED")) {
        column.type = unsignedOf(column.type);
        if (column.type == TSDB_DATA_TYPE_NULL) fail(kCodeSyntaxError, near(m_sql, type));
      }
    }
    for (const Column &other : table.columns)
      if (other.name == column.name) fail(kCodeInvalidColumn, "Duplicated column names: " + column.name);
    table.columns.push_back(column);
  } while (m_cursor.acceptSymbol(','));
  expectSymbol(')');
  if (m_cursor.peek().is("TAGS")) fail(kCodeSyntaxError, "super tables are not supported by the embedded server");
  expectEnd();
  if (table.columns.front().type != TSDB_DATA_TYPE_TIMESTAMP)
    fail(kCodeSyntaxError, "The first column must be of type TIMESTAMP");
  if (m_server.m_tables.count(qualified)) {
    if (quiet) return;
    fail(kCodeTableExists, "Table already exists");
  }

  // The first column is the primary key, as in TDengine: rows come back in
  // time order, and a row with a time already stored replaces that row.
  std::string ddl = "CREATE TABLE " + storageName(table.database, table.name) + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i) ddl += ", ";
    ddl += quotedIdentifier(table.columns[i].name) + " " + declaredType(table.columns[i]);
    if (i == 0) ddl += " PRIMARY KEY";
  }
  ddl += ") WITHOUT ROWID";
  execSqlite(ddl);
  m_server.m_tables[qualified] = std::move(table);
}

void Statement::dropTable() {
  const bool quiet = ifExists();
  const auto qualified = tableName();
  expectEnd();
  if (!m_server.m_tables.count(qualified)) {
    if (quiet) return;
    existingTable(qualified);
  }
  for (const auto &topic : m_server.m_topics)
    if (topic.second.database == qualified.first && topic.second.table == qualified.second)
      fail(kCodeTopicInUse, "Topic " + topic.first + " selects from this table; drop it first");
  execSqlite("DROP TABLE " + storageName(qualified.first, qualified.second));
  m_server.m_tables.erase(qualified);
}

Literal Statement::literal() {
  Literal literal;
  literal.where = m_cursor.peek();
  const Token &token = m_cursor.peek();
  if (token.isSymbol('+') || token.isSymbol('-')) {
    const bool negative = token.isSymbol('-');
    m_cursor.next();
    if (m_cursor.peek().kind != Token::Number) syntaxError();
    literal.kind = Literal::Number;
    literal.text = (negative ? "-" : "") + m_cursor.next().text;
  } else if (token.kind == Token::Number) {
    literal.kind = Literal::Number;
    literal.text = m_cursor.next().text;
  } else if (token.kind == Token::String) {
    literal.kind = Literal::String;
    literal.text = m_cursor.next().text;
  } else if (token.is("NULL")) {
    m_cursor.next();
  } else if (token.is("TRUE") || token.is("FALSE")) {
    literal.kind = Literal::Bool;
    literal.truth = token.is("TRUE");
    m_cursor.next();
  } else if (token.is("NOW")) {
    m_cursor.next();
    if (m_cursor.acceptSymbol('(')) expectSymbol(')');
    literal.kind = Literal::Now;  // its text: empty, or the offset with its sign
    if (m_cursor.peek().isSymbol('+') || m_cursor.peek().isSymbol('-')) {
      const bool negative = m_cursor.next().isSymbol('-');
      const Token &duration = m_cursor.next();
      literal.text = (negative ? "-" : "+") + duration.text;
    }
  } else {
    syntaxError();
  }
  return literal;
}

Value Statement::valueFor(const Column &column, const Literal &literal, const std::string &precision) {
  Value value;
  const auto wrong = [&]() {
    fail(kCodeWrongValue, "Invalid value for " + declaredType(column) + " column " + column.name + ": " +
                              near(m_sql, literal.where).substr(std::strlen("syntax error near ")));
  };
  if (literal.kind == Literal::Null) {
    if (column.type == TSDB_DATA_TYPE_TIMESTAMP && &column == &m_currentTable->columns.front())
      fail(kCodeWrongValue, "The primary timestamp column " + column.name + " cannot be NULL");
    return value;
  }
  switch (column.type) {
    case TSDB_DATA_TYPE_TIMESTAMP: {
      value.kind = Value::Integer;
      if (literal.kind == Literal::Now) {
        int64_t offset = 0;
        if (!literal.text.empty() && !parseDuration(literal.text.substr(1), precision, offset)) wrong();
        auto taken = m_now.find(precision);
        if (taken == m_now.end()) taken = m_now.emplace(precision, now(precision)).first;
        value.integer = taken->second + (!literal.text.empty() && literal.text[0] == '-' ? -offset : offset);
      } else if (literal.kind == Literal::Number) {
        if (!parseInteger(literal.text, value.integer)) wrong();
      } else if (literal.kind == Literal::String) {
        if (!parseDateTime(literal.text, precision, value.integer) && !parseInteger(literal.text, value.integer)) wrong();
      } else {
        wrong();
      }
      return value;
    }
    case TSDB_DATA_TYPE_BOOL:
      value.kind = Value::Integer;
      if (literal.kind == Literal::Bool) {
        value.integer = literal.truth;
      } else if (literal.kind == Literal::String && (lowered(literal.text) == "true" || lowered(literal.text) == "false")) {
        value.integer = lowered(literal.text) == "true";
      } else if (literal.kind == Literal::Number && parseInteger(literal.text, value.integer)) {
        value.integer = value.integer != 0;
      } else {
        wrong();
      }
      return value;
    case TSDB_DATA_TYPE_FLOAT:
    case TSDB_DATA_TYPE_DOUBLE:
      value.kind = Value::Real;
      if ((literal.kind != Literal::Number && literal.kind != Literal::String) || !parseReal(literal.text, value.real) ||
          !std::isfinite(value.real) || (column.type == TSDB_DATA_TYPE_FLOAT && std::fabs(value.real) > FLT_MAX))
        wrong();
      return value;
    case TSDB_DATA_TYPE_VARCHAR:
    case TSDB_DATA_TYPE_NCHAR: {
      if (literal.kind != Literal::String && literal.kind != Literal::Number) wrong();
      const size_t length = column.type == TSDB_DATA_TYPE_NCHAR ? characterCount(literal.text) : literal.text.size();
      if (length > size_t(column.bytes))
        fail(kCodeValueTooLong, "Value too long for column " + column.name + ": " + std::to_string(length) + " " +
                                    (column.type == TSDB_DATA_TYPE_NCHAR ? "characters" : "bytes") + ", " +
                                    declaredType(column) + " holds " + std::to_string(column.bytes));
      value.kind = Value::Text;
      value.text = literal.text;
      return value;
    }
    default: break;
  }

  // The integer types, with their ranges.
  if (literal.kind != Literal::Number && literal.kind != Literal::String) wrong();
  value.kind = Value::Integer;
  if (column.type == TSDB_DATA_TYPE_UBIGINT) {
    uint64_t unsignedValue = 0;
    if (!parseUnsigned(literal.text, unsignedValue)) wrong();
    value.integer = int64_t(unsignedValue);
    return value;
  }
  if (!parseInteger(literal.text, value.integer)) wrong();
  int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
  switch (column.type) {
    case TSDB_DATA_TYPE_TINYINT: low = -128, high = 127; break;
    case TSDB_DATA_TYPE_SMALLINT: low = -32768, high = 32767; break;
    case TSDB_DATA_TYPE_INT: low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max(); break;
    case TSDB_DATA_TYPE_UTINYINT: low = 0, high = 255; break;
    case TSDB_DATA_TYPE_USMALLINT: low = 0, high = 65535; break;
    case TSDB_DATA_TYPE_UINT: low = 0, high = 4294967295LL; break;
    default: break;
  }
  if (value.integer < low || value.integer > high) wrong();
  return value;
}

void Statement::insert() {
  expectWord("INTO");
  // Every row of every table is checked before anything is stored; then all
  // go in one transaction, so a failing statement leaves nothing behind.
  struct TableRows {
    Table *table;
    std::vector<std::vector<Value>> rows;
  };
  std::vector<TableRows> pending;
  do {
    Table &table = existingTable(tableName());
    m_currentTable = &table;
    const std::string &precision = m_server.m_databases[table.database].precision;
    std::vector<size_t> targets;
    if (m_cursor.acceptSymbol('(')) {
      do {
        targets.push_back(columnIndex(table, name()));
      } while (m_cursor.acceptSymbol(','));
      expectSymbol(')');
      if (std::find(targets.begin(), targets.end(), 0) == targets.end())
        fail(kCodeInvalidColumn, "The primary timestamp column " + table.columns.front().name + " must be given");
    } else {
      for (size_t i = 0; i < table.columns.size(); ++i) targets.push_back(i);
    }
    expectWord("VALUES");
    TableRows rows{&table, {}};
    do {
      expectSymbol('(');
      std::vector<Value> row(table.columns.size());
      size_t given = 0;
      do {
        const Literal value = literal();
        if (given >= targets.size()) fail(kCodeSyntaxError, "Illegal number of columns: " + near(m_sql, value.where));
        const Column &column = table.columns[targets[given]];
        row[targets[given]] = valueFor(column, value, precision);
        ++given;
      } while (m_cursor.acceptSymbol(','));
      if (given != targets.size())
        fail(kCodeSyntaxError, "Illegal number of columns: " + std::to_string(given) + " values for " +
                                   std::to_string(targets.size()) + " columns");
      expectSymbol(')');
      rows.rows.push_back(std::move(row));
    } while (m_cursor.peek().isSymbol('('));
    pending.push_back(std::move(rows));
  } while (!m_cursor.atEnd() && !m_cursor.peek().isSymbol(';'));
  expectEnd();

  sqlite3 *db = m_server.m_sqlite;
  execSqlite("BEGIN");
  try {
    for (const TableRows &rows : pending) {
      const Table &table = *rows.table;
      std::string sql = "INSERT OR REPLACE INTO " + storageName(table.database, table.name) + " VALUES (";
      for (size_t i = 0; i < table.columns.size(); ++i) sql += i ? ", ?" : "?";
      sql += ")";
      PreparedStatement insert;
      check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &insert.statement, nullptr));
      for (const std::vector<Value> &row : rows.rows) {
        sqlite3_reset(insert.statement);
        for (size_t i = 0; i < row.size(); ++i) {
          const Value &value = row[i];
          const int at = int(i + 1);
          switch (value.kind) {
            case Value::Null: check(db, sqlite3_bind_null(insert.statement, at)); break;
            case Value::Integer: check(db, sqlite3_bind_int64(insert.statement, at, value.integer)); break;
            case Value::Real: check(db, sqlite3_bind_double(insert.statement, at, value.real)); break;
            case Value::Text:
              check(db, sqlite3_bind_text(insert.statement, at, value.text.data(), int(value.text.size()), SQLITE_TRANSIENT));
              break;
          }
        }
        check(db, sqlite3_step(insert.statement));
      }
    }
    execSqlite("COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }

  // Each topic over a table gets the table's new rows as one message, with
  // the topic's columns, on the topic's partitions in turn: the consumers of
  // a group share them, and each consumer still sees them in order.
  for (const TableRows &rows : pending) {
    const Table &table = *rows.table;
    for (const auto &entry : m_server.m_topics) {
      const Server::Topic &topic = entry.second;
      if (topic.database != table.database || topic.table != table.name) continue;
      Block block;
      for (size_t column : topic.columns)
        block.fields.push_back(field(table.columns[column].name, int8_t(table.columns[column].type), table.columns[column].bytes));
      for (const std::vector<Value> &row : rows.rows) {
        std::vector<Cell> cells;
        for (size_t column : topic.columns) cells.push_back(cellOf(table.columns[column], row[column]));
        block.rows.push_back(std::move(cells));
      }
      Broker::instance().publish(topic.name, storeMessage(Message{std::move(block)}), -1);
    }
  }
}

void Statement::createTopic() {
  const bool quiet = ifNotExists();
  const std::string topicName = name();
  expectWord("AS");
  const size_t selectAt = m_cursor.peek().offset;
  expectWord("SELECT");
  std::vector<std::string> columns;
  if (!m_cursor.acceptSymbol('*')) {
    do columns.push_back(name());
    while (m_cursor.acceptSymbol(','));
  }
  expectWord("FROM");
  Table &table = existingTable(tableName());
  m_cursor.acceptSymbol(';');
  if (!m_cursor.atEnd())
    fail(kCodeSyntaxError, near(m_sql, m_cursor.peek()) + " (the embedded server's topics select columns of one table)");
  if (m_server.m_topics.count(topicName) || Broker::instance().hasTopic(topicName)) {
    if (quiet) return;
    fail(kCodeTopicExists, "Topic already exists");
  }
  Server::Topic topic{topicName, table.database, table.name, {}, m_sql.substr(selectAt)};
  if (columns.empty()) {
    for (size_t i = 0; i < table.columns.size(); ++i) topic.columns.push_back(i);
  } else {
    for (const std::string &column : columns) topic.columns.push_back(columnIndex(table, column));
  }
  Broker::instance().createTopic(topicName, kTopicPartitions);
  m_server.m_topics[topicName] = std::move(topic);
}

void Statement::dropTopic() {
  const bool quiet = ifExists();
  const std::string topicName = name();
  expectEnd();
  const int32_t code = Broker::instance().dropTopic(topicName);
  if (code == kCodeTopicNotExist && quiet) return;
  if (code == kCodeTopicInUse) fail(code, "Topic " + topicName + " has consumers subscribed; it cannot be dropped");
  if (code) fail(code, "Topic not exist");
  m_server.m_topics.erase(topicName);
}

namespace {

// A statement result holding the rows of one block.
Result *rowsResult(Block block) {
  Result *result = newResult(Result::Kind::Statement);
  result->data = storeMessage(Message{std::move(block)});
  return result;
}

}  // namespace

Result *Statement::show() {
  m_cursor.next();  // SHOW
  Block block;
  if (m_cursor.accept("DATABASES")) {
    expectEnd();
    block.fields = {field("name", TSDB_DATA_TYPE_VARCHAR, 64), field("precision", TSDB_DATA_TYPE_VARCHAR, 2)};
    for (const char *system : {"information_schema", "performance_schema"})
      block.rows.push_back({std::string(system), std::string("ms")});
    for (const auto &database : m_server.m_databases)
      block.rows.push_back({database.first, database.second.precision});
  } else if (m_cursor.accept("TOPICS")) {
    expectEnd();
    block.fields = {field("topic_name", TSDB_DATA_TYPE_VARCHAR, 192), field("db_name", TSDB_DATA_TYPE_VARCHAR, 64),
                    field("sql", TSDB_DATA_TYPE_VARCHAR, 1024)};
    // Topics made through SQL, and those that a test made in the broker.
    for (const std::string &topicName : Broker::instance().topicNames()) {
      auto it = m_server.m_topics.find(topicName);
      block.rows.push_back({topicName, it != m_server.m_topics.end() ? Cell(it->second.database) : std::nullopt,
                            it != m_server.m_topics.end() ? Cell(it->second.sql) : std::nullopt});
    }
  } else if (m_cursor.accept("TABLES")) {
    expectEnd();
    if (m_session.database.empty()) fail(kCodeNoDatabase, "Database not specified");
    block.fields = {field("table_name", TSDB_DATA_TYPE_VARCHAR, 192)};
    for (const auto &table : m_server.m_tables)
      if (table.first.first == m_session.database) block.rows.push_back({table.first.second});
  } else {
    syntaxError();
  }
  return rowsResult(std::move(block));
}

namespace {

// Lets a query read the server's tables and compute, and nothing else: no
// PRAGMA, ATTACH, read of SQLite's own schema or change of any kind can run
// in what reaches SQLite as a SELECT.
int readOnly(void *tables, int action, const char *table, const char *, const char *, const char *) {
  switch (action) {
    case SQLITE_READ: {
      const auto &known = *static_cast<const std::map<std::pair<std::string, std::string>, Server::Table> *>(tables);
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
  // The table after the first FROM outside parentheses is named as SQLite
  // stores it; the rest of the query goes to SQLite as written, since running
  // it is what the statement asks for.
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

  sqlite3 *db = m_server.m_sqlite;
  PreparedStatement select;
  const char *tail = nullptr;
  sqlite3_set_authorizer(db, readOnly, &m_server.m_tables);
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

  const int columnCount = sqlite3_column_count(select.statement);
  std::vector<Column> columns(static_cast<size_t>(columnCount));
  std::vector<bool> declared(static_cast<size_t>(columnCount));
  for (int i = 0; i < columnCount; ++i) {
    columns[size_t(i)].name = sqlite3_column_name(select.statement, i);
    declared[size_t(i)] = parseDeclaredType(sqlite3_column_decltype(select.statement, i), columns[size_t(i)]);
  }
  std::vector<std::vector<Value>> rows;
  int step;
  while ((step = sqlite3_step(select.statement)) == SQLITE_ROW) {
    std::vector<Value> row(static_cast<size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i) {
      Value &value = row[size_t(i)];
      switch (sqlite3_column_type(select.statement, i)) {
        case SQLITE_INTEGER:
          value.kind = Value::Integer;
          value.integer = sqlite3_column_int64(select.statement, i);
          break;
        case SQLITE_FLOAT:
          value.kind = Value::Real;
          value.real = sqlite3_column_double(select.statement, i);
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          value.kind = Value::Text;
          const auto *bytes = static_cast<const char *>(sqlite3_column_blob(select.statement, i));
          value.text.assign(bytes ? bytes : "", size_t(sqlite3_column_bytes(select.statement, i)));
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

// --- the server -----------------------------------------------------------

Server &Server::instance() {
  static Server *server = new Server;  // never destroyed: connections may be used during exit
  return *server;
}

Server::Server() {
  if (sqlite3_open_v2(":memory:", &m_sqlite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "stand-in: the embedded server's storage could not be opened: %s\n", sqlite3_errmsg(m_sqlite));
  }
  // Nothing a statement sends may load code or reach files.
  sqlite3_db_config(m_sqlite, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  resetLocked();
}

void Server::resetLocked() {
  for (const auto &table : m_tables)
    sqlite3_exec(m_sqlite, ("DROP TABLE " + storageName(table.first.first, table.first.second)).c_str(), nullptr,
                 nullptr, nullptr);
  m_tables.clear();
  m_databases.clear();
  m_topics.clear();
  m_accounts.clear();
  const char *rootPassword = std::getenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  m_accounts["root"] = rootPassword ? rootPassword : "";
}

void Server::reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  resetLocked();
}

void Server::addAccount(const std::string &user, const std::string &password) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_accounts[user] = password;
}

int32_t Server::login(const std::string &user, const std::string &password, const std::string &database,
                      Session &session, std::string &error) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto account = m_accounts.find(user);
  if (account == m_accounts.end() || account->second != password) {
    error = "Authentication failure";
    return kCodeAuthFailure;
  }
  if (!database.empty() && !m_databases.count(lowered(database))) {
    error = "Database not exist";
    return kCodeDatabaseNotExist;
  }
  session.user = user;
  session.database = lowered(database);
  return 0;
}

Result *Server::execute(Session &session, const std::string &sql) {
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    return Statement(*this, session, sql).run();
  } catch (const SqlError &error) {
    Result *result = newResult(Result::Kind::Statement);
    result->code = error.code;
    result->error = error.text;
    return result;
  }
}

}  // namespace standin
