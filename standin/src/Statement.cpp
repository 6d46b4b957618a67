#include "Statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace standin {

[[noreturn]] void fail(int32_t code, std::string text) { throw SqlError{code, std::move(text)}; }

std::string near(const std::string &sql, const Token &token) {
  std::string rest = sql.substr(std::min(token.offset, sql.size()), 32);
  return "syntax error near \"" + rest + "\"";
}

std::string lowered(std::string text) {
  for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isValidName(const std::string &name) {
  if (name.empty() || name.size() > 192 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string quotedIdentifier(const std::string &name) { return "\"" + name + "\""; }

// A database and a table name joined by a dot, both accepted by isValidName.
std::string storageName(const std::string &database, const std::string &table) {
  return quotedIdentifier(database + "." + table);
}

size_t columnIndex(const Table &table, const std::string &column) {
  auto it = std::find_if(table.columns.begin(), table.columns.end(), [&](const Column &c) { return c.name == column; });
  if (it == table.columns.end()) fail(kCodeInvalidColumn, "Invalid column name: " + column);
  return size_t(it - table.columns.begin());
}

void check(sqlite3 *db, int rc, int32_t code) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(code, sqlite3_errmsg(db));
}

PreparedStatement::~PreparedStatement() { sqlite3_finalize(statement); }

Result *rowsResult(Block block) {
  Result *result = newResult(Result::Kind::Statement);
  result->data = storeMessage(Message{std::move(block)});
  return result;
}

namespace {

// Which handler runs a statement, by its first one or two words.
struct Handler {
  const char *first;
  const char *second;  // null when the first word decides
  Result *(Statement::*run)();
};

const Handler kHandlers[] = {
    {"SELECT", nullptr, &Statement::select},
    {"INSERT", nullptr, &Statement::insert},
    {"SHOW", nullptr, &Statement::show},
    {"USE", nullptr, &Statement::use},
    {"CREATE", "DATABASE", &Statement::createDatabase},
    {"CREATE", "TABLE", &Statement::createTable},
    {"CREATE", "STABLE", &Statement::createSuperTable},
    {"CREATE", "TOPIC", &Statement::createTopic},
    {"DROP", "DATABASE", &Statement::dropDatabase},
    {"DROP", "TABLE", &Statement::dropTable},
    {"DROP", "TOPIC", &Statement::dropTopic},
};

}  // namespace

Result *Statement::run() {
  size_t faultAt = 0;
  if (!tokenize(m_sql, m_tokens, faultAt))
    fail(kCodeSyntaxError, "syntax error near \"" + m_sql.substr(faultAt, 32) + "\" (unclosed quote)");
  if (m_cursor.atEnd()) fail(kCodeSyntaxError, "syntax error near \"\" (empty statement)");

  const Token &first = m_cursor.peek();
  bool firstWordKnown = false;
  for (const Handler &handler : kHandlers) {
    if (!first.is(handler.first)) continue;
    firstWordKnown = true;
    if (handler.second && !m_cursor.peek(1).is(handler.second)) continue;
    m_cursor.next();
    if (handler.second) m_cursor.next();
    return (this->*handler.run)();
  }
  // A known first word with an unknown second one is wrong at the second.
  if (firstWordKnown) m_cursor.next();
  syntaxError();
}

Result *Statement::done() { return newResult(Result::Kind::Statement); }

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

TableName Statement::tableName() {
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

Table &Statement::existingTable(const TableName &name) {
  if (!m_catalog.databases.count(name.first)) fail(kCodeDatabaseNotExist, "Database not exist");
  auto it = m_catalog.tables.find(name);
  if (it == m_catalog.tables.end()) fail(kCodeTableNotExist, "Table does not exist: " + name.first + "." + name.second);
  return it->second;
}

void Statement::execSqlite(const std::string &sql) {
  char *message = nullptr;
  if (sqlite3_exec(m_catalog.sqlite, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "storage failure";
    sqlite3_free(message);
    fail(kCodeFailed, text);
  }
}

}  // namespace standin
