#include "Consumer.h"

#include "Log.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <dlfcn.h>

namespace quorvel {

namespace {

// The codes of a consumer that the server no longer knows, and of one with
// no subscription, as the client library's versions have numbered them; the
// texts are compared too, in every known wording, since codes move.
constexpr int32_t kConsumerNotExistCodes[] = {int32_t(0x800003E6), int32_t(0x800003E7)};
constexpr int32_t kInvalidStatusCodes[] = {int32_t(0x80004017)};
constexpr const char *kGoneTexts[] = {"Consumer not exist", "Consumer does not exist", "Invalid status"};

constexpr int32_t kTopicNotExistCode = int32_t(0x800003E1);

// The calls that not every 3.x client library has, looked up in the library
// the module is linked against while the module is loaded (the loader may
// not be called later, while it could be unloading the module).
struct OptionalCalls {
  int32_t (*assignment)(tmq_t *, const char *, tmq_topic_assignment **, int32_t *) = nullptr;
  void (*freeAssignment)(tmq_topic_assignment *) = nullptr;
  int32_t (*seek)(tmq_t *, const char *, int32_t, int64_t) = nullptr;
  int64_t (*committed)(tmq_t *, const char *, int32_t) = nullptr;
  int32_t (*commitOffset)(tmq_t *, const char *, int32_t, int64_t) = nullptr;
  int64_t (*position)(tmq_t *, const char *, int32_t) = nullptr;

  OptionalCalls() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&tmq_consumer_new), &info) || !info.dli_fname) return;
    void *library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return;
    find(library, "tmq_get_topic_assignment", assignment);
    find(library, "tmq_free_assignment", freeAssignment);
    find(library, "tmq_offset_seek", seek);
    find(library, "tmq_committed", committed);
    find(library, "tmq_commit_offset_sync", commitOffset);
    find(library, "tmq_position", position);
    if (!freeAssignment) assignment = nullptr;
    dlclose(library);
  }

  template <typename Call>
  static void find(void *library, const char *name, Call &call) {
    call = reinterpret_cast<Call>(dlsym(library, name));
  }
};

const OptionalCalls g_optionalCalls;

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

// Consumers that could not be closed and were left to the client library,
// which frees nothing of them: the first is said in the log, every one is
// counted.
std::atomic<int> g_consumersLeft{0};

void leaveToTheLibrary(int32_t code, bool logged) {
  const int left = ++g_consumersLeft;
  if (left == 1 && logged)
    QUORVEL_WARNING() << "the consumer could not be closed; it is left to the client library, which may keep its "
                         "memory (later ones are counted, not logged):"
                      << tmq_err2str(code);
}

// Once its owner has stopped waiting, a close goes on alone and logs
// nothing: the module's log may be gone by then (at the process's end).
void closeWithRetries(tmq_t *consumer, Closing &closing) {
  for (int attempt = 1;; ++attempt) {
    const int32_t code = tmq_consumer_close(consumer);
    if (code == 0) return;
    {
      std::lock_guard<std::mutex> guard(closing.lock);
      // A consumer the server has forgotten cannot be closed by trying again.
      if (attempt == kCloseAttempts || Consumer::isGone(code, tmq_err2str(code))) {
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
  const int32_t code = tmq_subscribe(m_handle.get(), topics);
  if (code == 0) QUORVEL_DEBUG() << "a consumer subscribed to its topics";
  return code;
}

PollOutcome Consumer::poll(std::chrono::milliseconds timeout) {
  PollOutcome outcome;
  // Older libraries leave the thread's error as it was when a poll times
  // out, so the error after a null poll says something only when it is new
  // or came back early: a poll that waited out its time, with the error it
  // found, found nothing.
  const int32_t before = taos_errno(nullptr);
  const auto began = std::chrono::steady_clock::now();
  outcome.message.reset(tmq_consumer_poll(m_handle.get(), int64_t(timeout.count())));
  if (outcome.message) {
    outcome.kind = PollOutcome::Kind::Message;
    return outcome;
  }
  const int32_t code = taos_errno(nullptr);
  const bool early = std::chrono::steady_clock::now() - began < timeout * 9 / 10;
  if (code == 0 || (code == before && !early)) return outcome;
  outcome.code = code;
  const char *text = taos_errstr(nullptr);
  outcome.text = text ? text : "";
  outcome.kind = isGone(code, text) ? PollOutcome::Kind::Gone : PollOutcome::Kind::Failure;
  return outcome;
}

void Consumer::commit(const TAOS_RES *message, tmq_commit_cb *callback, void *param) {
  tmq_commit_async(m_handle.get(), message, callback, param);
}

int32_t Consumer::commitPositions() { return tmq_commit_sync(m_handle.get(), nullptr); }

bool Consumer::close(std::chrono::milliseconds wait, BackgroundClose &closer) {
  if (!m_handle) return true;
  auto closing = std::make_shared<Closing>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([closing, ended, raw = m_handle.release()] {
    closeWithRetries(raw, *closing);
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

int Consumer::consumersLeftToTheLibrary() { return g_consumersLeft.load(); }

bool Consumer::callsBackAfterClose() {
  // The version text starts with the library's major and minor numbers; a
  // 3.0 library calls nobody back once the consumer is closed, later ones
  // call back with a null consumer.
  const char *version = taos_get_client_info();
  int major = 0, minor = 0;
  if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2) return true;
  return major > 3 || (major == 3 && minor >= 1);
}

bool Consumer::canTellAssignments() {
  // All of them, or the loop does without: a committed offset or a commit
  // that cannot be asked for would be taken for "none" or a failure.
  return g_optionalCalls.assignment && g_optionalCalls.committed && g_optionalCalls.commitOffset &&
         g_optionalCalls.seek;
}

int32_t Consumer::assignment(const std::string &topic, std::vector<VgroupAssignment> &vgroups) {
  vgroups.clear();
  if (!g_optionalCalls.assignment) return kNotAvailable;
  tmq_topic_assignment *list = nullptr;
  int32_t count = 0;
  const int32_t code = g_optionalCalls.assignment(m_handle.get(), topic.c_str(), &list, &count);
  if (code == 0)
    for (int32_t i = 0; i < count; ++i) vgroups.push_back({list[i].vgId, list[i].currentOffset, list[i].begin, list[i].end});
  if (list) g_optionalCalls.freeAssignment(list);
  return code;
}

int64_t Consumer::committed(const std::string &topic, int32_t vgId) {
  return g_optionalCalls.committed ? g_optionalCalls.committed(m_handle.get(), topic.c_str(), vgId) : kNotAvailable;
}

int32_t Consumer::seek(const std::string &topic, int32_t vgId, int64_t offset) {
  return g_optionalCalls.seek ? g_optionalCalls.seek(m_handle.get(), topic.c_str(), vgId, offset) : kNotAvailable;
}

int32_t Consumer::commitOffset(const std::string &topic, int32_t vgId, int64_t offset) {
  return g_optionalCalls.commitOffset ? g_optionalCalls.commitOffset(m_handle.get(), topic.c_str(), vgId, offset)
                                      : kNotAvailable;
}

bool Consumer::canTellPositions() { return g_optionalCalls.position != nullptr; }

int64_t Consumer::position(const std::string &topic, int32_t vgId) {
  return g_optionalCalls.position ? g_optionalCalls.position(m_handle.get(), topic.c_str(), vgId) : kNotAvailable;
}

bool Consumer::isMissingTopic(int32_t code, const char *text) {
  return code == kTopicNotExistCode || (text && std::strstr(text, "Topic not exist"));
}

bool Consumer::isGone(int32_t code, const char *text) {
  for (int32_t gone : kConsumerNotExistCodes)
    if (code == gone) return true;
  for (int32_t gone : kInvalidStatusCodes)
    if (code == gone) return true;
  if (!text) return false;
  for (const char *gone : kGoneTexts)
    if (std::strstr(text, gone)) return true;
  return false;
}

}  // namespace quorvel
