/*
 * Picks the handler for one SQL statement by its leading words and supplies the helpers for names,
 * storage and row layout. run() tokenizes the text and leaves the cursor just behind the words
 * that chose the handler, from where helpers such as name() and tableName() read on. Faults leave
 * as a thrown SqlError, and the cursor is not put back. createStorage() and dropStorage()
 * translate a table's kind into SQLite tables and views and must agree on them; neither changes
 * the catalog's own entries.
 */
#include "Statement.h"

#include "Broker.h"


#include <algorithm>
#include <cctype>

namespace standin {

std::string near(const std::string &sql, const Token &token) {
  // At most 32 bytes are quoted. The offset is clamped because substr throws when it starts past
  // the end.
  std::string rest = sql.substr(std::min(token.offset, sql.size()), 32);
  return "syntax error near \"" + rest + "\"";
}

std::string lowered(std::string text) {
  // The cast matters for bytes above 127: tolower is undefined for a negative char.
  for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Accepts 1 to 192 letters, digits and underscores, not starting with a digit. Shutting out
// quotes, dots and '#' is what lets names go into SQL text unescaped and keeps "#rows" and "#tags"
// from clashing with a table's own name.
bool isValidName(const std::string &name) {
  if (name.empty() || name.size() > 192 || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string quotedIdentifier(const std::string &name) { return "\"" + name + "\""; }

// A database and a table name joined by a dot, both accepted by isValidName.
std::string storageName(const std::string &database, const std::string &table) {
  // The quotes enclose the whole pair, so SQLite sees one identifier, "db.t", and not a table in
  // an attached schema.
  return quotedIdentifier(database + "." + table);
}

// Searches the columns only: a tag or tbname is refused here, while sourceIndex() finds them.
size_t columnIndex(const Table &table, const std::string &column) {
  auto it = std::find_if(table.columns.begin(), table.columns.end(), [&](const Column &c) { return c.name == column; });
  if (it == table.columns.end()) fail(kCodeInvalidColumn, "Invalid column name: " + column);
  return size_t(it - table.columns.begin());
}

// Numbers columns first, then tags, then tbname: with 3 columns and 2 tags, columns are 0 to 2,
// tags 3 and 4, tbname 5. sourceColumn() and sourceValue() decode the same order, so the three
// change together.
size_t sourceIndex(const Table &table, const std::string &name) {
  for (size_t i = 0; i < table.columns.size(); ++i)
    if (table.columns[i].name == name) return i;
  for (size_t i = 0; i < table.tags.size(); ++i)
    if (table.tags[i].name == name) return table.columns.size() + i;
  if (name == "tbname") return table.columns.size() + table.tags.size();
  fail(kCodeInvalidColumn, "Invalid column name: " + name);
}

Column sourceColumn(const Table &table, size_t index) {
  if (index < table.columns.size()) return table.columns[index];
  index -= table.columns.size();
  if (index < table.tags.size()) return table.tags[index];
  return Column{"tbname", TSDB_DATA_TYPE_VARCHAR, 192};
}

// `row` holds the values of the columns alone and needs one for each; tags and the name come from
// the table. A tag without a stored value reads as null.
const Value &sourceValue(const Table &table, const std::vector<Value> &row, size_t index) {
  if (index < table.columns.size()) return row[index];
  index -= table.columns.size();
  static const Value kNull;
  if (index < table.tags.size()) return index < table.tagValues.size() ? table.tagValues[index] : kNull;
  // Static storage because a reference is returned. The next tbname lookup on the same thread
  // overwrites it, so a caller that keeps the value copies it.
  thread_local Value name;
  name.kind = Value::Text;
  name.text = table.name;
  return name;
}

int partitionOf(const Table &table, int vgroups) {
  // FNV-1a: the same partition in every process and build (std::hash may
  // differ between them).
  uint32_t hash = 2166136261u;
  // The uint8_t cast gives the same hash whether char is signed or not, and the multiplication
  // wraps at 32 bits by design.
  for (const char c : table.database + "." + table.name) hash = (hash ^ uint8_t(c)) * 16777619u;
  // The result lies between 0 and vgroups - 1; a count of zero or less is treated as 1, which
  // avoids a division by zero.
  return int(hash % uint32_t(std::max(1, vgroups)));
}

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

// Searched from the top, first match wins. A row with a null second word would hide later rows
// with the same first word.
const Handler kHandlers[] = {
    {"SELECT", nullptr, &Statement::select},
    {"INSERT", nullptr, &Statement::insert},
    {"SHOW", nullptr, &Statement::show},
    {"USE", nullptr, &Statement::use},
    {"DESCRIBE", nullptr, &Statement::describe},
    {"DESC", nullptr, &Statement::describe},
    {"CREATE", "DATABASE", &Statement::createDatabase},
    {"ALTER", "DATABASE", &Statement::alterDatabase},
    {"CREATE", "TABLE", &Statement::createTable},
    {"CREATE", "STABLE", &Statement::createSuperTable},
    {"CREATE", "TOPIC", &Statement::createTopic},
    {"DROP", "DATABASE", &Statement::dropDatabase},
    {"DROP", "TABLE", &Statement::dropTable},
    {"DROP", "STABLE", &Statement::dropSuperTable},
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
    // "DROP INDEX" passes over the DROP rows this way and is reported at INDEX, whereas an unknown
    // first word is reported at itself.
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
  // One closing semicolon is optional; a second one, or another statement after it, is a syntax
  // error.
  m_cursor.acceptSymbol(';');
  if (!m_cursor.atEnd()) syntaxError();
}

std::string Statement::name() {
  const Token &token = m_cursor.peek();
  if (token.kind != Token::Word && token.kind != Token::QuotedName) syntaxError();
  // An unquoted name is folded to lower case, a quoted one keeps its case: Meters becomes meters
  // only without quotes.
  const std::string text = token.kind == Token::Word ? lowered(token.text) : token.text;
  if (!isValidName(text)) fail(kCodeSyntaxError, "Invalid identifier name: " + token.text.substr(0, 64));
  m_cursor.next();
  return text;
}

TableName Statement::tableName() {
  std::string first = name();
  // "power.meters" gives {power, meters}; "meters" alone takes the session's database. Whether
  // either exists is left to existingTable().
  if (m_cursor.acceptSymbol('.')) return {first, name()};
  if (m_session.database.empty()) fail(kCodeNoDatabase, "Database not specified");
  return {m_session.database, first};
}

bool Statement::ifNotExists() {
  // Once IF is taken the rest of the clause is required, so an unquoted IF cannot serve as a name
  // here.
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
  // Entries of m_newTables are found before those of the catalog.
  auto created = m_newTables.find(name);
  if (created != m_newTables.end()) return created->second;
  auto it = m_catalog.tables.find(name);
  if (it == m_catalog.tables.end()) fail(kCodeTableNotExist, "Table does not exist: " + name.first + "." + name.second);
  return it->second;
}

void Statement::createStorage(const Table &table) {
  const std::string stored = storageName(table.database, table.name);
  // Both helpers start each item with a comma, so a list can follow an earlier item and an empty
  // one adds nothing.
  auto columnsOf = [](const std::vector<Column> &columns, const char *prefix) {
    std::string list;
    for (const Column &column : columns) list += std::string(", ") + prefix + quotedIdentifier(column.name);
    return list;
  };
  auto definitions = [](const std::vector<Column> &columns) {
    std::string list;
    for (const Column &column : columns) list += ", " + quotedIdentifier(column.name) + " " + declaredType(column);
    return list;
  };
  const std::string nameType = declaredType(Column{"tbname", TSDB_DATA_TYPE_VARCHAR, 192});
  switch (table.kind) {
    case Table::Kind::Normal: {
      // The first column is the primary key, as in TDengine: rows come back
      // in time order, and a row with a time already stored replaces it.
      std::string ddl = "CREATE TABLE " + stored + " (" + quotedIdentifier(table.columns[0].name) + " " +
                        declaredType(table.columns[0]) + " PRIMARY KEY";
      // WITHOUT ROWID stores the rows in key order. The table needs at least one column, as the
      // first is taken out for the key.
      ddl += definitions({table.columns.begin() + 1, table.columns.end()}) + ") WITHOUT ROWID";
      execSqlite(ddl);
      break;
    }
    case Table::Kind::Super: {
      const std::string rows = storageName(table.database, table.name + "#rows");
      const std::string tags = storageName(table.database, table.name + "#tags");
      // The key pairs the child's name with the time, so two children can each hold a row for the
      // same time.
      execSqlite("CREATE TABLE " + rows + " (\"tbname\" " + nameType + definitions(table.columns) +
                 ", PRIMARY KEY (\"tbname\", " + quotedIdentifier(table.columns[0].name) + ")) WITHOUT ROWID");
      execSqlite("CREATE TABLE " + tags + " (\"tbname\" " + nameType + " PRIMARY KEY" + definitions(table.tags) +
                 ") WITHOUT ROWID");
      // substr(2) cuts the leading comma. The view's order is that of sourceIndex(): columns,
      // tags, tbname. The inner join shows a row only when its child has a tags row.
      execSqlite("CREATE VIEW " + stored + " AS SELECT " + columnsOf(table.columns, "r.").substr(2) +
                 columnsOf(table.tags, "t.") + ", r.\"tbname\" AS \"tbname\" FROM " + rows + " r JOIN " + tags +
                 " t ON t.\"tbname\" = r.\"tbname\"");
      break;
    }
    case Table::Kind::Child: {
      // The name is one that isValidName accepted, so it may stand as a
      // literal in the view's text.
      std::string sql = "INSERT INTO " + storageName(table.database, table.superTable + "#tags") + " VALUES (?";
      // With 2 tags this makes (?, ?, ?): the name binds at 1, the tags at 2 and 3. A parameter
      // left unbound is stored as NULL.
      for (size_t i = 0; i < table.tags.size(); ++i) sql += ", ?";
      PreparedStatement insert(m_catalog.sqlite, sql + ")");
      insert.text(1, table.name);
      for (size_t i = 0; i < table.tagValues.size(); ++i) insert.value(int(i + 2), table.tagValues[i]);
      insert.step();
      // A child has no table of its own, only a filter on the super table's view, which therefore
      // has to exist first.
      execSqlite("CREATE VIEW " + stored + " AS SELECT * FROM " + storageName(table.database, table.superTable) +
                 " WHERE \"tbname\" = '" + table.name + "'");
      break;
    }
  }
}

void Statement::dropStorage(const Table &table) {
  const std::string stored = storageName(table.database, table.name);
  switch (table.kind) {
    case Table::Kind::Normal: execSqlite("DROP TABLE " + stored); break;
    case Table::Kind::Super:
      // Only the children's views need dropping, as their rows and tags go with the two tables
      // below.
      for (const auto &entry : m_catalog.tables)
        if (entry.second.database == table.database && entry.second.superTable == table.name)
          execSqlite("DROP VIEW " + storageName(table.database, entry.second.name));
      execSqlite("DROP VIEW " + stored);
      execSqlite("DROP TABLE " + storageName(table.database, table.name + "#rows"));
      execSqlite("DROP TABLE " + storageName(table.database, table.name + "#tags"));
      break;
    case Table::Kind::Child:
      execSqlite("DROP VIEW " + stored);
      // Rows left behind would show up in a later child of the same name, and a leftover tags row
      // would collide with its primary key.
      for (const char *part : {"#rows", "#tags"})
        execSqlite("DELETE FROM " + storageName(table.database, table.superTable + part) + " WHERE \"tbname\" = '" +
                   table.name + "'");
      break;
  }
}

void Statement::dropStorage(const std::string &database) {
  // Children are skipped because dropping their super table removes their views, and a second DROP
  // VIEW would fail.
  for (const auto &entry : m_catalog.tables)
    if (entry.first.first == database && entry.second.kind != Table::Kind::Child) dropStorage(entry.second);
}

int Statement::partitionOf(const Table &table) const {
  auto database = m_catalog.databases.find(table.database);
  // A database missing from the catalog counts as having the default number of vgroups.
  return standin::partitionOf(table, database == m_catalog.databases.end() ? Database{}.vgroups : database->second.vgroups);
}

void Statement::execSqlite(const std::string &sql) { execute(m_catalog.sqlite, sql); }

}  // namespace standin
