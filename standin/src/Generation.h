// The generation of the client library that the stand-in behaves as: read
// from QUORVEL_STANDIN_CLIENT once, switched by setClientGeneration, and
// what each generation does where they differ, one column each:
//
//   3.0      the 3.0 libraries
//   3.2      3.1 to 3.2
//   3.3.2    3.3.0 to 3.3.2
//   3.3.5    3.3.3 to 3.3.5
//   newest   3.3.6 and later
//
// A consumer keeps the generation it was built with.
#pragma once

#include "taos_standin.h"

#include <chrono>

namespace standin {

constexpr const char *kClientSetting = "QUORVEL_STANDIN_CLIENT";

// Back to the setting's generation (reset()).
void resetGeneration();

// What a generation does with a consumer that the server lost (an outage
// that outlasted its session, a poll interval missed).
enum class LostConsumer {
  // 3.0 to 3.3.2: the server marks it lost and recovers it at its next
  // heartbeat; meanwhile its polls block in recovery.
  Recovered,
  // 3.3.3 to 3.3.5: the server removes its topics; its polls return null
  // with no error for good, its assignment and commits fail with "Topic
  // does not belong to this consumer", its subscription is empty.
  TopicsRemoved,
  // The newest: its polls fail at once with "Consumer not exist".
  Reported,
};

// What the generations do where they differ, by the sheet's five columns.
struct Generation {
  ClientGeneration which;

  bool is(ClientGeneration other) const { return which == other; }
  bool atLeast(ClientGeneration other) const { return int(which) >= int(other); }

  // --- offsets -------------------------------------------------------------
  // tmq_get_vgroup_offset gives the version after a data message (3.0), or
  // the version where the vnode began the scan for it (later).
  bool messageOffsetIsEnd() const { return is(ClientGeneration::V3_0); }
  // An assignment's currentOffset is the consumer's position (3.0), or the
  // start of the last data message polled in the vgroup (later).
  bool currentOffsetIsPosition() const { return is(ClientGeneration::V3_0); }
  // A commit of a message stores the vgroup's current position (3.0), or
  // that message's end (later).
  bool commitStoresPosition() const { return is(ClientGeneration::V3_0); }
  // tmq_committed, tmq_position and tmq_commit_offset_sync exist from 3.1.
  bool hasOffsetCalls() const { return !is(ClientGeneration::V3_0); }
  // "auto.offset.reset" "none" without a committed offset: the poll fails
  // with 0x80000A0D (3.0, 3.2, newest); 3.3.0 to 3.3.5 swallow it.
  bool reportsNoOffset() const { return !is(ClientGeneration::V3_3_2) && !is(ClientGeneration::V3_3_5); }
  // "auto.offset.reset" is "earliest" unless set in 3.0, "latest" after.
  bool defaultsToEarliest() const { return is(ClientGeneration::V3_0); }
  // A scan that runs past "fetch.max.wait.ms" over versions outside the
  // topic ends the poll with "fetch timeout" (newest).
  bool hasFetchTimeout() const { return is(ClientGeneration::Newest); }

  // --- polls ---------------------------------------------------------------
  // A poll clears the thread's error at its start (newest); older ones
  // leave an earlier call's error in place when they time out.
  bool pollClearsError() const { return is(ClientGeneration::Newest); }
  // A poll before a successful subscription fails at once with "Invalid
  // status" (newest); older ones sleep 500 ms and give null, no error.
  bool pollFailsUnsubscribed() const { return is(ClientGeneration::Newest); }
  // Vnode errors (and the server away) come out of the poll (newest);
  // older ones swallow them.
  bool returnsVnodeErrors() const { return is(ClientGeneration::Newest); }

  // --- a consumer the server lost ----------------------------------------------
  LostConsumer lostConsumer() const {
    if (is(ClientGeneration::Newest)) return LostConsumer::Reported;
    if (is(ClientGeneration::V3_3_5)) return LostConsumer::TopicsRemoved;
    return LostConsumer::Recovered;
  }
  bool reportsDroppedConsumer() const { return lostConsumer() == LostConsumer::Reported; }
  // How long a lost consumer's poll blocks in recovery, given the setting
  // (QUORVEL_STANDIN_RECOVERY_MS): as long as it says in 3.0, at most about
  // 20 s from 3.1 on.
  std::chrono::milliseconds recoveryBlock(std::chrono::milliseconds setting) const;
  // The server drops a consumer that misses "max.poll.interval.ms" only
  // from 3.3.3 on; before, a consumer is lost only by missing heartbeats.
  bool dropsOnPollInterval() const { return atLeast(ClientGeneration::V3_3_5); }

  // --- close and callbacks ---------------------------------------------------
  // Closing a lost or dropped consumer: 3.0 to 3.3.2 return 0 and free it
  // (3.2 and 3.3.2 after sleeping 2 s); 3.3.5 fails with "Topic does not
  // belong to this consumer" and frees nothing; the newest returns 0 and
  // frees nothing of a consumer the server closed already.
  bool closeOfLostFrees() const { return lostConsumer() == LostConsumer::Recovered; }
  bool closeOfLostSleeps() const { return is(ClientGeneration::V3_2) || is(ClientGeneration::V3_3_2); }
  bool closeOfLostFails() const { return is(ClientGeneration::V3_3_5); }
  // A commit's callback still due at close is made with a null tmq_t
  // (3.3.5, newest), or never (3.0 to 3.3.2).
  bool callsLateCallbacks() const { return atLeast(ClientGeneration::V3_3_5); }

  // --- configuration ---------------------------------------------------------
  // "session.timeout.ms", "heartbeat.interval.ms" and "max.poll.interval.ms"
  // are known keys from 3.3.3.
  bool knowsLivenessKeys() const { return atLeast(ClientGeneration::V3_3_5); }
  // A port outside 1..65535 is refused from 3.3.0.
  bool checksPort() const { return atLeast(ClientGeneration::V3_3_2); }
  // ':' in "group.id" is refused by the newest.
  bool checksGroup() const { return is(ClientGeneration::Newest); }

  // --- subscribing -----------------------------------------------------------
  // How long tmq_subscribe asks every 500 ms for its vgroups before it
  // gives up with "Consumer not ready": about 1 h in 3.0, 240 steps later.
  std::chrono::milliseconds subscribeGiveUp() const;

  int32_t consumerNotExist() const {
    return is(ClientGeneration::V3_0) ? kCodeConsumerNotExist30 : kCodeConsumerNotExist;
  }
  // taos_get_client_info.
  const char *clientVersion() const { return standin::clientVersion(which); }
};

inline Generation currentGeneration() { return Generation{clientGeneration()}; }

}  // namespace standin
