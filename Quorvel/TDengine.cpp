// The engine's settings, its registry, its connection with start() and
// exec(), and the bookkeeping that lets its poll loops end.
#include "TDengine.h"

#include "ClientHandles.h"
#include "Log.h"
#include "Registry.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent>


using quorvel::adoptConnection;
using quorvel::ConnectionHandle;
using quorvel::ResultHandle;

// The list is constructed before, and destroyed after, every object of
// default priority in this library (objTD among them), whatever the order in
// which the object files were linked.
std::list<std::string> g_lstTopics __attribute__((init_priority(101)));
std::atomic<EventSubInterface *> g_pSubCB{nullptr};

namespace {

// How long a departing engine waits at most for Qt's global thread pool to
// become idle after its loops have ended.
constexpr int kPoolIdleWaitMs = 200;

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

// The registry lock; constant-initialised, so it exists before any constructor runs.
std::mutex g_topicsLock;

// Copies a host text up to its first NUL byte, decoded from UTF-8.
QString settingText(const std::string &bytes) { return QString::fromUtf8(bytes.c_str()); }

// A failing statement is written to the log; a password literal in it
// (CREATE USER ... PASS '...', ALTER USER ... PASS '...') is masked first.
QString withPasswordMasked(QString sql) {
  static const QRegularExpression passLiteral(QStringLiteral(R"((\bPASS\s+)('(?:[^'\\]|\\.)*'?|"(?:[^"\\]|\\.)*"?|\S+))"),
                                              QRegularExpression::CaseInsensitiveOption);
  return sql.replace(passLiteral, QStringLiteral("\\1'***'"));
}

// Each running loop holds one thread of the global pool until its engine
// stops it. The pool grows by one thread for each loop, so a loop never keeps
// a later loop, or the host's own work, waiting in the pool's queue.
void growGlobalPool(int threads) {
  if (QThreadPool *pool = QThreadPool::globalInstance()) pool->setMaxThreadCount(pool->maxThreadCount() + threads);
}

// Under ThreadSanitizer, a task handed to Qt's thread pool is marked as
// published by the launching thread and taken over by the pool thread: Qt's
// libraries are not instrumented, so the sanitizer cannot see that hand-over.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
void markHandOver(void *token) { __tsan_release(token); }
void markTakeOver(void *token) { __tsan_acquire(token); }
#else
void markHandOver(void *) {}
void markTakeOver(void *) {}
#endif

}  // namespace

std::list<std::string> quorvel::registeredTopics() {
  std::lock_guard<std::mutex> guard(g_topicsLock);
  return g_lstTopics;
}

TDengine::LoginSettings TDengine::loginSettings() const {
  std::lock_guard<std::mutex> locker(m_lock);
  return {host, user, password};
}

TDengine::TDengine(QObject *parent)
    : QObject(parent), host(QStringLiteral("localhost")), m_nPort(0), user(QStringLiteral("root")),
      dbName(QStringLiteral("mervolik")) {
  g_pSubCB.store(nullptr, std::memory_order_release);
  std::lock_guard<std::mutex> guard(g_topicsLock);
  g_lstTopics.clear();
}

TDengine::~TDengine() {
  {
    std::lock_guard<std::mutex> guard(m_loopsLock);
    m_shutDown = true;
  }
  stopLoops();
  // A loop has counted itself out, but its pool thread still runs a few
  // instructions of this library (returning, and the pool deleting the
  // task). When the engine goes because the module is unloaded, that code
  // must be done before it is unmapped: wait until the pool is idle, for a
  // bounded time in case the host keeps pool threads busy.
  bool launched;
  {
    std::lock_guard<std::mutex> guard(m_loopsLock);
    launched = m_launchedLoops;
  }
  // Without an application object (at process exit, after it is gone) the
  // global pool must not be touched: it may be destroyed already. Its
  // threads were waited for when the application object was destroyed.
  if (launched && QCoreApplication::instance()) QThreadPool::globalInstance()->waitForDone(kPoolIdleWaitMs);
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
  g_pSubCB.store(fn, std::memory_order_release);
  std::string name = ch.toLocal8Bit().toStdString();
  std::lock_guard<std::mutex> guard(g_topicsLock);
  g_lstTopics.push_back(std::move(name));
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
  launchLoop();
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

void TDengine::launchLoop() {
  {
    std::lock_guard<std::mutex> guard(m_loopsLock);
    if (m_shutDown) {
      QUORVEL_LOG() << "the engine is shutting down; no poll loop is started";
      return;
    }
    ++m_loops;
    m_launchedLoops = true;
    growGlobalPool(1);
  }
  markHandOver(this);
  QtConcurrent::run(QThreadPool::globalInstance(), [this] {
    markTakeOver(this);
    runLoopTask();
  });
}

void TDengine::runLoopTask() {
  // An exception must not vanish into a future that nobody reads: it ends
  // this loop (its consumer is closed as it passes) and is logged here.
  try {
    topicLoop();
  } catch (const std::exception &error) {
    QUORVEL_LOG() << "the poll loop ended after an exception:" << error.what();
  } catch (...) {
    QUORVEL_LOG() << "the poll loop ended after an exception of unknown type";
  }
  std::lock_guard<std::mutex> guard(m_loopsLock);
  growGlobalPool(-1);
  --m_loops;
  m_loopsChanged.notify_all();
  // Nothing touches the engine after this point: it may be gone as soon as
  // the lock is released.
}

void TDengine::stopLoops() {
  std::unique_lock<std::mutex> guard(m_loopsLock);
  m_stopRequested.store(true);
  m_loopsChanged.wait(guard, [this] { return m_loops == 0; });
  m_stopRequested.store(false);
}
