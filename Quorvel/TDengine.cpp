// The engine's settings, its registrations, and its connection with
// start() and exec().
#include "TDengine.h"

#include "ClientHandles.h"
#include "Log.h"
#include "LoopGroup.h"
#include "MessageConversion.h"
#include "PollLoop.h"
#include "Registry.h"

#include <QRegularExpression>

using quorvel::adoptConnection;
using quorvel::ConnectionHandle;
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

// A failing statement is written to the log; a password literal in it
// (CREATE USER ... PASS '...', ALTER USER ... PASS '...') is masked first.
QString withPasswordMasked(QString sql) {
  static const QRegularExpression passLiteral(QStringLiteral(R"((\bPASS\s+)('(?:[^'\\]|\\.)*'?|"(?:[^"\\]|\\.)*"?|\S+))"),
                                              QRegularExpression::CaseInsensitiveOption);
  return sql.replace(passLiteral, QStringLiteral("\\1'***'"));
}

}  // namespace

TDengine::TDengine(QObject *parent)
    : QObject(parent), host(QStringLiteral("localhost")), m_nPort(0), user(QStringLiteral("root")),
      dbName(QStringLiteral("mervolik")), m_loops(std::make_unique<quorvel::LoopGroup>()),
      m_conversions(std::make_unique<quorvel::ConversionPool>()) {
  quorvel::clearRegistry();
}

TDengine::~TDengine() {
  // The loops go first: each closes its consumer, and none may be left to
  // deliver or log once the engine (or the module) is gone.
  m_loops->shutDown();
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
  quorvel::registerTopic(fn, ch.toLocal8Bit().toStdString());
}

void TDengine::psubscribe(QString ch, EventSubInterface *fn) { subscribe(std::move(ch), fn); }

void TDengine::start() {
  std::string address, login, secret, database;
  uint16_t port;
  {
    std::lock_guard<std::mutex> locker(m_lock);
    address = host.toStdString();
    login = user.toStdString();
    secret = password.toStdString();
    database = dbName.toStdString();
    port = uint16_t(m_nPort);
  }
  ConnectionHandle connection =
      adoptConnection(taos_connect(address.c_str(), login.c_str(), secret.c_str(), database.c_str(), port));
  const bool connected = bool(connection);
  {
    std::lock_guard<std::mutex> locker(m_lock);
    pConn.swap(connection);
  }
  // `connection` now holds the replaced handle, released on leaving.
  if (!connected) {
    QUORVEL_LOG() << "td conn err.";
    return;
  }
  // Subscribe returns once the new loop's consumer has subscribed and
  // polled once (or given up), so that rows inserted after it arrive.
  auto started = std::make_shared<quorvel::StartSignal>();
  if (m_loops->launch([this, started] { quorvel::PollLoop(*this, started).run(); }) &&
      !started->waitFor(quorvel::kStartWait))
    QUORVEL_LOG() << "the new poll loop has not subscribed and polled within" << int(quorvel::kStartWait.count())
                  << "ms; start returns all the same";
}

void TDengine::exec(QString sql) {
  ConnectionHandle connection;
  {
    std::lock_guard<std::mutex> locker(m_lock);
    connection = pConn;
  }
  if (!connection) return;
  if (const char *why = whyNotRunAsWritten(sql)) {
    QUORVEL_LOG() << why << withPasswordMasked(sql);
    return;
  }
  const QByteArray statement = sql.toUtf8();
  ResultHandle result(taos_query(connection.get(), statement.constData()));
  if (taos_errno(result.get()) != 0) {
    QUORVEL_LOG() << "failed to insert into tab, reason:" << taos_errstr(result.get());
    QUORVEL_LOG() << "err sql" << withPasswordMasked(sql);
  }
}

void TDengine::stopLoops() { m_loops->stopAll(); }
