// The life of an engine's poll loops: launched on threads of their own,
// asked to stop, waited for, and shut down for good when the engine goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

class LoopGroup {
 public:
  // `onStopRequested`, when given, is called whenever the group's loops are
  // asked to leave (by a stop, or told to leave for good), without the
  // group's lock held, so that whoever waits elsewhere on what
  // stopRequested() says is woken rather than looking again now and then.
  explicit LoopGroup(std::function<void()> onStopRequested = {});
  // Shuts the group down (see shutDown()).
  ~LoopGroup();
  LoopGroup(const LoopGroup &) = delete;
  LoopGroup &operator=(const LoopGroup &) = delete;

  // Runs `body` at once on a thread of its own, which the group joins once
  // the loop has left: loops take nothing of Qt's global thread pool, so
  // they never wait behind the host's tasks, nor hold the host's work up.
  // An exception that leaves `body` ends it and is logged. False, with a
  // log line, once the group is shut down.
  bool launch(std::function<void()> body);
  // Runs `body` on the calling thread as one of the group's loops, and
  // returns once it has left: stops ask it and wait for it, and a shut-down
  // waits until it has left (its thread is the caller's, so it is not
  // joined: the caller has to return from this call before the code that
  // made it is unloaded). False, with a log line, once the group is shut
  // down, or when called on one of the group's loops (a receiver's), which
  // cannot run another.
  bool runHere(std::function<void()> body);

  // Whether the loop on the calling thread is to leave: all of the group's
  // loops are asked while a stopAll() waits, and a loop that called
  // stopAll() itself stays asked. A loop checks it at least once per poll.
  bool stopRequested() const;
  // Waits for `wait`, or less when a stop is requested meanwhile; true when
  // the loop is to stop. A loop that backs off waits here, so a stop never
  // waits out its back-off.
  bool waitUnlessStopped(std::chrono::milliseconds wait);

  // Marks the calling loop as inside a client-library call that may block
  // for long (a poll, which blocks while the server recovers a lost
  // consumer; a subscription, which waits for the server's rebalance),
  // while the scope lives. Does nothing on a thread that runs no loop.
  class LibraryCall {
   public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall &) = delete;
    LibraryCall &operator=(const LibraryCall &) = delete;
  };

  // Asks every running loop to stop and waits until each has left. A loop
  // that is still inside a client-library call (see LibraryCall) after
  // `bound` is told to leave for good, and leaves once the library lets it
  // go; stopAll() returns without it. Loops at work of their own (a
  // receiver that runs, a consumer that is retired) are waited for.
  // Loops launched while a stop is waiting are asked too. Several threads
  // may stop at once; launches after the last of them has returned run as
  // usual. Called on one of the group's own loops (from a receiver that
  // runs on it), it waits for the other loops only; its own loop leaves
  // once the caller returns to it. False when a loop was left behind.
  bool stopAll(std::chrono::milliseconds bound = kLeaveBound);
  // How long a stop waits for the loops to leave: longer than a loop takes
  // to retire its consumer, shorter than a poll blocked in recovery.
  static constexpr std::chrono::milliseconds kLeaveBound{3000};
  // Whether a loop is still running (one left behind by a stop included).
  bool anyRunning() const;
  // Whether the calling thread runs a loop of any group, and that loop is to
  // leave (see stopRequested()). The group knows the calling thread's loop
  // from a thread-local variable, which SubscriberDelivery.h explains.
  static bool stopRequestedOnThisThread();
  // Whether the calling thread runs one of this group's loops.
  bool onOwnLoop() const;
  // Whether that loop has asked the group to stop (see stopAll()).
  bool ownLoopStopped() const;

  // Stops every loop for good: later launches are refused. Returns once
  // every loop's thread has been joined, so that none runs any more of this
  // library's code; called on one of the group's own loops (a receiver that
  // ends the process), once every other loop's has. With `leaveHeldLoops`
  // (the code stays loaded), a loop that the client library still holds
  // after the bound is let go instead of waited for.
  void shutDown(bool leaveHeldLoops = false);

  // A loop with its thread (defined with the group's code).
  class Task;

 private:
  // Adds a loop to the group, counted as running from now, and runs it on
  // a thread of its own when `ownThread` (the caller then must not use the
  // task: it may have left and been deleted already); joins the threads of
  // loops that have left. Null, with a log line, once the group is shut down.
  Task *enlist(std::function<void()> body, bool ownThread);
  void finished(Task *task);
  // Takes the tasks that have left out of the group, to be joined.
  std::vector<std::unique_ptr<Task>> takeLeftTasks();
  void tellStopRequested();
  bool stop(Task *own, bool forGood, std::chrono::milliseconds bound);

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  int m_running = 0;       // loops counted from their launch until they have left
  int m_stopping = 0;      // stopAll() calls waiting for the loops to leave
  int m_selfStopping = 0;  // of those, calls made on a loop of the group
  bool m_shutDown = false;
  std::atomic<bool> m_stopRequested{false};
  const std::function<void()> m_onStopRequested;
  // The loops launched; the group joins their threads and deletes them once
  // they have left.
  std::vector<std::unique_ptr<Task>> m_tasks;
};

}  // namespace quorvel
