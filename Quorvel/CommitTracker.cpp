/*
 * Counts asynchronous commits until they are answered, so an owner can wait for the last one. The
 * tracker travels as the callback's parameter, and each answer, good or bad, lowers the count
 * under the lock.
 */
#include "CommitTracker.h"

#include "Log.h"

namespace quorvel {

void CommitTracker::committed(tmq_t *, int32_t code, void *param) {
  auto *tracker = static_cast<CommitTracker *>(param);
  std::lock_guard<std::mutex> guard(tracker->m_lock);
  if (code != 0 && Consumer::saysGone(tracker->m_generation, code, tmq_err2str(code), true)) tracker->m_saidGone = true;
  if (code != 0) {
    // Only a run's first failure warns: codes 5, 5, 0 log one warning, then one recovery.
    if (!tracker->m_failing)
      QUORVEL_WARNING() << "committing a delivered message failed (rows delivered since the last commit may "
                           "come again after a restart):"
                        << tmq_err2str(code);
    tracker->m_failing = true;
  } else if (tracker->m_failing) {
    QUORVEL_INFO() << "delivered messages are committed again";
    tracker->m_failing = false;
  }
  // The last access to the tracker: its owner may delete it as soon as the
  // lock is released and nothing is pending.
  --tracker->m_pending;
  tracker->m_answered.notify_all();
}

void CommitTracker::commit(Consumer &consumer, const TAOS_RES *message) {
  {
    // Counted before the call and unlocked again: the callback may run inside it, taking this
    // lock.
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_pending;
  }
  consumer.commit(message, &CommitTracker::committed, this);
}

bool CommitTracker::waitForCallbacks(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  // With nothing pending this returns true at once, even for a zero wait.
  return m_answered.wait_for(guard, wait, [this] { return m_pending == 0; });
}

bool CommitTracker::pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pending > 0;
}

}  // namespace quorvel
