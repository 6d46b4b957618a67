// What keeps this process's broker in step with a data file that other
// processes share: a thread that takes up the topics and the messages that
// any process's statements put into the file (and drops what the file's
// logs no longer keep), keeps this process's group members alive there and
// shares a group's partitions out again when a member of another process
// joins or leaves. It is also the broker's way to the groups' committed
// offsets and members in the file.
#pragma once

#include "Broker.h"
#include "DataFile.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace standin {

class Follower : public BrokerPeers {
 public:
  // Opens its own connection to the file and starts following; the thread
  // runs for the rest of the process, like the real library's own threads.
  Follower(Broker &broker, const std::string &path);
  Follower(const Follower &) = delete;
  Follower &operator=(const Follower &) = delete;

  // Follows at once: a statement of this process has just committed.
  void wake();
  // Takes up what the file holds now, before this returns: a consumer that
  // subscribes to a topic that another process just made finds it.
  void follow();

  void storeCommit(const std::string &group, const std::string &topic, size_t partition, size_t offset) override;
  bool loadCommit(const std::string &group, const std::string &topic, size_t partition, size_t &offset) override;
  void join(const std::string &group, const Member &member) override;
  void leave(const std::string &group, const std::string &key) override;
  std::vector<Member> members(const std::string &group) override;
  bool claim(const std::string &group, const std::string &topic, size_t partition, const std::string &member) override;
  void release(const std::string &group, const std::string &topic, size_t partition, const std::string &member) override;
  void countRebalance(const std::string &group, const std::string &shape) override;
  uint64_t rebalances(const std::string &group) override;
  bool bounds(const std::string &database, size_t vgroup, int64_t &first, int64_t &next) override;

 private:
  void run();
  void takeUpTopics();
  void takeUpMessages();
  void watchGroups();
  // Runs `work` on the broker's own connection to the file, one call at a
  // time, waiting (up to kLockWait) while another process holds the write
  // lock, as statements do; false, reported, when the file refuses.
  template <typename Work>
  bool onFile(const char *what, Work work);
  // Reports a failure of the file once per run of failures.
  void report(const char *what, const std::string &text);

  Broker &m_broker;
  sqlite3 *m_db = nullptr;
  std::unique_ptr<DataFile> m_file;  // the follower thread's
  sqlite3 *m_peerDb = nullptr;
  std::unique_ptr<DataFile> m_peerFile;  // the broker's: commits, members, claims
  std::mutex m_peerLock;
  std::map<std::string, std::vector<int64_t>> m_next;  // per topic, each partition's next version to take up
  std::map<std::string, int64_t> m_retention;         // per topic, its retention as last taken up
  std::map<std::string, std::string> m_groupShapes;   // per group, its members as last seen
  std::chrono::steady_clock::time_point m_lastHeartbeat;
  std::mutex m_followLock;  // one follow at a time: the thread's, or a subscribing consumer's
  std::mutex m_reportLock;
  bool m_failing = false;

  std::mutex m_wakeLock;
  std::condition_variable m_woken;
  bool m_wakeRequested = false;
};

}  // namespace standin
