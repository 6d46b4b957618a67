// A test's own task on Qt's global thread pool: under ThreadSanitizer the
// hand-over of what the task shares with the test is marked, since Qt's
// libraries are not instrumented and the sanitizer cannot see it there.
#pragma once

#include <QThreadPool>

#include <functional>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);

// The address the hand-over is marked on: a fixed one, so that the task
// reads nothing of its own before it has marked the take-over.
inline char g_poolHandOver;
#endif

// Starts `task` on the global pool; what the caller wrote before is seen by
// the task.
inline void startOnGlobalPool(std::function<void()> task) {
#if defined(__SANITIZE_THREAD__)
  std::function<void()> marked = [task = std::move(task)] {
    __tsan_acquire(&g_poolHandOver);
    task();
  };
  __tsan_release(&g_poolHandOver);
  QThreadPool::globalInstance()->start(std::move(marked));
#else
  QThreadPool::globalInstance()->start(std::move(task));
#endif
}
