#include "LoopGroup.h"

#include "Log.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QtConcurrent>

#include <exception>

namespace {

// How long a departing group waits at most for Qt's global thread pool to
// become idle after its loops have left.
constexpr int kPoolIdleWaitMs = 200;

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

namespace quorvel {

LoopGroup::~LoopGroup() { shutDown(); }

bool LoopGroup::launch(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_shutDown) {
      QUORVEL_LOG() << "the engine is shutting down; no poll loop is started";
      return false;
    }
    ++m_running;
    m_everLaunched = true;
    growGlobalPool(1);
  }
  markHandOver(this);
  QtConcurrent::run(QThreadPool::globalInstance(), [this, body = std::move(body)] {
    markTakeOver(this);
    run(body);
  });
  return true;
}

void LoopGroup::run(const std::function<void()> &body) {
  // An exception must not vanish into a future that nobody reads: it ends
  // this loop (what the loop holds is released as it passes) and is logged.
  try {
    body();
  } catch (const std::exception &error) {
    QUORVEL_LOG() << "the poll loop ended after an exception:" << error.what();
  } catch (...) {
    QUORVEL_LOG() << "the poll loop ended after an exception of unknown type";
  }
  std::lock_guard<std::mutex> guard(m_lock);
  growGlobalPool(-1);
  --m_running;
  m_changed.notify_all();
  // Nothing touches the group after this point: it may be gone as soon as
  // the lock is released.
}

bool LoopGroup::waitUnlessStopped(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, wait, [this] { return m_stopRequested.load(); });
}

void LoopGroup::stopAll() {
  // The request stands while any caller is still waiting: a loop launched
  // after the first caller has returned is asked to stop too, or a second
  // caller would wait for it for ever.
  std::unique_lock<std::mutex> guard(m_lock);
  ++m_stopping;
  m_stopRequested.store(true);
  m_changed.notify_all();
  m_changed.wait(guard, [this] { return m_running == 0; });
  if (--m_stopping == 0) m_stopRequested.store(false);
}

void LoopGroup::shutDown() {
  bool launched;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shutDown = true;
    launched = m_everLaunched;
  }
  stopAll();
  // A loop has counted itself out, but its pool thread still runs a few
  // instructions of this library (returning, and the pool deleting the
  // task). When the group goes because the module is unloaded, that code
  // must be done before it is unmapped: wait until the pool is idle, for a
  // bounded time in case the host keeps pool threads busy. Without an
  // application object (at process exit, after it is gone) the global pool
  // must not be touched: it may be destroyed already, and its threads were
  // waited for when the application object was destroyed.
  if (launched && QCoreApplication::instance()) QThreadPool::globalInstance()->waitForDone(kPoolIdleWaitMs);
}

}  // namespace quorvel
