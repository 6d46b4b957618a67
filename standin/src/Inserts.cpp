// INSERT: the literals of its rows, read and checked against their columns,
// stored in one transaction and published to the topics over their tables.
#include "Broker.h"
#include "DataFile.h"
#include "Statement.h"

#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace standin {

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

void Statement::wrongValue(const Column &column, const Literal &literal) {
  fail(kCodeWrongValue, "Invalid value for " + declaredType(column) + " column " + column.name + ": " +
                            near(m_sql, literal.where).substr(std::strlen("syntax error near ")));
}

Value Statement::valueFor(const Column &column, const Literal &literal, const std::string &precision) {
  Value value;
  if (literal.kind == Literal::Null) {
    if (column.type == TSDB_DATA_TYPE_TIMESTAMP && m_currentTable && &column == &m_currentTable->columns.front())
      fail(kCodeWrongValue, "The primary timestamp column " + column.name + " cannot be NULL");
    return value;
  }
  switch (column.type) {
    case TSDB_DATA_TYPE_TIMESTAMP: return timestampValue(column, literal, precision);
    case TSDB_DATA_TYPE_BOOL:
      value.kind = Value::Integer;
      if (literal.kind == Literal::Bool) {
        value.integer = literal.truth;
      } else if (literal.kind == Literal::String && (lowered(literal.text) == "true" || lowered(literal.text) == "false")) {
        value.integer = lowered(literal.text) == "true";
      } else if (literal.kind == Literal::Number && parseInteger(literal.text, value.integer)) {
        value.integer = value.integer != 0;
      } else {
        wrongValue(column, literal);
      }
      return value;
    case TSDB_DATA_TYPE_FLOAT:
    case TSDB_DATA_TYPE_DOUBLE:
      value.kind = Value::Real;
      if ((literal.kind != Literal::Number && literal.kind != Literal::String) || !parseReal(literal.text, value.real) ||
          !std::isfinite(value.real) || (column.type == TSDB_DATA_TYPE_FLOAT && std::fabs(value.real) > FLT_MAX))
        wrongValue(column, literal);
      return value;
    case TSDB_DATA_TYPE_VARCHAR:
    case TSDB_DATA_TYPE_NCHAR: {
      if (literal.kind != Literal::String && literal.kind != Literal::Number) wrongValue(column, literal);
      const size_t length = column.type == TSDB_DATA_TYPE_NCHAR ? characterCount(literal.text) : literal.text.size();
      if (length > size_t(column.bytes))
        fail(kCodeValueTooLong, "Value too long for column " + column.name + ": " + std::to_string(length) + " " +
                                    (column.type == TSDB_DATA_TYPE_NCHAR ? "characters" : "bytes") + ", " +
                                    declaredType(column) + " holds " + std::to_string(column.bytes));
      value.kind = Value::Text;
      value.text = literal.text;
      return value;
    }
    default: return integerValue(column, literal);
  }
}

Value Statement::timestampValue(const Column &column, const Literal &literal, const std::string &precision) {
  Value value;
  value.kind = Value::Integer;
  if (literal.kind == Literal::Now) {
    int64_t offset = 0;
    if (!literal.text.empty() && !parseDuration(literal.text.substr(1), precision, offset)) wrongValue(column, literal);
    auto taken = m_now.find(precision);
    if (taken == m_now.end()) taken = m_now.emplace(precision, now(precision)).first;
    value.integer = taken->second + (!literal.text.empty() && literal.text[0] == '-' ? -offset : offset);
  } else if (literal.kind == Literal::Number) {
    if (!parseInteger(literal.text, value.integer)) wrongValue(column, literal);
  } else if (literal.kind == Literal::String) {
    if (!parseDateTime(literal.text, precision, value.integer) && !parseInteger(literal.text, value.integer))
      wrongValue(column, literal);
  } else {
    wrongValue(column, literal);
  }
  return value;
}

// The integer types, with their ranges.
Value Statement::integerValue(const Column &column, const Literal &literal) {
  if (literal.kind != Literal::Number && literal.kind != Literal::String) wrongValue(column, literal);
  Value value;
  value.kind = Value::Integer;
  if (column.type == TSDB_DATA_TYPE_UBIGINT) {
    uint64_t unsignedValue = 0;
    if (!parseUnsigned(literal.text, unsignedValue)) wrongValue(column, literal);
    value.integer = int64_t(unsignedValue);
    return value;
  }
  if (!parseInteger(literal.text, value.integer)) wrongValue(column, literal);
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
  if (value.integer < low || value.integer > high) wrongValue(column, literal);
  return value;
}

Result *Statement::insert() {
  expectWord("INTO");
  // Every row of every table is checked before anything is stored; then all
  // go in one transaction, with the child tables that the statement
  // creates, so a failing statement leaves nothing behind.
  std::vector<TableRows> pending;
  do {
    pending.push_back(readValues(insertTarget()));
  } while (!m_cursor.atEnd() && !m_cursor.peek().isSymbol(';'));
  expectEnd();
  store(pending);
  // The tables it created are told of with their rows (publish).
  for (const auto &created : m_newTables) m_catalog.tables[created.first] = created.second;
  publish(pending);
  Result *result = done();
  for (const TableRows &rows : pending) result->affectedRows += int(rows.rows.size());
  return result;
}

// The table an INSERT names: a normal or child table, or "child USING stb
// [(tags)] TAGS (values)", which creates the child table unless it exists.
Table &Statement::insertTarget() {
  const TableName target = tableName();
  if (!m_cursor.accept("USING")) {
    Table &table = existingTable(target);
    if (table.kind == Table::Kind::Super)
      fail(kCodeSyntaxError, "Rows go into a child table of the super table " + table.name + " (INSERT INTO child USING " +
                                 table.name + " TAGS (...) VALUES ...)");
    return table;
  }
  Table &super = existingSuperTable(tableName());
  std::vector<Value> tags = tagValues(super);
  if (m_catalog.tables.count(target) || m_newTables.count(target)) {
    Table &table = existingTable(target);
    if (table.superTable != super.name || table.database != super.database)
      fail(kCodeTableExists, "Table " + target.second + " exists and is not a child table of " + super.name);
    return table;
  }
  return m_newTables[target] = childOf(super, target.second, std::move(tags));
}

// One table's part of an INSERT: "[(columns)] VALUES (...) (...)".
Statement::TableRows Statement::readValues(Table &table) {
  m_currentTable = &table;
  const std::string &precision = m_catalog.databases[table.database].precision;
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
  return rows;
}

// Stores the rows of every table in one transaction, values bound as
// parameters; a child table's rows go into its super table's rows, under
// its name.
void Statement::store(const std::vector<TableRows> &pending) {
  sqlite3 *db = m_catalog.sqlite;
  // A savepoint, so that it nests in the statement's transaction when a
  // data file is shared.
  execSqlite("SAVEPOINT insert_rows");
  try {
    for (const auto &created : m_newTables) createStorage(created.second);
    for (const TableRows &rows : pending) {
      const Table &table = *rows.table;
      const bool child = table.kind == Table::Kind::Child;
      std::string sql = "INSERT OR REPLACE INTO " +
                        (child ? storageName(table.database, table.superTable + "#rows") : storageName(table.database, table.name)) +
                        (child ? " VALUES (?, " : " VALUES (");
      for (size_t i = 0; i < table.columns.size(); ++i) sql += i ? ", ?" : "?";
      sql += ")";
      PreparedStatement insert(db, sql);
      for (const std::vector<Value> &row : rows.rows) {
        insert.reset();
        int at = 1;
        if (child) insert.text(at++, table.name);
        for (const Value &value : row) insert.value(at++, value);
        insert.step();
      }
    }
    execSqlite("RELEASE insert_rows");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK TO insert_rows; RELEASE insert_rows", nullptr, nullptr, nullptr);
    throw;
  }
}

int64_t Statement::writeVersion(const std::string &database, int vgroup) {
  if (m_catalog.dataFile) return m_catalog.dataFile->write(database, vgroup, 1, m_broker.logLimit());
  return m_broker.write(database, size_t(vgroup), 1);
}

void Statement::deliver(const std::string &topic, const Message &message, tmq_res_t kind, int partition,
                        int64_t version) {
  if (m_catalog.dataFile)
    m_catalog.dataFile->append(topic, partition, version, message, kind);
  else
    m_broker.publishAt(topic, size_t(partition), version, storeMessage(message, kind), wallClockMilliseconds());
}

// Each topic over a table (over its super table, or over its database)
// gets the table's new rows that meet the topic's condition, with the
// topic's columns (all columns for a database topic). Every table lives in
// one vgroup: the statement's rows of a topic come as one message per
// vgroup, with a block per table, as a real vgroup replies, so a table's
// rows keep their order. A topic that carries meta gets, in a vgroup where
// the statement created tables, one TMQ_RES_METADATA message: the tables
// created and the vgroup's rows (a TMQ_RES_TABLE_META message when none of
// its rows is for the topic).
void Statement::publish(const std::vector<TableRows> &pending) {
  // One version in each vgroup the statement writes, whether a topic
  // covers its tables or not; every topic's message of that vgroup is at it.
  std::map<std::pair<std::string, int>, int64_t> versions;
  for (const TableRows &rows : pending) versions.emplace(std::make_pair(rows.table->database, partitionOf(*rows.table)), 0);
  for (const auto &table : m_newTables) versions.emplace(std::make_pair(table.second.database, partitionOf(table.second)), 0);
  for (auto &written : versions) written.second = writeVersion(written.first.first, written.first.second);
  for (const auto &entry : m_catalog.topics) {
    const Topic &topic = entry.second;
    std::map<int, Message> byPartition;
    std::set<int> created;  // the partitions where the statement created a table that the topic tells of
    for (const auto &table : m_newTables)
      if (carriesMetaOf(topic, table.second)) created.insert(partitionOf(table.second));
    for (const TableRows &rows : pending) {
      const Table &table = *rows.table;
      if (topic.database != table.database ||
          (!topic.table.empty() && topic.table != table.name && topic.table != table.superTable))
        continue;
      std::vector<size_t> columns = topic.columns;
      if (topic.table.empty())
        for (size_t i = 0; i < table.columns.size(); ++i) columns.push_back(i);
      Block block;
      block.table = table.name;
      const std::string &precision = m_catalog.databases[table.database].precision;
      block.precision = precision == "ns" ? TSDB_TIME_PRECISION_NANO
                        : precision == "us" ? TSDB_TIME_PRECISION_MICRO
                                            : TSDB_TIME_PRECISION_MILLI;
      std::vector<Column> sources;
      for (size_t column : columns) sources.push_back(sourceColumn(table, column));
      for (const Column &column : sources) block.fields.push_back(field(column.name, int8_t(column.type), column.bytes));
      PreparedStatement filter;
      if (!topic.filter.empty()) prepareRead(filterQuery(table, topic.filter), filter);
      for (const std::vector<Value> &row : rows.rows) {
        if (filter && !meetsFilter(table, row, filter)) continue;
        std::vector<Cell> cells;
        for (size_t i = 0; i < columns.size(); ++i) cells.push_back(cellOf(sources[i], sourceValue(table, row, columns[i])));
        block.rows.push_back(std::move(cells));
      }
      if (block.rows.empty()) continue;
      byPartition[partitionOf(table)].push_back(std::move(block));
    }
    const auto versionOf = [&](int partition) { return versions[{topic.database, partition}]; };
    for (auto &message : byPartition)
      deliver(topic.name, message.second, created.count(message.first) ? TMQ_RES_METADATA : TMQ_RES_DATA, message.first,
              versionOf(message.first));
    for (int partition : created)
      if (!byPartition.count(partition)) deliver(topic.name, {}, TMQ_RES_TABLE_META, partition, versionOf(partition));
  }
}

// Whether a row of `table` meets a topic's condition, prepared by
// filterQuery.
bool Statement::meetsFilter(const Table &table, const std::vector<Value> &row, PreparedStatement &filter) {
  filter.reset();
  const size_t sources = table.columns.size() + table.tags.size() + 1;
  for (size_t i = 0; i < sources; ++i) filter.value(int(i + 1), sourceValue(table, row, i));
  return filter.step();
}

}  // namespace standin
