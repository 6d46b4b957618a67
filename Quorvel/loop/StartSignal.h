// How start() learns that the poll loop it launched is ready: its consumer
// has subscribed and its first poll has returned (a real server fixes where
// a new group starts when that poll arrives), or the loop has given up. Any
// thread that has to wait until another is ready can use it the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

class StartSignal {
 public:
  void set();
  // True when set within `wait`.
  bool waitFor(std::chrono::milliseconds wait);
  // Until set.
  void wait();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

// How long start() waits at most for its loop's first poll: a real server
// gives a new consumer its vgroups at its next rebalance (every 2 s), and
// the subscription waits for that, so a busy server can take some seconds.
constexpr std::chrono::milliseconds kStartWait{5000};

}  // namespace quorvel
