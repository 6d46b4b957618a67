// Where a loop's consumer is polled and its messages delivered, and where
// the loop decides, after each look at its consumer, whether to deliver,
// to wait or to replace the consumer. What each decision rests on is a
// part of its own: the subscription, the liveness rule, the commit queue,
// the starting positions and the back-off.
#include "PollLoop.h"

#include "Lingering.h"
#include "Log.h"
#include "LogText.h"
#include "LoopGroup.h"

namespace quorvel {

namespace {

// How long one poll waits for a message; also the longest a stop request waits.
constexpr std::chrono::milliseconds kPollTimeout{100};
// Waits between attempts to build a consumer: the first, and the bound
// that doubling reaches.
constexpr std::chrono::milliseconds kFirstBuildWait{100};
constexpr std::chrono::milliseconds kLongestBuildWait{2000};
// How long a retiring consumer waits at most for its commits' callbacks,
// and for its close.
constexpr std::chrono::milliseconds kCommitWait{500};
constexpr std::chrono::milliseconds kCloseWait{1000};
// How long a vgroup's commit may be held back by rows that receivers hold
// (where a commit stores the vgroup's current position) before the loop
// stops polling until they are handled; and how often it looks meanwhile.
constexpr std::chrono::milliseconds kLongestWithheld{5000};
constexpr std::chrono::milliseconds kSettleCheck{20};
// How often a loop without a subscriber looks whether one has come.
constexpr std::chrono::milliseconds kSubscriberCheck{100};

int milliseconds(std::chrono::steady_clock::duration duration) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

PollLoop::PollLoop(LoopContext &context, std::shared_ptr<StartSignal> started)
    : m_context(context),
      m_started(std::move(started)),
      m_commits(m_consumer, [this] { m_status.messageCommitted(); }),
      m_liveness(m_consumer),
      m_subscription(m_consumer, context),
      m_positions(m_consumer) {}

PollLoop::~PollLoop() {
  retireConsumer();
  started();
}

void PollLoop::started() {
  if (m_started) m_started->set();
  m_started.reset();
}

PollLoop::Next PollLoop::waitFor(std::chrono::milliseconds wait) {
  Next next;
  next.action = Next::Action::Wait;
  next.wait = wait;
  return next;
}

PollLoop::Next PollLoop::replace(Replacement why, const char *detail, std::chrono::milliseconds wait) {
  Next next;
  next.action = Next::Action::Replace;
  next.why = why;
  next.detail = detail;
  next.wait = wait;
  return next;
}

void PollLoop::run() {
  if (!begin()) return;
  while (!m_context.stopRequested()) {
    Next next = decide();
    if (next.action == Next::Action::Deliver) next = deliver(std::move(next.message));
    if (next.action == Next::Action::Wait && m_context.waitUnlessStopped(next.wait)) break;
    if (next.action == Next::Action::Replace && (m_context.stopRequested() || !replaceConsumer(next))) break;
  }
}

// Builds the loop's first consumer and subscribes it to the names
// registered now. False when the loop is to end at once.
bool PollLoop::begin() {
  // The client library's per-thread state is made now, on this new thread,
  // while no unloading can be under way: its first use registers the
  // thread-local destructors, which takes the dynamic loader's lock, and
  // unloading holds that lock while it waits for this loop.
  (void)taos_errno(nullptr);
  (void)taos_errstr(nullptr);
  if (m_context.stopRequested()) {
    QUORVEL_INFO() << "the poll loops are being stopped; this loop ends before it builds a consumer";
    return false;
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
    return false;
  }
  // The names are read once, and their list built once, for the
  // subscription: a list that cannot be built ends the loop.
  const std::list<std::string> names = m_context.topics();
  const TopicListHandle topics = topicListOf(names);
  if (!topics) {
    QUORVEL_WARNING() << "the topic list could not be built; the poll loop ends";
    return false;
  }
  // A subscription that failed: start() waits no longer.
  if (subscribed(m_subscription.subscribeTo(names, topics)) != 0) started();
  return true;
}

// One look at the consumer: subscribed (or tried again, with back-off,
// until the topics exist or the loop stops), settled, or polled.
PollLoop::Next PollLoop::decide() {
  if (!m_subscription.subscribed()) return subscribeAgain();
  if (m_subscription.missingTopicsDue())
    if (const std::optional<int32_t> code = m_subscription.lookForMissingTopics()) subscribed(*code);
  if (m_commits.settling()) {
    // While the loop waits for receivers to handle the rows they hold, it
    // commits what is handled, asks the receivers to have the host come
    // back for the rest, and waits a little.
    switch (m_commits.settle()) {
      case CommitQueue::Settle::Waiting: return waitFor(kSettleCheck);
      case CommitQueue::Settle::RowsDropped: m_rowsDropped = true; break;
      case CommitQueue::Settle::Settled: break;
    }
  }
  return pollOnce();
}

// A consumer that the server has dropped is replaced (one that it does not
// know cannot subscribe, in any generation: the server recovers a lost
// consumer only at a poll); a topic that does not exist yet is waited for
// with the same consumer.
PollLoop::Next PollLoop::subscribeAgain() {
  const std::chrono::milliseconds wait = m_subscription.waitBeforeRetry();
  if (wait.count() > 0) return waitFor(wait);
  const int32_t code = subscribed(m_subscription.subscribe());
  if (m_liveness.subscriptionNeedsNewConsumer(code)) return replace(Replacement::SubscriptionRefused);
  return Next();
}

// Tells the status of a subscription's outcome: 0, or the code it failed with.
int32_t PollLoop::subscribed(int32_t code) {
  if (code == 0) {
    m_status.subscribed(m_subscription.topics());
    if (const int64_t lost = m_positions.subscribed(m_subscription.topics())) m_status.versionsLostToRetention(lost);
  } else if (code != Subscription::kNoTopicList) {
    m_status.backingOff(tmq_err2str(code), m_subscription.retryWait());
  }
  return code;
}

PollLoop::Next PollLoop::pollOnce() {
  PollOutcome outcome;
  {
    const LoopGroup::LibraryCall call;
    outcome = m_consumer.poll(kPollTimeout);
  }
  started();
  // A poll that the library held past a stop: what it brought is neither
  // delivered nor committed, and comes again to the next consumer. No
  // commit may pass it either: where a commit stores the vgroup's current
  // position (3.0), the retiring consumer's commit of a message handled
  // before would.
  if (m_context.stopRequested()) {
    if (outcome.message) {
      const tmq_res_t kind = tmq_get_res_type(outcome.message.get());
      if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) m_commits.notDelivered(outcome.message.get());
    }
    return Next();
  }
  if (outcome.kind == PollOutcome::Kind::Failure || outcome.kind == PollOutcome::Kind::Gone) {
    // The loop waits before it polls again, and replaces a consumer that
    // the server has forgotten or that keeps failing.
    const LivenessWatch::PollVerdict verdict = m_liveness.pollFailed(outcome);
    if (verdict.firstOfRun)
      QUORVEL_WARNING() << "polling failed; the loop waits and tries again:" << loggedText(outcome.text);
    m_status.backingOff(outcome.text, verdict.wait);
    return verdict.replace ? replace(Replacement::PollsFail, nullptr, verdict.wait) : waitFor(verdict.wait);
  }
  if (const int failures = m_liveness.pollWorked())
    QUORVEL_INFO() << "polling works again after" << failures << "failed polls";
  m_status.polled(m_consumer, m_subscription.topics());
  if (outcome.message) {
    Next next;
    next.action = Next::Action::Deliver;
    next.message = std::move(outcome.message);
    return next;
  }
  if (const char *why = m_liveness.emptyPoll(m_subscription.topics())) return replace(Replacement::DroppedSilently, why);
  return lookAfterMessages();
}

// Delivers a data message's rows, then commits it: a row is never committed
// before it was delivered, and a message whose delivery the loop's own stop
// cut short, or that found no subscriber or no receiver, is not committed,
// so that its rows come again. Meta messages deliver nothing and are
// committed all the same.
PollLoop::Next PollLoop::deliver(ResultHandle message) {
  m_liveness.messageArrived();
  const tmq_res_t kind = tmq_get_res_type(message.get());
  DeliveryReport report;
  if (kind == TMQ_RES_DATA || kind == TMQ_RES_METADATA) {
    report = m_context.deliver(message.get());
    m_status.rowDelivered(report.rowsDelivered);
    if (report.end != DeliveryReport::End::Complete) m_commits.notDelivered(message.get());
    switch (report.end) {
      case DeliveryReport::End::Complete: break;
      case DeliveryReport::End::StoppedMidway: return lookAfterMessages();
      case DeliveryReport::End::NoSubscriber: return replace(Replacement::NoSubscriber);
      case DeliveryReport::End::NoReceiver: return replace(Replacement::NoReceiver);
    }
  }
  if (!m_commits.delivered(std::move(message), std::move(report.receipt))) m_rowsDropped = true;
  return lookAfterMessages();
}

// After a poll: commits what receivers have handled meanwhile, and looks
// whether the consumer is to be replaced (a receiver let rows go, which are
// to come again; the server said it dropped the consumer), whether held
// rows are to be settled, and whether starting positions are still to be
// committed.
PollLoop::Next PollLoop::lookAfterMessages() {
  if (!m_commits.commitSettled()) m_rowsDropped = true;
  if (m_rowsDropped) {
    m_rowsDropped = false;
    return replace(Replacement::RowsLetGo);
  }
  if (m_liveness.saidGone() || m_commits.saidGone()) return replace(Replacement::SaidGone);
  m_commits.beginSettlingAfter(kLongestWithheld);
  if (!m_positions.committed() && !m_context.stopRequested())
    m_positions.commitWhenDue(m_subscription.topics(), m_commits, m_liveness);
  return Next();
}

// Retires the consumer and builds a new one from the current settings,
// subscribed to the registered names, waiting between attempts; it resumes
// where the group committed last. A consumer whose rows found no
// subscriber or no receiver is let go at once, and the new one is built
// only once a receiver is there, so those rows come again, to it. False
// when the loop is stopped first.
bool PollLoop::replaceConsumer(const Next &next) {
  if (m_context.waitUnlessStopped(next.wait)) return false;
  const bool untilReceiver = next.why == Replacement::NoSubscriber || next.why == Replacement::NoReceiver;
  switch (next.why) {
    case Replacement::SubscriptionRefused:
    case Replacement::PollsFail: break;
    case Replacement::DroppedSilently:
      QUORVEL_WARNING() << "the server has dropped the consumer, though its polls say nothing; it is replaced:"
                        << next.detail;
      break;
    case Replacement::RowsLetGo:
      QUORVEL_INFO() << "a receiver let rows go before the host took them; the consumer is rebuilt, and they come "
                        "again from the group's last commit";
      break;
    case Replacement::SaidGone:
      QUORVEL_WARNING() << "a commit or an assignment said that the server has dropped the consumer; it is replaced";
      break;
    case Replacement::NoSubscriber:
      QUORVEL_INFO() << "rows arrived while no subscriber is registered; the loop stops polling until one is, and "
                        "they come again then";
      break;
    case Replacement::NoReceiver:
      QUORVEL_INFO() << "rows arrived while nothing is connected to the agent's sigEvent; the loop stops polling "
                        "until a receiver is connected, and they come again then";
      break;
  }
  if (untilReceiver) {
    retireConsumer();
    m_status.waitingForSubscriber(next.why == Replacement::NoReceiver);
    while (!m_context.hasReceiver())
      if (m_context.waitUnlessStopped(kSubscriberCheck)) return false;
    QUORVEL_INFO() << "a receiver is there again; the loop resumes where the group committed last";
    return buildAgain();
  }
  if (const int left = Consumer::consumersLeftToTheLibrary())
    QUORVEL_INFO() << "the consumer is replaced by a new one;" << left
                   << "consumers could not be closed so far and are left to the client library";
  else
    QUORVEL_INFO() << "the consumer is replaced by a new one";
  retireConsumer();
  m_status.consumerReplaced();
  return buildAgain();
}

// Builds a consumer anew from the current settings and subscribes it to
// the registered names (when that fails, the loop tries it again). False
// when the loop is stopped first.
bool PollLoop::buildAgain() {
  m_status.subscribing();
  m_subscription.newConsumer();
  m_liveness.newConsumer();
  Backoff attempts(kFirstBuildWait, kLongestBuildWait);
  while (!m_context.stopRequested()) {
    std::string reason;
    m_consumer = Consumer::create(m_context.consumerSettings(), &reason);
    if (m_consumer) {
      if (attempts.failures() > 0)
        QUORVEL_INFO() << "a new consumer was built after" << attempts.failures() << "failed attempts";
      subscribed(m_subscription.subscribe());
      return true;
    }
    if (attempts.failures() == 0)
      QUORVEL_WARNING() << "no new consumer could be built yet; trying again:" << loggedText(reason);
    attempts.failed();
    if (attempts.waitUnlessStopped(m_context)) break;
  }
  return false;
}

// Lets the consumer go: first its commits are called back, then it closes.
// Each is waited for a bounded time; what takes longer goes on and is left
// to Lingering, which waits for it (within its bound) before the module is
// unmapped.
void PollLoop::retireConsumer() {
  if (!m_consumer) return;
  m_rowsDropped = false;
  m_positions.commitBeforeLettingGo(m_subscription.topics(), m_commits, m_liveness);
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

}  // namespace quorvel
