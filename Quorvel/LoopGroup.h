// The life of an engine's poll loops: launched on Qt's global thread pool,
// asked to stop, waited for, and shut down for good when the engine goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorvel {

class LoopGroup {
 public:
  LoopGroup() = default;
  // Shuts the group down (see shutDown()).
  ~LoopGroup();
  LoopGroup(const LoopGroup &) = delete;
  LoopGroup &operator=(const LoopGroup &) = delete;

  // Runs `body` on a thread of Qt's global thread pool. The pool grows by one
  // thread while it runs, so a loop never keeps a later loop, or the host's
  // own work, waiting in the pool's queue. An exception that leaves `body`
  // ends it and is logged. False, with a log line, once the group is shut
  // down.
  bool launch(std::function<void()> body);

  // Whether the running loops are asked to leave; a loop checks it at least
  // once per poll.
  bool stopRequested() const { return m_stopRequested.load(); }
  // Waits for `wait`, or less when a stop is requested meanwhile; true when
  // the loop is to stop. A loop that backs off waits here, so a stop never
  // waits out its back-off.
  bool waitUnlessStopped(std::chrono::milliseconds wait);

  // Asks every running loop to stop and waits until each has left. Loops
  // launched while a stop is waiting are asked too. Several threads may stop
  // at once; launches after the last of them has returned run as usual.
  void stopAll();

  // Stops every loop for good: later launches are refused. Waits, for a
  // bounded time, until the pool has finished the last instructions of the
  // loops' tasks, so that none of this library's code runs on a pool thread
  // once it returns. Must not run on one of the group's own loops.
  void shutDown();

 private:
  void run(const std::function<void()> &body);

  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_running = 0;    // loops counted from their launch until they have left
  int m_stopping = 0;   // stopAll() calls waiting for the loops to leave
  bool m_everLaunched = false;
  bool m_shutDown = false;
  std::atomic<bool> m_stopRequested{false};
};

}  // namespace quorvel
