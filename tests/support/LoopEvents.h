// Events a test waits for instead of a time: the module's poll loops having
// polled again, its group's commits, and a gate that holds a thread until
// the test opens it.
#pragma once

#include "taos_standin.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

// Waits until the consumers have polled `polls` more times (all of them
// together), then handles the events posted to this thread. A loop delivers
// a message's rows before it polls again, so a row that was on its way (one
// that comes twice, one that should not come at all) has reached a direct
// receiver by then, and a queued one once the posted events are handled.
// False when the polls did not come within `timeout`.
inline bool loopsPolledAgain(uint64_t polls = 3, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const bool polled = standin::waitForPolls(std::string(), standin::pollCount() + polls, timeout);
  QCoreApplication::sendPostedEvents();
  return polled;
}

// The group the module's consumers join: the host's QUORVEL_GROUP_ID, else
// the module's own default (the tests that check the group's name are the
// engine's).
inline std::string moduleGroup() {
  const QByteArray group = qgetenv("QUORVEL_GROUP_ID");
  return group.isEmpty() ? std::string("cgrpName") : group.toStdString();
}

// Each poll loop on a thread of its own: a pool thread that a loop of an
// earlier test used may hold that loop's last error, which an older library
// leaves in place. With fresh threads the stale error shows in the tests
// whose own calls leave one, every time, rather than now and then in any.
inline void freshThreadForEveryLoop() { QThreadPool::globalInstance()->setExpiryTimeout(0); }

// Holds the threads that wait() until the test calls open().
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = true;
    m_opened.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_opened.wait(guard, [this] { return m_open; });
  }
  bool isOpen() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_open;
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_opened;
  bool m_open = false;
};
