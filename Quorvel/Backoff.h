// Waits between attempts that keep failing: each wait doubles, up to a
// longest one, and is shortened by a random part of it (jitter), so that
// many clients that failed together do not all try again at the same
// moment. Every retry of the module waits through one: polls,
// subscriptions, looks for missing topics and starting positions, new
// consumers, connections. The wait itself is made on a StoppableWait, so a
// stop cuts it short: stopping never waits out a back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace quorvel {

// A wait that a stop cuts short.
class StoppableWait {
 public:
  virtual ~StoppableWait() = default;
  // Waits for `wait`, or less when a stop comes meanwhile; true when
  // stopped (at once, without waiting, when stopped already).
  virtual bool waitUnlessStopped(std::chrono::milliseconds wait) = 0;
};

class Backoff {
 public:
  // The first wait is `first` (less its jitter); each next one doubles, up
  // to `longest`.
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);

  // The wait before the next attempt: the current step less a random part
  // of up to a fifth of it, so never longer than the step itself. Each
  // call doubles the step, up to the longest.
  std::chrono::milliseconds next();
  // The step that the next call starts from, without its jitter.
  std::chrono::milliseconds step() const { return m_step; }

  // A run of failures. failed() counts an attempt that failed and chooses
  // the wait before the next one (see next()); reset() ends the run after
  // an attempt that succeeded: the steps start again from the first.
  std::chrono::milliseconds failed() {
    ++m_failures;
    m_wait = next();
    return m_wait;
  }
  void reset() {
    m_step = m_first;
    m_failures = 0;
    m_wait = std::chrono::milliseconds(0);
  }
  // The failures since the last reset.
  int failures() const { return m_failures; }
  // The wait that the last failure chose; none before a failure.
  std::chrono::milliseconds pendingWait() const { return m_wait; }
  // Waits out the wait that the last failure chose, cut short by a stop:
  // true when stopped.
  bool waitUnlessStopped(StoppableWait &stop) const { return stop.waitUnlessStopped(m_wait); }

 private:
  std::chrono::milliseconds m_first;
  std::chrono::milliseconds m_longest;
  std::chrono::milliseconds m_step;
  int m_failures = 0;
  std::chrono::milliseconds m_wait{0};
  std::minstd_rand m_random;
};

// A stop that wakes whoever waits for it: once stop() has been called,
// every wait returns at once, now and later.
class StopWait : public StoppableWait {
 public:
  void stop();
  bool stopped() const;
  bool waitUnlessStopped(std::chrono::milliseconds wait) override;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopped = false;
};

}  // namespace quorvel
