// Waits between attempts that keep failing: each wait doubles, up to a
// longest one, and is shortened by a random part of it (jitter), so that
// many clients that failed together do not all try again at the same
// moment. A StopWait lets a stop cut such a wait short: whoever retries
// waits there, and stopping never waits out a back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace quorvel {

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
  // Back to the first step, after an attempt that succeeded.
  void reset() { m_step = m_first; }

 private:
  std::chrono::milliseconds m_first;
  std::chrono::milliseconds m_longest;
  std::chrono::milliseconds m_step;
  std::minstd_rand m_random;
};

// A stop that wakes whoever waits for it: once stop() has been called,
// every wait returns at once, now and later.
class StopWait {
 public:
  void stop();
  bool stopped() const;
  // Waits for `wait`, or less when stop() is called meanwhile; true when
  // stopped.
  bool waitUnlessStopped(std::chrono::milliseconds wait);

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopped = false;
};

}  // namespace quorvel
