// The embedded server behind taos_connect and taos_query: accounts,
// databases, tables and topics, with SQLite storing the rows and running
// the queries. Statement forms that SQLite lacks (CREATE DATABASE, USE,
// TDengine's column types, INSERT ... VALUES with NOW, CREATE TOPIC, SHOW)
// are recognised here; values always reach SQLite as bound parameters.
// Every insert into a table that a topic selects from is published to that
// topic through the broker that the server is given.
#pragma once

#include "Catalog.h"
#include "Results.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace standin {

class Broker;
class DataFile;

// The port the real library and server use unless told otherwise.
constexpr uint16_t kDefaultServerPort = 6030;

class Server {
 public:
  explicit Server(Broker &broker);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Checks the account and the database to open (none for an empty name)
  // and starts the session: 0, or the error code with its text in `error`.
  int32_t login(const std::string &user, const std::string &password, const std::string &database,
                Session &session, std::string &error);

  // Makes `database` the session's database, as USE does: 0, or the error
  // code with its text in `error`.
  int32_t useDatabase(Session &session, const std::string &database, std::string &error);

  // Runs one statement for the session; a new result handle in every case.
  Result *execute(Session &session, const std::string &sql);

  // Writes `count` versions into a vgroup (its index) of the database in
  // the data file, as writes to tables that no topic covers do; false,
  // with a line on standard error, when the file does not take them.
  bool writeVersions(const std::string &database, int vgroup, int64_t count);

  void addAccount(const std::string &user, const std::string &password);
  std::string rootPassword();

  // Whether a client that asks for `host` at `port` (0: the library's
  // default, the configured port) reaches this server: 0, or
  // kCodeConnectionRefused with its text.
  int32_t reach(const std::string &host, uint16_t port, std::string &error);
  void setPort(uint16_t port);
  // The port the server answers at: setPort's, else the configured one.
  uint16_t port();
  // The port the library and the server are configured with:
  // QUORVEL_STANDIN_PORT, else 6030. A client that asks for port 0 asks
  // for this one.
  static uint16_t configuredPort();

  // Drops every database, table and topic and goes back to the one account
  // root.
  void reset();

  // The data file named by the setting, when one is: the server keeps
  // everything there, and `afterCommit` runs after each statement that
  // succeeded, so that this process's broker takes up what it published.
  bool sharesDataFile() const { return m_dataFile != nullptr; }
  void setAfterCommit(std::function<void()> afterCommit);

 private:
  void resetLocked();
  void resetAccounts();
  // Reads the catalog from the data file when another process changed it.
  void refreshCatalog();
  // The same for a call outside a statement: 0, or the code and its text.
  int32_t refreshCatalog(std::string &error);
  Result *executeShared(Session &session, const std::string &sql);
  // Whether the server cannot serve at all (its data file could not be
  // opened): true, with the reason in `error`.
  bool unavailable(std::string &error) const;

  Broker &m_broker;
  std::mutex m_lock;  // held while a statement runs
  Catalog m_catalog;
  uint16_t m_port = 0;  // 0: QUORVEL_STANDIN_PORT, else 6030
  std::unique_ptr<DataFile> m_dataFile;
  int64_t m_catalogVersion = -1;  // of the data file's catalog as read last; -1 for none
  std::function<void()> m_afterCommit;
  std::string m_unavailable;  // why the server cannot serve; empty when it can
};

}  // namespace standin
