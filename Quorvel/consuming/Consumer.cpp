#include "Consumer.h"

#include "InternalState.h"
#include "Log.h"
#include "OptionalCalls.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorvel {

namespace {

// The codes of a consumer that the server no longer knows, of one with no
// subscription, and of one whose topics the server took away, as the client
// library's versions have numbered them; the texts are compared too, in
// every known wording, since codes move.
constexpr int32_t kConsumerNotExistCodes[] = {int32_t(0x800003E6), int32_t(0x800003E7)};
constexpr const char *kConsumerNotExistTexts[] = {"Consumer not exist", "Consumer does not exist"};
constexpr int32_t kInvalidStatusCode = int32_t(0x80004017);
constexpr const char *kInvalidStatusText = "Invalid status";
constexpr int32_t kTopicNotOwnedCode = int32_t(0x80004009);
constexpr const char *kTopicNotOwnedText = "Topic does not belong to this consumer";
constexpr int32_t kFetchTimeoutCode = int32_t(0x8000401A);
constexpr const char *kFetchTimeoutText = "fetch timeout";

constexpr int32_t kTopicNotExistCode = int32_t(0x800003E1);

bool contains(const char *text, const char *part) { return text && std::strstr(text, part); }

bool saysConsumerNotExist(int32_t code, const char *text) {
  for (int32_t gone : kConsumerNotExistCodes)
    if (code == gone) return true;
  for (const char *gone : kConsumerNotExistTexts)
    if (contains(text, gone)) return true;
  return false;
}

constexpr int kCloseAttempts = 3;
constexpr std::chrono::milliseconds kPauseBetweenCloseAttempts{200};

// What a close and the consumer's owner share: the close may outlive the
// owner's wait, and then goes on alone.
struct Closing {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;  // the owner has stopped waiting: nothing more is logged
};

// A consumer that could not be closed is left to the client library, which
// frees nothing of it: the first is said in the log, every one is counted
// (g_consumersLeft).
void leaveToTheLibrary(int32_t code, bool logged) {
  const int left = ++g_consumersLeft;
  if (left == 1 && logged)
    QUORVEL_WARNING() << "the consumer could not be closed; it is left to the client library, which may keep its "
                         "memory (later ones are counted, not logged):"
                      << tmq_err2str(code);
}

// Once its owner has stopped waiting, a close goes on alone and logs
// nothing: the module's log may be gone by then (at the process's end).
void closeWithRetries(tmq_t *consumer, const LibraryGeneration &generation, Closing &closing) {
  for (int attempt = 1;; ++attempt) {
    const int32_t code = tmq_consumer_close(consumer);
    if (code == 0) return;
    {
      std::lock_guard<std::mutex> guard(closing.lock);
      // A consumer the server has forgotten cannot be closed by trying again.
      const char *text = tmq_err2str(code);
      if (attempt == kCloseAttempts || saysConsumerNotExist(code, text) ||
          Consumer::saysGone(generation, code, text, true)) {
        leaveToTheLibrary(code, !closing.abandoned);
        return;
      }
      if (attempt == 1 && !closing.abandoned)
        QUORVEL_WARNING() << "closing the consumer failed; trying again:" << tmq_err2str(code);
    }
    std::this_thread::sleep_for(kPauseBetweenCloseAttempts);
  }
}

}  // namespace

void joinEndedCloses(std::vector<BackgroundClose> &closes) {
  for (BackgroundClose &close : closes)
    if (close.ended->load()) close.thread.join();
  closes.erase(std::remove_if(closes.begin(), closes.end(), [](const BackgroundClose &c) { return !c.thread.joinable(); }),
               closes.end());
}

TopicListHandle topicListOf(const std::list<std::string> &names) {
  TopicListHandle list(tmq_list_new());
  if (!list) return nullptr;
  for (const std::string &name : names)
    if (tmq_list_append(list.get(), name.c_str()) != 0) return nullptr;
  return list;
}

Consumer Consumer::create(const ConsumerSettings &settings, std::string *reason, ReasonBuffer buffer) {
  ConfigurationHandle conf(tmq_conf_new());
  if (!conf) {
    if (reason) *reason = "the client library made no configuration";
    return {};
  }
  const std::string autoCommit = "false";
  const std::string port = settings.port != 0 ? std::to_string(settings.port) : std::string();
  const std::string tableNames = settings.withTableNames ? "true" : "";
  // The keys after the login are set only when they have a value: the
  // library's defaults hold otherwise.
  struct Entry {
    const char *key;
    const std::string &value;
    bool onlyWhenGiven;
  };
  const Entry entries[] = {
      {"td.connect.ip", settings.host, false},          {"enable.auto.commit", autoCommit, false},
      {"group.id", settings.group, false},              {"client.id", settings.clientId, false},
      {"td.connect.user", settings.user, false},        {"td.connect.pass", settings.password, false},
      {"td.connect.port", port, true},                  {"auto.offset.reset", settings.offsetReset, true},
      {"msg.with.table.name", tableNames, true},
  };
  for (const Entry &entry : entries) {
    if (entry.onlyWhenGiven && entry.value.empty()) continue;
    if (tmq_conf_set(conf.get(), entry.key, entry.value.c_str()) != TMQ_CONF_OK) {
      if (reason) *reason = std::string("the configuration refused the key ") + entry.key;
      return {};
    }
  }
  char text[256] = {};
  const bool given = buffer == ReasonBuffer::Given;
  ConsumerHandle consumer(tmq_consumer_new(conf.get(), given ? text : nullptr, given ? int32_t(sizeof text) : 0));
  if (!consumer && reason) {
    *reason = std::strcmp(text, "init tscObj failed") == 0 ? std::string() : std::string(text);
    const char *why = taos_errno(nullptr) != 0 ? taos_errstr(nullptr) : nullptr;
    if (why && *why && reason->find(why) == std::string::npos) *reason += (reason->empty() ? "" : ": ") + std::string(why);
    if (reason->empty()) *reason = "the client library gave no reason";
  }
  if (consumer)
    QUORVEL_DEBUG() << "a consumer was built: group" << QString::fromStdString(settings.group) << "client id"
                    << QString::fromStdString(settings.clientId) << "port" << settings.port;
  return Consumer(std::move(consumer));
}

int32_t Consumer::subscribe(const tmq_list_t *topics) {
  const int32_t before = taos_errno(nullptr);
  const int32_t code = tmq_subscribe(m_handle.get(), topics);
  noteOwnCall(before);
  if (code == 0) {
    m_subscribed = true;
    QUORVEL_DEBUG() << "a consumer subscribed to its topics";
  }
  return code;
}

PollOutcome Consumer::poll(std::chrono::milliseconds timeout) {
  PollOutcome outcome;
  // Older libraries leave the thread's error as it was when a poll times
  // out, so the error after a null poll says something only when it is new
  // or came back early: a poll that waited out its time, with the error it
  // found, found nothing. An error that the consumer's own calls left
  // (a refused assignment, say) is no poll's, early or not.
  const int32_t before = taos_errno(nullptr);
  const auto began = std::chrono::steady_clock::now();
  outcome.message.reset(tmq_consumer_poll(m_handle.get(), int64_t(timeout.count())));
  if (outcome.message) {
    outcome.kind = PollOutcome::Kind::Message;
    return outcome;
  }
  const int32_t code = taos_errno(nullptr);
  const bool early = std::chrono::steady_clock::now() - began < timeout * 9 / 10;
  if (code == 0 || (code == before && (!early || code == m_ownCallError))) return outcome;
  const char *text = taos_errstr(nullptr);
  // The newest library's poll gives up with a fetch timeout while the
  // vnode scans rows of other tables, or rows the topic filters out: the
  // position has moved on, and nothing is wrong.
  if (isFetchTimeout(code, text)) return outcome;
  m_ownCallError = 0;
  outcome.code = code;
  outcome.text = text ? text : "";
  outcome.kind = saysGone(*m_generation, code, text, m_subscribed) ? PollOutcome::Kind::Gone : PollOutcome::Kind::Failure;
  return outcome;
}

void Consumer::commit(const TAOS_RES *message, tmq_commit_cb *callback, void *param) {
  const int32_t before = taos_errno(nullptr);
  tmq_commit_async(m_handle.get(), message, callback, param);
  noteOwnCall(before);
}

int32_t Consumer::commitPositions() {
  const int32_t before = taos_errno(nullptr);
  const int32_t code = tmq_commit_sync(m_handle.get(), nullptr);
  noteOwnCall(before);
  return code;
}

bool Consumer::close(std::chrono::milliseconds wait, BackgroundClose &closer) {
  if (!m_handle) return true;
  auto closing = std::make_shared<Closing>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([closing, ended, raw = m_handle.release(), generation = m_generation] {
    closeWithRetries(raw, *generation, *closing);
    {
      std::lock_guard<std::mutex> guard(closing->lock);
      closing->done = true;
      closing->finished.notify_all();
    }
    ended->store(true);
  });
  std::unique_lock<std::mutex> guard(closing->lock);
  if (closing->finished.wait_for(guard, wait, [&] { return closing->done; })) {
    guard.unlock();
    thread.join();
    return true;
  }
  closing->abandoned = true;
  closer = {std::move(thread), std::move(ended)};
  return false;
}

void Consumer::closeHere() {
  if (!m_handle) return;
  Closing closing;
  closeWithRetries(m_handle.release(), *m_generation, closing);
}

int Consumer::consumersLeftToTheLibrary() { return g_consumersLeft.load(); }

bool Consumer::canTellAssignments() {
  // All of them, or the loop does without: a committed offset or a commit
  // that cannot be asked for would be taken for "none" or a failure.
  return g_optionalCalls.assignment && g_optionalCalls.committed && g_optionalCalls.commitOffset &&
         g_optionalCalls.seek;
}

bool Consumer::canTellSubscription() { return g_optionalCalls.subscription != nullptr; }

bool Consumer::canCommitOffset() { return g_optionalCalls.commitOffset != nullptr; }

int32_t Consumer::assignment(const std::string &topic, std::vector<VgroupAssignment> &vgroups) {
  vgroups.clear();
  if (!g_optionalCalls.assignment) return kNotAvailable;
  tmq_topic_assignment *list = nullptr;
  int32_t count = 0;
  const int32_t before = taos_errno(nullptr);
  const int32_t code = g_optionalCalls.assignment(m_handle.get(), topic.c_str(), &list, &count);
  if (code == 0)
    for (int32_t i = 0; i < count; ++i) vgroups.push_back({list[i].vgId, list[i].currentOffset, list[i].begin, list[i].end});
  if (list) g_optionalCalls.freeAssignment(list);
  noteOwnCall(before);
  return code;
}

int64_t Consumer::committed(const std::string &topic, int32_t vgId) {
  return optionalCall(g_optionalCalls.committed, topic.c_str(), vgId);
}

int32_t Consumer::seek(const std::string &topic, int32_t vgId, int64_t offset) {
  return optionalCall(g_optionalCalls.seek, topic.c_str(), vgId, offset);
}

int32_t Consumer::commitOffset(const std::string &topic, int32_t vgId, int64_t offset) {
  return optionalCall(g_optionalCalls.commitOffset, topic.c_str(), vgId, offset);
}

int64_t Consumer::position(const std::string &topic, int32_t vgId) {
  return optionalCall(g_optionalCalls.position, topic.c_str(), vgId);
}

int32_t Consumer::subscription(std::vector<std::string> &topics) {
  topics.clear();
  if (!g_optionalCalls.subscription) return kNotAvailable;
  tmq_list_t *raw = nullptr;
  const int32_t before = taos_errno(nullptr);
  const int32_t code = g_optionalCalls.subscription(m_handle.get(), &raw);
  noteOwnCall(before);
  TopicListHandle list(raw);
  if (code != 0 || !list) return code;
  const int32_t count = g_optionalCalls.listSize(list.get());
  char **names = g_optionalCalls.listArray(list.get());
  for (int32_t i = 0; names && i < count; ++i)
    if (names[i]) topics.emplace_back(names[i]);
  return 0;
}

bool Consumer::isMissingTopic(int32_t code, const char *text) {
  return code == kTopicNotExistCode || (text && std::strstr(text, "Topic not exist"));
}

bool Consumer::isUnknownConsumer(int32_t code, const char *text) { return saysConsumerNotExist(code, text); }

bool Consumer::isFetchTimeout(int32_t code, const char *text) {
  return code == kFetchTimeoutCode || (text && strcasestr(text, kFetchTimeoutText));
}

bool Consumer::saysGone(int32_t code, const char *text) const {
  return saysGone(*m_generation, code, text, m_subscribed);
}

bool Consumer::saysGone(const LibraryGeneration &generation, int32_t code, const char *text, bool subscribed) {
  if (code == 0) return false;
  switch (generation.gone) {
    case LibraryGeneration::GoneReport::PollError:
      return saysConsumerNotExist(code, text) ||
             (subscribed && (code == kInvalidStatusCode || contains(text, kInvalidStatusText)));
    case LibraryGeneration::GoneReport::TopicNotOwned:
      return code == kTopicNotOwnedCode || contains(text, kTopicNotOwnedText);
    case LibraryGeneration::GoneReport::Never: return false;
  }
  return false;
}

}  // namespace quorvel
