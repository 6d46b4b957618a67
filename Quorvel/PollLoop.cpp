// Where a loop's consumer is subscribed, polled, committed and replaced.
#include "PollLoop.h"

#include "Lingering.h"
#include "Log.h"
#include "LogText.h"
#include "Registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

namespace quorvel {

namespace {

// How long one poll waits for a message; also the longest a stop request waits.
constexpr std::chrono::milliseconds kPollTimeout{100};

// Waits after failures: the first wait, and the bound that doubling reaches.
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{2000};
// Failures for longer than this replace the consumer, whatever they say.
constexpr std::chrono::milliseconds kReplaceAfter{5000};
// How long a retiring consumer waits at most for its commits' callbacks,
// and for its close.
constexpr std::chrono::milliseconds kCommitWait{500};
// How often the loop looks again for the starting positions not yet known.
constexpr std::chrono::milliseconds kPositionsRecheck{200};
// While polls stay empty, how often the loop asks whether the server holds
// rows for it that do not come.
constexpr std::chrono::milliseconds kStallCheck{3000};
// How often a loop without a subscriber looks whether one has come.
constexpr std::chrono::milliseconds kSubscriberCheck{100};
constexpr std::chrono::milliseconds kCloseWait{1000};

// The next wait of a run of failures: doubling from the first, up to the bound.
std::chrono::milliseconds nextWait(std::chrono::milliseconds wait) {
  return wait.count() == 0 ? kFirstBackOff : std::min(wait * 2, kLongestBackOff);
}

int milliseconds(std::chrono::steady_clock::duration duration) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

PollLoop::PollLoop(LoopContext &context, std::shared_ptr<StartSignal> started)
    : m_context(context), m_started(std::move(started)), m_commits(std::make_unique<CommitTracker>()) {}

PollLoop::~PollLoop() {
  retireConsumer();
  started();
}

void PollLoop::started() {
  if (m_started) m_started->set();
  m_started.reset();
}

void PollLoop::run() {
  // The client library's per-thread state is made now, on this new thread,
  // while no unloading can be under way: its first use registers the
  // thread-local destructors, which takes the dynamic loader's lock, and
  // unloading holds that lock while it waits for this loop.
  (void)taos_errno(nullptr);
  (void)taos_errstr(nullptr);
  if (m_context.stopRequested()) {
    QUORVEL_INFO() << "the poll loops are being stopped; this loop ends before it builds a consumer";
    return;
  }
  const ConsumerSettings settings = m_context.consumerSettings();
  std::string reason;
  m_consumer = Consumer::create(settings, &reason, Consumer::ReasonBuffer::Withheld);
  if (!m_consumer) {
    // The password stays out of the log.
    QUORVEL_WARNING() << "err"
                  << "no consumer could be built for host"
                  << LoggedText(QString::fromStdString(settings.host), LoggedText::Form::Quoted) << "user"
                  << LoggedText(QString::fromStdString(settings.user), LoggedText::Form::Quoted) << "-"
                  << loggedText(reason);
    return;
  }
  {
    const std::list<std::string> names = m_context.topics();
    if (!topicListOf(names)) {
      QUORVEL_WARNING() << "the topic list could not be built; the poll loop ends";
      return;
    }
    // A subscription that failed: start() waits no longer.
    if (subscribeTo(names) != 0) started();
  }
  while (!m_context.stopRequested()) {
    if (!m_subscribed) {
      // Tried again, with back-off, until the topics exist or the loop stops.
      if (m_context.waitUnlessStopped(m_subscribeFailures.wait)) break;
      // A consumer that the server has forgotten is replaced; a topic that
      // does not exist yet is waited for with the same consumer.
      const int32_t code = subscribe();
      if (code != 0 && Consumer::isGone(code, tmq_err2str(code)) && !replaceConsumer()) break;
      continue;
    }
    if (!m_missing.empty() && std::chrono::steady_clock::now() >= m_missingCheck.since) lookForMissingTopics();
    PollOutcome outcome = m_consumer.poll(kPollTimeout);
    started();
    if (outcome.kind == PollOutcome::Kind::Failure || outcome.kind == PollOutcome::Kind::Gone) {
      pollFailed(outcome);
      continue;
    }
    if (m_pollFailures.count > 0) {
      QUORVEL_INFO() << "polling works again after" << m_pollFailures.count << "failed polls";
      m_pollFailures = {};
    }
    m_status.polled(m_consumer, m_subscribedTopics);
    if (outcome.message) {
      handle(std::move(outcome.message));
      m_stall = {};
      if (m_subscriberMissing) {
        m_subscriberMissing = false;
        waitForSubscriber();
        continue;
      }
    } else if (checkForSilentDrop()) {
      continue;
    }
    if (!commitSettled()) m_rowsDropped = true;
    if (m_rowsDropped) {
      m_rowsDropped = false;
      if (!m_context.stopRequested() && !readDroppedRowsAgain()) break;
      continue;
    }
    if (!m_positionsCommitted && !m_context.stopRequested()) commitStartingPositions();
  }
}

// After the first poll of a subscription, the group's place in every vgroup
// that the consumer holds and where the group has committed nothing is
// committed, vgroup by vgroup, as soon as the consumer's position there is
// known (the vnode's first reply fixes it). A vgroup that moves to another
// consumer of the group before this one has read from it then starts there
// too, not at "latest", which would lose what came in between. A commit of
// every position at once would skip the vgroups that have not answered yet.
// Without the assignment calls that is what is left.
void PollLoop::commitStartingPositions() {
  const auto now = std::chrono::steady_clock::now();
  if (now < m_positionsCheck) return;
  m_positionsCheck = now + kPositionsRecheck;
  // A position past messages whose rows a receiver still holds would pass
  // rows not yet handled: in such a vgroup the group starts at the oldest
  // of them, the offset it came from.
  // Topics are named without regard to case: a message may spell its topic
  // otherwise than the host registered it.
  const auto key = [](const char *topic, int32_t vgId) {
    std::string name(topic ? topic : "");
    for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return std::make_pair(std::move(name), vgId);
  };
  std::map<std::pair<std::string, int32_t>, int64_t> holding;
  for (const Unsettled &unsettled : m_unsettled)
    holding.emplace(key(tmq_get_topic_name(unsettled.message.get()), tmq_get_vgroup_id(unsettled.message.get())),
                    tmq_get_vgroup_offset(unsettled.message.get()));
  if (!Consumer::canTellAssignments()) {
    if (!holding.empty()) return;
    m_positionsCommitted = true;
    const int32_t code = m_consumer.commitPositions();
    if (code != 0)
      QUORVEL_WARNING() << "the consumer's starting positions could not be committed; a vgroup that changes hands "
                       "before it is read may start at \"latest\":"
                    << tmq_err2str(code);
    return;
  }
  bool unknown = false;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : m_subscribedTopics) {
    const int32_t code = m_consumer.assignment(topic, vgroups);
    if (code != 0) {
      unknown = true;
      continue;
    }
    for (const VgroupAssignment &vgroup : vgroups) {
      if (vgroup.current < 0) {
        unknown = true;  // its first reply has not come
        continue;
      }
      const auto held = holding.find(key(topic.c_str(), vgroup.vgId));
      if (held != holding.end() && held->second < 0) {
        unknown = true;  // where the held message came from cannot be told: looked at again later
        continue;
      }
      if (m_consumer.committed(topic, vgroup.vgId) >= 0) continue;
      const int64_t start = held != holding.end() ? held->second : vgroup.current;
      const int32_t commit = m_consumer.commitOffset(topic, vgroup.vgId, start);
      if (commit != 0 && !m_positionsFailing) {
        m_positionsFailing = true;
        QUORVEL_WARNING() << "a vgroup's starting position could not be committed; if it changes hands before it is "
                         "read, it may start at \"latest\":"
                      << tmq_err2str(commit);
      }
    }
  }
  m_positionsCommitted = !unknown;
}

// Older client libraries do not tell when the server has dropped their
// consumer: its polls just come back empty, for ever. So while polls stay
// empty, the loop asks now and then (never per poll) where the consumer
// stands: rows waiting in a vgroup (its end beyond the consumer's position)
// with no progress since the last look, or an assignment refused because
// the consumer is gone, mean that nothing more will come, and the consumer
// is replaced. True when it was.
bool PollLoop::checkForSilentDrop() {
  const auto now = std::chrono::steady_clock::now();
  if (m_stall.nextCheck == std::chrono::steady_clock::time_point{}) m_stall.nextCheck = now + kStallCheck;
  if (now < m_stall.nextCheck || !Consumer::canTellAssignments()) return false;
  m_stall.nextCheck = now + kStallCheck;
  std::map<std::pair<std::string, int32_t>, int64_t> waiting;
  bool stalled = false;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : m_subscribedTopics) {
    const int32_t code = m_consumer.assignment(topic, vgroups);
    if (code != 0 && Consumer::isGone(code, tmq_err2str(code))) {
      QUORVEL_WARNING() << "the server no longer knows the consumer, though its polls say nothing; it is replaced:"
                    << tmq_err2str(code);
      replaceConsumer();
      return true;
    }
    for (const VgroupAssignment &vgroup : vgroups) {
      const int64_t position = vgroup.current >= 0 ? vgroup.current : vgroup.begin;
      if (vgroup.end <= position) continue;
      const auto key = std::make_pair(topic, vgroup.vgId);
      waiting[key] = vgroup.current;
      const auto before = m_stall.waiting.find(key);
      if (before != m_stall.waiting.end() && before->second == vgroup.current) stalled = true;
    }
  }
  m_stall.waiting = std::move(waiting);
  if (!stalled) return false;
  QUORVEL_WARNING() << "the server holds rows for the consumer that its polls no longer bring (the server dropped it "
                   "without a word); it is replaced";
  replaceConsumer();
  return true;
}

// Subscribes the consumer to the names registered now: 0 when it is, else
// the client library's code (-1 when the topic list could not be built).
int32_t PollLoop::subscribe() { return subscribeTo(m_context.topics()); }

// Subscribes the consumer to `names`: 0, or the client library's code. A
// subscription fails whole when one of its topics does not exist, so then
// the loop asks the server which of them do, subscribes to those, and looks
// for the others again now and then (lookForMissingTopics). The line
// "Failed to tmq_subscribe(): " is written for the first failure of a run,
// and each failure lengthens the wait before the next attempt.
int32_t PollLoop::subscribeTo(const std::list<std::string> &names) {
  TopicListHandle topics = topicListOf(names);
  if (!topics) {
    QUORVEL_WARNING() << "the topic list could not be built; the subscription is tried again";
    m_subscribeFailures.wait = nextWait(m_subscribeFailures.wait);
    return -1;
  }
  int32_t code = m_consumer.subscribe(topics.get());
  std::set<std::string> missing;
  std::list<std::string> subscribed = names;
  if (code != 0 && Consumer::isMissingTopic(code, tmq_err2str(code))) {
    // Said once: not again for each attempt, nor while some names are known to be missing.
    if (m_subscribeFailures.count == 0 && m_missing.empty())
      QUORVEL_WARNING() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
    if (const std::optional<std::set<std::string>> existing = m_context.existingTopics()) {
      std::list<std::string> present;
      for (const std::string &name : names) {
        if (existing->count(name))
          present.push_back(name);
        else
          missing.insert(name);
      }
      for (const std::string &name : missing)
        if (Registry::firstReportOfMissing(name))
          QUORVEL_WARNING() << "the topic" << loggedName(name)
                        << "does not exist; the loop subscribes to the others and looks for it again";
      if (!present.empty()) {
        TopicListHandle presentTopics = topicListOf(present);
        code = presentTopics ? m_consumer.subscribe(presentTopics.get()) : -1;
        subscribed = std::move(present);
      }
    } else {
      // The server cannot say which are missing: any of them may be.
      missing.insert(names.begin(), names.end());
    }
  }
  m_subscribed = code == 0;
  if (m_subscribed) {
    if (m_subscribeFailures.count > 0)
      QUORVEL_INFO() << "the subscription succeeded after" << m_subscribeFailures.count << "failed attempts";
    m_subscribeFailures = {};
    m_positionsCommitted = false;
    m_positionsCheck = {};
    m_subscribedTopics = std::move(subscribed);
    m_subscribedTopics.sort();
    m_subscribedTopics.unique();
    m_status.subscribed(m_subscribedTopics);
    // Names that were missing before and are subscribed now came into being
    // after the host subscribed them: they are read from their start.
    for (const std::string &name : m_subscribedTopics)
      if (m_missing.count(name) && !missing.count(name)) readFromStart(name);
    m_missing = std::move(missing);
    m_missingCheck.wait = kFirstBackOff;
    m_missingCheck.since = std::chrono::steady_clock::now() + m_missingCheck.wait;
    return 0;
  }
  if (m_subscribeFailures.count++ == 0 && !Consumer::isMissingTopic(code, tmq_err2str(code)))
    QUORVEL_WARNING() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
  // A later success tells which of these came into being meanwhile.
  if (!missing.empty()) m_missing = std::move(missing);
  m_subscribeFailures.wait = nextWait(m_subscribeFailures.wait);
  m_status.backingOff(tmq_err2str(code), m_subscribeFailures.wait);
  return code;
}

// While some registered names have no topic, the loop asks the server now
// and then (with a growing wait, never per poll) whether they have come
// into being, and subscribes again to take them in.
void PollLoop::lookForMissingTopics() {
  const std::optional<std::set<std::string>> existing = m_context.existingTopics();
  // When the server cannot say, subscribing again is how to find out.
  bool appeared = !existing;
  if (existing)
    for (const std::string &name : m_missing) appeared = appeared || existing->count(name) > 0;
  if (appeared) {
    subscribe();
    return;
  }
  m_missingCheck.wait = nextWait(m_missingCheck.wait);
  m_missingCheck.since = std::chrono::steady_clock::now() + m_missingCheck.wait;
}

// A topic that came into being after the host subscribed it: its vgroups
// where the group has committed nothing are read from the oldest message
// they keep, so that no row inserted after Subscribe is lost to "latest".
void PollLoop::readFromStart(const std::string &topic) {
  std::vector<VgroupAssignment> vgroups;
  const int32_t code = m_consumer.assignment(topic, vgroups);
  if (code != 0) {
    QUORVEL_WARNING() << "the topic" << loggedName(topic)
                  << "came into being after it was subscribed, but where its vgroups start cannot be told:"
                  << (code == Consumer::kNotAvailable ? "the client library has no assignment call" : tmq_err2str(code));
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

// A failed poll: the loop waits before it polls again, and replaces a
// consumer that the server has forgotten or that keeps failing. The run of
// failures, with its growing wait, goes on across replacements until a poll
// works, so a consumer that is gone again at once is replaced no faster
// than the wait allows.
void PollLoop::pollFailed(const PollOutcome &outcome) {
  const auto now = std::chrono::steady_clock::now();
  if (m_pollFailures.count++ == 0) {
    QUORVEL_WARNING() << "polling failed; the loop waits and tries again:" << loggedText(outcome.text);
    m_pollFailures.since = now;
  }
  m_pollFailures.wait = nextWait(m_pollFailures.wait);
  m_status.backingOff(outcome.text, m_pollFailures.wait);
  if (m_context.waitUnlessStopped(m_pollFailures.wait)) return;
  if (outcome.kind == PollOutcome::Kind::Gone || now - m_pollFailures.since > kReplaceAfter) {
    m_pollFailures.since = now;
    replaceConsumer();
  }
}

// Retires the consumer and builds a new one from the current settings,
// subscribed to the registered names, waiting between attempts. False when
// the loop is stopped first.
bool PollLoop::replaceConsumer() {
  if (const int left = Consumer::consumersLeftToTheLibrary())
    QUORVEL_INFO() << "the consumer is replaced by a new one;" << left
                  << "consumers could not be closed so far and are left to the client library";
  else
    QUORVEL_INFO() << "the consumer is replaced by a new one";
  retireConsumer();
  m_status.consumerReplaced();
  return buildAgain();
}

// Builds a consumer anew from the current settings, subscribed to the
// registered names, waiting between attempts; it resumes where the group
// committed last. False when the loop is stopped first.
bool PollLoop::buildAgain() {
  m_status.subscribing();
  m_subscribed = false;
  m_stall = {};
  std::chrono::milliseconds wait{0};
  int failures = 0;
  while (!m_context.stopRequested()) {
    std::string reason;
    m_consumer = Consumer::create(m_context.consumerSettings(), &reason);
    if (m_consumer) {
      if (failures > 0) QUORVEL_INFO() << "a new consumer was built after" << failures << "failed attempts";
      subscribe();  // when it fails, the loop tries it again
      return true;
    }
    if (failures++ == 0) QUORVEL_WARNING() << "no new consumer could be built yet; trying again:" << loggedText(reason);
    wait = nextWait(wait);
    if (m_context.waitUnlessStopped(wait)) break;
  }
  return false;
}

// A message came while no subscriber was registered (the host's agent has
// gone, or none was given): its rows are neither delivered nor committed.
// The loop lets its consumer go and polls no more until a subscriber is
// registered; then a new consumer resumes at the group's last commit, so
// those rows come again, to the new subscriber.
void PollLoop::waitForSubscriber() {
  QUORVEL_INFO() << "rows arrived while no subscriber is registered; the loop stops polling until one is, and "
                   "they come again then";
  retireConsumer();
  m_status.waitingForSubscriber();
  while (!m_context.hasSubscriber())
    if (m_context.waitUnlessStopped(kSubscriberCheck)) return;
  QUORVEL_INFO() << "a subscriber is registered again; the loop resumes where the group committed last";
  buildAgain();
}

// Lets the consumer go: first its commits are called back, then it closes.
// Each is waited for a bounded time; what takes longer goes on and is left
// to Lingering, which waits for it before the module is unmapped. Once the
// module is being unloaded, nobody could wait for a callback after this
// loop, so a library that may still call back after the close is waited
// for here, however long it takes (a 3.0 library calls nobody back
// once the consumer is closed).
void PollLoop::retireConsumer() {
  if (!m_consumer) return;
  // What the host has handled is committed; messages with rows it has not
  // are released unanswered (before their consumer goes) and come again.
  m_rowsDropped = false;
  if (commitSettled() && !m_unsettled.empty()) {
    QUORVEL_INFO() << m_unsettled.size()
                  << "delivered messages are not committed: a receiver still holds rows of them, which come again";
    m_unsettled.clear();
  }
  const auto began = std::chrono::steady_clock::now();
  if (!m_commits->waitForCallbacks(kCommitWait)) {
    if (Lingering::mustWaitForCode() && Consumer::callsBackAfterClose()) {
      m_commits->waitForCallbacks();
      QUORVEL_INFO() << "unloading the module waited" << milliseconds(std::chrono::steady_clock::now() - began)
                    << "ms for the answers to a leaving consumer's commits";
    } else {
      QUORVEL_DEBUG() << "commits of a leaving consumer are still unanswered; their callbacks may come later";
      Lingering::adoptCommits(std::move(m_commits));
      m_commits = std::make_unique<CommitTracker>();
    }
  }
  BackgroundClose closer;
  if (!m_consumer.close(kCloseWait, closer)) {
    QUORVEL_DEBUG() << "closing the consumer takes longer than" << milliseconds(kCloseWait)
                  << "ms; it goes on in the background";
    Lingering::adoptClose(std::move(closer));
  }
}

// Delivers a data message's rows, then commits it: a row is never committed
// before it was delivered, and a message whose delivery the loop's own stop
// cut short, or that found no subscriber, is not committed, so that its
// rows come again. Meta messages deliver nothing and are committed all the
// same.
void PollLoop::handle(ResultHandle message) {
  const tmq_res_t kind = tmq_get_res_type(message.get());
  std::shared_ptr<MessageReceipt> receipt;
  if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) {
    switch (m_context.deliver(message.get(), &receipt)) {
      case Delivery::Complete: break;
      case Delivery::StoppedMidway: return;
      case Delivery::NoSubscriber: m_subscriberMissing = true; return;
    }
  }
  if (!receipt && m_unsettled.empty()) {
    m_commits->commit(m_consumer, message.get());
    m_status.messageCommitted();
    return;
  }
  m_unsettled.push_back({std::move(message), std::move(receipt)});
  if (!commitSettled()) m_rowsDropped = true;
}

// Commits the delivered messages whose rows are handled, oldest first, up
// to the first that a receiver still holds rows of. A message with a row
// that was let go unhandled (its buffer went, or its loop was stopped
// before the host took it) is not committed, nor is any after it: false
// then, and the consumer is to be rebuilt, so that it resumes where the
// group committed last and those rows come again.
bool PollLoop::commitSettled() {
  while (!m_unsettled.empty()) {
    Unsettled &oldest = m_unsettled.front();
    if (oldest.receipt && !oldest.receipt->settled()) return true;
    if (oldest.receipt && oldest.receipt->dropped()) {
      m_unsettled.clear();
      return false;
    }
    m_commits->commit(m_consumer, oldest.message.get());
    m_status.messageCommitted();
    m_unsettled.pop_front();
  }
  return true;
}

// Rebuilds the consumer after a receiver let rows go unhandled (see
// commitSettled()). False when the loop is stopped first.
bool PollLoop::readDroppedRowsAgain() {
  QUORVEL_INFO() << "a receiver let rows go before the host took them; the consumer is rebuilt, and they come again "
                   "from the group's last commit";
  return replaceConsumer();
}

}  // namespace quorvel
