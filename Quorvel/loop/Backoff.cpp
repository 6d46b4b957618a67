/*
 * Spaces out attempts with doubling, jittered waits, and offers a wait that a stop ends early.
 */
#include "Backoff.h"

#include <algorithm>

namespace quorvel {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : m_first(std::max(first, std::chrono::milliseconds(1))),
      m_longest(std::max(longest, m_first)),
      m_step(m_first),
      m_random(std::random_device{}()) {}

std::chrono::milliseconds Backoff::next() {
  const std::chrono::milliseconds step = m_step;
  m_step = std::min(m_step * 2, m_longest);
  // Jitter only shortens: a 1000 ms step gives 800 to 1000 ms, one below 5 ms stays exact.
  std::uniform_int_distribution<std::chrono::milliseconds::rep> jitter(0, step.count() / 5);
  return step - std::chrono::milliseconds(jitter(m_random));
}

void StopWait::stop() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Set under the lock, so a waiter about to sleep cannot miss it.
  m_stopped = true;
  m_changed.notify_all();
}

bool StopWait::stopped() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stopped;
}

// True once stopped, immediately if stop() came first; false when the time ran out.
bool StopWait::waitUnlessStopped(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, wait, [this] { return m_stopped; });
}

}  // namespace quorvel
