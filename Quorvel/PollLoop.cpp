// Where a consumer is built, subscribed, polled, committed and replaced.
#include "PollLoop.h"

#include "ConsumerClose.h"
#include "Log.h"
#include "LoopGroup.h"
#include "Registry.h"
#include "TDengine.h"

#include <atomic>
#include <cstring>
#include <thread>

using quorvel::ConfigurationHandle;
using quorvel::ConsumerHandle;
using quorvel::ResultHandle;
using quorvel::TopicListHandle;

namespace {

// How long one poll waits for a message; also the longest a stop request waits.
constexpr int32_t kPollTimeoutMs = 100;

// Waits after failures: the first wait, and the bound that doubling reaches.
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{2000};
// Failures for longer than this replace the consumer, whatever they say.
constexpr std::chrono::milliseconds kReplaceAfter{5000};
// How long a leaving loop waits at most for its commits' callbacks.
constexpr std::chrono::milliseconds kCommitWait{500};

// The error codes (and texts, which versions keep when codes move) of a
// consumer that the server no longer knows, or that has no subscription.
constexpr int32_t kConsumerNotExist = int32_t(0x800003E4);
constexpr int32_t kInvalidStatus = int32_t(0x8000400B);

bool consumerIsGone(int32_t code, const char *text) {
  if (code == kConsumerNotExist || code == kInvalidStatus) return true;
  return text && (std::strstr(text, "Consumer not exist") || std::strstr(text, "Invalid status"));
}

// A consumer that logs in with the given settings, or null. The port is
// configured only when it is not 0, so that the Part's six keys stand alone
// for the library's default port.
tmq_t *consumerFor(const QString &host, const QString &user, const QString &password, uint16_t port,
                   char *reason = nullptr, int32_t reasonLength = 0) {
  ConfigurationHandle conf(tmq_conf_new());
  if (!conf) return nullptr;

  // The keys in the order the consumer is configured; a value taken from a
  // setting is converted to UTF-8 just for its call.
  struct Entry {
    const char *key;
    const char *fixedValue;
    const QString *setting;
  };
  const Entry entries[] = {
      {"td.connect.ip", nullptr, &host},   {"enable.auto.commit", "false", nullptr},
      {"group.id", "cgrpName", nullptr},   {"client.id", "user defined name", nullptr},
      {"td.connect.user", nullptr, &user}, {"td.connect.pass", nullptr, &password},
  };
  for (const Entry &entry : entries) {
    const std::string value = entry.setting ? entry.setting->toStdString() : std::string(entry.fixedValue);
    if (tmq_conf_set(conf.get(), entry.key, value.c_str()) != TMQ_CONF_OK) return nullptr;
  }
  if (port != 0 && tmq_conf_set(conf.get(), "td.connect.port", std::to_string(port).c_str()) != TMQ_CONF_OK)
    return nullptr;
  return tmq_consumer_new(conf.get(), reason, reasonLength);
}

// The next wait of a run of failures: doubling from the first, up to the bound.
std::chrono::milliseconds nextWait(std::chrono::milliseconds wait) {
  return wait.count() == 0 ? kFirstBackOff : std::min(wait * 2, kLongestBackOff);
}

}  // namespace

namespace quorvel {

void StartSignal::set() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_set = true;
  m_changed.notify_all();
}

bool StartSignal::waitFor(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, wait, [this] { return m_set; });
}

// The commits of one loop that the client library has not yet called back
// for. Its callbacks run on a thread of the library and may come after the
// loop has gone: the tracker stays until the last one has come.
class CommitTracker {
 public:
  static void committed(tmq_t *, int32_t code, void *param) {
    auto *tracker = static_cast<CommitTracker *>(param);
    if (code != 0) {
      if (!tracker->m_failing.exchange(true))
        QUORVEL_LOG() << "committing a delivered message failed (rows delivered since the last commit may come "
                         "again after a restart):"
                      << tmq_err2str(code);
    } else if (tracker->m_failing.exchange(false)) {
      QUORVEL_LOG() << "delivered messages are committed again";
    }
    // The last access: the loop may delete the tracker once none is pending.
    tracker->m_pending.fetch_sub(1, std::memory_order_acq_rel);
  }

  void commit(tmq_t *consumer, TAOS_RES *message) {
    m_pending.fetch_add(1, std::memory_order_acq_rel);
    tmq_commit_async(consumer, message, &CommitTracker::committed, this);
  }

  // Deletes the tracker once no callback is pending, waiting for them up to
  // kCommitWait; past that it stays, and so does the module's code.
  static void release(CommitTracker *tracker) {
    const auto deadline = std::chrono::steady_clock::now() + kCommitWait;
    bool waited = false;
    while (tracker->m_pending.load(std::memory_order_acquire) > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        keepModuleLoaded();
        QUORVEL_LOG() << "commits of a leaving poll loop are still unanswered; their callbacks may come later";
        return;
      }
      waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A callback that has just counted itself out is still returning
    // through this library's code: give it that moment before the loop
    // (and perhaps the module) goes.
    if (waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delete tracker;
  }

 private:
  std::atomic<int> m_pending{0};
  std::atomic<bool> m_failing{false};
};

PollLoop::PollLoop(TDengine &engine, std::shared_ptr<StartSignal> started)
    : m_engine(engine), m_started(std::move(started)), m_commits(new CommitTracker) {}

PollLoop::~PollLoop() {
  closeConsumer(std::move(m_consumer));
  CommitTracker::release(m_commits);
  started();
}

bool PollLoop::stopped() const { return m_engine.m_loops->stopRequested(); }

void PollLoop::started() {
  if (m_started) m_started->set();
  m_started.reset();
}

void PollLoop::run() {
  if (stopped()) {
    QUORVEL_LOG() << "the poll loops are being stopped; this loop ends before it builds a consumer";
    return;
  }
  const TDengine::LoginSettings login = m_engine.loginSettings();
  m_consumer.reset(consumerFor(login.host, login.user, login.password, login.port));
  if (!m_consumer) {
    // The password stays out of the log.
    QUORVEL_LOG() << "err"
                  << "no consumer could be built for host" << login.host << "user" << login.user;
    return;
  }
  {
    TopicListHandle topics(m_engine.buildTopicList());
    if (!topics) {
      QUORVEL_LOG() << "the topic list could not be built; the poll loop ends";
      return;
    }
    // A subscription that failed: start() waits no longer.
    if (subscribeTo(topics.get()) != 0) started();
  }
  while (!stopped()) {
    if (!m_subscribed) {
      // Tried again, with back-off, until the topics exist or the loop stops.
      if (m_engine.m_loops->waitUnlessStopped(m_subscribeFailures.wait)) break;
      // A consumer that the server has forgotten is replaced; a topic that
      // does not exist yet is waited for with the same consumer.
      const int32_t code = subscribe();
      if (code != 0 && consumerIsGone(code, tmq_err2str(code)) && !replaceConsumer()) break;
      continue;
    }
    ResultHandle message(tmq_consumer_poll(m_consumer.get(), kPollTimeoutMs));
    const int32_t code = message ? 0 : taos_errno(nullptr);
    started();
    if (code != 0) {
      pollFailed(code);
      continue;
    }
    if (m_pollFailures.count > 0) {
      QUORVEL_LOG() << "polling works again after" << m_pollFailures.count << "failed polls";
      m_pollFailures = {};
    }
    if (message) handle(message.get());
    if (!m_positionsCommitted) commitStartingPositions();
  }
}

// After the first poll of a subscription, the group's place in every vgroup
// that the consumer holds is committed: where the consumer starts, or just
// past what it has delivered. A vgroup that moves to another consumer of the
// group before this one has read from it then starts there too, not at
// "latest", which would lose what came in between.
void PollLoop::commitStartingPositions() {
  m_positionsCommitted = true;
  const int32_t code = tmq_commit_sync(m_consumer.get(), nullptr);
  if (code != 0)
    QUORVEL_LOG() << "the consumer's starting positions could not be committed; a vgroup that changes hands "
                     "before it is read may start at \"latest\":"
                  << tmq_err2str(code);
}

// Subscribes the consumer to the names registered now: 0 when it is, else
// the client library's code (-1 when the topic list could not be built).
int32_t PollLoop::subscribe() {
  TopicListHandle topics(m_engine.buildTopicList());
  if (!topics) {
    QUORVEL_LOG() << "the topic list could not be built; the subscription is tried again";
    m_subscribeFailures.wait = nextWait(m_subscribeFailures.wait);
    return -1;
  }
  return subscribeTo(topics.get());
}

// Subscribes the consumer to `topics`: 0, or the client library's code. The
// Part's line is written for the first failure of a run, and each failure
// lengthens the wait before the next attempt.
int32_t PollLoop::subscribeTo(const tmq_list_t *topics) {
  const int32_t code = tmq_subscribe(m_consumer.get(), topics);
  m_subscribed = code == 0;
  if (m_subscribed) {
    if (m_subscribeFailures.count > 0)
      QUORVEL_LOG() << "the subscription succeeded after" << m_subscribeFailures.count << "failed attempts";
    m_subscribeFailures = {};
    m_positionsCommitted = false;
    return 0;
  }
  if (m_subscribeFailures.count++ == 0) QUORVEL_LOG() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
  m_subscribeFailures.wait = nextWait(m_subscribeFailures.wait);
  return code;
}

// A null poll with an error is a failure, not an empty poll: the loop waits
// before it polls again, and replaces a consumer that the server has
// forgotten or that keeps failing.
void PollLoop::pollFailed(int32_t code) {
  const char *text = taos_errstr(nullptr);
  const auto now = std::chrono::steady_clock::now();
  if (m_pollFailures.count++ == 0) {
    QUORVEL_LOG() << "polling failed; the loop waits and tries again:" << text;
    m_pollFailures.since = now;
  }
  if (consumerIsGone(code, text) || now - m_pollFailures.since > kReplaceAfter) {
    m_pollFailures = {};
    replaceConsumer();
    return;
  }
  m_pollFailures.wait = nextWait(m_pollFailures.wait);
  m_engine.m_loops->waitUnlessStopped(m_pollFailures.wait);
}

// Closes the consumer and builds a new one from the current settings,
// subscribed to the registered names, waiting between attempts. False when
// the loop is stopped first.
bool PollLoop::replaceConsumer() {
  QUORVEL_LOG() << "the consumer is replaced by a new one";
  closeConsumer(std::move(m_consumer));
  m_subscribed = false;
  std::chrono::milliseconds wait{0};
  int failures = 0;
  while (!stopped()) {
    const TDengine::LoginSettings login = m_engine.loginSettings();
    char reason[256] = {};
    m_consumer.reset(consumerFor(login.host, login.user, login.password, login.port, reason, sizeof reason));
    if (m_consumer) {
      if (failures > 0) QUORVEL_LOG() << "a new consumer was built after" << failures << "failed attempts";
      subscribe();  // when it fails, the loop tries it again
      return true;
    }
    if (failures++ == 0) QUORVEL_LOG() << "no new consumer could be built yet; trying again:" << reason;
    wait = nextWait(wait);
    if (m_engine.m_loops->waitUnlessStopped(wait)) break;
  }
  return false;
}

// Delivers a data message's rows, then commits it: a row is never committed
// before it was delivered. Meta messages deliver nothing and are committed
// all the same.
void PollLoop::handle(TAOS_RES *message) {
  const tmq_res_t kind = tmq_get_res_type(message);
  if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) m_engine.msgProcess(message);
  m_commits->commit(m_consumer.get(), message);
}

}  // namespace quorvel

tmq_t *TDengine::buildConsumer() {
  const LoginSettings login = loginSettings();
  return consumerFor(login.host, login.user, login.password, login.port);
}

tmq_list_t *TDengine::buildTopicList() {
  TopicListHandle list(tmq_list_new());
  if (!list) return nullptr;
  for (const std::string &name : quorvel::registeredTopics())
    if (tmq_list_append(list.get(), name.c_str()) != 0) return nullptr;
  return list.release();
}

void TDengine::topicLoop() { quorvel::PollLoop(*this, nullptr).run(); }
