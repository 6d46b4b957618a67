#include "Follower.h"

#include "Statement.h"

#include <sqlite3.h>

#include <cstdio>
#include <thread>

namespace standin {

namespace {

// How long the follower waits when no statement of this process wakes it:
// what another process inserts reaches this one's consumers within it.
constexpr std::chrono::milliseconds kFollowInterval{20};

}  // namespace

Follower::Follower(Broker &broker, const std::string &path) : m_broker(broker) {
  std::string error;
  if (!openDataFile(path, &m_db, error)) {
    std::fprintf(stderr, "stand-in: the data file %s could not be opened for the broker (%s)\n", path.c_str(), error.c_str());
    return;
  }
  m_file = std::make_unique<DataFile>(m_db);
  m_broker.setPeers(this);
  follow();
  std::thread([this] { run(); }).detach();
}

void Follower::wake() {
  std::lock_guard<std::mutex> guard(m_wakeLock);
  m_wakeRequested = true;
  m_woken.notify_one();
}

void Follower::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_wakeLock);
      m_woken.wait_for(lock, kFollowInterval, [this] { return m_wakeRequested; });
      m_wakeRequested = false;
    }
    follow();
  }
}

void Follower::follow() {
  if (!m_file) return;
  std::lock_guard<std::mutex> guard(m_followLock);
  try {
    takeUpTopics();
    takeUpMessages();
    watchGroups();
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastHeartbeat >= kMemberHeartbeat) {
      m_lastHeartbeat = now;
      std::vector<std::string> keys;
      for (const auto &member : m_broker.localMembers()) keys.push_back(member.second);
      m_file->touch(keys);
    }
    std::lock_guard<std::mutex> guard(m_reportLock);
    if (m_failing) std::fprintf(stderr, "stand-in: the data file is read again\n");
    m_failing = false;
  } catch (const SqlError &error) {
    report("could not be read", error.text);
  }
}

// Topics that a statement made or dropped in any process.
void Follower::takeUpTopics() {
  const auto topics = m_file->topics();
  for (const auto &topic : topics) {
    if (m_next.count(topic.first)) continue;
    m_broker.createTopic(topic.first, topic.second.second, topic.second.first);
    m_next[topic.first].assign(size_t(std::max(1, topic.second.second)), 0);
  }
  for (auto it = m_next.begin(); it != m_next.end();) {
    if (topics.count(it->first) || m_broker.dropTopic(it->first) == kCodeTopicInUse) {
      ++it;
    } else {
      it = m_next.erase(it);
    }
  }
}

// Each partition's new messages, in order, at the same offsets as in the
// file: the broker's offsets are the file's.
void Follower::takeUpMessages() {
  for (auto &[topic, next] : m_next)
    for (size_t partition = 0; partition < next.size(); ++partition)
      for (DataFile::Entry &entry : m_file->read(topic, int(partition), next[partition])) {
        if (entry.offset != next[partition]) break;  // not yet committed in order; taken up next time
        m_broker.publish(topic, storeMessage(entry.message, entry.kind), int(partition));
        ++next[partition];
      }
}

// A group with members here whose members in the file changed.
void Follower::watchGroups() {
  std::map<std::string, std::string> shapes;
  for (const auto &member : m_broker.localMembers()) shapes[member.first];
  for (auto &[group, shape] : shapes) {
    for (const Member &member : m_file->members(group, kMemberLifetime)) {
      shape += member.key + ":";
      for (const std::string &topic : member.topics) shape += topic + ",";
      shape += ";";
    }
    auto known = m_groupShapes.find(group);
    if (known == m_groupShapes.end() || known->second != shape) m_broker.peersChanged(group);
  }
  m_groupShapes = std::move(shapes);
}

void Follower::report(const char *what, const std::string &text) {
  std::lock_guard<std::mutex> guard(m_reportLock);
  if (!m_failing) std::fprintf(stderr, "stand-in: the data file %s: %s\n", what, text.c_str());
  m_failing = true;
}

void Follower::storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) {
  try {
    m_file->storeCommit(group, topic, partition, offset);
  } catch (const SqlError &error) {
    report("did not take a commit", error.text);
  }
}

bool Follower::loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) {
  try {
    return m_file->loadCommit(group, topic, partition, offset);
  } catch (const SqlError &error) {
    report("did not give a committed offset", error.text);
    return false;
  }
}

void Follower::join(const std::string &group, const Member &member) {
  try {
    m_file->join(group, member);
  } catch (const SqlError &error) {
    report("did not take a member", error.text);
  }
}

void Follower::leave(const std::string &group, const std::string &key) {
  try {
    m_file->leave(group, key);
  } catch (const SqlError &error) {
    report("did not let a member leave", error.text);
  }
}

std::vector<Member> Follower::members(const std::string &group) {
  try {
    return m_file->members(group, kMemberLifetime);
  } catch (const SqlError &error) {
    report("did not give a group's members", error.text);
    return {};
  }
}

}  // namespace standin
