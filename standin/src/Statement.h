// One statement of the embedded server, run with the server locked: the
// tokens and the helpers that every statement family shares. Each family
// has a file of its own: Definitions.cpp (databases, tables, topics, USE,
// SHOW), Inserts.cpp (INSERT) and Selects.cpp (SELECT); Statement.cpp
// dispatches a statement by its first words to its handler.
#pragma once

#include "Catalog.h"
#include "Results.h"
#include "Sqlite.h"
#include "SqlTokens.h"
#include "Values.h"

#include <map>
#include <string>
#include <vector>

namespace standin {

class Broker;

// The statement's text from a token on, as the real server quotes it.
std::string near(const std::string &sql, const Token &token);

std::string lowered(std::string text);

// Names of databases, tables, columns and topics: letters, digits and
// underscores, not starting with a digit, at most 192 bytes. Only such names
// are ever written into SQL for SQLite (quoted), so no name can change what
// a statement does.
bool isValidName(const std::string &name);
// A quoted identifier for SQLite, from a name that isValidName accepted.
std::string quotedIdentifier(const std::string &name);
// The name under which SQLite stores a table.
std::string storageName(const std::string &database, const std::string &table);

// The index of a table's column; a name the table lacks fails the statement.
size_t columnIndex(const Table &table, const std::string &column);
// The index of what a row of the table gives under `name`: its columns,
// then its tags, then tbname, in that order.
size_t sourceIndex(const Table &table, const std::string &name);
// The column behind such an index, and its value in a row of the table.
Column sourceColumn(const Table &table, size_t index);
const Value &sourceValue(const Table &table, const std::vector<Value> &row, size_t index);

// The vgroup (a topic's partition, from 0) that a table lives in, of its
// database's `vgroups`: fixed by a hash of its database and name, the same
// in every process and build, as a real server places every table, normal
// or child, in one vgroup.
int partitionOf(const Table &table, int vgroups);

// A statement result holding the rows of one block.
Result *rowsResult(Block block);

// A literal of an INSERT, as written.
struct Literal {
  enum Kind { Null, Number, String, Now, Bool } kind = Null;
  std::string text;  // the number (with its sign) or the string
  bool truth = false;
  Token where;  // for the error text
};

class Statement {
 public:
  Statement(Catalog &catalog, Broker &broker, Session &session, const std::string &sql)
      : m_catalog(catalog), m_broker(broker), m_session(session), m_sql(sql), m_cursor(m_tokens) {}

  // Runs the statement: a new result handle, or an SqlError thrown.
  Result *run();

  // The handlers, one per statement form; each starts after the words that
  // chose it. Definitions.cpp:
  Result *createDatabase();
  Result *alterDatabase();
  Result *dropDatabase();
  Result *use();
  Result *createTable();
  Result *createSuperTable();
  Result *dropTable();
  Result *dropSuperTable();
  Result *describe();
  Result *createTopic();
  Result *dropTopic();
  Result *show();
  // Inserts.cpp:
  Result *insert();
  // Selects.cpp:
  Result *select();

 private:
  // The rows that an INSERT gives one table.
  struct TableRows {
    Table *table;
    std::vector<std::vector<Value>> rows;
  };

  void expectEnd();
  [[noreturn]] void syntaxError() { fail(kCodeSyntaxError, near(m_sql, m_cursor.peek())); }
  void expectWord(const char *word) {
    if (!m_cursor.accept(word)) syntaxError();
  }
  void expectSymbol(char symbol) {
    if (!m_cursor.acceptSymbol(symbol)) syntaxError();
  }
  std::string name();
  TableName tableName();
  std::vector<Column> columnList();
  bool ifNotExists();
  bool ifExists();
  Table &existingTable(const TableName &name);
  Table &existingSuperTable(const TableName &name);
  void execSqlite(const std::string &sql);
  // The SQLite tables and views behind a table, made and dropped in one
  // place; dropping a database's storage drops all of it.
  void createStorage(const Table &table);
  void dropStorage(const Table &table);
  void dropStorage(const std::string &database);

  // Definitions.cpp
  // The options of CREATE or ALTER DATABASE, into `settings`.
  void databaseOptions(Database &settings, bool altering);
  Result *defineTable(const TableName &qualified, bool quiet, bool super);
  const Table *tableToDrop(const char *what);
  Result *createChildTables(TableName child, bool quiet);
  std::vector<Value> tagValues(const Table &super);
  static Table childOf(const Table &super, const std::string &child, std::vector<Value> tags);
  void announceTable(const Table &table);
  // Whether a topic carries meta messages for a table created in it.
  static bool carriesMetaOf(const Topic &topic, const Table &table);
  // The partition of a table of the catalog's databases.
  int partitionOf(const Table &table) const;
  std::string condition(const Table &table);
  // The result of a statement that returns no rows.
  static Result *done();

  // Inserts.cpp
  // The statement's write to a vgroup of a database (an INSERT's, and a
  // CREATE TABLE's) takes one version of its log, whether or not a topic
  // covers the tables written: in the broker, or with a data file in the
  // file, in the statement's transaction. The version.
  int64_t writeVersion(const std::string &database, int vgroup);
  // Publishes a message of the topic at the version of the write that gave
  // it: to the broker, or with a data file to the topic's log there.
  void deliver(const std::string &topic, const Message &message, tmq_res_t kind, int partition, int64_t version);
  Table &insertTarget();
  TableRows readValues(Table &table);
  void store(const std::vector<TableRows> &pending);
  void publish(const std::vector<TableRows> &pending);
  bool meetsFilter(const Table &table, const std::vector<Value> &row, PreparedStatement &filter);
  Literal literal();
  Value valueFor(const Column &column, const Literal &literal, const std::string &precision);
  Value timestampValue(const Column &column, const Literal &literal, const std::string &precision);
  Value integerValue(const Column &column, const Literal &literal);
  [[noreturn]] void wrongValue(const Column &column, const Literal &literal);

  // Selects.cpp
  std::string queryForStorage();
  bool comparedWithTime(const Table &table, size_t at) const;
  Result *readRows(PreparedStatement &query);
  // Prepares a query that may only read the server's tables; SQLite's
  // errors become the server's.
  void prepareRead(const std::string &query, PreparedStatement &prepared);
  // Fails on the database's own functions and clauses that SQLite lacks or
  // reads differently, from token `from` on.
  void refuseUnsupported(size_t from);
  // A query that gives one row when a row of `table` (its values bound in
  // source order, from ?1) meets `filter`.
  static std::string filterQuery(const Table &table, const std::string &filter);

  Catalog &m_catalog;
  // With a data file, a statement runs holding the file's write lock, and
  // the broker's lock is taken before the file's (a commit, a member that
  // joins): such a statement may only call the broker's lock-free
  // logLimit(); everything else goes through the file.
  Broker &m_broker;
  Session &m_session;
  const std::string &m_sql;
  std::vector<Token> m_tokens;
  TokenCursor m_cursor;
  Table *m_currentTable = nullptr;  // the table whose values INSERT is reading
  // Child tables that this INSERT creates: made with its rows, in one
  // transaction, and entered in the catalog when that has committed.
  std::map<TableName, Table> m_newTables;
  // NOW, taken once per statement as the server does, in each time unit.
  std::map<std::string, int64_t> m_now;
};

}  // namespace standin
