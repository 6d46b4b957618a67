// Statements that define and look at what the server holds: databases,
// tables and topics, USE and SHOW.
#include "Broker.h"
#include "Statement.h"

namespace standin {

namespace {

// Every topic is spread over this many partitions (vgroups).
constexpr int kTopicPartitions = 2;

}  // namespace

Result *Statement::createDatabase() {
  const bool quiet = ifNotExists();
  const std::string database = name();
  Database settings;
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
  if (m_catalog.databases.count(database)) {
    if (quiet) return done();
    fail(kCodeDatabaseExists, "Database already exists");
  }
  m_catalog.databases[database] = settings;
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
  for (auto it = m_catalog.tables.begin(); it != m_catalog.tables.end();) {
    if (it->first.first == database) {
      execSqlite("DROP TABLE " + storageName(it->first.first, it->first.second));
      it = m_catalog.tables.erase(it);
    } else {
      ++it;
    }
  }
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

Result *Statement::createTable() {
  const bool quiet = ifNotExists();
  const auto qualified = tableName();
  if (!m_catalog.databases.count(qualified.first)) fail(kCodeDatabaseNotExist, "Database not exist");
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
    for (const Column &other : table.columns)
      if (other.name == column.name) fail(kCodeInvalidColumn, "Duplicated column names: " + column.name);
    table.columns.push_back(column);
  } while (m_cursor.acceptSymbol(','));
  expectSymbol(')');
  if (m_cursor.peek().is("TAGS")) fail(kCodeSyntaxError, "super tables are not supported by the embedded server");
  expectEnd();
  if (table.columns.front().type != TSDB_DATA_TYPE_TIMESTAMP)
    fail(kCodeSyntaxError, "The first column must be of type TIMESTAMP");
  if (m_catalog.tables.count(qualified)) {
    if (quiet) return done();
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
  m_catalog.tables[qualified] = std::move(table);
  // A topic over the database that carries meta tells of the new table.
  for (const auto &topic : m_catalog.topics)
    if (topic.second.withMeta && topic.second.database == qualified.first)
      m_broker.publish(topic.first, storeMessage({}, TMQ_RES_TABLE_META), -1);
  return done();
}

Result *Statement::dropTable() {
  const bool quiet = ifExists();
  const auto qualified = tableName();
  expectEnd();
  if (!m_catalog.tables.count(qualified)) {
    if (quiet) return done();
    existingTable(qualified);
  }
  for (const auto &topic : m_catalog.topics)
    if (topic.second.database == qualified.first && topic.second.table == qualified.second)
      fail(kCodeTopicInUse, "Topic " + topic.first + " selects from this table; drop it first");
  execSqlite("DROP TABLE " + storageName(qualified.first, qualified.second));
  m_catalog.tables.erase(qualified);
  return done();
}

// CREATE TOPIC name [WITH META] AS DATABASE db, or AS SELECT columns FROM
// one table.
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
  if (m_cursor.accept("DATABASE")) {
    const std::string database = name();
    expectEnd();
    if (!m_catalog.databases.count(database)) fail(kCodeDatabaseNotExist, "Database not exist");
    if (m_catalog.topics.count(topicName) || m_broker.hasTopic(topicName)) {
      if (quiet) return done();
      fail(kCodeTopicExists, "Topic already exists");
    }
    Topic topic{topicName, database, {}, {}, m_sql.substr(selectAt), withMeta};
    m_broker.createTopic(topicName, kTopicPartitions, database);
    m_catalog.topics[topicName] = std::move(topic);
    return done();
  }
  if (withMeta) fail(kCodeSyntaxError, "Only a topic over a database or a super table can carry meta");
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
  if (m_catalog.topics.count(topicName) || m_broker.hasTopic(topicName)) {
    if (quiet) return done();
    fail(kCodeTopicExists, "Topic already exists");
  }
  Topic topic{topicName, table.database, table.name, {}, m_sql.substr(selectAt)};
  if (columns.empty()) {
    for (size_t i = 0; i < table.columns.size(); ++i) topic.columns.push_back(i);
  } else {
    for (const std::string &column : columns) topic.columns.push_back(columnIndex(table, column));
  }
  m_broker.createTopic(topicName, kTopicPartitions, table.database);
  m_catalog.topics[topicName] = std::move(topic);
  return done();
}

Result *Statement::dropTopic() {
  const bool quiet = ifExists();
  const std::string topicName = name();
  expectEnd();
  const int32_t code = m_broker.dropTopic(topicName);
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
    block.fields = {field("name", TSDB_DATA_TYPE_VARCHAR, 64), field("precision", TSDB_DATA_TYPE_VARCHAR, 2)};
    for (const char *system : {"information_schema", "performance_schema"})
      block.rows.push_back({std::string(system), std::string("ms")});
    for (const auto &database : m_catalog.databases)
      block.rows.push_back({database.first, database.second.precision});
  } else if (m_cursor.accept("TOPICS")) {
    expectEnd();
    block.fields = {field("topic_name", TSDB_DATA_TYPE_VARCHAR, 192), field("db_name", TSDB_DATA_TYPE_VARCHAR, 64),
                    field("sql", TSDB_DATA_TYPE_VARCHAR, 1024)};
    // Topics made through SQL, and those that a test made in the broker.
    for (const std::string &topicName : m_broker.topicNames()) {
      auto it = m_catalog.topics.find(topicName);
      block.rows.push_back({topicName, it != m_catalog.topics.end() ? Cell(it->second.database) : std::nullopt,
                            it != m_catalog.topics.end() ? Cell(it->second.sql) : std::nullopt});
    }
  } else if (m_cursor.accept("TABLES")) {
    expectEnd();
    if (m_session.database.empty()) fail(kCodeNoDatabase, "Database not specified");
    block.fields = {field("table_name", TSDB_DATA_TYPE_VARCHAR, 192)};
    for (const auto &table : m_catalog.tables)
      if (table.first.first == m_session.database) block.rows.push_back({table.first.second});
  } else {
    syntaxError();
  }
  return rowsResult(std::move(block));
}

Result *Statement::createSuperTable() { fail(kCodeSyntaxError, "super tables are not supported by the embedded server"); }

}  // namespace standin
