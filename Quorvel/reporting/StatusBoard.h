// What the engine and its poll loops tell about themselves, for the status
// objects a host watches them with (QuorvelStatus): the engine's state, and
// a record per poll loop of its state, its counters and its vgroups' lag.
//
// The loops write their records as they go; a status object reads them on
// its own thread. A loop's counters are atomics that only its own thread
// writes, so counting a message costs a plain store; its state and texts
// change rarely and are written under the board's lock, which is also where
// the watching status objects are told (queued to their threads, at most
// one notice waiting per object). While no status object watches, the lag
// is not sampled at all.
#pragma once

#include "quorvel_export.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace quorvel {

class Consumer;

enum class EngineState { Stopped, Connecting, Running };
enum class LoopState { Subscribing, Consuming, WaitingForSubscriber, BackingOff, Stopped };

// One vgroup's lag as the loop sampled it last: the versions of the
// vgroup's log that its consumer has not read yet; none when the client
// library cannot tell.
struct VgroupLag {
  std::string topic;
  int32_t vgroup = 0;
  std::optional<int64_t> lag;
};

// A copy of one loop's record, as a status object reads it.
struct LoopView {
  LoopState state = LoopState::Subscribing;
  std::list<std::string> topics;
  int64_t rowsDelivered = 0;
  int64_t messagesCommitted = 0;
  int64_t consumersReplaced = 0;
  int64_t versionsLostToRetention = 0;
  std::string lastReason;
  // While backing off: when the loop tries again.
  std::chrono::steady_clock::time_point nextTry;
  std::vector<VgroupLag> vgroups;
};

// A copy of the whole board.
struct BoardView {
  EngineState engine = EngineState::Stopped;
  std::string engineReason;
  std::vector<LoopView> loops;
};

// One poll loop's record on the board; shared by the loop and the board.
struct LoopRecord {
  // Written only by the loop's own thread.
  std::atomic<int64_t> rowsDelivered{0};
  std::atomic<int64_t> messagesCommitted{0};
  std::atomic<int64_t> consumersReplaced{0};
  std::atomic<int64_t> versionsLostToRetention{0};
  // Guarded by the board's lock.
  LoopState state = LoopState::Subscribing;
  std::list<std::string> topics;
  std::string lastReason;
  std::chrono::steady_clock::time_point nextTry;
  std::vector<VgroupLag> vgroups;
  bool ended = false;
};

// Told, on its own thread, that a state on the board changed. A status
// object owns one and keeps it on the board while it lives.
class BoardWatcher {
 public:
  explicit BoardWatcher(QObject *receiver) : m_receiver(receiver) {}
  virtual ~BoardWatcher() = default;
  // Runs on the receiver's thread, once for any number of changes since the
  // last call.
  virtual void boardChanged() = 0;

 private:
  friend class StatusBoard;
  QObject *const m_receiver;
  bool m_noticeWaiting = false;  // guarded by the board's lock
};

// Exported for the module's own tools, whose consumers of their own record
// themselves here too (LoopStatus); no host header declares it.
class QUORVEL_EXPORT StatusBoard {
 public:
  // The engine's state. Connecting comes with the last attempt's reason
  // (masked and cut as a log line has it); the others clear the reason.
  static void engineConnecting(const std::string &reason);
  static void engineRunning();
  static void engineStopped();

  // Puts a loop's record on the board; records of loops that have ended
  // leave it then.
  static std::shared_ptr<LoopRecord> addLoop();
  // Changes a loop's state (and its reason, when one is given); the
  // watchers are told.
  static void setLoopState(LoopRecord &record, LoopState state, const std::string *reason = nullptr,
                           std::chrono::steady_clock::time_point nextTry = {});
  static void setLoopTopics(LoopRecord &record, const std::list<std::string> &topics);
  static void setLoopLags(LoopRecord &record, std::vector<VgroupLag> lags);
  // The loop has left: its record shows it stopped until another loop starts.
  static void endLoop(LoopRecord &record);

  static void watch(BoardWatcher *watcher);
  static void unwatch(BoardWatcher *watcher);
  // Whether any status object watches: read by the loops between polls.
  static bool watched() { return s_board.m_watchers.load(std::memory_order_relaxed) > 0; }

  static BoardView view();

  // The board, defined with the module's static objects, before the engine.
  static StatusBoard s_board;

 private:
  // Tells every watcher that has no notice waiting; under m_lock.
  void changed();
  // Sets the engine's state and reason, telling the watchers when that
  // changes either.
  static void setEngine(EngineState state, std::string reason);

  std::mutex m_lock;
  EngineState m_engine = EngineState::Stopped;
  std::string m_engineReason;
  std::vector<std::shared_ptr<LoopRecord>> m_loops;
  std::vector<BoardWatcher *> m_watcherList;
  std::atomic<int> m_watchers{0};
};

// The status side of one poll loop: made on the loop's thread when the loop
// begins, it keeps the loop's record up to date. Each call is one line at
// the place in the loop where the thing happens; those made per message or
// per poll cost a compare or a plain store unless something changes.
class QUORVEL_EXPORT LoopStatus {
 public:
  LoopStatus();
  // The loop has left: its record shows it stopped.
  ~LoopStatus();
  LoopStatus(const LoopStatus &) = delete;
  LoopStatus &operator=(const LoopStatus &) = delete;

  // A consumer is being built or subscribed.
  void subscribing() { setState(LoopState::Subscribing); }
  // The consumer is subscribed to `topics`.
  void subscribed(const std::list<std::string> &topics);
  // A poll has worked: the loop consumes again, and its vgroups' lag is
  // sampled when a status object watches and the last sample is a second
  // old.
  void polled(Consumer &consumer, const std::list<std::string> &topics) {
    if (m_state != LoopState::Consuming) setState(LoopState::Consuming);
    if (StatusBoard::watched()) sampleLagWhenDue(consumer, topics);
  }
  // No subscriber is registered, or (`subscriberRegistered`) nothing is
  // connected to its agent's sigEvent: the loop waits for one.
  void waitingForSubscriber(bool subscriberRegistered = false);
  // A poll or a subscription failed: the loop waits `wait`, then tries again.
  void backingOff(const std::string &reason, std::chrono::milliseconds wait);
  void consumerReplaced() { add(m_record->consumersReplaced, 1); }
  void messageCommitted() { add(m_record->messagesCommitted, 1); }
  // Versions of a vgroup's log that the server dropped before the group
  // read them.
  void versionsLostToRetention(int64_t versions) { add(m_record->versionsLostToRetention, versions); }

  // Rows the loop handed to its receivers: one, or `rows` of a message.
  void rowDelivered(int rows = 1) { add(m_record->rowsDelivered, rows); }

 private:
  static void add(std::atomic<int64_t> &counter, int64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  void setState(LoopState state, const std::string *reason = nullptr, std::chrono::milliseconds wait = {});
  void sampleLagWhenDue(Consumer &consumer, const std::list<std::string> &topics);

  std::shared_ptr<LoopRecord> m_record;
  LoopState m_state = LoopState::Subscribing;  // the loop's own copy, read without the lock
  std::chrono::steady_clock::time_point m_nextSample;
};

}  // namespace quorvel
