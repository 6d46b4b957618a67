#include "Broker.h"

#include "Records.h"

#include <thread>

namespace standin {

void Broker::createTopic(const std::string &name, int partitions, const std::string &database, int64_t retentionSeconds) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.createTopic(name, partitions, database, retentionSeconds);
}

void Broker::expireLocked() { m_log.expire(wallClockMilliseconds()); }

void Broker::dropAllTopics() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.clear();
  m_groups.forgetAllTopics();
  m_changed.notify_all();
}

bool Broker::publish(const std::string &topicName, std::shared_ptr<const StoredMessage> message, int partition) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_log.append(topicName, std::move(message), partition, wallClockMilliseconds())) return false;
  }
  m_changed.notify_all();
  return true;
}

void Broker::takeUp(const std::string &topic, size_t partition, size_t offset,
                    std::shared_ptr<const StoredMessage> message, int64_t stored) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_log.appendAt(topic, partition, offset, std::move(message), stored)) return;
  }
  m_changed.notify_all();
}

void Broker::dropBefore(const std::string &topic, size_t partition, size_t offset) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.dropBefore(topic, partition, offset);
}

void Broker::setRetention(const std::string &topic, int64_t seconds) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.setRetention(topic, seconds);
}

void Broker::setLogLimit(size_t messages) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_log.setLimit(messages);
  m_logLimit = m_log.limit();
}

int32_t Broker::dropTopic(const std::string &name) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_log.hasTopic(name)) return kCodeTopicNotExist;
  if (m_groups.countSubscribers(name) > 0) return kCodeTopicInUse;
  m_log.dropTopic(name);
  m_groups.forgetTopic(name);
  return 0;
}

bool Broker::hasTopic(const std::string &name) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_log.hasTopic(name);
}

std::vector<std::string> Broker::topicNames() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_log.topicNames();
}

Consumer *Broker::newConsumer(ConsumerSettings settings, tmq_t *handle) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.addConsumer(std::move(settings), handle);
}

void Broker::setPeers(BrokerPeers *peers) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_groups.setPeers(peers);
}

void Broker::peersChanged(const std::string &groupId) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_groups.rebalance(groupId);
  }
  m_changed.notify_all();
}

std::vector<std::pair<std::string, std::string>> Broker::localMembers() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.localMembers();
}

int32_t Broker::subscribe(Consumer *consumer, const std::vector<std::string> &topics) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (const int32_t code = m_groups.subscribe(consumer, topics)) return code;
  }
  m_changed.notify_all();
  return 0;
}

int32_t Broker::unsubscribe(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (const int32_t code = m_groups.unsubscribe(consumer)) return code;
  }
  m_changed.notify_all();
  return 0;
}

void Broker::closeConsumer(Consumer *consumer) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_groups.removeConsumer(consumer);
  }
  m_changed.notify_all();
  delete consumer;
}

void Broker::dropConsumersFor(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_groups.dropConsumersFor(duration)) m_changed.notify_all();
}

void Broker::setConsumerDefaults(std::chrono::milliseconds sessionTimeout, std::chrono::milliseconds maxPollInterval) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_groups.setConsumerDefaults(sessionTimeout, maxPollInterval);
}

void Broker::autoCommitIfDue(Consumer *consumer) {
  if (!consumer->settings.autoCommit) return;
  const auto now = Clock::now();
  if (now - consumer->lastAutoCommit < consumer->settings.autoCommitInterval) return;
  consumer->lastAutoCommit = now;
  m_groups.commitPositions(consumer);
  if (tmq_commit_cb *callback = consumer->settings.autoCommitCallback) {
    tmq_t *handle = consumer->handle;
    void *param = consumer->settings.autoCommitParam;
    runAsync([callback, handle, param] { callback(handle, 0, param); });
  }
}

int32_t Broker::commit(Consumer *consumer, const Result *message) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.commit(consumer, message);
}

int32_t Broker::commitOffset(Consumer *consumer, const std::string &topic, int32_t vgroup, int64_t offset) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.commitOffset(consumer, topic, vgroup, offset);
}

int64_t Broker::position(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.position(consumer, topic, vgroup);
}

int64_t Broker::committed(Consumer *consumer, const std::string &topic, int32_t vgroup) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.committed(consumer, topic, vgroup);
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
  if (code == 0) m_changed.notify_all();
  return code;
}

std::vector<std::string> Broker::subscription(Consumer *consumer) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.subscription(consumer);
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

Result *Broker::poll(Consumer *consumer, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> guard(m_lock);
  expireLocked();
  if (m_groups.dropStalled()) m_changed.notify_all();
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
      if (m_groups.resolvePositions(consumer)) m_changed.notify_all();
      autoCommitIfDue(consumer);
    }
    Result *message = m_groups.takeMessage(consumer);
    if (message) {
      setThreadError(0, "success");
      return message;
    }
    if (timeout.count() < 0) {
      m_changed.wait(guard);
    } else if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      if (!consumer->dropped && consumer->subscribed && (message = m_groups.takeMessage(consumer))) {
        setThreadError(0, "success");
        return message;
      }
      if (consumer->dropped) return failed(kCodeConsumerNotExist);
      setThreadError(0, "success");
      return nullptr;
    }
  }
}

int Broker::subscriberCount(const std::string &topic) {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_groups.countSubscribers(topic);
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

}  // namespace standin
