// The whole road of a row: messages published in the stand-in, consumed by
// the module's poll loop, converted, and emitted as the agent's sigEvent to
// a receiver: connected directly (on the poll thread), queued (on the main
// thread, one event per row) or through a QuorvelRowBuffer (on the main
// thread, in batches). Also a slow receiver on the main thread, to see what
// memory the rows that wait for it take on each of the two main-thread
// roads.
#pragma once

#include "Quorvel.h"
#include "QuorvelRowBuffer.h"
#include "ResidentMemory.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <malloc.h>

#include <QEventLoop>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pipeline {

using Clock = std::chrono::steady_clock;

enum class Receiver { Direct, Queued, Buffered };

struct Figures {
  size_t rows = 0;
  double rowsPerSecond = 0;
  long residentAfterFirstMillion = 0;
  long residentAtEnd = 0;
  // Buffered only: the takes that returned rows, and the rowsReady signals.
  size_t batches = 0;
  size_t wakeUps = 0;
};

// Holds the poll loop inside the first row's delivery until the run has
// published everything, so that the timing sees consumption only.
class Gate {
 public:
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_used) return;
    m_used = m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void waitForArrival() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_arrived; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_used = false, m_arrived = false, m_open = false;
};

// A fresh stand-in topic, "bench", that holds `messages` copies of
// `message`, and an agent subscribed to it whose poll loop waits inside the
// first row's delivery until release(). The loops stop when it goes, so
// what a receiver's direct connection uses has to outlive it.
class HeldTopic {
 public:
  HeldTopic(const standin::Message &message, int messages) : m_message(message), m_messages(messages) {
    for (const standin::Block &block : message) m_rows += block.rows.size();
    m_rows *= size_t(messages);
    standin::reset();
    standin::enableJournal(false);
    // Every message is published before the loop consumes: the partition's
    // log has to keep them all (they are copies of one, stored once).
    standin::setLogLimit(size_t(messages));
    standin::createTopic("bench", 1);
    // The first connection, so that the first row waits here before any
    // receiver sees it.
    QObject::connect(
        &m_agent, &Quorvel::sigEvent, &m_agent, [this](const std::string &, const std::string &) { m_gate.arriveAndWait(); },
        Qt::DirectConnection);
  }
  ~HeldTopic() {
    objTD.stopLoops();
    standin::enableJournal(true);
  }
  HeldTopic(const HeldTopic &) = delete;
  HeldTopic &operator=(const HeldTopic &) = delete;

  Quorvel &agent() { return m_agent; }
  size_t rows() const { return m_rows; }

  // Subscribes the agent and publishes every message while its loop waits
  // at the first row.
  void publish() {
    m_agent.Connect(tagSetup{6030, "localhost", "root", standin::rootPassword(), ""});
    m_agent.Subscribe({"bench"});
    if (!standin::waitForSubscribers("bench", 1, std::chrono::seconds(10))) {
      std::fprintf(stderr, "pipeline: the poll loop did not subscribe (see the log above)\n");
      std::exit(1);
    }
    standin::publish("bench", m_message);
    m_gate.waitForArrival();
    standin::publishCopies("bench", m_message, m_messages - 1);
  }

  // Lets the loop go on; returns when it did.
  Clock::time_point release() {
    const Clock::time_point start = Clock::now();
    m_gate.open();
    return start;
  }

 private:
  const standin::Message &m_message;
  const int m_messages;
  size_t m_rows = 0;
  Gate m_gate;  // before the agent, whose connection uses it
  Quorvel m_agent;
};

// Takes rows from `buffer` on its rowsReady until it is empty, handing each
// to `handle`, which returns false to stop (the rest of that batch is left
// unhandled). Counts the takes that returned rows and the signals.
template <typename Handle>
void takeOnRowsReady(QuorvelRowBuffer &buffer, Figures &figures, Handle handle) {
  QObject::connect(&buffer, &QuorvelRowBuffer::rowsReady, &buffer, [&buffer, &figures, handle]() mutable {
    ++figures.wakeUps;
    for (;;) {
      const std::vector<QuorvelRowBuffer::Row> rows = buffer.take(buffer.capacity());
      if (rows.empty()) return;
      ++figures.batches;
      for (const QuorvelRowBuffer::Row &row : rows)
        if (!handle(row.topic, row.text)) return;
    }
  });
}

// Runs `messages` messages of `message`'s rows through the agent to a
// receiver that counts them.
inline Figures run(const standin::Message &message, int messages, Receiver receiver) {
  Figures figures;
  std::atomic<size_t> delivered{0};
  std::mutex doneLock;
  std::condition_variable doneChanged;
  QEventLoop mainLoop;
  HeldTopic topic(message, messages);
  const size_t total = figures.rows = topic.rows();

  const auto count = [&, total](const std::string &, const std::string &) {
    const size_t n = ++delivered;
    if (n == 1000000) figures.residentAfterFirstMillion = residentBytes();
    if (n == total) {
      figures.residentAtEnd = residentBytes();
      if (receiver == Receiver::Direct) {
        std::lock_guard<std::mutex> lock(doneLock);
        doneChanged.notify_all();
      } else {
        mainLoop.quit();
      }
    }
    return true;
  };
  QObject mainThreadContext;
  QuorvelRowBuffer *buffer = nullptr;
  switch (receiver) {
    case Receiver::Direct:
      QObject::connect(&topic.agent(), &Quorvel::sigEvent, &topic.agent(), count, Qt::DirectConnection);
      break;
    case Receiver::Queued:
      QObject::connect(&topic.agent(), &Quorvel::sigEvent, &mainThreadContext, count, Qt::QueuedConnection);
      break;
    case Receiver::Buffered:
      buffer = new QuorvelRowBuffer(&topic.agent(), QuorvelRowBuffer::kDefaultCapacity, &mainThreadContext);
      takeOnRowsReady(*buffer, figures, count);
      break;
  }

  topic.publish();
  const Clock::time_point start = topic.release();
  if (receiver == Receiver::Direct) {
    std::unique_lock<std::mutex> lock(doneLock);
    doneChanged.wait(lock, [&] { return delivered.load() == total; });
  } else if (delivered < total) {
    mainLoop.exec();
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  figures.rowsPerSecond = double(total - 1) / elapsed.count();
  return figures;
}

// The highest resident memory of the process while it runs, looked at every
// 5 ms on a thread of its own.
class ResidentPeak {
 public:
  ResidentPeak() : m_peak(residentBytes()), m_thread([this] { watch(); }) {}
  ~ResidentPeak() { stop(); }
  ResidentPeak(const ResidentPeak &) = delete;
  ResidentPeak &operator=(const ResidentPeak &) = delete;

  // Stops looking; returns the peak.
  long stop() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopped = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return std::max(m_peak.load(), residentBytes());
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_changed.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_stopped; }))
      m_peak = std::max(m_peak.load(), residentBytes());
  }

  std::atomic<long> m_peak;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopped = false;
  std::thread m_thread;
};

struct SlowFigures {
  size_t rows = 0;     // waiting in the topic
  size_t emitted = 0;  // emitted by the module
  size_t handled = 0;  // handled by the receiver
  double seconds = 0;
  long residentBefore = 0;  // once the topic holds every row, before consumption
  long residentPeak = 0;
};

// A receiver on the main thread that takes `perRow` a row (busy, as work
// would), queued or buffered (default capacity), with `messages` messages
// of `message`'s rows waiting in the topic; it runs until it has handled
// them all or `limit` has passed.
inline SlowFigures runSlow(const standin::Message &message, int messages, Receiver receiver,
                           std::chrono::microseconds perRow, std::chrono::seconds limit) {
  SlowFigures figures;
  std::atomic<size_t> emitted{0};
  QEventLoop mainLoop;
  Clock::time_point deadline;
  HeldTopic topic(message, messages);
  figures.rows = topic.rows();

  QObject::connect(&topic.agent(), &Quorvel::sigEvent, &topic.agent(),
                   [&](const std::string &, const std::string &) { ++emitted; }, Qt::DirectConnection);
  // Returns false once the receiver is to stop. The rows queued after that
  // are let go without their cost: the event loop still hands over what
  // was queued before it sees the quit.
  bool finished = false;
  const auto handle = [&](const std::string &, const std::string &) {
    if (finished) return false;
    const Clock::time_point rowStart = Clock::now();
    while (Clock::now() - rowStart < perRow) {
    }
    if (++figures.handled == figures.rows || Clock::now() >= deadline) {
      finished = true;
      mainLoop.quit();
    }
    return !finished;
  };
  Figures batches;
  // Destroyed before the topic: queued rows still waiting go with it.
  QObject mainThreadContext;
  if (receiver == Receiver::Queued) {
    QObject::connect(&topic.agent(), &Quorvel::sigEvent, &mainThreadContext, handle, Qt::QueuedConnection);
  } else {
    auto *buffer = new QuorvelRowBuffer(&topic.agent(), QuorvelRowBuffer::kDefaultCapacity, &mainThreadContext);
    takeOnRowsReady(*buffer, batches, handle);
  }

  topic.publish();
  // What earlier runs freed goes back to the system first, so that the
  // figure before consumption is this run's own.
  malloc_trim(0);
  figures.residentBefore = residentBytes();
  ResidentPeak peak;
  const Clock::time_point start = topic.release();
  deadline = start + limit;
  mainLoop.exec();
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.residentPeak = peak.stop();
  figures.emitted = emitted.load();
  return figures;
}

}  // namespace pipeline
