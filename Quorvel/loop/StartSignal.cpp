/*
 * A one-way latch: the mutex guards a flag that is never cleared, so later waiters return at once.
 */
#include "StartSignal.h"

namespace quorvel {

void StartSignal::set() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_set = true;
  m_changed.notify_all();
}

bool StartSignal::waitFor(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  // The predicate absorbs spurious wakeups, and a timeout returns its final value.
  return m_changed.wait_for(guard, wait, [this] { return m_set; });
}

void StartSignal::wait() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_changed.wait(guard, [this] { return m_set; });
}

}  // namespace quorvel
