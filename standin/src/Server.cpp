#include "Server.h"

#include "Broker.h"
#include "Codec.h"
#include "DataFile.h"
#include "Records.h"
#include "Statement.h"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

namespace {

// Whether `host` names this machine: localhost, its host name, or one of
// its addresses (loopback included), written as an address. Other names are
// not looked up, so that a test never waits for a name server.
bool isThisMachine(const std::string &host) {
  if (host == "localhost" || host == "localhost.localdomain") return true;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && host == name) return true;
  in_addr v4{};
  in6_addr v6{};
  const bool isV4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
  const bool isV6 = !isV4 && inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!isV4 && !isV6) return false;
  if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (isV6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  ifaddrs *addresses = nullptr;
  if (getifaddrs(&addresses) != 0) return false;
  bool found = false;
  for (const ifaddrs *entry = addresses; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    if (isV4 && entry->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    if (isV6 && entry->ifa_addr->sa_family == AF_INET6)
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
  }
  freeifaddrs(addresses);
  return found;
}

// The result of a statement that failed.
Result *failedStatement(const SqlError &error) {
  Result *result = newResult(Result::Kind::Statement);
  result->code = error.code;
  result->error = error.text;
  return result;
}

}  // namespace

Server::Server(Broker &broker) : m_broker(broker) {
  const char *path = std::getenv(kDataFileSetting);
  std::string error;
  if (path && *path) {
    if (openDataFile(path, &m_catalog.sqlite, error)) {
      m_dataFile = std::make_unique<DataFile>(m_catalog.sqlite);
      m_catalog.dataFile = m_dataFile.get();
    } else {
      // A server that the program asked to share and cannot is no server:
      // every login and statement fails, saying why, rather than working
      // on a private server that no other program sees.
      m_unavailable = std::string("Unable to establish connection: the embedded server's data file ") + path + " (" +
                      kDataFileSetting + ") could not be opened: " + error;
      std::fprintf(stderr, "stand-in: the data file %s could not be opened (%s); connections to the embedded server fail\n",
                   path, error.c_str());
      sqlite3_close(m_catalog.sqlite);
      m_catalog.sqlite = nullptr;
    }
  }
  if (!m_catalog.sqlite &&
      sqlite3_open_v2(":memory:", &m_catalog.sqlite, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "stand-in: the embedded server's storage could not be opened: %s\n",
                 sqlite3_errmsg(m_catalog.sqlite));
  }
  // Nothing a statement sends may load code or reach files.
  sqlite3_db_config(m_catalog.sqlite, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  resetAccounts();
}

Server::~Server() { sqlite3_close(m_catalog.sqlite); }

void Server::resetAccounts() {
  m_catalog.accounts.clear();
  // root's password is a setting of the stand-in; unset, it is the one a
  // fresh real server has.
  const char *rootPassword = std::getenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  m_catalog.accounts["root"] = rootPassword ? rootPassword : "taosdata";
  m_port = 0;
}

void Server::resetLocked() {
  // Every view and table that the server made (their names hold the
  // database's dot), views first.
  std::vector<std::pair<std::string, std::string>> stored;
  try {
    PreparedStatement list(m_catalog.sqlite,
                           "SELECT type, name FROM sqlite_master WHERE type IN ('view', 'table') AND name LIKE '%.%' "
                           "ORDER BY type = 'table'");
    while (list.step()) stored.emplace_back(list.textAt(0), list.textAt(1));
  } catch (const SqlError &error) {
    std::fprintf(stderr, "stand-in: the server's tables could not be listed for a reset: %s\n", error.text.c_str());
  }
  for (const auto &entry : stored)
    sqlite3_exec(m_catalog.sqlite, ("DROP " + entry.first + " " + quotedIdentifier(entry.second)).c_str(), nullptr,
                 nullptr, nullptr);
  m_catalog.tables.clear();
  m_catalog.databases.clear();
  m_catalog.topics.clear();
  if (m_dataFile) {
    try {
      m_dataFile->clear();
    } catch (const SqlError &error) {
      std::fprintf(stderr, "stand-in: the data file could not be cleared: %s\n", error.text.c_str());
    }
    m_catalogVersion = -1;
  }
  resetAccounts();
}

void Server::setAfterCommit(std::function<void()> afterCommit) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_afterCommit = std::move(afterCommit);
}

int32_t Server::refreshCatalog(std::string &error) {
  try {
    refreshCatalog();
    return 0;
  } catch (const SqlError &failure) {
    error = failure.text;
    return failure.code;
  }
}

void Server::refreshCatalog() {
  if (!m_dataFile) return;
  int64_t version = 0;
  std::string text;
  if (!m_dataFile->catalogSince(m_catalogVersion, version, text)) return;
  Catalog read;
  if (!text.empty() && !decodeCatalog(text, read)) fail(kCodeFailed, "the data file's catalog is damaged");
  m_catalog.databases = std::move(read.databases);
  m_catalog.tables = std::move(read.tables);
  m_catalog.topics = std::move(read.topics);
  m_catalogVersion = version;
}

void Server::reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  resetLocked();
}

bool Server::writeVersions(const std::string &database, int vgroup, int64_t count) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_dataFile) return false;
  try {
    inWriteTransaction(m_catalog.sqlite, [&] { m_dataFile->write(database, vgroup, count, m_broker.logLimit()); });
  } catch (const SqlError &error) {
    std::fprintf(stderr, "stand-in: the data file did not take a write: %s\n", error.text.c_str());
    return false;
  }
  if (m_afterCommit) m_afterCommit();
  return true;
}

void Server::addAccount(const std::string &user, const std::string &password) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_catalog.accounts[user] = password;
}

std::string Server::rootPassword() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_catalog.accounts["root"];
}

void Server::setPort(uint16_t port) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_port = port;
}

uint16_t Server::configuredPort() {
  const char *setting = std::getenv("QUORVEL_STANDIN_PORT");
  const long port = setting ? std::strtol(setting, nullptr, 10) : 0;
  return port > 0 && port <= 65535 ? uint16_t(port) : kDefaultServerPort;
}

uint16_t Server::port() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_port ? m_port : configuredPort();
}

int32_t Server::reach(const std::string &host, uint16_t port, std::string &error) {
  if (isThisMachine(host.empty() ? "localhost" : host) && (port ? port : configuredPort()) == this->port()) return 0;
  error = "Unable to establish connection";
  return kCodeConnectionRefused;
}

bool Server::unavailable(std::string &error) const {
  if (m_unavailable.empty()) return false;
  error = m_unavailable;
  return true;
}

int32_t Server::login(const std::string &user, const std::string &password, const std::string &database,
                      Session &session, std::string &error) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (unavailable(error)) return kCodeConnectionRefused;
  if (const int32_t code = refreshCatalog(error)) return code;
  auto account = m_catalog.accounts.find(user);
  if (account == m_catalog.accounts.end()) {
    error = "Invalid user";
    return kCodeInvalidUser;
  }
  if (account->second != password) {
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

int32_t Server::useDatabase(Session &session, const std::string &database, std::string &error) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (unavailable(error)) return kCodeConnectionRefused;
  if (const int32_t code = refreshCatalog(error)) return code;
  if (!m_catalog.databases.count(lowered(database))) {
    error = "Database not exist";
    return kCodeDatabaseNotExist;
  }
  session.database = lowered(database);
  return 0;
}

Result *Server::execute(Session &session, const std::string &sql) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::string error;
  if (unavailable(error)) return failedStatement(SqlError{kCodeConnectionRefused, error});
  if (m_dataFile) return executeShared(session, sql);
  try {
    return Statement(m_catalog, m_broker, session, sql).run();
  } catch (const SqlError &error) {
    return failedStatement(error);
  }
}

// With a data file, a statement runs in one write transaction of the file:
// the catalog as the last writer left it, the statement, the catalog stored
// again when the statement changed it. Other processes wait meanwhile; a
// statement that fails leaves the file as it was.
Result *Server::executeShared(Session &session, const std::string &sql) {
  std::unique_ptr<Result> result;
  try {
    inWriteTransaction(
        m_catalog.sqlite,
        [&] {
          refreshCatalog();
          const std::string before = encodeCatalog(m_catalog);
          result.reset(Statement(m_catalog, m_broker, session, sql).run());
          const std::string after = encodeCatalog(m_catalog);
          if (after != before) m_dataFile->storeCatalog(after, m_catalogVersion);
        },
        [&] { m_catalogVersion = -1; });  // what this process holds may be ahead of the file now
  } catch (const SqlError &error) {
    if (result) removeLive(result.get(), HandleKind::Result);
    return failedStatement(error);
  }
  if (m_afterCommit) m_afterCommit();
  return result.release();
}

}  // namespace standin
