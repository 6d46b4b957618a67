// The engine's settings, its registrations, its connection with start()
// and exec(), and what its poll loops see of it.
#include "TDengine.h"

#include "ClientHandles.h"
#include "Consumer.h"
#include "ConnectionRetry.h"
#include "ConsumerIdentity.h"
#include "Log.h"
#include "Lingering.h"
#include "LogText.h"
#include "LoopGroup.h"
#include "MessageConversion.h"
#include "PollLoop.h"
#include "Registry.h"
#include "StartSignal.h"
#include "StatusBoard.h"
#include "SubscriberDelivery.h"
#include "TopicCatalog.h"

#include <optional>
#include <set>

using quorvel::ConnectionHandle;
using quorvel::loggedReason;
using quorvel::loggedStatement;
using quorvel::ResultHandle;

namespace {

// Why the client library would not run the statement as written, or null:
// it takes NUL-terminated UTF-8, so a NUL inside would cut the statement
// short, and a lone surrogate (which UTF-8 cannot carry) would become '?'.
const char *whyNotRunAsWritten(const QString &sql) {
  if (sql.contains(QChar(0))) return "the statement holds a NUL character and would run cut short; it was not run:";
  for (int i = 0; i < sql.size(); ++i) {
    if (sql[i].isHighSurrogate() && i + 1 < sql.size() && sql[i + 1].isLowSurrogate()) {
      ++i;
    } else if (sql[i].isSurrogate()) {
      return "the statement holds a lone surrogate, which UTF-8 cannot carry; it was not run:";
    }
  }
  return nullptr;
}

// Copies a host text up to its first NUL byte, decoded from UTF-8.
QString settingText(const std::string &bytes) { return QString::fromUtf8(bytes.c_str()); }

// What a failed statement was, for its log line: its leading keywords.
QString statementKindNote(const QString &sql) {
  const QString kind = quorvel::statementKind(sql);
  return QStringLiteral("(statement kind: %1)").arg(kind.isEmpty() ? QStringLiteral("unknown") : kind);
}

// A client-library code for a log line, in hexadecimal as the library's codes are written.
QString codeNote(int32_t code) { return QStringLiteral("(code 0x%1)").arg(uint32_t(code), 0, 16); }

}  // namespace

namespace quorvel {

// A poll loop's view of the engine.
class EngineLoopContext : public LoopContext {
 public:
  explicit EngineLoopContext(TDengine &engine) : m_engine(engine) {}

  ConsumerSettings consumerSettings() const override {
    // Every consumer of the module joins one group, under one client id.
    ConsumerSettings settings;
    ConsumerIdentity identity = consumerIdentity();
    settings.group = std::move(identity.group);
    settings.clientId = std::move(identity.clientId);
    std::lock_guard<std::mutex> locker(m_engine.m_lock);
    settings.host = m_engine.host.toStdString();
    settings.user = m_engine.user.toStdString();
    settings.password = m_engine.password.toStdString();
    settings.port = uint16_t(m_engine.m_nPort);  // the low 16 bits, as the connection gets them
    return settings;
  }
  std::list<std::string> topics() const override { return Registry::topics(); }
  std::optional<std::set<std::string>> existingTopics() const override {
    ConnectionHandle connection;
    {
      std::lock_guard<std::mutex> locker(m_engine.m_lock);
      connection = m_engine.pConn;
    }
    if (!connection) return std::nullopt;
    // Nothing when the server cannot say: the loop then subscribes again to
    // find out.
    return topicNames(connection.get());
  }
  bool firstReportOfMissing(const std::string &name) override { return Registry::firstReportOfMissing(name); }
  int32_t subscribe(Consumer &consumer, const tmq_list_t *topics) override {
    // It waits for the server's rebalance: a stop that waits for the loop
    // lets it go once the library does.
    const LoopGroup::LibraryCall call;
    return consumer.subscribe(topics);
  }
  bool stopRequested() const override { return m_engine.m_loops->stopRequested(); }
  bool waitUnlessStopped(std::chrono::milliseconds wait) override { return m_engine.m_loops->waitUnlessStopped(wait); }
  bool hasReceiver() override { return m_conversion.slot.reach() == DeliverySlot::Reach::Receiver; }
  DeliveryReport deliver(TAOS_RES *message) override {
    // Converted only for a receiver: rows that reach nobody are not
    // committed, and come again once one is there. An agent's receivers are
    // asked before the rows and again after the last: a message that had
    // none at either point comes again whole.
    const auto missing = [](DeliverySlot::Reach reach) {
      return reach == DeliverySlot::Reach::NoSubscriber ? DeliveryReport::End::NoSubscriber
                                                        : DeliveryReport::End::NoReceiver;
    };
    const DeliverySlot::Reach before = m_conversion.slot.reach();
    if (before != DeliverySlot::Reach::Receiver) {
      DeliveryReport report;
      report.end = missing(before);
      return report;
    }
    DeliveryReport report = convertAndDeliver(m_conversion, message, true);
    if (report.end == DeliveryReport::End::Complete) {
      const DeliverySlot::Reach after = m_conversion.slot.reach();
      if (after != DeliverySlot::Reach::Receiver) report.end = missing(after);
    }
    return report;
  }

 private:
  TDengine &m_engine;
  // This loop's own: its consumer's messages mostly share columns and topic.
  Conversion m_conversion;
};

}  // namespace quorvel

TDengine::TDengine(QObject *parent)
    : QObject(parent), host(QStringLiteral("localhost")), m_nPort(0), user(QStringLiteral("root")),
      dbName(QStringLiteral("mervolik")),
      // A receiver that waits inside a loop's call (for room in a row
      // buffer) is woken when the loops are asked to stop.
      m_loops(std::make_unique<quorvel::LoopGroup>(&quorvel::wakeInterruptibleWaits)),
      m_retry(std::make_unique<quorvel::ConnectionRetry>()),
      m_conversions(std::make_unique<quorvel::ConversionPool>()) {
  quorvel::Registry::clear();
}

bool quorvel::loopsStillRunning(const TDengine &engine) { return engine.m_loops->anyRunning(); }

TDengine::~TDengine() {
  // A retry could still launch a loop: it goes before them.
  m_retry->cancel();
  // The loops go next: each closes its consumer, and none may be left to
  // deliver or log once the engine (or the module) is gone; one that the
  // library holds is let go only where the code stays loaded.
  m_loops->shutDown(quorvel::Lingering::staysLoaded());
  ConnectionHandle connection;
  {
    std::lock_guard<std::mutex> locker(m_lock);
    connection.swap(pConn);
  }
  // The connection closes here, unless a statement still runs on it; then
  // it closes when that statement ends.
}

void TDengine::Setup(tagSetup ts) {
  std::lock_guard<std::mutex> locker(m_lock);
  host = settingText(ts.addr);
  user = settingText(ts.user);
  dbName = settingText(ts.db);
  password = settingText(ts.password);
  m_nPort = ts.port;
}

void TDengine::subscribe(QString ch, EventSubInterface *fn) {
  quorvel::Registry::add(fn, ch.toLocal8Bit().toStdString());
}

void TDengine::psubscribe(QString ch, EventSubInterface *fn) { subscribe(std::move(ch), fn); }

quorvel::ConnectionSettings TDengine::connectionSettings() const {
  quorvel::ConnectionSettings settings;
  std::lock_guard<std::mutex> locker(m_lock);
  settings.host = host.toStdString();
  settings.user = user.toStdString();
  settings.password = password.toStdString();
  settings.database = dbName.toStdString();
  settings.port = uint16_t(m_nPort);  // the low 16 bits
  return settings;
}

bool TDengine::useConnection(std::shared_ptr<void> connection, std::shared_ptr<quorvel::StartSignal> started) {
  {
    std::lock_guard<std::mutex> locker(m_lock);
    pConn.swap(connection);
  }
  // `connection` now holds the replaced handle, released on leaving.
  quorvel::StatusBoard::engineRunning();
  return m_loops->launch([this, started] {
    quorvel::EngineLoopContext context(*this);
    quorvel::PollLoop(context, started).run();
  });
}

void TDengine::start() {
  // A retry still waiting for its next attempt is replaced by this one.
  m_retry->cancel();
  const quorvel::ConnectionSettings settings = connectionSettings();
  quorvel::ConnectOutcome outcome = quorvel::connectWith(settings);
  if (!outcome.connection) {
    ConnectionHandle replaced;
    {
      std::lock_guard<std::mutex> locker(m_lock);
      replaced.swap(pConn);
    }
    QUORVEL_WARNING() << "td conn err." << quorvel::loggedText(outcome.reason)
                      << qUtf8Printable(codeNote(outcome.code)) << settings
                      << "- the engine tries again in the background, first in about"
                      << int(quorvel::kFirstConnectRetry.count()) << "ms";
    // Told before the retry begins: its first success makes the engine run.
    quorvel::StatusBoard::engineConnecting(outcome.reason);
    // Once an attempt connects, the retry's thread runs the poll loop
    // itself (see ConnectionRetry::Connected).
    m_retry->begin([this] { return connectionSettings(); },
                   [this](ConnectionHandle connection, const quorvel::ConnectionSettings &tried, int failures,
                          const std::function<bool()> &becomesLoop) {
                     QUORVEL_INFO() << "connected to" << tried << "after" << failures
                                    << "failed attempts; the poll loop starts";
                     {
                       std::lock_guard<std::mutex> locker(m_lock);
                       pConn.swap(connection);
                     }
                     // `connection` now holds the replaced handle, released on leaving.
                     quorvel::StatusBoard::engineRunning();
                     m_loops->runHere([this, &becomesLoop] {
                       if (!becomesLoop()) return;
                       quorvel::EngineLoopContext context(*this);
                       quorvel::PollLoop(context, nullptr).run();
                     });
                   },
                   std::move(outcome));
    return;
  }
  // Subscribe returns once the new loop's consumer has subscribed and
  // polled once (or given up), so that rows inserted after it arrive.
  auto started = std::make_shared<quorvel::StartSignal>();
  if (useConnection(std::move(outcome.connection), started) && !started->waitFor(quorvel::kStartWait))
    QUORVEL_WARNING() << "the new poll loop has not subscribed and polled within" << int(quorvel::kStartWait.count())
                      << "ms; start returns all the same";
}

void TDengine::exec(QString sql) {
  ConnectionHandle connection;
  {
    std::lock_guard<std::mutex> locker(m_lock);
    connection = pConn;
  }
  if (!connection) {
    QUORVEL_WARNING() << "no connection to run the statement on (no start() yet, or the last one failed to "
                         "connect); it was not run:"
                      << loggedStatement(sql);
    return;
  }
  if (const char *why = whyNotRunAsWritten(sql)) {
    QUORVEL_WARNING() << why << loggedStatement(sql);
    return;
  }
  const QByteArray statement = sql.toUtf8();
  ResultHandle result(taos_query(connection.get(), statement.constData()));
  if (taos_errno(result.get()) != 0) {
    QUORVEL_WARNING() << "failed to insert into tab, reason:" << loggedReason(taos_errstr(result.get()), sql)
                      << qUtf8Printable(statementKindNote(sql));
    QUORVEL_WARNING() << "err sql" << loggedStatement(sql);
  }
}

int TDengine::msgProcess(TAOS_RES *msg) { return quorvel::convertAndDeliver(*m_conversions, msg).rowsFetched; }

tmq_t *TDengine::buildConsumer() {
  return quorvel::Consumer::create(quorvel::EngineLoopContext(*this).consumerSettings()).release().release();
}

tmq_list_t *TDengine::buildTopicList() { return quorvel::topicListOf(quorvel::Registry::topics()).release(); }

void TDengine::topicLoop() {
  // On the calling thread, as one of the engine's loops: stopLoops() stops
  // it as it stops the others, and the engine's end waits until it has left.
  m_loops->runHere([this] {
    quorvel::EngineLoopContext context(*this);
    quorvel::PollLoop(context, nullptr).run();
  });
}

void TDengine::stopLoops() {
  // From a receiver on one of the loops: the rest of the message it is
  // handed is neither delivered nor committed.
  if (m_loops->onOwnLoop()) quorvel::abandonMessageOnThisThread();
  // The retry first: once connected it would launch a loop.
  m_retry->cancel();
  m_loops->stopAll();
  quorvel::StatusBoard::engineStopped();
}
