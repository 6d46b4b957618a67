// Owners for the client library's handles in tests: released however a test
// ends, so that a failed assertion does not leave a handle behind for the
// leak check to report as a second, misleading failure.
#pragma once

#include "taos_standin.h"

#include <memory>
#include <utility>

struct ResultRelease {
  void operator()(TAOS_RES *result) const { taos_free_result(result); }
};
struct ConnectionRelease {
  void operator()(TAOS *taos) const { taos_close(taos); }
};
struct ConsumerRelease {
  void operator()(tmq_t *tmq) const { tmq_consumer_close(tmq); }
};

// A statement result or a consumed message.
using OwnedResult = std::unique_ptr<TAOS_RES, ResultRelease>;
using OwnedConnection = std::unique_ptr<TAOS, ConnectionRelease>;
using OwnedConsumer = std::unique_ptr<tmq_t, ConsumerRelease>;

// A consumed-message handle made from blocks, as a poll hands it out.
inline OwnedResult consumedMessage(const char *topic, standin::Message blocks) {
  return OwnedResult(standin::makeMessage(topic, std::move(blocks)));
}
