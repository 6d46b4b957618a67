// Statements that define and look at what the server holds: databases,
// tables and topics, USE and SHOW.
#include "Broker.h"
#include "DataFile.h"
#include "Statement.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace standin {

// "option value ..." of CREATE or ALTER DATABASE. PRECISION, VGROUPS and
// WAL_RETENTION_PERIOD matter here; the others (KEEP, DURATION, BUFFER,
// WAL_LEVEL, ...) are accepted and have no effect. PRECISION and VGROUPS
// are fixed when the database is created.
void Statement::databaseOptions(Database &settings, bool altering) {
  size_t given = 0;
  while (!m_cursor.atEnd() && !m_cursor.peek().isSymbol(';')) {
    const Token option = m_cursor.next();
    if (option.kind != Token::Word) fail(kCodeSyntaxError, near(m_sql, option));
    if (altering && (option.is("PRECISION") || option.is("VGROUPS")))
      fail(kCodeSyntaxError, near(m_sql, option) + " (" + lowered(option.text) + " is fixed when a database is created)");
    const bool negative = m_cursor.peek().isSymbol('-');
    if (negative) m_cursor.next();
    const Token value = m_cursor.next();
    if (value.kind == Token::End) fail(kCodeSyntaxError, near(m_sql, value));
    const std::string shown = (negative ? "-" : "") + value.text.substr(0, 32);
    int64_t number = 0;
    const bool isNumber = value.kind == Token::Number && parseInteger(value.text, number);
    if (negative) number = -number;
    if (option.is("PRECISION")) {
      if (value.kind != Token::String || (value.text != "ms" && value.text != "us" && value.text != "ns"))
        fail(kCodeSyntaxError, "Invalid option precision: " + shown);
      settings.precision = value.text;
    } else if (option.is("VGROUPS")) {
      if (!isNumber || number < 1 || number > 1024) fail(kCodeSyntaxError, "Invalid option vgroups: " + shown);
      settings.vgroups = int(number);
    } else if (option.is("WAL_RETENTION_PERIOD")) {
      if (!isNumber || number < -1 || number > INT32_MAX)
        fail(kCodeSyntaxError, "Invalid option wal_retention_period: " + shown);
      settings.walRetentionPeriod = number;
    }
    // An option with a list of values (KEEP 365,730,3650).
    while (m_cursor.peek().isSymbol(',')) {
      m_cursor.next();
      m_cursor.next();
    }
    ++given;
  }
  if (altering && given == 0) syntaxError();
  expectEnd();
}

Result *Statement::createDatabase() {
  const bool quiet = ifNotExists();
  const std::string database = name();
  Database settings;
  databaseOptions(settings, false);
  if (m_catalog.databases.count(database)) {
    if (quiet) return done();
    fail(kCodeDatabaseExists, "Database already exists");
  }
  m_catalog.databases[database] = settings;
  return done();
}

// ALTER DATABASE db option value ...: a new WAL_RETENTION_PERIOD applies to
// the messages its topics keep now, as on a real server.
Result *Statement::alterDatabase() {
  const std::string database = name();
  auto it = m_catalog.databases.find(database);
  Database settings = it == m_catalog.databases.end() ? Database{} : it->second;
  databaseOptions(settings, true);
  if (it == m_catalog.databases.end()) fail(kCodeDatabaseNotExist, "Database not exist");
  if (settings.walRetentionPeriod != it->second.walRetentionPeriod) {
    if (m_catalog.dataFile) {
      m_catalog.dataFile->setRetention(database, settings.walRetentionPeriod);
    } else {
      for (const auto &topic : m_catalog.topics)
        if (topic.second.database == database) m_broker.log()->setRetention(topic.first, settings.walRetentionPeriod);
    }
  }
  it->second = settings;
  return done();
}

Result *Statement::dropDatabase() {
  const bool quiet = ifExists();
  const std::string database = name();
  expectEnd();
  if (!m_catalog.databases.count(database)) {
    if (quiet) return done();
    fail(kCodeDatabaseNotExist, "Database not exist");
  }
  for (const auto &topic : m_catalog.topics)
    if (topic.second.database == database)
      fail(kCodeTopicInUse, "Topic " + topic.first + " selects from this database; drop it first");
  dropStorage(database);
  for (auto it = m_catalog.tables.begin(); it != m_catalog.tables.end();)
    it = it->first.first == database ? m_catalog.tables.erase(it) : std::next(it);
  m_catalog.databases.erase(database);
  if (m_session.database == database) m_session.database.clear();
  return done();
}

Result *Statement::use() {
  const std::string database = name();
  expectEnd();
  if (!m_catalog.databases.count(database)) fail(kCodeDatabaseNotExist, "Database not exist");
  m_session.database = database;
  return done();
}

// "(name type, ...)": the columns of a table or the tags of a super table.
std::vector<Column> Statement::columnList() {
  std::vector<Column> columns;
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
      for (const TypeName &fixed : fixedTypes())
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
    for (const Column &other : columns)
      if (other.name == column.name) fail(kCodeInvalidColumn, "Duplicated column names: " + column.name);
    columns.push_back(column);
  } while (m_cursor.acceptSymbol(','));
  expectSymbol(')');
  return columns;
}

// CREATE TABLE name (columns), CREATE TABLE name (columns) TAGS (tags) (a
// super table, as CREATE STABLE), or CREATE TABLE child USING stb [(tags)]
// TAGS (values) [child2 USING ...].
Result *Statement::createTable() {
  const bool quiet = ifNotExists();
  const auto qualified = tableName();
  if (!m_catalog.databases.count(qualified.first)) fail(kCodeDatabaseNotExist, "Database not exist");
  if (m_cursor.peek().is("USING")) return createChildTables(qualified, quiet);
  return defineTable(qualified, quiet, false);
}

Result *Statement::createSuperTable() {
  const bool quiet = ifNotExists();
  const auto qualified = tableName();
  if (!m_catalog.databases.count(qualified.first)) fail(kCodeDatabaseNotExist, "Database not exist");
  return defineTable(qualified, quiet, true);
}

// "(columns) [TAGS (tags)]": a normal table, or a super table when tags are
// given (as they must be for CREATE STABLE).
Result *Statement::defineTable(const TableName &qualified, bool quiet, bool super) {
  Table table;
  table.database = qualified.first;
  table.name = qualified.second;
  table.columns = columnList();
  if (super) expectWord("TAGS");
  if (super || m_cursor.accept("TAGS")) {
    table.kind = Table::Kind::Super;
    table.tags = columnList();
  }
  expectEnd();
  if (table.columns.front().type != TSDB_DATA_TYPE_TIMESTAMP)
    fail(kCodeSyntaxError, "The first column must be of type TIMESTAMP");
  for (const Column &tag : table.tags)
    if (tag.name == "tbname" || std::any_of(table.columns.begin(), table.columns.end(), [&](const Column &c) { return c.name == tag.name; }))
      fail(kCodeInvalidColumn, "Duplicated column names: " + tag.name);
  if (m_catalog.tables.count(qualified)) {
    if (quiet) return done();
    fail(kCodeTableExists, "Table already exists");
  }
  createStorage(table);
  const Table &stored = m_catalog.tables[qualified] = std::move(table);
  if (stored.kind == Table::Kind::Normal) announceTable(stored);
  return done();
}

// The child tables of "child USING stb [(tags)] TAGS (values)", one after
// the other; a child that exists already is an error unless IF NOT EXISTS
// was given, and keeps its tags.
Result *Statement::createChildTables(TableName child, bool quiet) {
  for (;;) {
    expectWord("USING");
    Table &super = existingSuperTable(tableName());
    Table table = childOf(super, child.second, tagValues(super));
    if (m_catalog.tables.count(child)) {
      if (!quiet) fail(kCodeTableExists, "Table already exists");
    } else {
      createStorage(table);
      announceTable(m_catalog.tables[child] = std::move(table));
    }
    if (m_cursor.atEnd() || m_cursor.peek().isSymbol(';')) break;
    if (m_cursor.accept("IF")) {
      expectWord("NOT");
      expectWord("EXISTS");
    }
    child = tableName();
    if (!m_catalog.databases.count(child.first)) fail(kCodeDatabaseNotExist, "Database not exist");
  }
  expectEnd();
  return done();
}

// "[(tag, ...)] TAGS (value, ...)" for a child of `super`: every tag not
// named is NULL.
std::vector<Value> Statement::tagValues(const Table &super) {
  std::vector<size_t> targets;
  if (m_cursor.acceptSymbol('(')) {
    do {
      const std::string tag = name();
      auto it = std::find_if(super.tags.begin(), super.tags.end(), [&](const Column &c) { return c.name == tag; });
      if (it == super.tags.end()) fail(kCodeInvalidColumn, "Invalid tag name: " + tag);
      targets.push_back(size_t(it - super.tags.begin()));
    } while (m_cursor.acceptSymbol(','));
    expectSymbol(')');
  } else {
    for (size_t i = 0; i < super.tags.size(); ++i) targets.push_back(i);
  }
  expectWord("TAGS");
  expectSymbol('(');
  std::vector<Value> values(super.tags.size());
  const std::string &precision = m_catalog.databases[super.database].precision;
  size_t given = 0;
  do {
    const Literal value = literal();
    if (given >= targets.size()) fail(kCodeSyntaxError, "Illegal number of tags: " + near(m_sql, value.where));
    values[targets[given]] = valueFor(super.tags[targets[given]], value, precision);
    ++given;
  } while (m_cursor.acceptSymbol(','));
  expectSymbol(')');
  if (given != targets.size())
    fail(kCodeSyntaxError, "Illegal number of tags: " + std::to_string(given) + " values for " +
                               std::to_string(targets.size()) + " tags");
  return values;
}

Table Statement::childOf(const Table &super, const std::string &child, std::vector<Value> tags) {
  Table table{super.database, child, super.columns, Table::Kind::Child, super.tags, super.name, std::move(tags)};
  return table;
}

Table &Statement::existingSuperTable(const TableName &name) {
  Table &table = existingTable(name);
  if (table.kind != Table::Kind::Super) fail(kCodeTableNotExist, "Super table does not exist: " + name.first + "." + name.second);
  return table;
}

bool Statement::carriesMetaOf(const Topic &topic, const Table &table) {
  return topic.withMeta && topic.database == table.database && (topic.table.empty() || topic.table == table.superTable);
}

// A topic over the table's database (or its super table) that carries meta
// tells of the new table, in the vgroup that the table lives in. A table
// that an INSERT creates is told of with its rows instead (Inserts.cpp).
// Creating the table is a write of its vgroup, with a version of its own.
void Statement::announceTable(const Table &table) {
  const int64_t version = writeVersion(table.database, partitionOf(table));
  for (const auto &topic : m_catalog.topics)
    if (carriesMetaOf(topic.second, table)) deliver(topic.first, {}, TMQ_RES_TABLE_META, partitionOf(table), version);
}

// "[IF EXISTS] name" of a DROP TABLE or DROP STABLE: the table, or null
// when it does not exist and IF EXISTS was given. A table that a topic
// selects from is not dropped.
const Table *Statement::tableToDrop(const char *what) {
  const bool quiet = ifExists();
  const auto qualified = tableName();
  expectEnd();
  if (!m_catalog.tables.count(qualified)) {
    if (quiet) return nullptr;
    existingTable(qualified);
  }
  for (const auto &topic : m_catalog.topics)
    if (topic.second.database == qualified.first && topic.second.table == qualified.second)
      fail(kCodeTopicInUse, "Topic " + topic.first + " selects from this " + what + "; drop it first");
  return &m_catalog.tables[qualified];
}

Result *Statement::dropTable() {
  const Table *table = tableToDrop("table");
  if (!table) return done();
  if (table->kind == Table::Kind::Super) fail(kCodeSyntaxError, "Use DROP STABLE to drop the super table " + table->name);
  dropStorage(*table);
  m_catalog.tables.erase({table->database, table->name});
  return done();
}

// DROP STABLE drops the super table with all its child tables.
Result *Statement::dropSuperTable() {
  const Table *table = tableToDrop("super table");
  if (!table) return done();
  const Table &super = existingSuperTable({table->database, table->name});
  for (const auto &topic : m_catalog.topics) {
    auto child = m_catalog.tables.find({super.database, topic.second.table});
    if (topic.second.database == super.database && child != m_catalog.tables.end() && child->second.superTable == super.name)
      fail(kCodeTopicInUse, "Topic " + topic.first + " selects from the child table " + child->second.name + "; drop it first");
  }
  dropStorage(super);
  const TableName qualified{super.database, super.name};
  for (auto it = m_catalog.tables.begin(); it != m_catalog.tables.end();)
    it = it->first.first == qualified.first && it->second.superTable == qualified.second ? m_catalog.tables.erase(it)
                                                                                          : std::next(it);
  m_catalog.tables.erase(qualified);
  return done();
}

// CREATE TOPIC name [WITH META] AS DATABASE db, AS STABLE stb [WHERE
// condition], or AS SELECT columns FROM table [WHERE condition], where the
// table is a normal, super or child table and the columns may name tags and
// tbname.
Result *Statement::createTopic() {
  const bool quiet = ifNotExists();
  const std::string topicName = name();
  bool withMeta = false;
  if (m_cursor.accept("WITH")) {
    expectWord("META");
    withMeta = true;
  }
  expectWord("AS");
  const size_t selectAt = m_cursor.peek().offset;
  Topic topic{topicName, {}, {}, {}, {}, {}, withMeta};
  // A SELECT topic's messages carry no table names, a super table's or a
  // database's always do.
  TopicKind kind = TopicKind::Select;
  if (m_cursor.accept("DATABASE")) {
    kind = TopicKind::Database;
    topic.database = name();
    expectEnd();
    if (!m_catalog.databases.count(topic.database)) fail(kCodeDatabaseNotExist, "Database not exist");
  } else if (m_cursor.accept("STABLE")) {
    kind = TopicKind::SuperTable;
    const Table &super = existingSuperTable(tableName());
    topic.database = super.database;
    topic.table = super.name;
    for (size_t i = 0; i < super.columns.size(); ++i) topic.columns.push_back(i);
    topic.filter = condition(super);
  } else {
    if (withMeta) fail(kCodeSyntaxError, "Only a topic over a database or a super table can carry meta");
    expectWord("SELECT");
    std::vector<std::string> names;
    if (!m_cursor.acceptSymbol('*')) {
      do names.push_back(name());
      while (m_cursor.acceptSymbol(','));
    }
    expectWord("FROM");
    const Table &table = existingTable(tableName());
    topic.database = table.database;
    topic.table = table.name;
    // "*" is every column, and the tags of a super table, as SELECT gives.
    if (names.empty()) {
      const size_t count = table.columns.size() + (table.kind == Table::Kind::Super ? table.tags.size() : 0);
      for (size_t i = 0; i < count; ++i) topic.columns.push_back(i);
    }
    for (const std::string &column : names) topic.columns.push_back(sourceIndex(table, column));
    topic.filter = condition(table);
  }
  if (m_catalog.topics.count(topicName) || (!m_catalog.dataFile && m_broker.log()->hasTopic(topicName))) {
    if (quiet) return done();
    fail(kCodeTopicExists, "Topic already exists");
  }
  topic.sql = m_sql.substr(selectAt);
  // A partition per vgroup of the database, keeping messages as long as
  // the database says. With a data file, every process's broker takes the
  // topic from there.
  const Database &settings = m_catalog.databases[topic.database];
  if (m_catalog.dataFile)
    m_catalog.dataFile->addTopic(topicName, topic.database, settings.vgroups, settings.walRetentionPeriod, kind);
  else
    m_broker.log()->createTopic(topicName, settings.vgroups, topic.database, settings.walRetentionPeriod, kind);
  m_catalog.topics[topicName] = std::move(topic);
  return done();
}

// A topic's "WHERE condition" up to the end of the statement, checked by
// preparing it over the table's row; empty when there is none.
std::string Statement::condition(const Table &table) {
  m_cursor.acceptSymbol(';');
  if (m_cursor.atEnd()) return {};
  if (!m_cursor.accept("WHERE"))
    fail(kCodeSyntaxError, near(m_sql, m_cursor.peek()) + " (the embedded server's topics select columns of one table, with WHERE)");
  if (m_cursor.atEnd()) syntaxError();
  size_t end = m_sql.size();
  while (end > 0 && (std::isspace(static_cast<unsigned char>(m_sql[end - 1])) || m_sql[end - 1] == ';')) --end;
  const std::string filter = m_sql.substr(m_cursor.peek().offset, end - m_cursor.peek().offset);
  refuseUnsupported(m_cursor.position());
  PreparedStatement check;
  prepareRead(filterQuery(table, filter), check);
  return filter;
}

Result *Statement::dropTopic() {
  const bool quiet = ifExists();
  const std::string topicName = name();
  expectEnd();
  int32_t code = 0;
  if (!m_catalog.dataFile) {
    code = m_broker.dropTopic(topicName);
  } else if (!m_catalog.topics.count(topicName)) {
    code = kCodeTopicNotExist;
  } else if (m_catalog.dataFile->hasReaders(topicName, kMemberLifetime)) {
    code = kCodeTopicInUse;
  } else {
    m_catalog.dataFile->dropTopic(topicName);
  }
  if (code == kCodeTopicNotExist && quiet) return done();
  if (code == kCodeTopicInUse) fail(code, "Topic " + topicName + " has consumers subscribed; it cannot be dropped");
  if (code) fail(code, "Topic not exist");
  m_catalog.topics.erase(topicName);
  return done();
}

Result *Statement::show() {
  Block block;
  if (m_cursor.accept("DATABASES")) {
    expectEnd();
    block.fields = {field("name", TSDB_DATA_TYPE_VARCHAR, 64), field("precision", TSDB_DATA_TYPE_VARCHAR, 2),
                    field("vgroups", TSDB_DATA_TYPE_INT, 4), field("wal_retention_period", TSDB_DATA_TYPE_INT, 4)};
    for (const char *system : {"information_schema", "performance_schema"})
      block.rows.push_back({std::string(system), std::string("ms"), nullCell(), nullCell()});
    for (const auto &database : m_catalog.databases)
      block.rows.push_back({database.first, database.second.precision, int32Cell(database.second.vgroups),
                            int32Cell(int32_t(database.second.walRetentionPeriod))});
  } else if (m_cursor.accept("TOPICS")) {
    expectEnd();
    block.fields = {field("topic_name", TSDB_DATA_TYPE_VARCHAR, 192), field("db_name", TSDB_DATA_TYPE_VARCHAR, 64),
                    field("sql", TSDB_DATA_TYPE_VARCHAR, 1024)};
    // Topics made through SQL, and those that a test made in the broker.
    std::vector<std::string> names;
    for (const auto &topic : m_catalog.topics) names.push_back(topic.first);
    if (!m_catalog.dataFile) names = m_broker.log()->topicNames();
    for (const std::string &topicName : names) {
      auto it = m_catalog.topics.find(topicName);
      block.rows.push_back({topicName, it != m_catalog.topics.end() ? Cell(it->second.database) : std::nullopt,
                            it != m_catalog.topics.end() ? Cell(it->second.sql) : std::nullopt});
    }
  } else if (m_cursor.peek().is("TABLES") || m_cursor.peek().is("STABLES")) {
    // SHOW TABLES lists normal and child tables, SHOW STABLES super tables.
    const bool supers = m_cursor.next().is("STABLES");
    expectEnd();
    if (m_session.database.empty()) fail(kCodeNoDatabase, "Database not specified");
    block.fields = {field(supers ? "stable_name" : "table_name", TSDB_DATA_TYPE_VARCHAR, 192)};
    for (const auto &table : m_catalog.tables)
      if (table.first.first == m_session.database && (table.second.kind == Table::Kind::Super) == supers)
        block.rows.push_back({table.first.second});
  } else {
    syntaxError();
  }
  return rowsResult(std::move(block));
}

// DESCRIBE table: its columns, then its tags (noted "TAG"), with their
// types and lengths.
Result *Statement::describe() {
  const Table &table = existingTable(tableName());
  expectEnd();
  Block block;
  block.fields = {field("field", TSDB_DATA_TYPE_VARCHAR, 64), field("type", TSDB_DATA_TYPE_VARCHAR, 32),
                  field("length", TSDB_DATA_TYPE_INT, 4), field("note", TSDB_DATA_TYPE_VARCHAR, 16)};
  auto add = [&](const Column &column, const char *note) {
    std::string type = declaredType(column);
    type = type.substr(0, type.find('('));
    block.rows.push_back({column.name, type, int32Cell(column.bytes), std::string(note)});
  };
  for (const Column &column : table.columns) add(column, "");
  for (const Column &tag : table.tags) add(tag, "TAG");
  return rowsResult(std::move(block));
}

}  // namespace standin
