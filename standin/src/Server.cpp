#include "Server.h"

#include "Broker.h"
#include "Statement.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace standin {

Server::Server(Broker &broker) : m_broker(broker) {
  if (sqlite3_open_v2(":memory:", &m_catalog.sqlite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "stand-in: the embedded server's storage could not be opened: %s\n",
                 sqlite3_errmsg(m_catalog.sqlite));
  }
  // Nothing a statement sends may load code or reach files.
  sqlite3_db_config(m_catalog.sqlite, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  resetLocked();
}

Server::~Server() { sqlite3_close(m_catalog.sqlite); }

void Server::resetLocked() {
  for (const auto &table : m_catalog.tables)
    sqlite3_exec(m_catalog.sqlite, ("DROP TABLE " + storageName(table.first.first, table.first.second)).c_str(),
                 nullptr, nullptr, nullptr);
  m_catalog.tables.clear();
  m_catalog.databases.clear();
  m_catalog.topics.clear();
  m_catalog.accounts.clear();
  const char *rootPassword = std::getenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  m_catalog.accounts["root"] = rootPassword ? rootPassword : "";
}

void Server::reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  resetLocked();
}

void Server::addAccount(const std::string &user, const std::string &password) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_catalog.accounts[user] = password;
}

int32_t Server::login(const std::string &user, const std::string &password, const std::string &database,
                      Session &session, std::string &error) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto account = m_catalog.accounts.find(user);
  if (account == m_catalog.accounts.end() || account->second != password) {
    error = "Authentication failure";
    return kCodeAuthFailure;
  }
  if (!database.empty() && !m_catalog.databases.count(lowered(database))) {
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
    return Statement(m_catalog, m_broker, session, sql).run();
  } catch (const SqlError &error) {
    Result *result = newResult(Result::Kind::Statement);
    result->code = error.code;
    result->error = error.text;
    return result;
  }
}

}  // namespace standin
