#include "Broker.h"

#include "Records.h"

#include <algorithm>
#include <cstdint>

namespace standin {

void Broker::createTopic(const std::string &name, int partitions) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_topics.count(name)) return;
  m_topics[name].partitions.resize(size_t(std::max(1, partitions)));
}

void Broker::dropAllTopics() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_topics.clear();
  m_progress.clear();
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
    topic.partitions[index].entries.push_back({m_published++, std::move(message)});
  }
  m_changed.notify_all();
  return true;
}

int32_t Broker::dropTopic(const std::string &name) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_topics.count(name)) return kCodeTopicNotExist;
  if (countSubscribers(name) > 0) return kCodeTopicInUse;
  m_topics.erase(name);
  for (auto *progress : {&m_progress, &m_committed})
    for (auto it = progress->begin(); it != progress->end();) it = it->first.second == name ? progress->erase(it) : ++it;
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

Consumer *Broker::newConsumer(ConsumerSettings settings) {
  auto *consumer = new Consumer;
  consumer->settings = std::move(settings);
  std::lock_guard<std::mutex> guard(m_lock);
  m_consumers.push_back(consumer);
  return consumer;
}

std::vector<Consumer *> Broker::membersOf(const std::string &groupId, const std::string &topic) {
  std::vector<Consumer *> members;
  for (Consumer *consumer : m_consumers)
    if (consumer->settings.groupId == groupId &&
        std::find(consumer->topics.begin(), consumer->topics.end(), topic) != consumer->topics.end())
      members.push_back(consumer);
  return members;
}

// Shares the partitions of every topic among the group's members that
// subscribe to it. A group's position in a partition survives the hand-over,
// so a rebalance neither skips nor repeats a message. When the last member
// leaves a topic, the position is forgotten unless the group commits.
void Broker::rebalance(const std::string &groupId) {
  for (Consumer *consumer : m_consumers)
    if (consumer->settings.groupId == groupId) {
      consumer->assigned.clear();
    }
  for (auto &[name, topic] : m_topics) {
    const auto key = std::make_pair(groupId, name);
    std::vector<Consumer *> members = membersOf(groupId, name);
    if (members.empty()) {
      auto progress = m_progress.find(key);
      if (progress != m_progress.end()) {
        if (progress->second.autoCommit) m_committed[key] = progress->second;
        m_progress.erase(progress);
      }
      continue;
    }
    auto progress = m_progress.find(key);
    if (progress == m_progress.end()) {
      GroupProgress start;
      auto committed = m_committed.find(key);
      if (committed != m_committed.end()) {
        start = committed->second;
      } else {
        for (const auto &partition : topic.partitions)
          start.positions.push_back(members.front()->settings.offsetReset == OffsetReset::Earliest ? partition.base
                                                                                                    : partition.end());
      }
      progress = m_progress.emplace(key, start).first;
    }
    for (Consumer *member : members) progress->second.autoCommit |= member->settings.autoCommit;
    for (size_t partition = 0; partition < topic.partitions.size(); ++partition)
      members[partition % members.size()]->assigned.emplace_back(name, partition);
  }
}

int32_t Broker::subscribe(Consumer *consumer, const std::vector<std::string> &topics) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string &name : topics)
      if (!m_topics.count(name)) return kCodeTopicNotExist;
    consumer->topics.clear();
    for (const std::string &name : topics)
      if (std::find(consumer->topics.begin(), consumer->topics.end(), name) == consumer->topics.end())
        consumer->topics.push_back(name);
    rebalance(consumer->settings.groupId);
  }
  m_changed.notify_all();
  return 0;
}

void Broker::unsubscribe(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    consumer->topics.clear();
    rebalance(consumer->settings.groupId);
  }
  m_changed.notify_all();
}

void Broker::closeConsumer(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    consumer->topics.clear();
    rebalance(consumer->settings.groupId);
    m_consumers.erase(std::remove(m_consumers.begin(), m_consumers.end(), consumer), m_consumers.end());
  }
  m_changed.notify_all();
  delete consumer;
}

bool Broker::takeMessage(Consumer *consumer, Result **message) {
  // Of the consumer's partitions with a message waiting, the one whose
  // message was published first, so that one consumer sees one topic's
  // messages in the order they were published.
  size_t *chosenPosition = nullptr;
  const Topic::Entry *chosen = nullptr;
  const std::string *chosenTopic = nullptr;
  size_t chosenPartition = 0;
  for (const auto &[topicName, partition] : consumer->assigned) {
    auto topic = m_topics.find(topicName);
    auto progress = m_progress.find({consumer->settings.groupId, topicName});
    if (topic == m_topics.end() || progress == m_progress.end()) continue;
    const Topic::Partition &log = topic->second.partitions[partition];
    size_t &position = progress->second.positions[partition];
    position = std::max(position, log.base);  // a committed position may lie before what is kept
    if (position >= log.end()) continue;
    const Topic::Entry &entry = log.entries[position - log.base];
    if (!chosen || entry.sequence < chosen->sequence) {
      chosen = &entry;
      chosenPosition = &position;
      chosenTopic = &topic->first;
      chosenPartition = partition;
    }
  }
  if (!chosen) return false;
  Result *result = newResult(Result::Kind::Message);
  result->hasTopic = true;
  result->topic = *chosenTopic;
  result->data = chosen->message;
  ++*chosenPosition;
  *message = result;
  releaseReadMessages(*chosenTopic, chosenPartition);
  return true;
}

void Broker::releaseReadMessages(const std::string &topicName, size_t partition) {
  size_t lowest = SIZE_MAX;
  for (const auto *groups : {&m_progress, &m_committed})
    for (const auto &[key, progress] : *groups)
      if (key.second == topicName && partition < progress.positions.size())
        lowest = std::min(lowest, progress.positions[partition]);
  Topic::Partition &log = m_topics[topicName].partitions[partition];
  while (!log.entries.empty() && log.base < lowest) {
    log.entries.pop_front();
    ++log.base;
  }
}

Result *Broker::poll(Consumer *consumer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  for (;;) {
    Result *message = nullptr;
    if (takeMessage(consumer, &message)) return message;
    if (timeout.count() < 0) {
      m_changed.wait(guard);
    } else if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      if (takeMessage(consumer, &message)) return message;
      return nullptr;
    }
  }
}

int Broker::countSubscribers(const std::string &topic) const {
  return int(std::count_if(m_consumers.begin(), m_consumers.end(), [&](const Consumer *consumer) {
    return std::find(consumer->topics.begin(), consumer->topics.end(), topic) != consumer->topics.end();
  }));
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_until(guard, deadline, [&] { return countSubscribers(topic) >= count; });
}

}  // namespace standin
