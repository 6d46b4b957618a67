// What the embedded server knows: accounts, databases, tables and topics,
// and the SQLite connection that stores the tables' rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace standin {

struct Column {
  std::string name;
  uint8_t type;
  int32_t bytes;  // the declared length of VARCHAR and NCHAR columns
};

struct Table {
  std::string database;
  std::string name;
  std::vector<Column> columns;
};

// (database, table)
using TableName = std::pair<std::string, std::string>;

struct Topic {
  std::string name;
  std::string database;
  std::string table;            // empty for a topic over the whole database
  std::vector<size_t> columns;  // indexes into the table's columns; all for a database topic
  std::string sql;
  bool withMeta = false;        // also delivers a meta message for each table created
};

struct Database {
  std::string precision = "ms";
};

// What a connection keeps between statements.
struct Session {
  std::string user;
  std::string database;  // the database in use; empty for none
};

struct Catalog {
  sqlite3 *sqlite = nullptr;
  std::map<std::string, std::string> accounts;  // user, password
  std::map<std::string, Database> databases;
  std::map<TableName, Table> tables;
  std::map<std::string, Topic> topics;
};

}  // namespace standin
