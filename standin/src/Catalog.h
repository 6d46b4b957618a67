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

class DataFile;

struct Column {
  std::string name;
  uint8_t type;
  int32_t bytes;  // the declared length of VARCHAR and NCHAR columns
};

// A value as SQLite stores it.
struct Value {
  enum Kind { Null, Integer, Real, Text } kind = Null;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// A normal table, a super table (one schema with tags for many child
// tables) or a child table (a super table's columns, with its own values of
// the tags). A normal table is stored as a SQLite table of its own; a super
// table as one table of rows keyed by child table and time, one table of
// tag values by child table, and a view joining them; a child table is a
// view of its rows in the super table's view.
struct Table {
  enum class Kind { Normal, Super, Child };
  std::string database;
  std::string name;
  std::vector<Column> columns;
  Kind kind = Kind::Normal;
  std::vector<Column> tags;      // a super table's and a child table's tags
  std::string superTable;        // a child table's super table
  std::vector<Value> tagValues;  // a child table's values of the tags
};

// (database, table)
using TableName = std::pair<std::string, std::string>;

struct Topic {
  std::string name;
  std::string database;
  std::string table;            // a normal or super table; empty for a topic over the whole database
  // What a row of the table gives: indexes into the table's columns, then
  // its tags, then tbname (the child table's name); all columns for a
  // database topic.
  std::vector<size_t> columns;
  std::string filter;           // the WHERE condition that a row must meet, as written; empty for none
  std::string sql;
  bool withMeta = false;        // also delivers a meta message for each table created
};

struct Database {
  std::string precision = "ms";
  // How many vgroups hold its tables (VGROUPS, 2 by default as on a real
  // server); fixed when it is created.
  int vgroups = 2;
  // How long its topics' messages stay in the vgroups' write-ahead log
  // (WAL_RETENTION_PERIOD, in seconds; -1 for ever).
  int64_t walRetentionPeriod = 3600;
};

// What a connection keeps between statements.
struct Session {
  std::string user;
  std::string database;  // the database in use; empty for none
};

struct Catalog {
  sqlite3 *sqlite = nullptr;
  // The data file shared with other processes, or null when the server
  // keeps everything in memory for this process alone.
  DataFile *dataFile = nullptr;
  std::map<std::string, std::string> accounts;  // user, password
  std::map<std::string, Database> databases;
  std::map<TableName, Table> tables;
  std::map<std::string, Topic> topics;
};

}  // namespace standin
