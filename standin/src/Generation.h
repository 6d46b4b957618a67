// The generation of the client library that the stand-in behaves as: read
// from QUORVEL_STANDIN_CLIENT once, switched by setClientGeneration, and
// what each generation does where they differ. A consumer keeps the
// generation it was built with.
#pragma once

#include "taos_standin.h"

namespace standin {

constexpr const char *kClientSetting = "QUORVEL_STANDIN_CLIENT";

// Back to the setting's generation (reset()).
void resetGeneration();

// What the generations do where they differ, by the sheet's table.
struct Generation {
  ClientGeneration which;

  // A poll clears the thread's error at its start (newest); older ones
  // leave an earlier call's error in place when they time out.
  bool pollClearsError() const { return which == ClientGeneration::Newest; }
  // A poll before a successful subscription fails at once with "Invalid
  // status" (newest); older ones sleep 500 ms and give null, no error.
  bool pollFailsUnsubscribed() const { return which == ClientGeneration::Newest; }
  // A dropped consumer's polls fail at once with "Consumer not exist"
  // (newest); older ones time out silently for ever.
  bool reportsDroppedConsumer() const { return which == ClientGeneration::Newest; }
  // Vnode errors (and the server away) come out of the poll (newest);
  // older ones swallow them.
  bool returnsVnodeErrors() const { return which == ClientGeneration::Newest; }
  // "session.timeout.ms" and "max.poll.interval.ms" are known keys from 3.3.
  bool knowsLivenessKeys() const { return which != ClientGeneration::V3_0; }
  // Closing a dropped consumer fails with "Consumer not exist" (3.0, 3.3)
  // or returns 0 (newest); neither frees anything.
  bool closeOfDroppedFails() const { return which != ClientGeneration::Newest; }
  // A commit's callback still due at close is made, with a null tmq_t
  // (3.3 on), or never (3.0).
  bool callsLateCallbacks() const { return which != ClientGeneration::V3_0; }
  // "auto.offset.reset" is "earliest" unless set in 3.0, "latest" after.
  bool defaultsToEarliest() const { return which == ClientGeneration::V3_0; }
  // The newest refuses ':' in "group.id" and a port outside 1..65535.
  bool checksGroupAndPort() const { return which == ClientGeneration::Newest; }
  int32_t consumerNotExist() const {
    return which == ClientGeneration::V3_0 ? kCodeConsumerNotExist30 : kCodeConsumerNotExist;
  }
  // taos_get_client_info.
  const char *clientVersion() const;
};

inline Generation currentGeneration() { return Generation{clientGeneration()}; }

}  // namespace standin
