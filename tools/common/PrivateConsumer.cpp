#include "PrivateConsumer.h"

#include <QScopeGuard>

#include "ConnectionOptions.h"
#include "ToolMessage.h"

#include "Log.h"
#include "Quorvel.h"
#include "StatusBoard.h"
#include "TDengine.h"

#include <QDateTime>

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

// The longest group id the server takes, in bytes.
constexpr int kGroupBytes = 192;
// How long a poll waits for a message.
constexpr std::chrono::milliseconds kPollWait{100};
// How long a failed poll is waited out, in steps that see a stop.
constexpr int kFailureWaitSteps = 10;
constexpr std::chrono::milliseconds kFailureWaitStep{100};

}  // namespace

PrivateConsumer::PrivateConsumer(tagSetup setup, std::list<std::string> topics)
    : PrivateConsumer(std::move(setup), std::move(topics), Choice()) {}

PrivateConsumer::PrivateConsumer(tagSetup setup, std::list<std::string> topics, Choice choice)
    : m_setup(std::move(setup)),
      m_topics(std::move(topics)),
      m_choice(std::move(choice)),
      m_group(m_choice.group.empty() ? programName() + "-" + std::to_string(getpid()) : m_choice.group) {}

PrivateConsumer::~PrivateConsumer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  QObject::disconnect(m_rows);
  // Closed by its owner, however long that takes: the tool ends after it.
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

bool PrivateConsumer::start() {
  quorvel::ConsumerSettings settings;
  settings.host = m_setup.addr;
  settings.user = m_setup.user;
  settings.password = m_setup.password;
  settings.port = uint16_t(m_setup.port);
  settings.group = m_group;
  settings.clientId = programName();
  settings.offsetReset = m_choice.start.offsetReset();
  settings.withTableNames = true;
  std::string reason;
  m_consumer = quorvel::Consumer::create(settings, &reason);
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
  if (!start.seeks()) return true;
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

// The loop's parts: each outcome of a poll has one step of its own.
void PrivateConsumer::run() {
  m_pollThread = std::this_thread::get_id();
  m_lastMessage = std::chrono::steady_clock::now();
  quorvel::LoopStatus status;  // this consumer is one more loop in the module's status snapshot
  m_status = &status;
  const auto forget = qScopeGuard([this] { m_status = nullptr; });
  status.subscribed(m_topics);
  while (!m_stop) {
    quorvel::PollOutcome outcome = m_consumer.poll(kPollWait);
    if (outcome.kind == quorvel::PollOutcome::Kind::Message || outcome.kind == quorvel::PollOutcome::Kind::Nothing)
      status.polled(m_consumer, m_topics);
    switch (outcome.kind) {
      case quorvel::PollOutcome::Kind::Message:
        // The run has what it asked for: the rest is left for a later run.
        if (!onMessage(outcome.message.get())) return;
        break;
      case quorvel::PollOutcome::Kind::Nothing:
        onNothing();
        break;
      case quorvel::PollOutcome::Kind::Failure:
      case quorvel::PollOutcome::Kind::Gone:
        status.backingOff(outcome.text, kFailureWaitSteps * kFailureWaitStep);
        onFailure(outcome);
        break;
    }
  }
}

bool PrivateConsumer::onMessage(TAOS_RES *message) {
  if (m_pollFailing) toolMessage("polling works again\n");
  m_pollFailing = false;
  m_lastMessage = std::chrono::steady_clock::now();
  deliver(message);
  if (m_delivery.declined) return false;
  commitPlace();
  return true;
}

void PrivateConsumer::onNothing() {
  if (m_end && !m_reachedEnd && m_end->reached(m_lastMessage)) m_reachedEnd = true;
}

// A failed poll is waited out, and said once per run of failures; a
// consumer that the server no longer knows is waited on alike.
void PrivateConsumer::onFailure(const quorvel::PollOutcome &outcome) {
  if (!m_pollFailing) toolMessage("polling failed, trying again: %s\n", outcome.text.c_str());
  m_pollFailing = true;
  for (int i = 0; i < kFailureWaitSteps && !m_stop; ++i) std::this_thread::sleep_for(kFailureWaitStep);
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

// A group named with -G keeps its place: every message is committed once
// its rows are written, and waited for, so that the next run resumes right
// after the last row written. The tool's own group is new at every run and
// commits nothing.
void PrivateConsumer::commitPlace() {
  if (m_choice.group.empty()) return;
  const int32_t code = m_consumer.commitPositions();
  if (code != 0 && !m_commitFailing)
    toolMessage("group %s could not commit its place: %s\n", m_group.c_str(), tmq_err2str(code));
  if (code == 0 && m_commitFailing) toolMessage("group %s commits again\n", m_group.c_str());
  m_commitFailing = code != 0;
}
