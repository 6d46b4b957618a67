/*
 * Keeps the messages of each topic in memory, one queue per partition, and hands them out by
 * offset. Messages enter at the back through append or appendAt and leave at the front through the
 * limit, the retention time or dropBefore. Every removal raises the partition's base by as much,
 * so an offset keeps naming the same message, and read turns it into a queue index by subtracting
 * base. Nothing here locks, so callers must not run these methods at the same time.
 */
#include "PartitionLog.h"

#include <algorithm>
#include <cstdlib>

namespace standin {

PartitionLog::PartitionLog() : m_limit(configuredLimit()) {}

size_t PartitionLog::configuredLimit() {
  const char *setting = std::getenv(kLogLimitSetting);
  if (!setting || !*setting) return kDefaultLogLimit;
  char *end = nullptr;
  const long long limit = std::strtoll(setting, &end, 10);
  // The whole text must be a positive number: "500" gives 500, while "500k", "0" and "-3" give the
  // default.
  return end && *end == '\0' && limit > 0 ? size_t(limit) : kDefaultLogLimit;
}

void PartitionLog::createTopic(const std::string &name, int partitions, const std::string &database,
                               int64_t retentionSeconds) {
  // An existing topic keeps its messages, database, partition count and retention; the new
  // arguments are ignored.
  if (m_topics.count(name)) return;
  Topic &topic = m_topics[name];
  topic.database = database;
  // append takes a remainder by the partition count, so it must not be zero.
  topic.partitions.resize(size_t(std::max(1, partitions)));
  topic.retentionSeconds = retentionSeconds;
}

// A topic made again under the same name starts empty, at offset 0.
void PartitionLog::dropTopic(const std::string &name) { m_topics.erase(name); }

void PartitionLog::clear() { m_topics.clear(); }

bool PartitionLog::hasTopic(const std::string &name) const { return m_topics.count(name) > 0; }

std::vector<std::string> PartitionLog::topicNames() const {
  std::vector<std::string> names;
  for (const auto &topic : m_topics) names.push_back(topic.first);
  return names;
}

const PartitionLog::Topic *PartitionLog::find(const std::string &name) const {
  auto it = m_topics.find(name);
  return it == m_topics.end() ? nullptr : &it->second;
}

const PartitionLog::Partition &PartitionLog::partition(const std::string &topic, size_t index) const {
  // An unknown topic throws, but the index is not checked.
  return m_topics.at(topic).partitions[index];
}

bool PartitionLog::partitionOf(const std::string &topicName, int32_t vgroup, size_t &partition) const {
  auto topic = m_topics.find(topicName);
  // Ids start at 2, so a smaller one is refused before the subtraction could wrap. Vgroup 5 means
  // partition 3, which needs at least four partitions.
  if (topic == m_topics.end() || vgroup < vgroupOf(0)) return false;
  partition = size_t(vgroup - vgroupOf(0));
  return partition < topic->second.partitions.size();
}

void PartitionLog::setRetention(const std::string &topicName, int64_t seconds) {
  auto topic = m_topics.find(topicName);
  if (topic != m_topics.end()) topic->second.retentionSeconds = seconds;
}

void PartitionLog::setLimit(size_t messages) {
  m_limit = messages ? messages : configuredLimit();
  for (auto &topic : m_topics)
    for (Partition &partition : topic.second.partitions) enforceLimit(partition);
}

void PartitionLog::enforceLimit(Partition &partition) const {
  // The end stays put: with a limit of 1000, base 0 and 1001 entries become base 1 and 1000
  // entries, and the end is 1001 both times.
  while (partition.entries.size() > m_limit) {
    partition.entries.pop_front();
    ++partition.base;
  }
}

bool PartitionLog::append(const std::string &topicName, std::shared_ptr<const StoredMessage> message, int partition,
                          int64_t stored) {
  auto it = m_topics.find(topicName);
  if (it == m_topics.end()) return false;
  Topic &topic = it->second;
  // A given partition wraps round, so 5 of 3 partitions means 2. Only negative ones move the
  // topic's turn on.
  size_t index = partition >= 0 ? size_t(partition) % topic.partitions.size()
                                : topic.nextPartition++ % topic.partitions.size();
  Partition &log = topic.partitions[index];
  log.entries.push_back({std::move(message), stored});
  enforceLimit(log);
  return true;
}

bool PartitionLog::appendAt(const std::string &topicName, size_t partition, size_t offset,
                            std::shared_ptr<const StoredMessage> message, int64_t stored) {
  auto it = m_topics.find(topicName);
  if (it == m_topics.end() || partition >= it->second.partitions.size()) return false;
  Partition &log = it->second.partitions[partition];
  // This covers offsets before base too, so dropped messages do not come back.
  if (offset < log.end()) return true;  // held already
  // With the end at 5 and offset 8, dropBefore empties the log and sets base to 8, so the push
  // below lands on 8.
  if (offset > log.end()) dropBefore(topicName, partition, offset);
  log.entries.push_back({std::move(message), stored});
  enforceLimit(log);
  return true;
}

void PartitionLog::dropBefore(const std::string &topicName, size_t partition, size_t offset) {
  auto it = m_topics.find(topicName);
  if (it == m_topics.end() || partition >= it->second.partitions.size()) return;
  Partition &log = it->second.partitions[partition];
  if (offset >= log.end()) {
    log.entries.clear();
    log.base = offset;
    return;
  }
  // Here offset is below the end, so the queue cannot run empty; an offset at or before base
  // changes nothing.
  while (log.base < offset) {
    log.entries.pop_front();
    ++log.base;
  }
}

void PartitionLog::expire(Topic &topic, int64_t now) {
  if (topic.retentionSeconds < 0) return;
  const int64_t oldestKept = now - topic.retentionSeconds * 1000;
  // Each scan stops at the first entry young enough, so it counts on entries being in order of
  // their stored time. One stored exactly at oldestKept stays.
  for (Partition &log : topic.partitions)
    while (!log.entries.empty() && log.entries.front().stored < oldestKept) {
      log.entries.pop_front();
      ++log.base;
    }
}

void PartitionLog::expire(int64_t now) {
  for (auto &topic : m_topics) expire(topic.second, now);
}

Result *PartitionLog::read(const std::string &topicName, size_t partition, size_t &position, bool withTableName) {
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end()) return nullptr;
  const Partition &log = topic->second.partitions[partition];
  // The caller's position is changed even when null is returned below.
  position = std::max(position, log.base);
  if (position >= log.end()) return nullptr;
  Result *result = newResult(Result::Kind::Message);
  result->hasTopic = true;
  result->topic = topic->first;
  result->database = topic->second.database;
  result->vgroup = vgroupOf(partition);
  result->offset = int64_t(position);
  result->withTableName = withTableName;
  // The message is shared, so the result stays readable after the log drops its entry.
  result->data = log.entries[position - log.base].message;
  ++position;
  return result;
}

size_t PartitionLog::keptMessages(const std::string &topicName) const {
  auto topic = m_topics.find(topicName);
  size_t kept = 0;
  if (topic != m_topics.end())
    for (const Partition &partition : topic->second.partitions) kept += partition.entries.size();
  return kept;
}

}  // namespace standin
