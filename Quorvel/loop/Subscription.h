// What a loop's consumer is subscribed to: the registered names, those of
// them that have no topic (yet), and the topics that came into being after
// the host subscribed them. A subscription fails whole when one of its
// topics does not exist, so then the server is asked which of them do, the
// consumer subscribes to those, and the others are looked for again now
// and then, with a growing wait, never per poll.
#pragma once

#include "Backoff.h"
#include "ClientHandles.h"
#include "Consumer.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>

namespace quorvel {

// Where a subscription's names come from, and what it asks of whoever runs it.
class TopicSource {
 public:
  virtual ~TopicSource() = default;
  // The names to subscribe to, as they are registered now.
  virtual std::list<std::string> topics() const = 0;
  // The topics the server has now, when it can tell.
  virtual std::optional<std::set<std::string>> existingTopics() const = 0;
  // Whether a name without a topic is to be said in the log: once,
  // however many loops find it missing.
  virtual bool firstReportOfMissing(const std::string &name) = 0;
  // Makes the subscription call, which waits for the server's rebalance:
  // 0, or the client library's code.
  virtual int32_t subscribe(Consumer &consumer, const tmq_list_t *topics) { return consumer.subscribe(topics); }
};

class Subscription {
 public:
  // Subscribes `consumer`, the loop's own, which the loop replaces in
  // place (see newConsumer()).
  Subscription(Consumer &consumer, TopicSource &source);

  // What subscribe() gives when the topic list could not be built.
  static constexpr int32_t kNoTopicList = -1;

  // Subscribes the consumer to the names registered now, read once and
  // built into one topic list: 0, or the client library's code (or
  // kNoTopicList). The line "Failed to tmq_subscribe(): " is written for
  // the first failure of a run, and each failure lengthens the wait before
  // the next attempt (failures()).
  int32_t subscribe();
  // The same with names read and their list built by the caller.
  int32_t subscribeTo(const std::list<std::string> &names, const TopicListHandle &topics);

  // Whether the consumer is subscribed; a new consumer is not, yet.
  bool subscribed() const { return m_subscribed; }
  void newConsumer() { m_subscribed = false; }
  // The topics of the last subscription that succeeded, sorted.
  const std::list<std::string> &topics() const { return m_topics; }
  // After a failed subscription, how long the next attempt is to wait
  // still (the run's back-off, counted from the failure); 0 when it is due.
  std::chrono::milliseconds waitBeforeRetry() const;
  // The wait that the last failure chose.
  std::chrono::milliseconds retryWait() const { return m_failures.pendingWait(); }

  // While some registered names have no topic: whether it is time to ask
  // the server about them again.
  bool missingTopicsDue() const { return !m_missing.empty() && std::chrono::steady_clock::now() >= m_missingCheck; }
  // Asks the server whether they have come into being; if so (or if it
  // cannot say) subscribes again to take them in, and gives the outcome of
  // that subscription. Nothing when they are still missing.
  std::optional<int32_t> lookForMissingTopics();

 private:
  void failed();
  void readFromStart(const std::string &topic);

  Consumer &m_consumer;
  TopicSource &m_source;
  bool m_subscribed = false;
  std::list<std::string> m_topics;
  Backoff m_failures;
  std::chrono::steady_clock::time_point m_retryAt;
  // Registered names with no topic at the last subscription, and when to
  // look for them next.
  std::set<std::string> m_missing;
  std::chrono::steady_clock::time_point m_missingCheck;
  Backoff m_missingWait;
};

}  // namespace quorvel
