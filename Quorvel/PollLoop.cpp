// Where a loop's consumer is subscribed, polled, committed and replaced.
#include "PollLoop.h"

#include "Lingering.h"
#include "Log.h"
#include "LogText.h"
#include "LoopGroup.h"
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

// Waits after failed subscriptions and attempts to build a consumer, and
// between looks for missing topics: the first, and the bound that doubling
// reaches.
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{2000};
// How long a retiring consumer waits at most for its commits' callbacks,
// and for its close.
constexpr std::chrono::milliseconds kCommitWait{500};
// How often the loop looks again for the starting positions not yet known:
// from the first wait, doubling up to the last.
constexpr std::chrono::milliseconds kPositionsRecheck{200};
constexpr std::chrono::milliseconds kLongestPositionsRecheck{2000};
// How long a vgroup's commit may be held back by rows that receivers hold
// (where a commit stores the vgroup's current position) before the loop
// stops polling until they are handled; and how often it looks meanwhile.
constexpr std::chrono::milliseconds kLongestWithheld{5000};
constexpr std::chrono::milliseconds kSettleCheck{20};
// How often a loop without a subscriber looks whether one has come.
constexpr std::chrono::milliseconds kSubscriberCheck{100};
constexpr std::chrono::milliseconds kCloseWait{1000};

int milliseconds(std::chrono::steady_clock::duration duration) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

PollLoop::PollLoop(LoopContext &context, std::shared_ptr<StartSignal> started)
    : m_context(context),
      m_started(std::move(started)),
      m_commits(m_consumer, [this] { m_status.messageCommitted(); }),
      m_liveness(m_consumer),
      m_positionsWait(kPositionsRecheck, kLongestPositionsRecheck),
      m_subscribeFailures(kFirstBackOff, kLongestBackOff),
      m_missingWait(kFirstBackOff, kLongestBackOff) {}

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
      if (m_subscribeFailures.waitUnlessStopped(m_context)) break;
      // A consumer that the server has dropped is replaced (one that it
      // does not know cannot subscribe, in any generation: the server
      // recovers a lost consumer only at a poll); a topic that does not
      // exist yet is waited for with the same consumer.
      if (m_liveness.subscriptionNeedsNewConsumer(subscribe()) && !replaceConsumer()) break;
      continue;
    }
    if (!m_missing.empty() && std::chrono::steady_clock::now() >= m_missingCheck) lookForMissingTopics();
    if (m_commits.settling() && !heldRowsSettled()) continue;
    PollOutcome outcome;
    {
      const LoopGroup::LibraryCall call;
      outcome = m_consumer.poll(kPollTimeout);
    }
    started();
    // A poll that the library held past a stop: what it brought is neither
    // delivered nor committed, and comes again to the next consumer.
    if (m_context.stopRequested()) break;
    if (outcome.kind == PollOutcome::Kind::Failure || outcome.kind == PollOutcome::Kind::Gone) {
      pollFailed(outcome);
      continue;
    }
    if (const int failures = m_liveness.pollWorked())
      QUORVEL_INFO() << "polling works again after" << failures << "failed polls";
    m_status.polled(m_consumer, m_subscribedTopics);
    if (outcome.message) {
      handle(std::move(outcome.message));
      m_liveness.messageArrived();
      if (m_missingReceiver != Missing::Nothing) {
        waitForReceiver();
        continue;
      }
    } else if (const char *why = m_liveness.emptyPoll(m_subscribedTopics)) {
      QUORVEL_WARNING() << "the server has dropped the consumer, though its polls say nothing; it is replaced:" << why;
      replaceConsumer();
      continue;
    }
    if (!m_commits.commitSettled()) m_rowsDropped = true;
    if (m_rowsDropped) {
      m_rowsDropped = false;
      if (!m_context.stopRequested() && !readDroppedRowsAgain()) break;
      continue;
    }
    if (m_liveness.saidGone() || m_commits.saidGone()) {
      QUORVEL_WARNING() << "a commit or an assignment said that the server has dropped the consumer; it is replaced";
      if (!replaceConsumer()) break;
      continue;
    }
    m_commits.beginSettlingAfter(kLongestWithheld);
    if (!m_positionsCommitted && !m_context.stopRequested()) commitStartingPositions();
  }
}

// While the loop waits for receivers to handle the rows they hold: commits
// what is handled, asks the receivers to have the host come back for the
// rest, and waits a little. True when the loop may poll again.
bool PollLoop::heldRowsSettled() {
  switch (m_commits.settle()) {
    case CommitQueue::Settle::RowsDropped: m_rowsDropped = true; return true;
    case CommitQueue::Settle::Settled: return true;
    case CommitQueue::Settle::Waiting: break;
  }
  m_context.waitUnlessStopped(kSettleCheck);
  return false;
}

// Right after a subscription, before the loop's own commits move the
// group's offsets: a vgroup whose committed offset is below the first
// version its log keeps has lost the versions in between (the server's log
// dropped them before the group read them). Said once per topic and
// vgroup, and counted. A library without tmq_committed cannot tell.
void PollLoop::reportAgedOutRows() {
  if (!Consumer::canTellAssignments()) return;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : m_subscribedTopics) {
    if (m_consumer.assignment(topic, vgroups) != 0) continue;
    for (const VgroupAssignment &vgroup : vgroups) {
      const int64_t committed = m_consumer.committed(topic, vgroup.vgId);
      if (committed < 0 || committed >= vgroup.begin) continue;
      const VgroupKey key = vgroupKey(topic.c_str(), vgroup.vgId);
      const auto counted = m_agedOutCounted.find(key);
      if (counted != m_agedOutCounted.end() && counted->second == committed) continue;
      m_agedOutCounted[key] = committed;
      const int64_t lost = vgroup.begin - committed;
      m_status.versionsLostToRetention(lost);
      if (m_agedOutLogged.insert(key).second)
        QUORVEL_WARNING() << "the server's log of topic" << loggedName(topic) << "vgroup" << vgroup.vgId << "dropped"
                          << qint64(lost) << "versions before the group read them (committed" << qint64(committed)
                          << ", the log keeps from" << qint64(vgroup.begin)
                          << "); their rows are lost, and reading goes on from the oldest kept";
    }
  }
}

// After the first poll of a subscription, the group's place in every vgroup
// that the consumer holds and where the group has committed nothing is
// committed, vgroup by vgroup, as soon as the vnode itself has said where
// it starts: the consumer's position there once a poll reached it, or the
// start of a message of it that a receiver still holds. A vgroup that moves
// to another consumer of the group before this one has read from it then
// starts there too, not at "latest", which would lose what came in between.
// (The assignment's position of a vgroup never polled is the server's
// answer, one version before where "latest" starts: a row written just
// before the subscription would come again.) Without these calls (3.0), the
// positions are committed all at once after the first reply, skipping the
// vgroups that have not answered yet.
void PollLoop::commitStartingPositions() {
  const auto now = std::chrono::steady_clock::now();
  if (now < m_positionsCheck) return;
  m_positionsCheck = now + m_positionsWait.next();
  // A position past messages whose rows a receiver still holds would pass
  // rows not yet handled: in such a vgroup the group starts at the oldest
  // of them.
  const std::map<VgroupKey, int64_t> holding = m_commits.heldStarts();
  if (!Consumer::canTellAssignments()) {
    if (!holding.empty() || m_commits.anyUncommittable()) return;
    m_positionsCommitted = true;
    const int32_t code = m_consumer.commitPositions();
    if (code != 0)
      QUORVEL_WARNING() << "the consumer's starting positions could not be committed; a vgroup that changes hands "
                       "before it is read may start at \"latest\":"
                    << tmq_err2str(code);
    return;
  }
  const bool startsKnown = m_consumer.generation().messageOffsetIsStart;
  bool unknown = false;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : m_subscribedTopics) {
    const int32_t code = m_consumer.assignment(topic, vgroups);
    if (code != 0) {
      m_liveness.heard(code);
      unknown = true;
      continue;
    }
    for (const VgroupAssignment &vgroup : vgroups) {
      if (m_consumer.committed(topic, vgroup.vgId) >= 0) continue;
      const auto held = holding.find(vgroupKey(topic.c_str(), vgroup.vgId));
      int64_t start = -1;
      if (held != holding.end())
        start = startsKnown ? held->second : -1;
      else
        start = m_consumer.position(topic, vgroup.vgId);  // negative until a poll reached the vnode
      if (start < 0) {
        unknown = true;  // looked at again later
        continue;
      }
      const int32_t commit = m_consumer.commitOffset(topic, vgroup.vgId, start);
      m_liveness.heard(commit);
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
    m_subscribeFailures.failed();
    return -1;
  }
  int32_t code;
  {
    const LoopGroup::LibraryCall call;
    code = m_consumer.subscribe(topics.get());
  }
  std::set<std::string> missing;
  std::list<std::string> subscribed = names;
  if (code != 0 && Consumer::isMissingTopic(code, tmq_err2str(code))) {
    // Said once: not again for each attempt, nor while some names are known to be missing.
    if (m_subscribeFailures.failures() == 0 && m_missing.empty())
      QUORVEL_WARNING() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
    const int32_t errorBefore = taos_errno(nullptr);
    const std::optional<std::set<std::string>> existing = m_context.existingTopics();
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
    if (m_subscribeFailures.failures() > 0)
      QUORVEL_INFO() << "the subscription succeeded after" << m_subscribeFailures.failures() << "failed attempts";
    m_subscribeFailures.reset();
    m_positionsCommitted = false;
    m_positionsCheck = {};
    m_positionsWait.reset();
    m_subscribedTopics = std::move(subscribed);
    m_subscribedTopics.sort();
    m_subscribedTopics.unique();
    m_status.subscribed(m_subscribedTopics);
    reportAgedOutRows();
    // Names that were missing before and are subscribed now came into being
    // after the host subscribed them: they are read from their start.
    for (const std::string &name : m_subscribedTopics)
      if (m_missing.count(name) && !missing.count(name)) readFromStart(name);
    m_missing = std::move(missing);
    m_missingWait.reset();
    m_missingCheck = std::chrono::steady_clock::now() + m_missingWait.next();
    return 0;
  }
  if (m_subscribeFailures.failures() == 0 && !Consumer::isMissingTopic(code, tmq_err2str(code)))
    QUORVEL_WARNING() << "Failed to tmq_subscribe(): " << tmq_err2str(code);
  // A later success tells which of these came into being meanwhile.
  if (!missing.empty()) m_missing = std::move(missing);
  m_status.backingOff(tmq_err2str(code), m_subscribeFailures.failed());
  return code;
}

// While some registered names have no topic, the loop asks the server now
// and then (with a growing wait, never per poll) whether they have come
// into being, and subscribes again to take them in.
void PollLoop::lookForMissingTopics() {
  const int32_t errorBefore = taos_errno(nullptr);
  const std::optional<std::set<std::string>> existing = m_context.existingTopics();
  m_consumer.ownCallsLeftThreadError(errorBefore);
  // When the server cannot say, subscribing again is how to find out.
  bool appeared = !existing;
  if (existing)
    for (const std::string &name : m_missing) appeared = appeared || existing->count(name) > 0;
  if (appeared) {
    subscribe();
    return;
  }
  m_missingCheck = std::chrono::steady_clock::now() + m_missingWait.next();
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
// consumer that the server has forgotten or that keeps failing (see
// LivenessWatch::pollFailed()).
void PollLoop::pollFailed(const PollOutcome &outcome) {
  const LivenessWatch::PollVerdict verdict = m_liveness.pollFailed(outcome);
  if (verdict.firstOfRun) QUORVEL_WARNING() << "polling failed; the loop waits and tries again:" << loggedText(outcome.text);
  m_status.backingOff(outcome.text, verdict.wait);
  if (m_context.waitUnlessStopped(verdict.wait)) return;
  if (verdict.replace) replaceConsumer();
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
  m_liveness.newConsumer();
  Backoff attempts(kFirstBackOff, kLongestBackOff);
  while (!m_context.stopRequested()) {
    std::string reason;
    m_consumer = Consumer::create(m_context.consumerSettings(), &reason);
    if (m_consumer) {
      if (attempts.failures() > 0)
        QUORVEL_INFO() << "a new consumer was built after" << attempts.failures() << "failed attempts";
      subscribe();  // when it fails, the loop tries it again
      return true;
    }
    if (attempts.failures() == 0)
      QUORVEL_WARNING() << "no new consumer could be built yet; trying again:" << loggedText(reason);
    attempts.failed();
    if (attempts.waitUnlessStopped(m_context)) break;
  }
  return false;
}

// A message came while no subscriber was registered (the host's agent has
// gone, or none was given), or while nothing was connected to the agent's
// sigEvent (the host deleted its receiver): its rows are neither delivered
// nor committed. The loop lets its consumer go and polls no more until a
// receiver is there; then a new consumer resumes at the group's last
// commit, so those rows come again, to the new receiver.
void PollLoop::waitForReceiver() {
  if (m_missingReceiver == Missing::Subscriber)
    QUORVEL_INFO() << "rows arrived while no subscriber is registered; the loop stops polling until one is, and "
                     "they come again then";
  else
    QUORVEL_INFO() << "rows arrived while nothing is connected to the agent's sigEvent; the loop stops polling until "
                      "a receiver is connected, and they come again then";
  m_missingReceiver = Missing::Nothing;
  retireConsumer();
  m_status.waitingForSubscriber();
  while (!m_context.hasReceiver())
    if (m_context.waitUnlessStopped(kSubscriberCheck)) return;
  QUORVEL_INFO() << "a receiver is there again; the loop resumes where the group committed last";
  buildAgain();
}

// Lets the consumer go: first its commits are called back, then it closes.
// Each is waited for a bounded time; what takes longer goes on and is left
// to Lingering, which waits for it (within its bound) before the module is
// unmapped.
void PollLoop::retireConsumer() {
  if (!m_consumer) return;
  // What the host has handled is committed; messages with rows it has not
  // are released unanswered (before their consumer goes) and come again,
  // from where each of their vgroups starts if the group has no place there.
  m_rowsDropped = false;
  m_liveness.newConsumer();
  if (std::unique_ptr<CommitTracker> unanswered = m_commits.retire(kCommitWait)) {
    QUORVEL_DEBUG() << "commits of a leaving consumer are still unanswered; their callbacks may come later";
    Lingering::adoptCommits(std::move(unanswered));
  }
  // Once unloading has begun, a thread of its own could not make its
  // client-library state (that takes the loader's lock, which unloading
  // holds), and unloading waits for the close anyway: it is made here.
  if (Lingering::unloadingBegun()) {
    const auto began = std::chrono::steady_clock::now();
    m_consumer.closeHere();
    const auto took = std::chrono::steady_clock::now() - began;
    if (took > kCloseWait)
      QUORVEL_INFO() << "unloading the module waited" << milliseconds(took) << "ms for a consumer's close";
    return;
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
// cut short, or that found no subscriber or no receiver, is not committed,
// so that its rows come again. Meta messages deliver nothing and are
// committed all the same.
void PollLoop::handle(ResultHandle message) {
  const tmq_res_t kind = tmq_get_res_type(message.get());
  std::shared_ptr<MessageReceipt> receipt;
  if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) {
    int rows = 0;
    Delivery delivery = m_context.deliver(message.get(), &receipt, &rows);
    m_status.rowsDelivered(rows);
    if (delivery != Delivery::Complete) {
      m_commits.notDelivered(message.get());
    }
    switch (delivery) {
      case Delivery::Complete: break;
      case Delivery::StoppedMidway: return;
      case Delivery::NoSubscriber: m_missingReceiver = Missing::Subscriber; return;
      case Delivery::NoReceiver: m_missingReceiver = Missing::Receiver; return;
    }
  }
  if (!m_commits.delivered(std::move(message), std::move(receipt))) m_rowsDropped = true;
}

// Rebuilds the consumer after a receiver let rows go unhandled (see
// CommitQueue::commitSettled()). False when the loop is stopped first.
bool PollLoop::readDroppedRowsAgain() {
  QUORVEL_INFO() << "a receiver let rows go before the host took them; the consumer is rebuilt, and they come again "
                   "from the group's last commit";
  return replaceConsumer();
}

}  // namespace quorvel
