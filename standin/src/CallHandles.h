// What the C calls hand out and take back, and the helpers that more than
// one family of calls needs: a connection, a consumer configuration and a
// consumer handle, and the reading of a result handle.
#pragma once

#include <taos.h>

#include "Catalog.h"
#include "Results.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Consumer;

struct Connection {
  std::string host;
  uint16_t port;
  Session session;
  bool ownedByConsumer = false;  // what tmq_get_connect hands out; closed with its consumer
};

inline std::string textOf(const char *s) { return s ? std::string(s) : std::string(); }

inline Result *asResult(TAOS_RES *res) { return static_cast<Result *>(res); }

// The handle as a consumed message, or null for a statement result or none.
inline Result *asMessage(TAOS_RES *res) {
  Result *result = asResult(res);
  return result && result->kind == Result::Kind::Message ? result : nullptr;
}

// Logs in as the real library does, for a connection or a consumer: it
// checks the password's length itself, then the server has to answer at the
// host and port, then the account and the database have to be right.
int32_t logIn(const std::string &host, uint16_t port, const char *user, const char *pass, const std::string &db,
              Session &session, std::string &error);

}  // namespace standin

struct tmq_conf_t {
  std::vector<std::pair<std::string, std::string>> entries;  // in the order they were set
  tmq_commit_cb *autoCommitCallback = nullptr;
  void *autoCommitParam = nullptr;

  const std::string *find(const std::string &key) const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  }
};

struct tmq_t {
  standin::Consumer *consumer;
  standin::Connection connection;  // the consumer's login, handed out by tmq_get_connect
  bool connectionHandedOut = false;
};
