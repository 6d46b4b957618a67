/*
 * Keeps an in-process message server behind one lock, m_lock: the calls here take it, hand the
 * work to m_log (stored messages) or m_groups (subscriptions, positions, commits), and wake
 * m_changed when something a sleeper may wait for has moved. Polls and the wait functions sleep on
 * m_changed and test their condition again after each wake. A timer thread, started with the first
 * consumer, drops stalled consumers and shares partitions out. A second thread runs queued commit
 * callbacks under m_callbacksLock; where both locks are needed at once, m_lock is taken first.
 */
#include "Broker.h"

#include "Records.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <thread>

namespace standin {

namespace {

// Both settings are read when a Broker is constructed; a change to the environment after that does
// not reach it.
constexpr const char *kRebalanceSetting = "QUORVEL_STANDIN_REBALANCE_MS";
// The real server's tmq rebalance interval.
constexpr std::chrono::milliseconds kDefaultRebalanceInterval{2000};

constexpr const char *kRecoverySetting = "QUORVEL_STANDIN_RECOVERY_MS";
// How long a lost consumer's poll blocks in recovery unless set.
constexpr std::chrono::milliseconds kDefaultRecovery{20000};

// A time in milliseconds from the setting `name`: `otherwise` when it is
// unset, and (with a line on standard error that calls it no `what`) when
// it is no whole number from 1 to `most`.
std::chrono::milliseconds millisecondsSetting(const char *name, std::chrono::milliseconds otherwise, long long most,
                                              const char *what) {
  const char *value = std::getenv(name);
  if (!value || !*value) return otherwise;
  char *end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  // The test on `*end` turns down text after the number: "20ms" stops at the m and falls back.
  // With `most` at 600000, a value of 700000 falls back too, as do 0 and -5.
  if (*end != '\0' || ms <= 0 || ms > most) {
    std::fprintf(stderr, "stand-in: %s=\"%s\" is no %s; %lld ms are used\n", name, value, what,
                 static_cast<long long>(otherwise.count()));
    return otherwise;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

// The values from the environment stay in members of their own so that the setters can return to
// them. Members are initialised in the order of their declaration, so each setting must be
// declared ahead of the member copied from it.
Broker::Broker()
    : m_settingInterval(millisecondsSetting(kRebalanceSetting, kDefaultRebalanceInterval, 600000,
                                            "interval in milliseconds (1 to 600000)")),
      m_interval(m_settingInterval),
      m_settingRecovery(millisecondsSetting(kRecoverySetting, kDefaultRecovery, std::numeric_limits<long long>::max(),
                                            "time in milliseconds")),
      m_recoveryTime(m_settingRecovery) {}

// Zero or less goes back to the value read at construction. A poll that is already blocking in
// recovery keeps the time it began with.
void Broker::setRecoveryTime(std::chrono::milliseconds time) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_recoveryTime = time.count() > 0 ? time : m_settingRecovery;
}

// Zero or less hands the choice back to the generation of the consumer that asks.
void Broker::setSubscribeGiveUp(std::chrono::milliseconds time) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_subscribeGiveUp = time;
}

std::chrono::milliseconds Broker::subscribeGiveUp(const Consumer *consumer) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_subscribeGiveUp.count() > 0 ? m_subscribeGiveUp : consumer->settings.generation.subscribeGiveUp();
}

// The caller must hold m_lock. Expiry goes by the wall clock, as do the times given to published
// messages, while deadlines and intervals go by Clock.
void Broker::expireLocked() { m_log.expire(wallClockMilliseconds()); }

// Does not ask whether anyone is subscribed, unlike dropTopic. The log and the groups are emptied
// under one hold of the lock, so no poll can run between the two.
void Broker::dropAllTopics() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.clear();
  m_groups.forgetAllTopics();
  m_changed.notify_all();
}

// False means that the log refused the message, and then nobody is woken. The wake comes after the
// lock is released, so a woken poll need not wait for this thread to let go of it.
bool Broker::publish(const std::string &topicName, std::shared_ptr<const StoredMessage> message, int partition) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_log.append(topicName, std::move(message), partition, wallClockMilliseconds())) return false;
  }
  m_changed.notify_all();
  return true;
}

// Differs from publish in that the caller gives the version and the stored time instead of the log
// and the wall clock.
bool Broker::publishAt(const std::string &topic, size_t partition, int64_t version,
                       std::shared_ptr<const StoredMessage> message, int64_t stored) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_log.appendAt(topic, partition, version, std::move(message), stored)) return false;
  }
  m_changed.notify_all();
  return true;
}

int64_t Broker::write(const std::string &database, size_t vgroup, int64_t versions) {
  int64_t first = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    first = m_log.write(database, vgroup, versions, wallClockMilliseconds());
  }
  m_changed.notify_all();
  return first;
}

void Broker::setBounds(const std::string &database, size_t vgroup, int64_t first, int64_t next, int64_t stored) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_log.setBounds(database, vgroup, first, next, stored)) return;
  }
  m_changed.notify_all();
}

void Broker::setLogLimit(size_t messages) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.setLimit(messages);
  // Read back from the log, so that this copy holds the limit in force there and not merely the
  // argument.
  m_logLimit = m_log.limit();
}

int32_t Broker::dropTopic(const std::string &name) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Both refusals come before anything is changed, so a topic that is in use keeps its messages
  // and its group state.
  if (!m_log.hasTopic(name)) return kCodeTopicNotExist;
  if (m_groups.countSubscribers(name) > 0) return kCodeTopicInUse;
  m_log.dropTopic(name);
  m_groups.forgetTopic(name);
  return 0;
}

// The consumer returned stays valid until closeConsumer deletes it. A broker that has had no
// consumer runs no timer thread.
Consumer *Broker::newConsumer(ConsumerSettings settings, tmq_t *handle) {
  std::lock_guard<std::mutex> guard(m_lock);
  startTimer();
  return m_groups.addConsumer(std::move(settings), handle);
}

// The caller must hold m_lock, which guards m_timerStarted and keeps the new thread from its first
// step until the caller is done. The detached thread uses `this`, so the Broker must live as long
// as the process.
void Broker::startTimer() {
  if (m_timerStarted) return;
  m_timerStarted = true;
  // Runs for the rest of the process, like the server it stands for.
  std::thread([this] { runTimer(); }).detach();
}

void Broker::runTimer() {
  std::unique_lock<std::mutex> guard(m_lock);
  auto next = Clock::now() + m_interval;
  for (;;) {
    // Noted before the wait, with the lock held since, so no change of interval can slip by.
    // Comparing it afterwards tells a new interval from a timeout or a spurious wake.
    const uint64_t settings = m_timerSettings;
    m_timerChanged.wait_until(guard, next);
    if (m_timerSettings != settings) {  // a new interval counts from now
      next = Clock::now() + m_interval;
      continue;
    }
    if (Clock::now() < next) continue;
    tick();
    // Counted from the planned time and not from now, so small delays do not add up: with 2000 ms,
    // a tick due at 4000 that runs at 4010 is followed by one at 6000.
    next += m_interval;
    // After a long stall the missed ticks are skipped: a tick due at 4000 that runs at 9000 would
    // give 6000, already past, so the next is at 11000.
    if (next < Clock::now()) next = Clock::now() + m_interval;
  }
}

// The server's tick: consumers that have not polled within their poll
// interval are dropped, and every group whose members changed is shared
// out again.
void Broker::tick() {
  // Dropping comes first so that the sharing in this same tick already leaves the dropped
  // consumers out. The `|=` below does not short-circuit, so the sharing runs whatever dropStalled
  // returned. m_lock is held by runTimer.
  bool changed = m_groups.dropStalled();
  changed |= m_groups.rebalancePending();
  if (changed) m_changed.notify_all();
}

void Broker::setRebalanceInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_interval = interval.count() > 0 ? interval : m_settingInterval;
  // The count makes runTimer start its wait afresh, even when the interval is the same as before:
  // 1500 ms into a wait of 2000, a new interval of 500 puts the next tick 500 ms from now.
  ++m_timerSettings;
  m_timerChanged.notify_all();
}

std::chrono::milliseconds Broker::rebalanceInterval() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_interval;
}

// True at once when no group has a change pending, false when the timeout ends first. The wake
// comes from tick.
bool Broker::waitForRebalance(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, timeout, [this] { return !m_groups.anyPending(); });
}

// Zero does not yet mean that the consumer has partitions; awaitAssignment waits for those.
int32_t Broker::subscribe(Consumer *consumer, const std::vector<std::string> &topics) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (const int32_t code = m_groups.subscribe(consumer, topics)) return code;
  }
  m_changed.notify_all();
  return 0;
}

int32_t Broker::awaitAssignment(Consumer *consumer, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  // A drop ends the wait as well, since a dropped consumer would otherwise sit out the whole time.
  // It is then reported ahead of success.
  const auto given = [consumer] { return consumer->dropped || !consumer->awaitingAssignment; };
  if (!m_changed.wait_for(guard, wait, given)) return kCodeConsumerNotReady;
  return consumer->dropped ? consumer->settings.generation.consumerNotExist() : 0;
}

bool Broker::isDropped(Consumer *consumer) {
  std::lock_guard<std::mutex> guard(m_lock);
  return consumer->dropped;
}

int32_t Broker::unsubscribe(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (const int32_t code = m_groups.unsubscribe(consumer)) return code;
  }
  // Wakes a poll of this consumer that is blocked in another thread, so that it finds itself
  // unsubscribed and returns empty.
  m_changed.notify_all();
  return 0;
}

// The groups let go of the consumer first, then its queued callbacks are settled by its handle,
// and the delete comes last because both steps read it. No other call may still be using the
// consumer, as poll and waitForPolls go on reading through the pointer after they wake.
void Broker::closeConsumer(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_groups.removeConsumer(consumer);
  }
  m_changed.notify_all();
  {
    // The answers to its commits that are still due: an older library has
    // forgotten them with the consumer, a later one still calls back, with
    // no consumer.
    std::lock_guard<std::mutex> guard(m_callbacksLock);
    if (consumer->settings.generation.callsLateCallbacks()) {
      for (Callback &due : m_callbacks)
        if (due.handle == consumer->handle) due.handle = nullptr;
    } else {
      m_callbacks.erase(std::remove_if(m_callbacks.begin(), m_callbacks.end(),
                                       [consumer](const Callback &due) { return due.handle == consumer->handle; }),
                        m_callbacks.end());
    }
  }
  delete consumer;
}

// The wake lets a blocked poll see its dropped flag without waiting for its deadline.
void Broker::dropConsumersFor(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> guard(m_lock);
  // What is dropped is shared out at the next tick.
  if (m_groups.dropConsumersFor(duration)) m_changed.notify_all();
}

// The caller must hold m_lock. The next interval counts from this commit, so a long gap brings one
// commit and not several: with 5000 ms and the last at 0, a poll at 12000 commits once and the
// next is due at 17000. The callback gets code 0 whatever commitPositions returns.
void Broker::autoCommitIfDue(Consumer *consumer) {
  if (!consumer->settings.autoCommit) return;
  const auto now = Clock::now();
  if (now - consumer->lastAutoCommit < consumer->settings.autoCommitInterval) return;
  consumer->lastAutoCommit = now;
  if (m_groups.commitPositions(consumer)) m_changed.notify_all();
  if (tmq_commit_cb *callback = consumer->settings.autoCommitCallback)
    queueCallback(consumer->handle, callback, 0, consumer->settings.autoCommitParam);
}

GroupCoordinator::CommitAnswer Broker::commit(Consumer *consumer, const Result *message) {
  GroupCoordinator::CommitAnswer answer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    answer = m_groups.commit(consumer, message);
  }
  m_changed.notify_all();  // for those who wait for a commit
  return answer;
}

GroupCoordinator::CommitAnswer Broker::commitOffset(Consumer *consumer, const std::string &topic, int32_t vgroup,
                                                    int64_t offset) {
  GroupCoordinator::CommitAnswer answer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    answer = m_groups.commitOffset(consumer, topic, vgroup, offset);
  }
  m_changed.notify_all();
  return answer;
}

int32_t Broker::assignment(Consumer *consumer, const std::string &topic, std::vector<tmq_topic_assignment> &vgroups) {
  std::lock_guard<std::mutex> guard(m_lock);
  expireLocked();
  return m_groups.assignment(consumer, topic, vgroups);
}

int32_t Broker::seek(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset) {
  std::lock_guard<std::mutex> guard(m_lock);
  expireLocked();
  const int32_t code = m_groups.seek(consumer, topic, vgroup, offset);
  // A blocked poll may find a message at the new position, so it has to look again.
  if (code == 0) m_changed.notify_all();
  return code;
}

// Applies to callbacks queued from now on; those in the queue keep the time they were given.
void Broker::delayCallbacks(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> guard(m_callbacksLock);
  m_callbackDelay = delay;
}

// Callbacks run in the order queued, since the thread looks at the front alone: one queued with no
// delay behind one due in 1000 ms waits for it. The thread starts with the first callback.
void Broker::queueCallback(tmq_t *handle, tmq_commit_cb *callback, int32_t code, void *param) {
  std::lock_guard<std::mutex> guard(m_callbacksLock);
  m_callbacks.push_back({handle, callback, code, param, Clock::now() + m_callbackDelay});
  m_callbacksQueued.notify_one();
  if (m_callbackThreadStarted) return;
  m_callbackThreadStarted = true;
  // Runs for the rest of the process, like the real library's own threads.
  std::thread([this] {
    std::unique_lock<std::mutex> lock(m_callbacksLock);
    for (;;) {
      m_callbacksQueued.wait(lock, [this] { return !m_callbacks.empty(); });
      if (Clock::now() < m_callbacks.front().due) {
        m_callbacksQueued.wait_until(lock, m_callbacks.front().due);
        // Back to the top and not straight on: the wake may be early, and closeConsumer may have
        // emptied the queue meanwhile.
        continue;
      }
      const Callback next = m_callbacks.front();
      m_callbacks.pop_front();
      // The callback runs without the lock, so it may itself queue another callback or close a
      // consumer without deadlocking on m_callbacksLock. That is why the entry was copied out and
      // removed first.
      lock.unlock();
      next.callback(next.handle, next.code, next.param);
      lock.lock();
    }
  }).detach();
}

// A negative timeout means forever: the call then does not return.
void sleepThrough(std::chrono::milliseconds timeout) {
  if (timeout.count() >= 0) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Broker::PollAnswer Broker::poll(Consumer *consumer, std::chrono::milliseconds timeout) {
  // With a negative timeout this lies in the past, so the sign of the timeout has to be tested
  // before the deadline is relied on.
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  expireLocked();
  const Generation generation = consumer->settings.generation;
  if (consumer->dropped) return pollLost(consumer, guard, timeout);
  // Depending on the generation this is an error at once or an empty answer after half a second,
  // whatever the timeout. The lock is released for the sleep so that the rest of the broker goes
  // on.
  if (!consumer->subscribed) {
    if (generation.pollFailsUnsubscribed()) return {nullptr, kCodeInvalidStatus};
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {};
  }
  consumer->initialized = true;
  consumer->polling = true;
  // Its destructor covers the many returns below: lastPoll is stamped as the poll ends, so time
  // spent blocked here does not count towards the gap before the next one.
  struct PollingScope {
    Consumer *consumer;
    ~PollingScope() {
      consumer->polling = false;
      consumer->lastPoll = Clock::now();
    }
  } scope{consumer};
  // Comes before a message is taken, so it commits what earlier polls reached and not the message
  // this poll is about to return.
  autoCommitIfDue(consumer);
  for (;;) {
    // The server dropped it while it waited, or it was unsubscribed.
    if (consumer->dropped) {
      if (generation.reportsDroppedConsumer()) return {nullptr, generation.consumerNotExist()};
      // This generation says nothing of the drop, so the rest of the timeout is slept out and the
      // answer looks like that of a poll that found no message.
      guard.unlock();
      if (timeout.count() < 0) sleepThrough(timeout);
      std::this_thread::sleep_until(deadline);
      return {};
    }
    if (!consumer->subscribed) return {};
    // Partitions that have just come to it start where the group's commit
    // or its reset point says, as the poll reaches them; those who wait for
    // readers (waitForSubscribers) see this one ready.
    const GroupCoordinator::Take take = m_groups.takeMessage(consumer);
    if (take.resolved) m_changed.notify_all();
    if (take.message || take.code) return {take.message, take.code};
    const auto now = Clock::now();
    // Tested after the look for a message, so a poll with timeout 0 still returns one that is
    // already there.
    if (timeout.count() >= 0 && now >= deadline) return {};
    // takeMessage may name a moment at which to look again though nobody wakes the poll. With 5000
    // ms left and that moment 200 ms away, the wait lasts at most 200 ms and the loop goes round
    // once more.
    if (take.lookAgain && (timeout.count() < 0 || *take.lookAgain < deadline))
      m_changed.wait_until(guard, *take.lookAgain);
    else if (timeout.count() < 0)
      m_changed.wait(guard);
    else
      m_changed.wait_until(guard, deadline);
  }
}

// A poll of a consumer that the server lost, as its generation does.
Broker::PollAnswer Broker::pollLost(Consumer *consumer, std::unique_lock<std::mutex> &guard,
                                    std::chrono::milliseconds timeout) {
  // Entered with the lock held; it is released before each sleep so that publishing, other polls
  // and the timer go on.
  const Generation generation = consumer->settings.generation;
  switch (generation.lostConsumer()) {
    case LostConsumer::Reported: return {nullptr, generation.consumerNotExist()};
    case LostConsumer::TopicsRemoved:
      // Its topics are gone: nothing ever comes, and nothing says why.
      guard.unlock();
      sleepThrough(timeout);
      return {};
    case LostConsumer::Recovered: break;
  }
  // The poll blocks while the library recovers the consumer, whatever its
  // timeout; the consumer is back once the server answers its heartbeat.
  const auto block = generation.recoveryBlock(m_recoveryTime);
  // m_recoveryTime was read while the lock was still held.
  guard.unlock();
  std::this_thread::sleep_for(block);
  // 3.0 goes on recovering while the server is away; later ones give up
  // for this poll and try again at the next.
  if (generation.is(ClientGeneration::V3_0))
    while (inOutage()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  guard.lock();
  // Asked again because an outage may have begun or lasted through the sleep. Without the recovery
  // a consumer still dropped comes back here at its next poll. This poll ends empty in both cases,
  // and messages come with a later one.
  if (!inOutage()) {
    m_groups.recover(consumer);
    m_changed.notify_all();
  }
  return {};
}

size_t Broker::keptMessages(const std::string &topic) {
  std::lock_guard<std::mutex> guard(m_lock);
  expireLocked();
  return m_log.keptMessages(topic);
}

bool Broker::waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_until(guard, deadline, [&] { return m_groups.readyReaders(topic) >= count; });
}

// `done` runs with the lock held and is tried before the deadline is tested, so a timeout of 0
// still gives it one look, and a condition met just at the end counts as met.
template <typename Done>
bool Broker::waitUntil(std::unique_lock<std::mutex> &guard, std::chrono::milliseconds timeout, Done done) {
  const auto deadline = Clock::now() + timeout;
  // Another process's commits and rebalances reach this one through the
  // data file, which wakes no one: then the condition is looked at again
  // every few milliseconds.
  const auto step = m_groups.sharesPeers() ? std::chrono::milliseconds(10) : timeout;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // With peers and a timeout of 25 ms the looks come at about 0, 10, 20 and 25. Without them the
    // step is the whole timeout, so the wait runs to the deadline unless m_changed wakes it.
    m_changed.wait_until(guard, std::min(deadline, now + step));
  }
  return true;
}

void Broker::resetEvents() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_groups.forgetEvents();
  // The group and total counts restart at zero, while the count each consumer carries is not reset
  // here.
  m_groupPolls.clear();
  m_polls = 0;
}

bool Broker::waitForRebalancePast(const std::string &group, uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  // Strictly more than `count`: a caller that read 3 before its change waits for the 4th.
  return waitUntil(guard, timeout, [&] { return m_groups.rebalanceCount(group) > count; });
}

std::optional<int64_t> Broker::committedOffset(const std::string &group, const std::string &topic, int32_t vgroup) {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t partition = 0, offset = 0;
  // The vgroup has to be turned into a partition first, as commits are looked up by partition. An
  // unknown vgroup and a group without a commit there both give an empty answer.
  if (!m_log.partitionOf(topic, vgroup, partition) || !m_groups.committedOffset(group, topic, partition, offset))
    return std::nullopt;
  return int64_t(offset);
}

bool Broker::waitForCommitted(const std::string &group, const std::string &topic, int32_t vgroup, int64_t offset,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  // Both lookups are repeated at each look, since the topic or the first commit may appear during
  // the wait; until then the condition is simply not met. A commit beyond `offset` meets it too.
  return waitUntil(guard, timeout, [&] {
    size_t partition = 0, committed = 0;
    return m_log.partitionOf(topic, vgroup, partition) &&
           m_groups.committedOffset(group, topic, partition, committed) && int64_t(committed) >= offset;
  });
}

bool Broker::waitForCommits(const std::string &group, const std::string &topic, uint64_t commits,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  return waitUntil(guard, timeout, [&] { return m_groups.commitCount(group, topic) >= commits; });
}

// poll does not count itself, so its caller has to call this. The three counts move under one hold
// of the lock and stay in step.
void Broker::countPoll(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++consumer->polls;
    ++m_groupPolls[consumer->settings.groupId];
    ++m_polls;
  }
  m_changed.notify_all();
}

uint64_t Broker::pollCount(const std::string &group) {
  std::lock_guard<std::mutex> guard(m_lock);
  // An empty name asks for the total over the groups. A group that has not been counted gives 0,
  // and find keeps the question from adding an entry.
  if (group.empty()) return m_polls;
  auto it = m_groupPolls.find(group);
  return it == m_groupPolls.end() ? 0 : it->second;
}

uint64_t Broker::pollCount(const Consumer *consumer) {
  std::lock_guard<std::mutex> guard(m_lock);
  return consumer->polls;
}

bool Broker::waitForPolls(const std::string &group, uint64_t polls, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  return waitUntil(guard, timeout, [&] {
    if (group.empty()) return m_polls >= polls;
    // Looked up anew each time, because the entry may be added, or removed by resetEvents, during
    // the wait.
    auto it = m_groupPolls.find(group);
    return it != m_groupPolls.end() && it->second >= polls;
  });
}

// The consumer must not be closed during the wait, as the condition reads through its pointer.
bool Broker::waitForPolls(const Consumer *consumer, uint64_t polls, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  return waitUntil(guard, timeout, [&] { return consumer->polls >= polls; });
}

}  // namespace standin
