// One poll loop: a consumer of the registered topics, polled until the
// engine stops its loops, that commits each message once it is delivered
// and survives a server that fails its polls, drops it or is away.
#pragma once

#include "ClientHandles.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class TDengine;

namespace quorvel {

// Set by a new loop once its consumer has subscribed and its first poll has
// returned (a real server fixes where a new group starts when that poll
// arrives), or once the loop has given that up; start() waits for it.
class StartSignal {
 public:
  void set();
  bool waitFor(std::chrono::milliseconds wait);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

// How long start() waits at most for its loop's first poll.
constexpr std::chrono::milliseconds kStartWait{2000};

class CommitTracker;

class PollLoop {
 public:
  PollLoop(TDengine &engine, std::shared_ptr<StartSignal> started);
  // Closes the consumer (bounded, see closeConsumer) and lets go of what
  // pending commits still refer to.
  ~PollLoop();
  PollLoop(const PollLoop &) = delete;
  PollLoop &operator=(const PollLoop &) = delete;

  void run();

 private:
  int32_t subscribe();
  int32_t subscribeTo(const tmq_list_t *topics);
  bool replaceConsumer();
  void handle(TAOS_RES *message);
  void pollFailed(int32_t code);
  void commitStartingPositions();
  bool stopped() const;
  void started();

  TDengine &m_engine;
  std::shared_ptr<StartSignal> m_started;
  ConsumerHandle m_consumer;
  CommitTracker *m_commits;
  bool m_subscribed = false;
  bool m_positionsCommitted = false;

  // A run of failed polls or subscriptions: its count, the next wait, and
  // (for polls, which replace the consumer after a while) its start.
  struct FailureRun {
    int count = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::milliseconds wait{0};
  };
  FailureRun m_pollFailures;
  FailureRun m_subscribeFailures;
};

}  // namespace quorvel
