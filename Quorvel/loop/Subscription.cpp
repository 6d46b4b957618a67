#include "Subscription.h"

#include "Log.h"
#include "LogText.h"

namespace quorvel {

namespace {

// Waits after failed subscriptions, and between looks for missing topics:
// the first, and the bound that doubling reaches.
constexpr std::chrono::milliseconds kFirstWait{100};
constexpr std::chrono::milliseconds kLongestWait{2000};

}  // namespace

Subscription::Subscription(Consumer &consumer, TopicSource &source)
    : m_consumer(consumer), m_source(source), m_failures(kFirstWait, kLongestWait), m_missingWait(kFirstWait, kLongestWait) {}

int32_t Subscription::subscribe() {
  const std::list<std::string> names = m_source.topics();
  const TopicListHandle topics = topicListOf(names);
  if (!topics) {
    QUORVEL_WARNING() << "the topic list could not be built; the subscription is tried again";
    failed();
    return kNoTopicList;
  }
  return subscribeTo(names, topics);
}

int32_t Subscription::subscribeTo(const std::list<std::string> &names, const TopicListHandle &topics) {
  int32_t code = m_source.subscribe(m_consumer, topics.get());
  std::set<std::string> missing;
  std::list<std::string> subscribed = names;
  if (code != 0 && Consumer::isMissingTopic(code, tmq_err2str(code))) {
    // Said once: not again for each attempt, nor while some names are known to be missing.
    if (m_failures.failures() == 0 && m_missing.empty())
      QUORVEL_WARNING() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
    const int32_t errorBefore = taos_errno(nullptr);
    const std::optional<std::set<std::string>> existing = m_source.existingTopics();
    m_consumer.ownCallsLeftThreadError(errorBefore);
    if (existing) {
      std::list<std::string> present;
      for (const std::string &name : names) {
        if (existing->count(name))
          present.push_back(name);
        else
          missing.insert(name);
      }
      for (const std::string &name : missing)
        if (m_source.firstReportOfMissing(name))
          QUORVEL_WARNING() << "the topic" << loggedName(name)
                            << "does not exist; the loop subscribes to the others and looks for it again";
      if (!present.empty()) {
        const TopicListHandle presentTopics = topicListOf(present);
        code = presentTopics ? m_source.subscribe(m_consumer, presentTopics.get()) : kNoTopicList;
        subscribed = std::move(present);
      }
    } else {
      // The server cannot say which are missing: any of them may be.
      missing.insert(names.begin(), names.end());
    }
  }
  m_subscribed = code == 0;
  if (m_subscribed) {
    if (m_failures.failures() > 0)
      QUORVEL_INFO() << "the subscription succeeded after" << m_failures.failures() << "failed attempts";
    m_failures.reset();
    m_topics = std::move(subscribed);
    m_topics.sort();
    m_topics.unique();
    // Names that were missing before and are subscribed now came into being
    // after the host subscribed them: they are read from their start.
    for (const std::string &name : m_topics)
      if (m_missing.count(name) && !missing.count(name)) readFromStart(name);
    m_missing = std::move(missing);
    m_missingWait.reset();
    m_missingCheck = std::chrono::steady_clock::now() + m_missingWait.next();
    return 0;
  }
  if (m_failures.failures() == 0 && !Consumer::isMissingTopic(code, tmq_err2str(code)))
    QUORVEL_WARNING() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
  // A later success tells which of these came into being meanwhile.
  if (!missing.empty()) m_missing = std::move(missing);
  failed();
  return code;
}

void Subscription::failed() { m_retryAt = std::chrono::steady_clock::now() + m_failures.failed(); }

std::chrono::milliseconds Subscription::waitBeforeRetry() const {
  const auto now = std::chrono::steady_clock::now();
  if (now >= m_retryAt) return std::chrono::milliseconds(0);
  // Rounded up: a wait of 0 ms would not wait at all.
  return std::chrono::ceil<std::chrono::milliseconds>(m_retryAt - now);
}

std::optional<int32_t> Subscription::lookForMissingTopics() {
  const int32_t errorBefore = taos_errno(nullptr);
  const std::optional<std::set<std::string>> existing = m_source.existingTopics();
  m_consumer.ownCallsLeftThreadError(errorBefore);
  // When the server cannot say, subscribing again is how to find out.
  bool appeared = !existing;
  if (existing)
    for (const std::string &name : m_missing) appeared = appeared || existing->count(name) > 0;
  if (appeared) return subscribe();
  m_missingCheck = std::chrono::steady_clock::now() + m_missingWait.next();
  return std::nullopt;
}

// A topic that came into being after the host subscribed it: its vgroups
// where the group has committed nothing are read from the oldest message
// they keep, so that no row inserted after Subscribe is lost to "latest".
void Subscription::readFromStart(const std::string &topic) {
  std::vector<VgroupAssignment> vgroups;
  const int32_t code = m_consumer.assignment(topic, vgroups);
  if (code != 0) {
    QUORVEL_WARNING() << "the topic" << loggedName(topic)
                      << "came into being after it was subscribed, but where its vgroups start cannot be told:"
                      << (code == Consumer::kNotAvailable ? "the client library has no assignment call"
                                                          : tmq_err2str(code));
    return;
  }
  for (const VgroupAssignment &vgroup : vgroups) {
    if (m_consumer.committed(topic, vgroup.vgId) >= 0) continue;
    const int32_t seek = m_consumer.seek(topic, vgroup.vgId, vgroup.begin);
    if (seek != 0)
      QUORVEL_WARNING() << "a vgroup of the topic" << loggedName(topic) << "could not be read from its start:"
                        << (seek == Consumer::kNotAvailable ? "the client library has no seek call" : tmq_err2str(seek));
  }
}

}  // namespace quorvel
