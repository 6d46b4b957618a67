// The in-process message broker behind the TMQ calls: one lock over the
// topics' partition logs (PartitionLog, kept by time and a limit) and the
// consumer groups that read them (GroupCoordinator), polls that wait for
// the next message of their partitions and wake when something changes,
// the server's timer that shares groups out again and drops stalled
// consumers, and the thread that runs commit callbacks.
#pragma once

#include "GroupCoordinator.h"
#include "PartitionLog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

// Sleeps as a poll of an older library does when it swallows trouble: the
// whole timeout (negative: for ever).
void sleepThrough(std::chrono::milliseconds timeout);

class Broker {
  using Clock = std::chrono::steady_clock;

 public:
  Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // One part of the broker with the broker's lock held: the lock is taken
  // when the object is made and let go when it is destroyed, which for the
  // usual `broker.groups()->position(...)` is at the end of that statement.
  // Nothing else of the broker may be called while one is held (its lock
  // is not recursive). A change made through it wakes no waiting poll or
  // wait: it serves what nobody waits for (reading, settings, topics,
  // members of other processes, which the timer's next tick takes up);
  // what a poll or a wait waits for goes through the broker's own calls
  // below, which wake them.
  template <typename Part>
  class Locked {
   public:
    Locked(std::mutex &lock, Part &part) : m_guard(lock), m_part(part) {}
    Part *operator->() const { return &m_part; }

   private:
    std::lock_guard<std::mutex> m_guard;
    Part &m_part;
  };
  // The topics' partition logs (PartitionLog.h): topics, their retention.
  Locked<PartitionLog> log() { return {m_lock, m_log}; }
  // The consumer groups (GroupCoordinator.h): positions, committed offsets,
  // subscriptions, counts, consumer defaults, the peers of other processes.
  Locked<GroupCoordinator> groups() { return {m_lock, m_groups}; }

  void dropAllTopics();
  // Drops a topic that nobody is subscribed to: 0, kCodeTopicInUse while a
  // consumer is, kCodeTopicNotExist when there is no such topic.
  int32_t dropTopic(const std::string &name);
  // Appends a message stored now to a partition (in turn for -1).
  bool publish(const std::string &topic, std::shared_ptr<const StoredMessage> message, int partition);

  // A message at a version already taken in its vgroup (an INSERT's write,
  // or what a shared data file holds).
  bool publishAt(const std::string &topic, size_t partition, int64_t version,
                 std::shared_ptr<const StoredMessage> message, int64_t stored);
  // Takes `versions` versions in a vgroup of the database (a write to
  // tables that no topic covers, or a statement's write): the first.
  int64_t write(const std::string &database, size_t vgroup, int64_t versions);
  // A vgroup's log as a shared data file keeps it: [first, next).
  void setBounds(const std::string &database, size_t vgroup, int64_t first, int64_t next, int64_t stored);
  // How many messages each partition keeps at most; 0: the setting
  // (QUORVEL_STANDIN_LOG_LIMIT) or the default. logLimit() takes no lock:
  // a statement that holds the data file's write lock asks for it, and the
  // broker's lock is taken before the file's, never after.
  void setLogLimit(size_t messages);
  size_t logLimit() const { return m_logLimit.load(); }

  Consumer *newConsumer(ConsumerSettings settings, tmq_t *handle);
  // Replaces the consumer's subscription; kCodeTopicNotExist (and no change)
  // when a name has no topic. The consumer gets its partitions at the
  // server's next tick (awaitAssignment).
  int32_t subscribe(Consumer *consumer, const std::vector<std::string> &topics);
  // Waits up to `wait` until the consumer has been given its partitions
  // since it subscribed: 0 then, kCodeConsumerNotReady when it has not,
  // "Consumer not exist" when the server dropped it meanwhile.
  int32_t awaitAssignment(Consumer *consumer, std::chrono::milliseconds wait);
  int32_t unsubscribe(Consumer *consumer);
  bool isDropped(Consumer *consumer);
  // Commits when automatic commit is on, leaves the group and deletes the
  // consumer; its callbacks still due are made with a null handle or not
  // at all, as its generation does.
  void closeConsumer(Consumer *consumer);

  // What a poll gives: a message, or none, with the code of why it failed
  // (0: it timed out, or the library swallowed the trouble).
  struct PollAnswer {
    Result *message = nullptr;
    int32_t code = 0;
  };
  // Waits up to `timeout` (negative: without end) for a message of one of
  // the consumer's partitions, as the consumer's generation does.
  PollAnswer poll(Consumer *consumer, std::chrono::milliseconds timeout);
  // How long a lost consumer's poll blocks in recovery (3.0 to 3.3.2):
  // QUORVEL_STANDIN_RECOVERY_MS, 20 s unless set; zero goes back to it.
  void setRecoveryTime(std::chrono::milliseconds time);
  // How long tmq_subscribe waits for its vgroups; zero: the generation's.
  void setSubscribeGiveUp(std::chrono::milliseconds time);
  std::chrono::milliseconds subscribeGiveUp(const Consumer *consumer);

  // Commits the offset just past `message`, or every position the consumer
  // holds for a null message.
  GroupCoordinator::CommitAnswer commit(Consumer *consumer, const Result *message);
  GroupCoordinator::CommitAnswer commitOffset(Consumer *consumer, const std::string &topic, int32_t vgroup,
                                              int64_t offset);
  // Queues a commit's callback for the callback thread, due when the
  // server's answer comes (delayCommitCallbacks).
  void queueCallback(tmq_t *handle, tmq_commit_cb *callback, int32_t code, void *param);
  void delayCallbacks(std::chrono::milliseconds delay);
  // The consumer's partitions of a topic: vgroup, position (as
  // tmq_position gives it), and the first and the next offset of the log.
  int32_t assignment(Consumer *consumer, const std::string &topic, std::vector<tmq_topic_assignment> &vgroups);
  // Moves the consumer's position in one of its partitions; 0 or an error.
  int32_t seek(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset);

  // Drops every consumer whose session timeout an outage of `duration`
  // outlasts: from then on its polls fail with "Consumer not exist".
  void dropConsumersFor(std::chrono::milliseconds duration);

  // The server's timer: its interval (zero: the setting's) and a wait until
  // no group waits for it.
  void setRebalanceInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds rebalanceInterval();
  bool waitForRebalance(std::chrono::milliseconds timeout);

  // The events a test waits for (see taos_standin.h): rebalances of a
  // group, its commits and committed offsets, and the polls that returned.
  // Counts start at resetEvents().
  void resetEvents();
  bool waitForRebalancePast(const std::string &group, uint64_t count, std::chrono::milliseconds timeout);
  std::optional<int64_t> committedOffset(const std::string &group, const std::string &topic, int32_t vgroup);
  bool waitForCommitted(const std::string &group, const std::string &topic, int32_t vgroup, int64_t offset,
                        std::chrono::milliseconds timeout);
  bool waitForCommits(const std::string &group, const std::string &topic, uint64_t commits,
                      std::chrono::milliseconds timeout);
  // A poll of the consumer has returned.
  void countPoll(Consumer *consumer);
  uint64_t pollCount(const std::string &group);
  uint64_t pollCount(const Consumer *consumer);
  bool waitForPolls(const std::string &group, uint64_t polls, std::chrono::milliseconds timeout);
  bool waitForPolls(const Consumer *consumer, uint64_t polls, std::chrono::milliseconds timeout);

  size_t keptMessages(const std::string &topic);
  // Waits until at least `count` consumers are subscribed to the topic and
  // each has polled since its partitions of it were assigned, so that what
  // is published next reaches them.
  bool waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout);

 private:
  void autoCommitIfDue(Consumer *consumer);
  PollAnswer pollLost(Consumer *consumer, std::unique_lock<std::mutex> &guard, std::chrono::milliseconds timeout);
  // Waits on m_changed until `done` holds or the timeout; what another
  // process changes in a shared data file wakes nobody here, so the wait
  // looks again every few milliseconds then.
  template <typename Done>
  bool waitUntil(std::unique_lock<std::mutex> &guard, std::chrono::milliseconds timeout, Done done);
  // Drops what the logs keep no longer; before anything reads where a log
  // starts. Called with the lock held.
  void expireLocked();
  // The timer's thread, started with the first consumer, and one tick.
  void startTimer();
  void runTimer();
  void tick();

  std::mutex m_lock;
  std::condition_variable m_changed;
  PartitionLog m_log;
  GroupCoordinator m_groups{m_log};
  std::atomic<size_t> m_logLimit{m_log.limit()};
  std::map<std::string, uint64_t> m_groupPolls;  // polls returned, by group, since resetEvents()
  uint64_t m_polls = 0;                          // every consumer's

  const std::chrono::milliseconds m_settingInterval;
  std::chrono::milliseconds m_interval;
  const std::chrono::milliseconds m_settingRecovery;
  std::chrono::milliseconds m_recoveryTime;
  std::chrono::milliseconds m_subscribeGiveUp{0};
  std::condition_variable m_timerChanged;
  uint64_t m_timerSettings = 0;  // counts the calls that set the interval
  bool m_timerStarted = false;

  // The thread that runs commit callbacks, started at the first one.
  struct Callback {
    tmq_t *handle;  // null once its consumer has closed
    tmq_commit_cb *callback;
    int32_t code;
    void *param;
    Clock::time_point due;
  };
  std::mutex m_callbacksLock;
  std::condition_variable m_callbacksQueued;
  std::deque<Callback> m_callbacks;
  std::chrono::milliseconds m_callbackDelay{0};
  bool m_callbackThreadStarted = false;
};

}  // namespace standin
