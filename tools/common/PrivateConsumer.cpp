#include "PrivateConsumer.h"

#include <QScopeGuard>

#include "ConnectionOptions.h"
#include "ToolMessage.h"

#include "Log.h"
#include "Quorvel.h"
#include "StatusBoard.h"
#include "TDengine.h"

#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

// The longest group id the server takes, in bytes.
constexpr int kGroupBytes = 192;
// How long a poll waits for a message.
constexpr std::chrono::milliseconds kPollWait{100};
// A poll that gave nothing after far longer than its wait was held by the
// library: up to 3.3.2 it blocks so while it recovers a consumer that the
// server lost, and the recovered consumer starts again where the group
// committed or "auto.offset.reset" says.
constexpr std::chrono::milliseconds kHeldPoll{1000};
// The waits between attempts to build and subscribe a new consumer.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{2000};
// How long a leaving consumer waits for its commits' answers, and for its
// close, before it leaves them to go on in the background.
constexpr std::chrono::milliseconds kCommitWait{2000};
constexpr std::chrono::milliseconds kCloseWait{1000};

}  // namespace

PrivateConsumer::PrivateConsumer(tagSetup setup, std::list<std::string> topics)
    : PrivateConsumer(std::move(setup), std::move(topics), Choice()) {}

PrivateConsumer::PrivateConsumer(tagSetup setup, std::list<std::string> topics, Choice choice)
    : m_setup(std::move(setup)),
      m_topics(std::move(topics)),
      m_choice(std::move(choice)),
      m_group(m_choice.group.empty() ? programName() + "-" + std::to_string(getpid()) : m_choice.group) {
  if (!m_choice.group.empty()) m_commits = std::make_unique<quorvel::CommitQueue>(m_consumer);
}

PrivateConsumer::~PrivateConsumer() {
  m_stop.stop();
  if (m_thread.joinable()) m_thread.join();
  QObject::disconnect(m_rows);
  // The consumer is closed by its owner, however long that takes: the tool
  // ends after it. Closes that outlasted their wait end with the process.
  m_consumer = quorvel::Consumer();
  for (quorvel::BackgroundClose &close : m_closes)
    if (close.thread.joinable()) close.thread.detach();
  // A library may still answer commits of a closed consumer (with a null
  // one): their tracker is kept until then, and one whose answers do not
  // come within the wait is left to the process's end rather than freed
  // under a late callback.
  for (std::unique_ptr<quorvel::CommitTracker> &unanswered : m_unanswered)
    if (!unanswered->waitForCallbacks(kCommitWait)) static_cast<void>(unanswered.release());
}

QString PrivateConsumer::checkGroup(const QString &name) {
  if (name.isEmpty()) return QStringLiteral("the group name is empty");
  if (name.contains(':')) return QStringLiteral("a group name may not hold ':'");
  if (name.toUtf8().size() > kGroupBytes) return QStringLiteral("a group name has at most %1 bytes").arg(kGroupBytes);
  return QString();
}

void PrivateConsumer::sendRowsTo(Quorvel &agent, RowSink sink) {
  m_sink = std::move(sink);
  m_rows = QObject::connect(
      &agent, &Quorvel::sigEvent, &agent,
      [this](const std::string &topic, const std::string &row) { rowDelivered(topic, row); }, Qt::DirectConnection);
}

quorvel::ConsumerSettings PrivateConsumer::consumerSettings() const {
  quorvel::ConsumerSettings settings;
  settings.host = m_setup.addr;
  settings.user = m_setup.user;
  settings.password = m_setup.password;
  settings.port = uint16_t(m_setup.port);
  settings.group = m_group;
  settings.clientId = programName();
  settings.offsetReset = m_choice.start.offsetReset();
  settings.withTableNames = true;
  return settings;
}

bool PrivateConsumer::start() {
  std::string reason;
  m_consumer = quorvel::Consumer::create(consumerSettings(), &reason);
  if (!m_consumer) {
    toolMessage("no consumer could be built for %s: %s\n", connectionText(m_setup).c_str(), reason.c_str());
    return false;
  }
  const quorvel::TopicListHandle list = quorvel::topicListOf(m_topics);
  const int32_t code = list ? m_consumer.subscribe(list.get()) : -1;
  if (code != 0) {
    toolMessage("the subscription failed: %s\n", tmq_err2str(code));
    return false;
  }
  if (!placeAtStart()) return false;
  if (m_choice.watchForEnd) m_end = std::make_unique<EndOfTopics>(m_consumer, m_topics);
  m_thread = std::thread([this] { run(); });
  return true;
}

// Once subscribed, the consumer holds its vgroups: each is moved where -o
// says, before the first poll fixes its place.
bool PrivateConsumer::placeAtStart() {
  const StartPosition &start = m_choice.start;
  if (!start.seeks()) {
    // Where the group has committed, or else its end ("latest"): known only
    // where the library tells committed offsets.
    if (!quorvel::Consumer::canTellAssignments()) return true;
    for (const std::string &topic : m_topics) {
      std::vector<quorvel::VgroupAssignment> vgroups;
      if (m_consumer.assignment(topic, vgroups) != 0) continue;
      for (const quorvel::VgroupAssignment &vgroup : vgroups) {
        const int64_t committed = m_consumer.committed(topic, vgroup.vgId);
        m_written[quorvel::vgroupKey(topic.c_str(), vgroup.vgId)] =
            committed >= 0 ? std::max(committed, vgroup.begin) : vgroup.end;
      }
    }
    return true;
  }
  const QByteArray option = ("-o " + start.name()).toUtf8();
  for (const std::string &topic : m_topics) {
    std::vector<quorvel::VgroupAssignment> vgroups;
    int32_t code = m_consumer.assignment(topic, vgroups);
    for (size_t i = 0; code == 0 && i < vgroups.size(); ++i) {
      const quorvel::VgroupAssignment &vgroup = vgroups[i];
      bool clamped = false;
      const int64_t target = start.targetIn(vgroup, clamped);
      if (clamped && start.kind() == StartPosition::Kind::BeforeEnd)
        toolMessage("vgroup %d of topic %s keeps offsets from %lld on, %lld before its end; starting there\n",
                    vgroup.vgId, topic.c_str(), static_cast<long long>(vgroup.begin),
                    static_cast<long long>(vgroup.end - vgroup.begin));
      else if (clamped && target < start.offset())
        toolMessage("vgroup %d of topic %s ends at offset %lld; starting at its end instead of offset %lld\n",
                     vgroup.vgId, topic.c_str(), static_cast<long long>(vgroup.end),
                     static_cast<long long>(start.offset()));
      else if (clamped)
        toolMessage(
                     "vgroup %d of topic %s keeps offsets from %lld on; starting at its beginning "
                     "instead of offset %lld\n",
                     vgroup.vgId, topic.c_str(), static_cast<long long>(vgroup.begin),
                     static_cast<long long>(start.offset()));
      code = m_consumer.seek(topic, vgroup.vgId, target);
      if (code == 0) m_written[quorvel::vgroupKey(topic.c_str(), vgroup.vgId)] = target;
      if (code != 0 && code != quorvel::Consumer::kNotAvailable) {
        toolMessage("vgroup %d of topic %s could not be moved to offset %lld for %s: %s\n",
                     vgroup.vgId, topic.c_str(), static_cast<long long>(target), option.constData(),
                     tmq_err2str(code));
        return false;
      }
    }
    if (code == quorvel::Consumer::kNotAvailable) {
      if (start.needsSeek()) {
        toolMessage(
                     "%s needs tmq_get_topic_assignment and tmq_offset_seek, which this client library "
                     "(%s) lacks\n",
                     option.constData(), taos_get_client_info());
        return false;
      }
      // "latest" gives the end where the group has committed nothing.
      if (!m_choice.group.empty())
        toolMessage(
                     "this client library (%s) has no tmq_offset_seek: %s starts where group %s has "
                     "committed, where it has\n",
                     taos_get_client_info(), option.constData(), m_group.c_str());
      return true;
    }
    if (code != 0) {
      toolMessage("the vgroups of topic %s could not be listed for %s: %s\n", topic.c_str(),
                   option.constData(), tmq_err2str(code));
      return false;
    }
  }
  return true;
}

// The loop: each outcome of a poll has one step of its own.
void PrivateConsumer::run() {
  m_pollThread = std::this_thread::get_id();
  m_lastMessage = std::chrono::steady_clock::now();
  quorvel::LoopStatus status;  // this consumer is one more loop in the module's status snapshot
  m_status = &status;
  const auto forget = qScopeGuard([this] {
    // What is written is committed before the consumer goes.
    retireCommits();
    m_status = nullptr;
  });
  status.subscribed(m_topics);
  while (!m_stop.stopped()) {
    const auto began = std::chrono::steady_clock::now();
    quorvel::PollOutcome outcome = m_consumer.poll(kPollWait);
    // A poll that the library held past a stop: what it brought comes
    // again to a later run.
    if (m_stop.stopped()) break;
    switch (outcome.kind) {
      case quorvel::PollOutcome::Kind::Message:
      case quorvel::PollOutcome::Kind::Nothing:
        if (m_pollTrouble) toolMessage("polling works again\n");
        m_pollTrouble = false;
        m_liveness.pollWorked();
        status.polled(m_consumer, m_topics);
        break;
      case quorvel::PollOutcome::Kind::Failure:
      case quorvel::PollOutcome::Kind::Gone:
        onFailure(outcome);
        continue;
    }
    if (outcome.message) {
      // The run has what it asked for: the rest is left for a later run.
      if (!onMessage(std::move(outcome.message))) return;
    } else {
      onNothing(std::chrono::steady_clock::now() - began);
    }
    if (m_liveness.saidGone() || (m_commits && m_commits->saidGone()))
      replaceConsumer("the server dropped the consumer (a commit or an assignment said so)");
  }
}

// Writes the message's rows, notes where the consumer goes on in its
// vgroup, and (with -G) hands it to the commit queue: committed once
// written, never before. A message that comes again, after a consumer that
// could not be moved past it, is not written twice.
bool PrivateConsumer::onMessage(quorvel::ResultHandle message) {
  m_lastMessage = std::chrono::steady_clock::now();
  m_liveness.messageArrived();
  if (writtenBefore(message.get())) return true;
  deliver(message.get());
  if (m_delivery.declined) return false;
  noteWritten(message.get());
  if (m_commits && !m_commits->delivered(std::move(message), nullptr))
    toolMessage("group %s could not commit what it wrote\n", m_group.c_str());
  return true;
}

// A poll that gave nothing: the end of the topics (-e), a consumer that the
// server dropped without a word (LivenessWatch), or one that the library
// held in a poll while it recovered it.
void PrivateConsumer::onNothing(std::chrono::steady_clock::duration polled) {
  if (m_end && !m_reachedEnd && m_end->reached(m_lastMessage)) m_reachedEnd = true;
  if (const char *why = m_liveness.emptyPoll(m_topics)) {
    replaceConsumer(std::string("the server dropped the consumer (") + why + ")");
    return;
  }
  if (m_consumer.generation().gone == quorvel::LibraryGeneration::GoneReport::Never && polled > kHeldPoll) {
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(polled).count();
    replaceConsumer("the server dropped the consumer (the library held a poll for " + std::to_string(held) +
                    " ms, as it does while it recovers a lost consumer, and a recovered one starts again where the "
                    "group committed)");
  }
}

// A failed poll waits through the liveness watch's back-off (cut short by a
// stop), said once per run of failures; a consumer that the library says
// is gone, or that keeps failing, is replaced after the wait.
void PrivateConsumer::onFailure(const quorvel::PollOutcome &outcome) {
  const quorvel::LivenessWatch::PollVerdict verdict = m_liveness.pollFailed(outcome);
  if (verdict.firstOfRun) toolMessage("polling failed, trying again: %s\n", outcome.text.c_str());
  m_pollTrouble = true;
  if (m_status) m_status->backingOff(outcome.text, verdict.wait);
  if (m_stop.waitUnlessStopped(verdict.wait)) return;
  if (verdict.replace)
    replaceConsumer(outcome.kind == quorvel::PollOutcome::Kind::Gone
                        ? "the server dropped the consumer (" + outcome.text + ")"
                        : "the consumer's polls keep failing (" + outcome.text + ")");
}

void PrivateConsumer::deliver(TAOS_RES *message) {
  m_delivery = {};
  const tmq_res_t kind = tmq_get_res_type(message);
  if (kind != TMQ_RES_DATA && kind != TMQ_RES_METADATA) return;
  m_delivery.message = message;
  RowOrigin &origin = m_delivery.origin;
  origin.known = true;
  const char *database = tmq_get_db_name(message);
  origin.database = database ? database : "";
  origin.vgroup = tmq_get_vgroup_id(message);
  origin.offset = tmq_get_vgroup_offset(message);
  origin.receivedMs = QDateTime::currentMSecsSinceEpoch();
  objTD.msgProcess(message);
  m_delivery.message = nullptr;
}

// Runs inside msgProcess, on the consumer's thread, while the row's block
// is the message's current one.
void PrivateConsumer::rowDelivered(const std::string &topic, const std::string &row) {
  // The module's own loop consumes nothing while the tool has a consumer of
  // its own; a row it delivered all the same is not this consumer's.
  if (std::this_thread::get_id() != m_pollThread.load() || !m_delivery.message) return;
  const char *table = tmq_get_table_name(m_delivery.message);
  m_delivery.origin.table = table ? table : "";
  if (m_status) m_status->rowDelivered();
  if (!m_delivery.declined && !m_sink(m_delivery.origin, topic, row)) m_delivery.declined = true;
}

// The version after `message` in its vgroup: from 3.1 on, the consumer's
// position once it has polled the message (the tool writes each message
// before it polls the next); in 3.0, which has no tmq_position, the
// message's own offset, which is the version after it there.
void PrivateConsumer::noteWritten(TAOS_RES *message) {
  const char *topic = tmq_get_topic_name(message);
  if (!topic) return;
  const int32_t vgId = tmq_get_vgroup_id(message);
  const int64_t next = m_consumer.generation().messageOffsetIsStart ? m_consumer.position(topic, vgId)
                                                                    : tmq_get_vgroup_offset(message);
  if (next >= 0) m_written[quorvel::vgroupKey(topic, vgId)] = next;
}

// Whether a data message lies before the place noted in its vgroup: it has
// been written already. Its offset is its start from 3.1 on, the version
// after it in 3.0.
bool PrivateConsumer::writtenBefore(TAOS_RES *message) const {
  const tmq_res_t kind = tmq_get_res_type(message);
  if (kind != TMQ_RES_DATA && kind != TMQ_RES_METADATA) return false;
  const auto written = m_written.find(quorvel::vgroupOf(message));
  if (written == m_written.end()) return false;
  const int64_t offset = tmq_get_vgroup_offset(message);
  if (offset < 0) return false;
  return m_consumer.generation().messageOffsetIsStart ? offset < written->second : offset <= written->second;
}

// The server has dropped the consumer (or the library has recovered it,
// which makes it start again where the group committed): it is closed, and
// a new one in the same group, subscribed to the same topics, goes on right
// after the last row written in each vgroup. Every attempt waits through a
// back-off that a stop cuts short.
bool PrivateConsumer::replaceConsumer(const std::string &why) {
  toolMessage("%s; the consumer is replaced by a new one in group %s, which goes on after the last row written in "
              "each vgroup\n",
              why.c_str(), m_group.c_str());
  m_pollTrouble = true;
  retireConsumer();
  if (m_status) m_status->consumerReplaced();
  if (!buildAndSubscribe()) return false;
  resumeAfterWritten();
  return true;
}

// What is written is committed (with -G), the commits' answers and the
// close are waited for a bounded time, and what takes longer goes on in the
// background, kept until the tool ends.
void PrivateConsumer::retireConsumer() {
  retireCommits();
  m_liveness.newConsumer();
  quorvel::joinEndedCloses(m_closes);
  quorvel::BackgroundClose closer;
  if (!m_consumer.close(kCloseWait, closer)) m_closes.push_back(std::move(closer));
  m_consumer = quorvel::Consumer();
}

// With -G: the commits of what is written are made, and their answers
// waited for a bounded time; trackers still waiting are kept until the
// tool ends.
void PrivateConsumer::retireCommits() {
  if (!m_commits) return;
  if (std::unique_ptr<quorvel::CommitTracker> unanswered = m_commits->retire(kCommitWait))
    m_unanswered.push_back(std::move(unanswered));
}

bool PrivateConsumer::buildAndSubscribe() {
  quorvel::Backoff attempts(kFirstRetry, kLongestRetry);
  const quorvel::TopicListHandle list = quorvel::topicListOf(m_topics);
  while (!m_stop.stopped()) {
    if (!m_consumer) {
      std::string reason;
      m_consumer = quorvel::Consumer::create(consumerSettings(), &reason);
      if (!m_consumer) {
        if (attempts.failures() == 0)
          toolMessage("no new consumer could be built yet, trying again: %s\n", reason.c_str());
        attempts.failed();
        if (attempts.waitUnlessStopped(m_stop)) return false;
        continue;
      }
    }
    const int32_t code = list ? m_consumer.subscribe(list.get()) : -1;
    if (code == 0) return true;
    if (attempts.failures() == 0)
      toolMessage("the new consumer could not subscribe yet, trying again: %s\n", tmq_err2str(code));
    // One that the server has dropped, or does not know, never subscribes.
    if (m_liveness.subscriptionNeedsNewConsumer(code)) retireConsumer();
    attempts.failed();
    if (attempts.waitUnlessStopped(m_stop)) return false;
  }
  return false;
}

// Moves the new consumer, in each vgroup it holds, to the version after the
// last message written there (or where the run started there). A group
// named with -G is moved only where it has committed less (a commit that
// was on its way when the server dropped the consumer is lost): where it
// has committed as far or further (another member of the group went on
// meanwhile), or where the library cannot tell (3.0), the vgroup starts at
// the group's commit, and rows that come again are not written twice.
// Where the library cannot move a vgroup, it starts where the group has
// committed, or where "auto.offset.reset" says, and rows may come again
// (those are not written twice where their offsets tell it) or be missed:
// said on standard error.
void PrivateConsumer::resumeAfterWritten() {
  for (const std::string &topic : m_topics) {
    std::vector<quorvel::VgroupAssignment> vgroups;
    const int32_t listed = m_consumer.assignment(topic, vgroups);
    m_liveness.heard(listed);
    if (listed != 0) {
      toolMessage(
          "the vgroups of topic %s could not be listed to go on after the last row written (%s): they start "
          "%s, so rows may come again or be missed\n",
          topic.c_str(),
          listed == quorvel::Consumer::kNotAvailable ? "this client library has no such call" : tmq_err2str(listed),
          m_choice.group.empty() ? "where \"auto.offset.reset\" says" : "where the group committed");
      continue;
    }
    for (const quorvel::VgroupAssignment &vgroup : vgroups) {
      const auto written = m_written.find(quorvel::vgroupKey(topic.c_str(), vgroup.vgId));
      if (written == m_written.end()) continue;
      int64_t target = written->second;
      if (target < vgroup.begin) {
        toolMessage(
            "vgroup %d of topic %s keeps offsets from %lld on: the rows from %lld until then are lost to its "
            "log's retention\n",
            vgroup.vgId, topic.c_str(), static_cast<long long>(vgroup.begin), static_cast<long long>(target));
        target = vgroup.begin;
      }
      target = std::min(target, vgroup.end);
      if (!m_choice.group.empty()) {
        if (!quorvel::Consumer::canTellAssignments()) continue;
        if (m_consumer.committed(topic, vgroup.vgId) >= target) continue;
      }
      const int32_t code = m_consumer.seek(topic, vgroup.vgId, target);
      m_liveness.heard(code);
      if (code != 0)
        toolMessage(
            "vgroup %d of topic %s could not be moved after the last row written (%s): it starts %s, so rows "
            "may come again or be missed\n",
            vgroup.vgId, topic.c_str(),
            code == quorvel::Consumer::kNotAvailable ? "this client library has no tmq_offset_seek" : tmq_err2str(code),
            m_choice.group.empty() ? "where \"auto.offset.reset\" says" : "where the group committed");
    }
  }
}
