#include "Broker.h"

#include "Records.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>

namespace standin {

void Broker::createTopic(const std::string &name, int partitions, const std::string &database) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_topics.count(name)) return;
  Topic &topic = m_topics[name];
  topic.database = database;
  topic.partitions.resize(size_t(std::max(1, partitions)));
}

void Broker::dropAllTopics() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_topics.clear();
  m_committed.clear();
  for (Consumer *consumer : m_consumers) {
    consumer->topics.clear();
    consumer->assigned.clear();
  }
  m_changed.notify_all();
}

bool Broker::publish(const std::string &topicName, std::shared_ptr<const StoredMessage> message, int partition) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_topics.find(topicName);
    if (it == m_topics.end()) return false;
    Topic &topic = it->second;
    size_t index = partition >= 0 ? size_t(partition) % topic.partitions.size()
                                  : topic.nextPartition++ % topic.partitions.size();
    topic.partitions[index].entries.push_back({std::move(message)});
  }
  m_changed.notify_all();
  return true;
}

int32_t Broker::dropTopic(const std::string &name) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_topics.count(name)) return kCodeTopicNotExist;
  if (countSubscribers(name) > 0) return kCodeTopicInUse;
  m_topics.erase(name);
  for (auto &group : m_committed)
    for (auto it = group.second.begin(); it != group.second.end();)
      it = it->first.first == name ? group.second.erase(it) : std::next(it);
  return 0;
}

bool Broker::hasTopic(const std::string &name) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_topics.count(name) > 0;
}

std::vector<std::string> Broker::topicNames() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::string> names;
  for (const auto &topic : m_topics) names.push_back(topic.first);
  return names;
}

Consumer *Broker::newConsumer(ConsumerSettings settings, tmq_t *handle) {
  auto *consumer = new Consumer;
  consumer->settings = std::move(settings);
  consumer->handle = handle;
  consumer->lastPoll = consumer->lastAutoCommit = Clock::now();
  std::lock_guard<std::mutex> guard(m_lock);
  // Members are ordered by when they were built, across processes too: the
  // time, then the process and the count within it.
  const auto built = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  char key[64];
  std::snprintf(key, sizeof key, "%020lld-%010d-%010llu", static_cast<long long>(built), int(getpid()),
                static_cast<unsigned long long>(++m_consumersBuilt));
  consumer->memberKey = key;
  m_consumers.push_back(consumer);
  return consumer;
}

void Broker::setPeers(BrokerPeers *peers) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_peers = peers;
}

void Broker::peersChanged(const std::string &groupId) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    rebalance(groupId);
  }
  m_changed.notify_all();
}

std::vector<std::pair<std::string, std::string>> Broker::localMembers() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::pair<std::string, std::string>> members;
  for (const Consumer *consumer : m_consumers)
    if (consumer->subscribed && !consumer->dropped) members.emplace_back(consumer->settings.groupId, consumer->memberKey);
  return members;
}

void Broker::leaveGroup(Consumer *consumer) {
  if (m_peers) m_peers->leave(consumer->settings.groupId, consumer->memberKey);
}

void Broker::setCommitted(const std::string &groupId, const PartitionKey &key, size_t offset) {
  m_committed[groupId][key] = offset;
  if (m_peers) m_peers->storeCommit(groupId, key.first, key.second, offset);
}

bool Broker::findCommitted(const std::string &groupId, const PartitionKey &key, size_t &offset) {
  if (m_peers) return m_peers->loadCommit(groupId, key.first, key.second, offset);
  const auto &group = m_committed[groupId];
  auto it = group.find(key);
  if (it == group.end()) return false;
  offset = it->second;
  return true;
}

bool Broker::isReader(const Consumer *consumer, const std::string &topic) const {
  return !consumer->dropped && std::find(consumer->topics.begin(), consumer->topics.end(), topic) != consumer->topics.end();
}

// Shares the partitions of every topic among the group's members that
// subscribe to it, in the order the members were built. A partition that
// stays with its consumer keeps that consumer's position; one that changes
// hands starts unresolved, so its new owner begins at the committed offset
// or the reset point, as on a real server.
void Broker::rebalance(const std::string &groupId) {
  std::vector<Consumer *> group;
  for (Consumer *consumer : m_consumers)
    if (consumer->settings.groupId == groupId) group.push_back(consumer);
  // The group's members in every process sharing the data file, in one
  // order: each process gives its own members what that order gives them.
  std::vector<Member> everyone;
  if (m_peers) everyone = m_peers->members(groupId);
  std::map<std::string, Consumer *> local;
  for (Consumer *consumer : group)
    if (!consumer->dropped && consumer->subscribed) local[consumer->memberKey] = consumer;
  for (const auto &entry : local)
    if (std::none_of(everyone.begin(), everyone.end(), [&](const Member &m) { return m.key == entry.first; }))
      everyone.push_back({entry.first, entry.second->topics});
  std::sort(everyone.begin(), everyone.end(), [](const Member &a, const Member &b) { return a.key < b.key; });

  std::map<Consumer *, std::vector<Consumer::Assignment>> next;
  for (auto &[name, topic] : m_topics) {
    std::vector<const Member *> members;
    for (const Member &member : everyone) {
      auto own = local.find(member.key);
      const bool reads = own != local.end() ? isReader(own->second, name)
                                            : std::find(member.topics.begin(), member.topics.end(), name) != member.topics.end();
      if (reads) members.push_back(&member);
    }
    if (members.empty()) continue;
    for (size_t partition = 0; partition < topic.partitions.size(); ++partition) {
      auto own = local.find(members[partition % members.size()]->key);
      if (own == local.end()) continue;  // another process's member has it
      Consumer *owner = own->second;
      Consumer::Assignment assignment{name, partition, false, 0};
      for (const Consumer::Assignment &held : owner->assigned)
        if (held.topic == name && held.partition == partition) assignment = held;
      next[owner].push_back(assignment);
    }
  }
  for (Consumer *consumer : group) {
    consumer->assigned = std::move(next[consumer]);
    consumer->nextAssignment = 0;
  }
  for (const auto &topic : m_topics)
    for (size_t partition = 0; partition < topic.second.partitions.size(); ++partition)
      releaseReadMessages(topic.first, partition);
}

int32_t Broker::subscribe(Consumer *consumer, const std::vector<std::string> &topics) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (consumer->dropped) return kCodeConsumerNotExist;
    for (const std::string &name : topics)
      if (!m_topics.count(name)) return kCodeTopicNotExist;
    consumer->topics.clear();
    for (const std::string &name : topics)
      if (std::find(consumer->topics.begin(), consumer->topics.end(), name) == consumer->topics.end())
        consumer->topics.push_back(name);
    consumer->subscribed = true;
    consumer->lastPoll = Clock::now();
    if (m_peers) m_peers->join(consumer->settings.groupId, {consumer->memberKey, consumer->topics});
    rebalance(consumer->settings.groupId);
  }
  m_changed.notify_all();
  return 0;
}

int32_t Broker::unsubscribe(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (consumer->dropped) return kCodeConsumerNotExist;
    if (consumer->settings.autoCommit) commitPositions(consumer);
    consumer->topics.clear();
    consumer->subscribed = false;
    leaveGroup(consumer);
    rebalance(consumer->settings.groupId);
  }
  m_changed.notify_all();
  return 0;
}

void Broker::closeConsumer(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!consumer->dropped && consumer->settings.autoCommit) commitPositions(consumer);
    consumer->topics.clear();
    consumer->subscribed = false;
    leaveGroup(consumer);
    m_consumers.erase(std::remove(m_consumers.begin(), m_consumers.end(), consumer), m_consumers.end());
    rebalance(consumer->settings.groupId);
  }
  m_changed.notify_all();
  delete consumer;
}

void Broker::drop(Consumer *consumer) {
  if (consumer->dropped) return;
  consumer->dropped = true;
  consumer->subscribed = false;
  consumer->assigned.clear();
  leaveGroup(consumer);
  rebalance(consumer->settings.groupId);
  m_changed.notify_all();
}

std::chrono::milliseconds Broker::maxPollIntervalOf(const Consumer *consumer) const {
  return consumer->settings.maxPollInterval.count() > 0 ? consumer->settings.maxPollInterval : m_defaultMaxPollInterval;
}

// The server drops a subscribed consumer that has not polled within its
// "max.poll.interval.ms"; its partitions go to the rest of its group.
void Broker::dropStalled() {
  const auto now = Clock::now();
  for (Consumer *consumer : m_consumers)
    if (consumer->subscribed && !consumer->polling && now - consumer->lastPoll > maxPollIntervalOf(consumer))
      drop(consumer);
}

void Broker::dropConsumersFor(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (Consumer *consumer : m_consumers) {
    const auto timeout =
        consumer->settings.sessionTimeout.count() > 0 ? consumer->settings.sessionTimeout : m_defaultSessionTimeout;
    if (duration >= timeout) drop(consumer);
  }
}

void Broker::setConsumerDefaults(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds maxPollInterval) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_defaultSessionTimeout = sessionTimeout;
  m_defaultMaxPollInterval = maxPollInterval;
}

// A partition that has just come to the consumer gets its position at the
// consumer's first poll: the group's committed offset, else the reset point.
// True when one did.
bool Broker::resolvePositions(Consumer *consumer) {
  bool resolved = false;
  for (Consumer::Assignment &assignment : consumer->assigned) {
    if (assignment.resolved) continue;
    const Topic::Partition &log = m_topics[assignment.topic].partitions[assignment.partition];
    size_t committed = 0;
    if (findCommitted(consumer->settings.groupId, {assignment.topic, assignment.partition}, committed)) {
      assignment.position = std::max(committed, log.base);
    } else {
      assignment.position = consumer->settings.offsetReset == OffsetReset::Earliest ? log.base : log.end();
    }
    assignment.resolved = true;
    resolved = true;
  }
  return resolved;
}

void Broker::commitPositions(Consumer *consumer) {
  for (const Consumer::Assignment &assignment : consumer->assigned)
    if (assignment.resolved) setCommitted(consumer->settings.groupId, {assignment.topic, assignment.partition}, assignment.position);
}

void Broker::autoCommitIfDue(Consumer *consumer) {
  if (!consumer->settings.autoCommit) return;
  const auto now = Clock::now();
  if (now - consumer->lastAutoCommit < consumer->settings.autoCommitInterval) return;
  consumer->lastAutoCommit = now;
  commitPositions(consumer);
  if (tmq_commit_cb *callback = consumer->settings.autoCommitCallback) {
    tmq_t *handle = consumer->handle;
    void *param = consumer->settings.autoCommitParam;
    runAsync([callback, handle, param] { callback(handle, 0, param); });
  }
}

bool Broker::partitionOf(const std::string &topicName, int32_t vgroup, size_t &partition) const {
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end() || vgroup < vgroupOf(0)) return false;
  partition = size_t(vgroup - vgroupOf(0));
  return partition < topic->second.partitions.size();
}

int32_t Broker::commit(Consumer *consumer, const Result *message) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (consumer->dropped) return kCodeConsumerNotExist;
  if (!message) {
    commitPositions(consumer);
  } else {
    size_t partition = 0;
    if (message->kind != Result::Kind::Message || !partitionOf(message->topic, message->vgroup, partition))
      return kCodeInvalidParameter;
    setCommitted(consumer->settings.groupId, {message->topic, partition}, size_t(message->offset) + 1);
    releaseReadMessages(message->topic, partition);
  }
  return 0;
}

int32_t Broker::commitOffset(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (consumer->dropped) return kCodeConsumerNotExist;
  size_t partition = 0;
  if (!partitionOf(topic, vgroup, partition) || offset < 0) return kCodeInvalidParameter;
  setCommitted(consumer->settings.groupId, {topic, partition}, size_t(offset));
  releaseReadMessages(topic, partition);
  return 0;
}

int64_t Broker::position(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (consumer->dropped) return kCodeConsumerNotExist;
  size_t partition = 0;
  if (!partitionOf(topic, vgroup, partition)) return kCodeInvalidParameter;
  for (const Consumer::Assignment &assignment : consumer->assigned)
    if (assignment.topic == topic && assignment.partition == partition)
      return assignment.resolved ? int64_t(assignment.position) : int64_t(kCodeNoCommitted);
  return kCodeInvalidParameter;
}

int64_t Broker::committed(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (consumer->dropped) return kCodeConsumerNotExist;
  size_t partition = 0;
  if (!partitionOf(topic, vgroup, partition)) return kCodeInvalidParameter;
  size_t offset = 0;
  return findCommitted(consumer->settings.groupId, {topic, partition}, offset) ? int64_t(offset) : int64_t(kCodeNoCommitted);
}

int32_t Broker::assignment(Consumer *consumer, const std::string &topic, std::vector<tmq_topic_assignment> &vgroups) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (consumer->dropped) return kCodeConsumerNotExist;
  auto it = m_topics.find(topic);
  if (it == m_topics.end() || !isReader(consumer, topic)) return kCodeTopicNotExist;
  for (const Consumer::Assignment &held : consumer->assigned) {
    if (held.topic != topic) continue;
    const Topic::Partition &log = it->second.partitions[held.partition];
    vgroups.push_back({vgroupOf(held.partition), held.resolved ? int64_t(held.position) : int64_t(kCodeNoCommitted),
                       int64_t(log.base), int64_t(log.end())});
  }
  return 0;
}

int32_t Broker::seek(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (consumer->dropped) return kCodeConsumerNotExist;
  size_t partition = 0;
  if (!partitionOf(topic, vgroup, partition)) return kCodeInvalidParameter;
  const Topic::Partition &log = m_topics[topic].partitions[partition];
  if (offset < int64_t(log.base) || offset > int64_t(log.end())) return kCodeInvalidParameter;
  for (Consumer::Assignment &held : consumer->assigned)
    if (held.topic == topic && held.partition == partition) {
      held.position = size_t(offset);
      held.resolved = true;
      m_changed.notify_all();
      return 0;
    }
  return kCodeInvalidParameter;
}

std::vector<std::string> Broker::subscription(Consumer *consumer) {
  std::lock_guard<std::mutex> guard(m_lock);
  return consumer->subscribed ? consumer->topics : std::vector<std::string>{};
}

void Broker::runAsync(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(m_callbacksLock);
  m_callbacks.push_back(std::move(callback));
  m_callbacksQueued.notify_one();
  if (m_callbackThreadStarted) return;
  m_callbackThreadStarted = true;
  // Runs for the rest of the process, like the real library's own threads.
  std::thread([this] {
    std::unique_lock<std::mutex> lock(m_callbacksLock);
    for (;;) {
      m_callbacksQueued.wait(lock, [this] { return !m_callbacks.empty(); });
      std::function<void()> next = std::move(m_callbacks.front());
      m_callbacks.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
  }).detach();
}

bool Broker::takeMessage(Consumer *consumer, Result **message) {
  // The consumer's partitions are looked at in turn, starting after the one
  // that gave the last message: only the order within a partition holds.
  const size_t count = consumer->assigned.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t index = (consumer->nextAssignment + step) % count;
    Consumer::Assignment &assignment = consumer->assigned[index];
    auto topic = m_topics.find(assignment.topic);
    if (topic == m_topics.end() || !assignment.resolved) continue;
    const Topic::Partition &log = topic->second.partitions[assignment.partition];
    // What was released before this position is gone for this reader too.
    assignment.position = std::max(assignment.position, log.base);
    if (assignment.position >= log.end()) continue;
    Result *result = newResult(Result::Kind::Message);
    result->hasTopic = true;
    result->topic = topic->first;
    result->database = topic->second.database;
    result->vgroup = vgroupOf(assignment.partition);
    result->offset = int64_t(assignment.position);
    result->withTableName = consumer->settings.withTableName;
    result->data = log.entries[assignment.position - log.base].message;
    ++assignment.position;
    consumer->nextAssignment = index + 1;
    *message = result;
    releaseReadMessages(topic->first, assignment.partition);
    return true;
  }
  return false;
}

// A partition keeps what some group may still read: from the lowest of its
// groups' committed offsets and their readers' positions (a reader yet to
// start at the earliest message keeps everything). While no group has a
// commit or a position, everything is kept.
void Broker::releaseReadMessages(const std::string &topicName, size_t partition) {
  // With a data file, a group of another process, or one that starts here
  // later, may read from the start of the file's log, which this process
  // holds a copy of: nothing is released.
  if (m_peers) return;
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end()) return;
  Topic::Partition &log = topic->second.partitions[partition];
  bool anyGroup = false;
  size_t lowest = SIZE_MAX;
  for (const auto &[groupId, offsets] : m_committed) {
    auto it = offsets.find({topicName, partition});
    if (it == offsets.end()) continue;
    anyGroup = true;
    lowest = std::min(lowest, it->second);
  }
  for (const Consumer *consumer : m_consumers) {
    for (const Consumer::Assignment &assignment : consumer->assigned) {
      if (assignment.topic != topicName || assignment.partition != partition) continue;
      // A reader that will start at the end once it polls needs nothing yet.
      if (!assignment.resolved && consumer->settings.offsetReset == OffsetReset::Latest) continue;
      anyGroup = true;
      lowest = std::min(lowest, assignment.resolved ? assignment.position : log.base);
    }
  }
  if (!anyGroup) return;
  while (!log.entries.empty() && log.base < lowest) {
    log.entries.pop_front();
    ++log.base;
  }
}

Result *Broker::poll(Consumer *consumer, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  dropStalled();
  // Why a poll returns at once with nothing: the consumer is gone, or it has
  // nothing to poll.
  const auto failed = [](int32_t code) -> Result * {
    setThreadError(code, errorText(code));
    return nullptr;
  };
  consumer->polling = true;
  struct PollingScope {
    Consumer *consumer;
    ~PollingScope() {
      consumer->polling = false;
      consumer->lastPoll = Clock::now();
    }
  } scope{consumer};
  for (bool first = true;; first = false) {
    if (consumer->dropped) return failed(kCodeConsumerNotExist);
    if (!consumer->subscribed) return failed(kCodeInvalidStatus);
    if (first) {
      // Those who wait for readers (waitForSubscribers) see this one ready.
      if (resolvePositions(consumer)) m_changed.notify_all();
      autoCommitIfDue(consumer);
    }
    Result *message = nullptr;
    if (takeMessage(consumer, &message)) {
      setThreadError(0, "success");
      return message;
    }
    if (timeout.count() < 0) {
      m_changed.wait(guard);
    } else if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      if (!consumer->dropped && consumer->subscribed && takeMessage(consumer, &message)) {
        setThreadError(0, "success");
        return message;
      }
      if (consumer->dropped) return failed(kCodeConsumerNotExist);
      setThreadError(0, "success");
      return nullptr;
    }
  }
}

int Broker::countSubscribers(const std::string &topic) const {
  return int(std::count_if(m_consumers.begin(), m_consumers.end(),
                           [&](const Consumer *consumer) { return isReader(consumer, topic); }));
}

size_t Broker::keptMessages(const std::string &topicName) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto topic = m_topics.find(topicName);
  size_t kept = 0;
  if (topic != m_topics.end())
    for (const Topic::Partition &partition : topic->second.partitions) kept += partition.entries.size();
  return kept;
}

int Broker::subscriberCount(const std::string &topic) {
  std::lock_guard<std::mutex> guard(m_lock);
  return countSubscribers(topic);
}

bool Broker::waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_until(guard, deadline, [&] {
    int ready = 0;
    for (const Consumer *consumer : m_consumers) {
      if (!isReader(consumer, topic)) continue;
      const bool resolved = std::all_of(consumer->assigned.begin(), consumer->assigned.end(),
                                        [&](const Consumer::Assignment &a) { return a.topic != topic || a.resolved; });
      if (resolved) ++ready;
    }
    return ready >= count;
  });
}

}  // namespace standin
