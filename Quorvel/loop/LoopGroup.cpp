#include "LoopGroup.h"

#include "Log.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace quorvel {

// One loop on a thread of its own, which the group joins: once a thread is
// joined it runs nothing of this library's any more, which unloading the
// module has to know before the code goes. (A pool thread of Qt's returns
// through the library's code after the task's last signal, and nobody can
// tell when it has.)
class LoopGroup::Task {
 public:
  Task(LoopGroup &group, std::function<void()> body) : m_group(group), m_body(std::move(body)) {}

  void run();

  LoopGroup &m_group;
  std::function<void()> m_body;
  std::thread m_thread;  // none for a loop that runs on its caller's thread (runHere())
  bool m_stopped = false;  // the loop called stopAll() itself; read and written on its own thread
  bool m_left = false;     // guarded by the group's lock
  // A stop gave up waiting for the loop: it is to leave whenever it can.
  std::atomic<bool> m_mustLeave{false};
  // The loop is inside a client-library call that may block for long.
  std::atomic<bool> m_inLibrary{false};
};

namespace {
// The task of the loop that runs on this thread, if any.
thread_local LoopGroup::Task *t_currentTask = nullptr;
}  // namespace

void LoopGroup::Task::run() {
  t_currentTask = this;
  // An exception must not vanish: it ends this loop (what the loop holds is
  // released as it passes) and is logged.
  try {
    m_body();
  } catch (const std::exception &error) {
    QUORVEL_WARNING() << "the poll loop ended after an exception:" << error.what();
  } catch (...) {
    QUORVEL_WARNING() << "the poll loop ended after an exception of unknown type";
  }
  m_body = nullptr;
  t_currentTask = nullptr;
  m_group.finished(this);
}

LoopGroup::LibraryCall::LibraryCall() {
  Task *task = t_currentTask;
  if (!task) return;
  task->m_inLibrary.store(true);
  // A stop that waits for loops at work of their own is told that this
  // one is now held by the library, under the lock, so that the waiter
  // either sees the flag or is woken by this notice.
  if (task->m_group.m_stopRequested.load()) {
    std::lock_guard<std::mutex> guard(task->m_group.m_lock);
    task->m_group.m_changed.notify_all();
  }
}

LoopGroup::LibraryCall::~LibraryCall() {
  if (t_currentTask) t_currentTask->m_inLibrary.store(false);
}

LoopGroup::LoopGroup(std::function<void()> onStopRequested) : m_onStopRequested(std::move(onStopRequested)) {}

void LoopGroup::tellStopRequested() {
  if (m_onStopRequested) m_onStopRequested();
}

LoopGroup::~LoopGroup() { shutDown(); }

std::vector<std::unique_ptr<LoopGroup::Task>> LoopGroup::takeLeftTasks() {
  std::vector<std::unique_ptr<Task>> left;
  const auto firstLeft =
      std::stable_partition(m_tasks.begin(), m_tasks.end(), [](const auto &task) { return !task->m_left; });
  std::move(firstLeft, m_tasks.end(), std::back_inserter(left));
  m_tasks.erase(firstLeft, m_tasks.end());
  return left;
}

LoopGroup::Task *LoopGroup::enlist(std::function<void()> body, bool ownThread) {
  std::vector<std::unique_ptr<Task>> left;
  Task *task;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_shutDown) {
      QUORVEL_WARNING() << "the engine is shutting down; no poll loop is started";
      return nullptr;
    }
    // The threads of loops that have left are joined (outside the lock).
    left = takeLeftTasks();
    m_tasks.push_back(std::make_unique<Task>(*this, std::move(body)));
    task = m_tasks.back().get();
    ++m_running;
    if (ownThread) task->m_thread = std::thread([task] { task->run(); });
  }
  for (auto &leftTask : left)
    if (leftTask->m_thread.joinable()) leftTask->m_thread.join();
  return task;
}

bool LoopGroup::launch(std::function<void()> body) { return enlist(std::move(body), true) != nullptr; }

bool LoopGroup::runHere(std::function<void()> body) {
  if (t_currentTask) {
    QUORVEL_WARNING() << "a poll loop was asked to run inside a receiver of another; it does not run";
    return false;
  }
  Task *task = enlist(std::move(body), false);
  if (!task) return false;
  // The task is the group's: once it has left, the group may delete it.
  task->run();
  return true;
}

void LoopGroup::finished(Task *task) {
  std::lock_guard<std::mutex> guard(m_lock);
  --m_running;
  task->m_left = true;
  m_changed.notify_all();
}

bool LoopGroup::onOwnLoop() const { return t_currentTask && &t_currentTask->m_group == this; }

bool LoopGroup::ownLoopStopped() const { return onOwnLoop() && t_currentTask->m_stopped; }

bool LoopGroup::stopRequestedOnThisThread() {
  return t_currentTask && t_currentTask->m_group.stopRequested();
}

bool LoopGroup::stopRequested() const {
  return m_stopRequested.load() || ownLoopStopped() || (onOwnLoop() && t_currentTask->m_mustLeave.load());
}

bool LoopGroup::anyRunning() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_running > 0;
}

bool LoopGroup::waitUnlessStopped(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, wait, [this] { return stopRequested(); });
}

bool LoopGroup::stopAll(std::chrono::milliseconds bound) {
  return stop(onOwnLoop() ? t_currentTask : nullptr, false, bound);
}

bool LoopGroup::stop(Task *own, bool forGood, std::chrono::milliseconds bound) {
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
  // Waits elsewhere are woken without the group's lock: whoever wakes
  // them takes locks of their own (see SubscriberDelivery.cpp).
  guard.unlock();
  tellStopRequested();
  guard.lock();
  // For good, every loop leaves, but one that stops the group from its own
  // thread, which cannot leave while it waits here.
  const auto staying = [&] { return forGood ? (own ? 1 : 0) : m_selfStopping; };
  bool allLeft = m_changed.wait_for(guard, bound, [&] { return m_running == staying(); });
  // The loops that the client library holds in a call (a poll that blocks
  // while the server recovers the consumer).
  const auto isHeld = [&](const std::unique_ptr<Task> &task) {
    return !task->m_left && task.get() != own && !task->m_stopped && task->m_inLibrary.load();
  };
  const auto heldLoops = [&] { return int(std::count_if(m_tasks.begin(), m_tasks.end(), isHeld)); };
  int given = 0;
  while (!allLeft) {
    // Held loops are told to leave for good once the library lets them go;
    // the others, at work of their own, are waited for until they leave or
    // enter such a call (LibraryCall wakes this wait then).
    const int givenBefore = given;
    for (const auto &task : m_tasks)
      if (isHeld(task) && !task->m_mustLeave.exchange(true)) ++given;
    if (given > givenBefore) {
      guard.unlock();
      tellStopRequested();
      guard.lock();
    }
    const int held = heldLoops();
    const int running = m_running;
    const int stays = staying();
    if (running - held <= stays) break;
    // Woken when a loop leaves, when one enters a call (a loop that leaves
    // a call has been told to leave, and then leaves), and when another
    // stop from a loop of the group begins.
    m_changed.wait(guard, [&] { return m_running != running || heldLoops() != held || staying() != stays; });
    allLeft = m_running == staying();
  }
  if (given > 0)
    QUORVEL_INFO() << given << "poll loops have not left within" << int(bound.count())
                   << "ms (the client library holds them in a call); they leave once it lets them go";
  if (own) --m_selfStopping;
  if (--m_stopping == 0) m_stopRequested.store(false);
  return allLeft;
}

void LoopGroup::shutDown(bool leaveHeldLoops) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shutDown = true;
  }
  Task *own = onOwnLoop() ? t_currentTask : nullptr;
  if (own)
    QUORVEL_INFO() << "the poll loops are shut down from one of their own threads (a receiver that ends the process "
                      "or unloads the module); that loop is left to finish on its own";
  if (!stop(own, true, kLeaveBound) && !leaveHeldLoops)
    QUORVEL_WARNING() << "the module's code is to be unloaded while the client library holds a poll loop in a call: "
                         "unloading waits until it lets the loop go";
  std::vector<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    tasks.swap(m_tasks);
  }
  for (auto &task : tasks) {
    bool left;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      left = task->m_left;
    }
    if (task.get() == own || (!left && leaveHeldLoops)) {
      // The calling loop's thread runs on, and so does one that the
      // library holds while the code stays loaded: it is let go, not
      // joined or deleted under it.
      if (task->m_thread.joinable()) task->m_thread.detach();
      (void)task.release();
      continue;
    }
    if (task->m_thread.joinable()) {
      task->m_thread.join();
    } else {
      // A loop on its caller's thread (runHere()) is waited for until it
      // has left.
      std::unique_lock<std::mutex> guard(m_lock);
      m_changed.wait(guard, [&] { return task->m_left; });
    }
  }
}

}  // namespace quorvel
