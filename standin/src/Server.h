// The embedded server behind taos_connect and taos_query: accounts,
// databases, tables and topics, with SQLite storing the rows and running
// the queries. Statement forms that SQLite lacks (CREATE DATABASE, USE,
// TDengine's column types, INSERT ... VALUES with NOW, CREATE TOPIC, SHOW)
// are recognised here; values always reach SQLite as bound parameters.
// Every insert into a table that a topic selects from is published to that
// topic through the broker.
#pragma once

#include "Results.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace standin {

// What a connection keeps between statements.
struct Session {
  std::string user;
  std::string database;  // the database in use; empty for none
};

class Server {
 public:
  static Server &instance();

  // Checks the account and the database to open (none for an empty name)
  // and starts the session: 0, or the error code with its text in `error`.
  int32_t login(const std::string &user, const std::string &password, const std::string &database,
                Session &session, std::string &error);

  // Runs one statement for the session; a new result handle in every case.
  Result *execute(Session &session, const std::string &sql);

  void addAccount(const std::string &user, const std::string &password);

  // Drops every database, table and topic and goes back to the one account
  // root.
  void reset();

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
  struct Topic {
    std::string name;
    std::string database;
    std::string table;
    std::vector<size_t> columns;  // indexes into the table's columns
    std::string sql;
  };
  struct Database {
    std::string precision = "ms";
  };

 private:
  Server();
  void resetLocked();

  std::mutex m_lock;
  sqlite3 *m_sqlite = nullptr;
  std::map<std::string, std::string> m_accounts;
  std::map<std::string, Database> m_databases;
  std::map<std::pair<std::string, std::string>, Table> m_tables;
  std::map<std::string, Topic> m_topics;

  friend class Statement;
};

}  // namespace standin
