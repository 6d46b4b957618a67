#include "LoopGroup.h"

#include "Log.h"

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <exception>
#include <limits>

namespace {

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

// One loop as a task of the pool. The group owns it (the pool does not
// delete it), so once run() has counted the loop out, the pool thread runs
// nothing of this library's any more: it only returns from run().
class LoopGroup::Task : public QRunnable {
 public:
  Task(LoopGroup &group, std::function<void()> body) : m_group(group), m_body(std::move(body)) { setAutoDelete(false); }

  void run() override;

  LoopGroup &m_group;
  std::function<void()> m_body;
  bool m_stopped = false;  // the loop called stopAll() itself; read and written on its own thread
  bool m_left = false;     // guarded by the group's lock
};

namespace {
// The task of the loop that runs on this thread, if any.
thread_local LoopGroup::Task *t_currentTask = nullptr;
}  // namespace

void LoopGroup::Task::run() {
  markTakeOver(this);
  t_currentTask = this;
  // An exception must not vanish into the pool: it ends this loop (what the
  // loop holds is released as it passes) and is logged.
  try {
    m_body();
  } catch (const std::exception &error) {
    QUORVEL_LOG() << "the poll loop ended after an exception:" << error.what();
  } catch (...) {
    QUORVEL_LOG() << "the poll loop ended after an exception of unknown type";
  }
  m_body = nullptr;
  t_currentTask = nullptr;
  m_group.finished(this);
}

LoopGroup::LoopGroup() = default;

LoopGroup::~LoopGroup() { shutDown(); }

bool LoopGroup::launch(std::function<void()> body) {
  Task *task;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_shutDown) {
      QUORVEL_LOG() << "the engine is shutting down; no poll loop is started";
      return false;
    }
    m_tasks.erase(std::remove_if(m_tasks.begin(), m_tasks.end(), [](const auto &t) { return t->m_left; }),
                  m_tasks.end());
    m_tasks.push_back(std::make_unique<Task>(*this, std::move(body)));
    task = m_tasks.back().get();
    ++m_running;
    // The task goes ahead of every queued host task, and only then does the
    // pool grow: the thread that the growth adds takes the loop, not a task
    // that was waiting before it.
    markHandOver(task);
    QThreadPool::globalInstance()->start(task, std::numeric_limits<int>::max());
    growGlobalPool(1);
  }
  return true;
}

void LoopGroup::finished(Task *task) {
  std::lock_guard<std::mutex> guard(m_lock);
  growGlobalPool(-1);
  --m_running;
  task->m_left = true;
  m_changed.notify_all();
  // Nothing touches the group or the task after this point: either may be
  // gone as soon as the lock is released.
}

bool LoopGroup::onOwnLoop() const { return t_currentTask && &t_currentTask->m_group == this; }

bool LoopGroup::ownLoopStopped() const { return onOwnLoop() && t_currentTask->m_stopped; }

bool LoopGroup::stopRequested() const { return m_stopRequested.load() || ownLoopStopped(); }

bool LoopGroup::waitUnlessStopped(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, wait, [this] { return stopRequested(); });
}

void LoopGroup::stopAll() { stop(onOwnLoop() ? t_currentTask : nullptr, false); }

void LoopGroup::stop(Task *own, bool forGood) {
  // The request stands while any caller is still waiting: a loop launched
  // after the first caller has returned is asked to stop too, or a second
  // caller would wait for it for ever. A loop that stops the group from its
  // own thread cannot leave while it waits here, so the others wait for it
  // no longer; it stays asked to stop and leaves once its caller returns.
  std::unique_lock<std::mutex> guard(m_lock);
  ++m_stopping;
  if (own) {
    own->m_stopped = true;
    ++m_selfStopping;
  }
  m_stopRequested.store(true);
  m_changed.notify_all();
  // For good, every loop leaves, but one that stops the group from its own
  // thread, which cannot leave while it waits here.
  m_changed.wait(guard, [&] { return m_running == (forGood ? (own ? 1 : 0) : m_selfStopping); });
  if (own) --m_selfStopping;
  if (--m_stopping == 0) m_stopRequested.store(false);
}

void LoopGroup::shutDown() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shutDown = true;
  }
  Task *own = onOwnLoop() ? t_currentTask : nullptr;
  if (own)
    QUORVEL_LOG() << "the poll loops are shut down from one of their own threads (a receiver that ends the process "
                     "or unloads the module); that loop is left to finish on its own";
  stop(own, true);
  std::lock_guard<std::mutex> guard(m_lock);
  // The calling loop's task runs on: it is let go, not deleted under it.
  for (auto &task : m_tasks)
    if (task.get() == own) (void)task.release();
  m_tasks.clear();
}

}  // namespace quorvel
