// Owners for the client library's handles: each kind is released once, by
// the library's own call, when its owner goes away.
#pragma once

#include <taos.h>

#include <memory>

namespace quorvel {

struct ConfigurationRelease {
  void operator()(tmq_conf_t *conf) const { tmq_conf_destroy(conf); }
};
struct TopicListRelease {
  void operator()(tmq_list_t *list) const { tmq_list_destroy(list); }
};
struct ConsumerRelease {
  void operator()(tmq_t *consumer) const { tmq_consumer_close(consumer); }
};
struct ResultRelease {
  void operator()(TAOS_RES *result) const { taos_free_result(result); }
};

using ConfigurationHandle = std::unique_ptr<tmq_conf_t, ConfigurationRelease>;
using TopicListHandle = std::unique_ptr<tmq_list_t, TopicListRelease>;
using ConsumerHandle = std::unique_ptr<tmq_t, ConsumerRelease>;
using ResultHandle = std::unique_ptr<TAOS_RES, ResultRelease>;

// A database connection may be shared: a statement keeps the connection it
// started on open while start() puts a new one in its place.
using ConnectionHandle = std::shared_ptr<TAOS>;

inline ConnectionHandle adoptConnection(TAOS *connection) {
  return connection ? ConnectionHandle(connection, taos_close) : ConnectionHandle();
}

}  // namespace quorvel
