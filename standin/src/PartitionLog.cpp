#include "PartitionLog.h"

#include <algorithm>

namespace standin {

void PartitionLog::createTopic(const std::string &name, int partitions, const std::string &database) {
  if (m_topics.count(name)) return;
  Topic &topic = m_topics[name];
  topic.database = database;
  topic.partitions.resize(size_t(std::max(1, partitions)));
}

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
  return m_topics.at(topic).partitions[index];
}

bool PartitionLog::partitionOf(const std::string &topicName, int32_t vgroup, size_t &partition) const {
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end() || vgroup < vgroupOf(0)) return false;
  partition = size_t(vgroup - vgroupOf(0));
  return partition < topic->second.partitions.size();
}

bool PartitionLog::append(const std::string &topicName, std::shared_ptr<const StoredMessage> message, int partition) {
  auto it = m_topics.find(topicName);
  if (it == m_topics.end()) return false;
  Topic &topic = it->second;
  size_t index = partition >= 0 ? size_t(partition) % topic.partitions.size()
                                : topic.nextPartition++ % topic.partitions.size();
  topic.partitions[index].entries.push_back({std::move(message)});
  return true;
}

Result *PartitionLog::read(const std::string &topicName, size_t partition, size_t &position, bool withTableName) {
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end()) return nullptr;
  const Partition &log = topic->second.partitions[partition];
  position = std::max(position, log.base);
  if (position >= log.end()) return nullptr;
  Result *result = newResult(Result::Kind::Message);
  result->hasTopic = true;
  result->topic = topic->first;
  result->database = topic->second.database;
  result->vgroup = vgroupOf(partition);
  result->offset = int64_t(position);
  result->withTableName = withTableName;
  result->data = log.entries[position - log.base].message;
  ++position;
  return result;
}

void PartitionLog::releaseBefore(const std::string &topicName, size_t partition, size_t offset) {
  auto topic = m_topics.find(topicName);
  if (topic == m_topics.end()) return;
  Partition &log = topic->second.partitions[partition];
  while (!log.entries.empty() && log.base < offset) {
    log.entries.pop_front();
    ++log.base;
  }
}

size_t PartitionLog::keptMessages(const std::string &topicName) const {
  auto topic = m_topics.find(topicName);
  size_t kept = 0;
  if (topic != m_topics.end())
    for (const Partition &partition : topic->second.partitions) kept += partition.entries.size();
  return kept;
}

}  // namespace standin
