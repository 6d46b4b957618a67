#include "GroupCoordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace standin {

Consumer *GroupCoordinator::addConsumer(ConsumerSettings settings, tmq_t *handle) {
  auto *consumer = new Consumer;
  consumer->settings = std::move(settings);
  consumer->handle = handle;
  consumer->lastPoll = consumer->lastAutoCommit = Clock::now();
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

std::vector<std::pair<std::string, std::string>> GroupCoordinator::localMembers() const {
  std::vector<std::pair<std::string, std::string>> members;
  for (const Consumer *consumer : m_consumers)
    if (consumer->subscribed && !consumer->dropped) members.emplace_back(consumer->settings.groupId, consumer->memberKey);
  return members;
}

void GroupCoordinator::leaveGroup(Consumer *consumer) {
  if (m_peers) m_peers->leave(consumer->settings.groupId, consumer->memberKey);
}

void GroupCoordinator::setCommitted(const std::string &groupId, const PartitionKey &key, size_t offset) {
  m_committed[groupId][key] = offset;
  ++m_commits[groupId][key.first];
  if (m_peers) m_peers->storeCommit(groupId, key.first, key.second, offset);
}

bool GroupCoordinator::findCommitted(const std::string &groupId, const PartitionKey &key, size_t &offset) {
  if (m_peers) return m_peers->loadCommit(groupId, key.first, key.second, offset);
  const auto &group = m_committed[groupId];
  auto it = group.find(key);
  if (it == group.end()) return false;
  offset = it->second;
  return true;
}

bool GroupCoordinator::isReader(const Consumer *consumer, const std::string &topic) const {
  return !consumer->dropped && std::find(consumer->topics.begin(), consumer->topics.end(), topic) != consumer->topics.end();
}

// Shares the partitions of every topic among the group's members that
// subscribe to it, in the order the members were built. A partition that
// stays with its consumer keeps that consumer's position; one that changes
// hands starts unresolved, so its new owner begins at the committed offset
// or the reset point, as on a real server.
void GroupCoordinator::rebalance(const std::string &groupId) {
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
  for (const auto &[name, topic] : m_log.topics()) {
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
      Consumer::Assignment assignment;
      assignment.topic = name;
      assignment.partition = partition;
      for (const Consumer::Assignment &held : owner->assigned)
        if (held.topic == name && held.partition == partition) assignment = held;
      next[owner].push_back(assignment);
    }
  }
  // With other processes, a vgroup changes hands only once its holder has
  // let it go: what a member no longer gets is released first, and what
  // it gets is claimed; a claim on what another process's member still
  // holds waits for a later tick, and the group stays pending until then.
  bool settled = true;
  if (m_peers) {
    std::string shape;
    for (const Member &member : everyone) {
      shape += member.key + ":";
      for (const std::string &topic : member.topics) shape += topic + ",";
      shape += ";";
    }
    m_peers->countRebalance(groupId, shape);
    for (Consumer *consumer : group) {
      if (consumer->dropped) continue;
      const auto &target = next[consumer];
      for (const Consumer::Assignment &held : consumer->assigned) {
        const bool kept = std::any_of(target.begin(), target.end(), [&](const Consumer::Assignment &a) {
          return a.topic == held.topic && a.partition == held.partition;
        });
        if (!kept) m_peers->release(groupId, held.topic, held.partition, consumer->memberKey);
      }
    }
  }
  for (Consumer *consumer : group) {
    // A lost consumer of a library that recovers it keeps what it held, in
    // its own eyes; the server has shared it out.
    if (consumer->dropped) continue;
    std::vector<Consumer::Assignment> given;
    for (Consumer::Assignment &assignment : next[consumer]) {
      if (m_peers && !m_peers->claim(groupId, assignment.topic, assignment.partition, consumer->memberKey)) {
        settled = false;
        continue;
      }
      given.push_back(std::move(assignment));
    }
    consumer->assigned = std::move(given);
    consumer->nextAssignment = 0;
    // Its poll interval counts from when it can poll what it was given.
    if (consumer->awaitingAssignment) consumer->lastPoll = Clock::now();
    consumer->awaitingAssignment = false;
  }
  if (settled) m_pending.erase(groupId);
  ++m_rebalances[groupId];
}

uint64_t GroupCoordinator::rebalanceCount(const std::string &groupId) const {
  if (m_peers) return m_peers->rebalances(groupId);
  auto it = m_rebalances.find(groupId);
  return it == m_rebalances.end() ? 0 : it->second;
}

uint64_t GroupCoordinator::commitCount(const std::string &groupId, const std::string &topic) const {
  auto group = m_commits.find(groupId);
  if (group == m_commits.end()) return 0;
  if (topic.empty()) {
    uint64_t all = 0;
    for (const auto &entry : group->second) all += entry.second;
    return all;
  }
  auto it = group->second.find(topic);
  return it == group->second.end() ? 0 : it->second;
}

bool GroupCoordinator::committedOffset(const std::string &groupId, const std::string &topic, size_t partition,
                                       size_t &offset) {
  return findCommitted(groupId, {topic, partition}, offset);
}

void GroupCoordinator::forgetEvents() {
  m_rebalances.clear();
  m_commits.clear();
}

void GroupCoordinator::markPending(const std::string &groupId) { m_pending.insert(groupId); }

bool GroupCoordinator::rebalancePending() {
  if (m_pending.empty()) return false;
  const std::set<std::string> pending = m_pending;
  for (const std::string &groupId : pending) rebalance(groupId);
  return true;
}

int32_t GroupCoordinator::subscribe(Consumer *consumer, const std::vector<std::string> &topics) {
  if (consumer->dropped) return consumer->settings.generation.consumerNotExist();
  for (const std::string &name : topics)
    if (!m_log.hasTopic(name)) return kCodeTopicNotExist;
  consumer->topics.clear();
  for (const std::string &name : topics)
    if (std::find(consumer->topics.begin(), consumer->topics.end(), name) == consumer->topics.end())
      consumer->topics.push_back(name);
  joinGroup(consumer);
  return 0;
}

// The consumer joins its group with its topics (in every process with a
// data file) and waits for its partitions, which the next tick gives.
void GroupCoordinator::joinGroup(Consumer *consumer) {
  consumer->subscribed = true;
  consumer->awaitingAssignment = true;
  consumer->lastPoll = Clock::now();
  if (m_peers) m_peers->join(consumer->settings.groupId, {consumer->memberKey, consumer->topics});
  markPending(consumer->settings.groupId);
}

int32_t GroupCoordinator::unsubscribe(Consumer *consumer) {
  if (consumer->dropped) return consumer->settings.generation.consumerNotExist();
  if (consumer->settings.autoCommit) commitPositions(consumer);
  consumer->topics.clear();
  consumer->subscribed = false;
  consumer->awaitingAssignment = false;
  consumer->assigned.clear();
  leaveGroup(consumer);
  markPending(consumer->settings.groupId);
  return 0;
}

void GroupCoordinator::removeConsumer(Consumer *consumer) {
  if (!consumer->dropped && consumer->settings.autoCommit) commitPositions(consumer);
  consumer->topics.clear();
  consumer->subscribed = false;
  consumer->assigned.clear();
  leaveGroup(consumer);
  m_consumers.erase(std::remove(m_consumers.begin(), m_consumers.end(), consumer), m_consumers.end());
  markPending(consumer->settings.groupId);
}

// False when the consumer was dropped before.
bool GroupCoordinator::drop(Consumer *consumer) {
  if (consumer->dropped) return false;
  consumer->dropped = true;
  consumer->subscribed = false;
  consumer->awaitingAssignment = false;
  switch (consumer->settings.generation.lostConsumer()) {
    case LostConsumer::Reported:  // the newest library learns of it
      consumer->assigned.clear();
      break;
    case LostConsumer::TopicsRemoved:  // the server removed its topics
      consumer->assigned.clear();
      consumer->topics.clear();
      break;
    case LostConsumer::Recovered:  // it goes on with what it held, in its own eyes
      break;
  }
  leaveGroup(consumer);
  markPending(consumer->settings.groupId);
  return true;
}

void GroupCoordinator::recover(Consumer *consumer) {
  if (!consumer->dropped) return;
  consumer->dropped = false;
  consumer->assigned.clear();
  consumer->nextAssignment = 0;
  if (consumer->topics.empty()) return;
  joinGroup(consumer);
}

int32_t GroupCoordinator::droppedCode(const Consumer *consumer) const {
  if (!consumer->dropped) return 0;
  switch (consumer->settings.generation.lostConsumer()) {
    case LostConsumer::Reported: return consumer->settings.generation.consumerNotExist();
    case LostConsumer::TopicsRemoved: return kCodeTopicNotOwned;
    case LostConsumer::Recovered: break;
  }
  return 0;
}

std::chrono::milliseconds GroupCoordinator::maxPollIntervalOf(const Consumer *consumer) const {
  return consumer->settings.maxPollInterval.count() > 0 ? consumer->settings.maxPollInterval : m_defaultMaxPollInterval;
}

// The server drops a subscribed consumer that has not polled within its
// "max.poll.interval.ms" (from 3.3.3 on); its partitions go to the rest of
// its group.
bool GroupCoordinator::dropStalled() {
  bool dropped = false;
  const auto now = Clock::now();
  for (Consumer *consumer : m_consumers)
    if (consumer->settings.generation.dropsOnPollInterval() && consumer->subscribed && !consumer->awaitingAssignment &&
        !consumer->polling && now - consumer->lastPoll > maxPollIntervalOf(consumer))
      dropped |= drop(consumer);
  return dropped;
}

bool GroupCoordinator::dropConsumersFor(std::chrono::milliseconds duration) {
  bool dropped = false;
  for (Consumer *consumer : m_consumers) {
    const auto timeout =
        consumer->settings.sessionTimeout.count() > 0 ? consumer->settings.sessionTimeout : m_defaultSessionTimeout;
    if (duration >= timeout) dropped |= drop(consumer);
  }
  return dropped;
}

void GroupCoordinator::setConsumerDefaults(std::chrono::milliseconds sessionTimeout,
                                           std::chrono::milliseconds maxPollInterval) {
  m_defaultSessionTimeout = sessionTimeout;
  m_defaultMaxPollInterval = maxPollInterval;
}

// A partition that has just come to the consumer gets its position when the
// consumer's poll first reaches it (its vnode's first reply): the group's
// committed offset, else the reset point: begin for "earliest", the last
// version + 1 for "latest".
bool GroupCoordinator::resolve(Consumer *consumer, Consumer::Assignment &assignment) {
  const PartitionLog::Vgroup &log = m_log.vgroupOf(assignment.topic, assignment.partition);
  int64_t first = log.first, next = log.next;
  // With other processes the vnode is the file: this process may not have
  // taken up the latest writes yet.
  if (m_peers) {
    int64_t fileFirst = 0, fileNext = 0;
    if (m_peers->bounds(m_log.find(assignment.topic)->database, assignment.partition, fileFirst, fileNext)) {
      first = std::max(first, fileFirst);
      next = std::max(next, fileNext);
    }
  }
  size_t committed = 0;
  if (findCommitted(consumer->settings.groupId, {assignment.topic, assignment.partition}, committed)) {
    assignment.position = std::max(int64_t(committed), first);
  } else if (consumer->settings.offsetReset == OffsetReset::None) {
    return false;
  } else {
    assignment.position = consumer->settings.offsetReset == OffsetReset::Earliest ? first : next;
  }
  assignment.resolved = true;
  return true;
}

int64_t GroupCoordinator::serverOffset(Consumer *consumer, const Consumer::Assignment &assignment) {
  const PartitionLog::Vgroup &log = m_log.vgroupOf(assignment.topic, assignment.partition);
  size_t committed = 0;
  if (findCommitted(consumer->settings.groupId, {assignment.topic, assignment.partition}, committed))
    return int64_t(committed);
  if (consumer->settings.offsetReset == OffsetReset::Latest) return std::max<int64_t>(0, log.next - 1);
  return log.first;
}

GroupCoordinator::Take GroupCoordinator::takeMessage(Consumer *consumer) {
  // The consumer's partitions are looked at in turn, starting after the one
  // that gave the last message: only the order within a partition holds. A
  // poll that returns a message has not heard from the partitions after it
  // yet: those it has not reached before keep no position until a later
  // poll reaches them.
  Take take;
  const Generation generation = consumer->settings.generation;
  const auto now = Clock::now();
  const size_t count = consumer->assigned.size();
  for (size_t step = 0; step < count; ++step) {
    const size_t index = (consumer->nextAssignment + step) % count;
    Consumer::Assignment &assignment = consumer->assigned[index];
    if (!assignment.resolved) {
      if (!resolve(consumer, assignment)) {
        // "none" with nothing committed: the vnode refuses to reset.
        if (generation.reportsNoOffset()) {
          take.code = kCodeNoOffsetToReset;
          return take;
        }
        continue;
      }
      take.resolved = true;
    }
    bool scanned = false;
    Result *message = m_log.read(assignment.topic, assignment.partition, assignment.position, scanned);
    if (!message) {
      if (!scanned || !generation.hasFetchTimeout()) {
        assignment.scanningSince.reset();
        continue;
      }
      // The newest library's vnode gives up on a scan that found no row of
      // the topic for "fetch.max.wait.ms": the poll fails with "fetch
      // timeout", and the position moves past what it scanned.
      if (!assignment.scanningSince) assignment.scanningSince = now;
      const auto due = *assignment.scanningSince + consumer->settings.fetchMaxWait;
      if (now >= due) {
        assignment.position = m_log.vgroupOf(assignment.topic, assignment.partition).next;
        assignment.scanningSince.reset();
        consumer->nextAssignment = index + 1;
        take.code = kCodeFetchTimeout;
        return take;
      }
      if (!take.lookAgain || due < *take.lookAgain) take.lookAgain = due;
      continue;
    }
    assignment.scanningSince.reset();
    assignment.position = message->end;
    const bool meta = message->resType() == TMQ_RES_TABLE_META;
    if (!meta) assignment.lastStart = message->start;
    message->offset = meta || generation.messageOffsetIsEnd() ? message->end : message->start;
    consumer->nextAssignment = index + 1;
    take.message = message;
    return take;
  }
  return take;
}

bool GroupCoordinator::commitPositions(Consumer *consumer) {
  bool sent = false;
  for (const Consumer::Assignment &assignment : consumer->assigned) {
    // A partition whose first reply has not come has no log offset yet.
    if (!assignment.resolved) continue;
    const PartitionKey key{assignment.topic, assignment.partition};
    size_t committed = 0;
    if (findCommitted(consumer->settings.groupId, key, committed) && int64_t(committed) == assignment.position) continue;
    setCommitted(consumer->settings.groupId, key, size_t(assignment.position));
    sent = true;
  }
  return sent;
}

Consumer::Assignment *GroupCoordinator::heldPartition(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  size_t partition = 0;
  if (!m_log.partitionOf(topic, vgroup, partition)) return nullptr;
  for (Consumer::Assignment &held : consumer->assigned)
    if (held.topic == topic && held.partition == partition) return &held;
  return nullptr;
}

// The partition for a call on a position (tmq_position, a seek): the
// consumer must be live in its library's eyes, have polled or asked for its
// assignment, and hold the vgroup. 0 with `held` set, or the call's error.
int32_t GroupCoordinator::positionedPartition(Consumer *consumer, const std::string &topic, int32_t vgroup,
                                              Consumer::Assignment *&held) {
  if (const int32_t code = droppedCode(consumer)) return code;
  if (!consumer->initialized) return kCodeNeedInitialized;
  held = heldPartition(consumer, topic, vgroup);
  return held ? 0 : kCodeVgroupNotOwned;
}

GroupCoordinator::CommitAnswer GroupCoordinator::commit(Consumer *consumer, const Result *message) {
  if (message && message->kind != Result::Kind::Message) return {kCodeInvalidMessage, true};
  if (consumer->dropped) return commitOfDropped(consumer);
  if (!message) return {0, !commitPositions(consumer)};
  // The library commits only a vgroup it holds now: after a rebalance took
  // it away, the commit is refused and the new owner reads from the older
  // commit again.
  Consumer::Assignment *held = heldPartition(consumer, message->topic, message->vgroup);
  if (!held) return {kCodeVgroupNotOwned, true};
  // 3.0 commits where the consumer is in the vgroup, whatever message it
  // is given; later ones the end of that message.
  const int64_t offset = consumer->settings.generation.commitStoresPosition() ? held->position : message->end;
  return commitAt(consumer, {message->topic, held->partition}, size_t(offset));
}

GroupCoordinator::CommitAnswer GroupCoordinator::commitOffset(Consumer *consumer, const std::string &topic,
                                                              int32_t vgroup, int64_t offset) {
  if (consumer->dropped) return commitOfDropped(consumer);
  if (!consumer->initialized) return {kCodeNeedInitialized, true};
  Consumer::Assignment *held = heldPartition(consumer, topic, vgroup);
  if (!held) return {kCodeVgroupNotOwned, true};
  const PartitionLog::Vgroup &log = m_log.vgroupOf(topic, held->partition);
  if (offset < log.first || offset > log.next) return {kCodeOffsetOutOfRange, true};
  return commitAt(consumer, {topic, held->partition}, size_t(offset));
}

// A commit of a consumer that the server dropped: the newest library
// knows, and so does 3.3.5 (its topics are gone); an older one sends the
// commit, which the server refuses, and reports it as done.
GroupCoordinator::CommitAnswer GroupCoordinator::commitOfDropped(const Consumer *consumer) const {
  if (const int32_t code = droppedCode(consumer)) return {code, true};
  return {0, false};
}

// An offset already committed is not sent again: the library answers 0 at once.
GroupCoordinator::CommitAnswer GroupCoordinator::commitAt(Consumer *consumer, const PartitionKey &key, size_t offset) {
  size_t committed = 0;
  if (findCommitted(consumer->settings.groupId, key, committed) && committed == offset) return {0, true};
  setCommitted(consumer->settings.groupId, key, offset);
  return {0, false};
}

int64_t GroupCoordinator::position(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  Consumer::Assignment *held = nullptr;
  if (const int32_t code = positionedPartition(consumer, topic, vgroup, held)) return code;
  return held->resolved ? held->position : serverOffset(consumer, *held);
}

int64_t GroupCoordinator::committed(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  if (const int32_t code = droppedCode(consumer)) return code;
  size_t partition = 0;
  if (!m_log.partitionOf(topic, vgroup, partition)) return kCodeInvalidParameter;
  size_t offset = 0;
  return findCommitted(consumer->settings.groupId, {topic, partition}, offset) ? int64_t(offset) : int64_t(kCodeNoCommitted);
}

int32_t GroupCoordinator::assignment(Consumer *consumer, const std::string &topic,
                                     std::vector<tmq_topic_assignment> &vgroups) {
  // A lost consumer of a library that recovers it answers from what it
  // held; the log's end goes on moving as rows arrive that it does not get.
  if (const int32_t code = droppedCode(consumer)) return code;
  const bool ghost = consumer->dropped;
  const PartitionLog::Topic *logs = m_log.find(topic);
  const bool reads = std::find(consumer->topics.begin(), consumer->topics.end(), topic) != consumer->topics.end();
  if (!logs || !(ghost ? reads : isReader(consumer, topic))) return kCodeTopicNotExist;
  consumer->initialized = true;
  const Generation generation = consumer->settings.generation;
  for (const Consumer::Assignment &held : consumer->assigned) {
    if (held.topic != topic) continue;
    const PartitionLog::Vgroup &log = m_log.vgroupOf(topic, held.partition);
    int64_t current = serverOffset(consumer, held);
    if (generation.currentOffsetIsPosition() && held.resolved) current = held.position;
    if (!generation.currentOffsetIsPosition() && held.lastStart >= 0) current = held.lastStart;
    vgroups.push_back({PartitionLog::vgroupId(held.partition), current, log.first, log.next});
  }
  return 0;
}

int32_t GroupCoordinator::seek(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset) {
  Consumer::Assignment *held = nullptr;
  if (const int32_t code = positionedPartition(consumer, topic, vgroup, held)) return code;
  const PartitionLog::Vgroup &log = m_log.vgroupOf(topic, held->partition);
  if (offset < log.first || offset > log.next) return kCodeOffsetOutOfRange;
  held->position = offset;
  held->resolved = true;
  held->scanningSince.reset();
  if (!consumer->settings.generation.currentOffsetIsPosition()) held->lastStart = offset;
  return 0;
}

std::vector<std::string> GroupCoordinator::subscription(const Consumer *consumer) const {
  // A lost consumer that its library recovers still has its topics.
  const bool lost = consumer->dropped && consumer->settings.generation.lostConsumer() == LostConsumer::Recovered;
  return consumer->subscribed || lost ? consumer->topics : std::vector<std::string>{};
}

void GroupCoordinator::forgetTopic(const std::string &name) {
  for (auto &group : m_committed)
    for (auto it = group.second.begin(); it != group.second.end();)
      it = it->first.first == name ? group.second.erase(it) : std::next(it);
}

void GroupCoordinator::forgetAllTopics() {
  m_committed.clear();
  for (Consumer *consumer : m_consumers) {
    consumer->topics.clear();
    consumer->assigned.clear();
  }
}

int GroupCoordinator::countSubscribers(const std::string &topic) const {
  return int(std::count_if(m_consumers.begin(), m_consumers.end(),
                           [&](const Consumer *consumer) { return isReader(consumer, topic); }));
}

int GroupCoordinator::readyReaders(const std::string &topic) const {
  int ready = 0;
  for (const Consumer *consumer : m_consumers) {
    if (!isReader(consumer, topic) || consumer->awaitingAssignment || m_pending.count(consumer->settings.groupId))
      continue;
    const bool resolved = std::all_of(consumer->assigned.begin(), consumer->assigned.end(),
                                      [&](const Consumer::Assignment &a) { return a.topic != topic || a.resolved; });
    if (resolved) ++ready;
  }
  return ready;
}

}  // namespace standin
