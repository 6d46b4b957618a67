// The commits of one consumer whose callbacks the client library has not
// made yet. The callbacks run on a thread of the library and may come after
// the consumer's loop has gone, so a tracker lives until the last of them
// has come (see Lingering.h for one that outlives its loop).
#pragma once

#include "Consumer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

class CommitTracker {
 public:
  // Commits `message` on `consumer` and counts the commit until its callback.
  void commit(Consumer &consumer, const TAOS_RES *message);

  // Waits up to `wait` until every commit has been called back; true then.
  bool waitForCallbacks(std::chrono::milliseconds wait);
  // Waits until every commit has been called back, however long it takes.
  void waitForCallbacks();
  bool pending() const;

 private:
  static void committed(tmq_t *, int32_t code, void *param);

  mutable std::mutex m_lock;
  std::condition_variable m_answered;
  int m_pending = 0;
  bool m_failing = false;
};

}  // namespace quorvel
