// The whole road of a row: messages published in the stand-in, consumed by
// the module's poll loop, converted, and emitted as the agent's sigEvent to
// a receiver: connected directly (on the poll thread), queued (on the main
// thread, one event per row) or through a QuorvelRowBuffer (on the main
// thread, in batches); and several poll loops side by side, each to a
// receiver connected directly. Also a slow receiver on the main thread, to see what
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
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The rows of a message, over all its blocks.
inline size_t rowsOf(const standin::Message &message) {
  size_t rows = 0;
  for (const standin::Block &block : message) rows += block.rows.size();
  return rows;
}

// Holds each poll loop inside its first row's delivery until the run has
// published everything, so that the timing sees consumption only. Once
// open, a row passes with one load of a flag.
class Gate {
 public:
  void arriveAndWait() {
    if (m_open.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_arrived;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open.load(std::memory_order_relaxed); });
  }
  // Waits until `loops` loops wait at the gate.
  void waitForArrivals(int loops) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this, loops] { return m_arrived >= loops; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_arrived = 0;
  std::atomic<bool> m_open{false};
};

// Empties the module's registry of topic names and its subscriber, as the
// making of an engine does (the one made here goes at once): it keeps every
// name registered since, by earlier runs and benchmarks.
inline void emptyRegistry() { TDengine emptied(nullptr); }

// Fresh stand-in topics for `loops` poll loops: as many topics ("bench0",
// ...) of as many vgroups each, every vgroup holding `messagesPerVgroup`
// copies of `message`, and loops subscribed to them that wait inside their
// first row's delivery until release(). The server gives the p-th vgroup of
// every topic to the p-th member of the group, so each loop reads one
// vgroup of each topic: the same share for all. The rows go to the agent's
// sigEvent or, given one, to `subscriber` registered with the engine in the
// agent's place (no Qt signal between). The loops stop when it goes, so
// what a receiver uses has to outlive it.
class HeldTopics {
 public:
  HeldTopics(const standin::Message &message, int messagesPerVgroup, int loops = 1,
             EventSubInterface *subscriber = nullptr)
      : m_message(message), m_messagesPerVgroup(messagesPerVgroup), m_loops(loops),
        m_rows(rowsFor(message, messagesPerVgroup, loops)), m_gated(m_gate, subscriber) {
    emptyRegistry();
    standin::reset();
    standin::enableJournal(false);
    // Loops join the group at once, not at the server's next tick of 2 s.
    standin::setRebalanceInterval(std::chrono::milliseconds(50));
    // Every message is published before the loops consume: each vgroup's
    // log has to keep them all (they are copies of one, stored once). The
    // topics are of one database, whose vgroups hold the versions of all of
    // them: the p-th vgroup's log keeps the p-th vgroup's messages of every
    // topic, `loops` times `messagesPerVgroup`.
    standin::setLogLimit(size_t(messagesPerVgroup) * size_t(loops));
    for (int t = 0; t < loops; ++t) {
      m_topics.push_back("bench" + std::to_string(t));
      standin::createTopic(m_topics.back(), loops);
    }
    // The first connection, so that each loop's first row waits here before
    // any receiver sees it.
    QObject::connect(
        &m_agent, &Quorvel::sigEvent, &m_agent, [this](const std::string &, const std::string &) { m_gate.arriveAndWait(); },
        Qt::DirectConnection);
  }
  ~HeldTopics() {
    objTD.stopLoops();
    emptyRegistry();  // it may name the subscriber, which goes with this
    standin::enableJournal(true);
  }
  HeldTopics(const HeldTopics &) = delete;
  HeldTopics &operator=(const HeldTopics &) = delete;

  // The rows that the topics hold: a message's, times loops * loops
  // vgroups of `messagesPerVgroup` messages.
  static size_t rowsFor(const standin::Message &message, int messagesPerVgroup, int loops) {
    return rowsOf(message) * size_t(messagesPerVgroup) * size_t(loops) * size_t(loops);
  }

  Quorvel &agent() { return m_agent; }
  size_t rows() const { return m_rows; }

  // Subscribes the agent (or registers the subscriber) and starts the
  // loops, then publishes every message; returns once each loop waits at
  // its first row.
  void publish() {
    m_agent.Connect(tagSetup{6030, "localhost", "root", standin::rootPassword(), ""});
    if (m_gated.subscriber) {
      for (const std::string &topic : m_topics) objTD.subscribe(QString::fromStdString(topic), &m_gated);
      objTD.start();
    } else {
      m_agent.Subscribe(std::list<std::string>(m_topics.begin(), m_topics.end()));
    }
    for (int i = 1; i < m_loops; ++i) objTD.start();
    for (const std::string &topic : m_topics)
      if (!standin::waitForSubscribers(topic, m_loops, std::chrono::seconds(30))) {
        std::fprintf(stderr, "pipeline: the poll loops did not subscribe (see the log above)\n");
        std::exit(1);
      }
    // Where a vgroup starts is fixed when its vnode answers the owner's
    // first poll ("latest": after what the log held then), so every loop
    // polls twice more before anything is published.
    const uint64_t polled = standin::pollCount();
    if (!standin::waitForPolls(std::string(), polled + 2 * uint64_t(m_loops), std::chrono::seconds(30))) {
      std::fprintf(stderr, "pipeline: the poll loops did not poll (see the log above)\n");
      std::exit(1);
    }
    for (const std::string &topic : m_topics)
      for (int vgroup = 0; vgroup < m_loops; ++vgroup)
        standin::publishCopies(topic, m_message, m_messagesPerVgroup, vgroup);
    m_gate.waitForArrivals(m_loops);
  }

  // Lets the loops go on; returns when it did.
  Clock::time_point release() {
    const Clock::time_point start = Clock::now();
    m_gate.open();
    return start;
  }

 private:
  // The subscriber behind the gate.
  struct GatedSubscriber : EventSubInterface {
    GatedSubscriber(Gate &gate, EventSubInterface *subscriber) : gate(gate), subscriber(subscriber) {}
    void SubCB(std::string topic, std::string msg) override {
      gate.arriveAndWait();
      subscriber->SubCB(std::move(topic), std::move(msg));
    }
    Gate &gate;
    EventSubInterface *const subscriber;
  };

  const standin::Message &m_message;
  const int m_messagesPerVgroup;
  const int m_loops;
  const size_t m_rows;
  std::vector<std::string> m_topics;
  Gate m_gate;  // before the agent and the subscriber, which use it
  GatedSubscriber m_gated;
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
  HeldTopics topics(message, messages);
  const size_t total = figures.rows = topics.rows();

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
      QObject::connect(&topics.agent(), &Quorvel::sigEvent, &topics.agent(), count, Qt::DirectConnection);
      break;
    case Receiver::Queued:
      QObject::connect(&topics.agent(), &Quorvel::sigEvent, &mainThreadContext, count, Qt::QueuedConnection);
      break;
    case Receiver::Buffered:
      buffer = new QuorvelRowBuffer(&topics.agent(), QuorvelRowBuffer::kDefaultCapacity, &mainThreadContext);
      takeOnRowsReady(*buffer, figures, count);
      break;
  }

  topics.publish();
  const Clock::time_point start = topics.release();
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

// Counts the rows that several poll threads deliver at once. Each thread
// counts in a slot of its own cache line, claimed at its first row, and
// adds to the shared total a message's rows at a time (a message is
// delivered on one thread), so that loops side by side do not meet at one
// counter every row; the row that completes the total notes the time.
class RowTally {
 public:
  RowTally(size_t total, size_t rowsPerMessage) : m_total(total), m_rowsPerMessage(rowsPerMessage) {
    for (std::atomic<std::thread::id> &owner : m_owners) owner.store(std::thread::id());
  }

  // On a poll thread, for each row.
  void count() {
    if (++own().rows % m_rowsPerMessage != 0) return;
    const size_t before = m_counted.fetch_add(m_rowsPerMessage, std::memory_order_acq_rel);
    if (before >= m_total || before + m_rowsPerMessage < m_total) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_end = Clock::now();
    m_done = true;
    m_changed.notify_all();
  }

  // The time of the row that completed the total, once it came; false when
  // it did not within `limit`.
  bool waitForAll(std::chrono::seconds limit, Clock::time_point &end) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_changed.wait_for(lock, limit, [this] { return m_done; })) return false;
    end = m_end;
    return true;
  }
  size_t counted() const { return m_counted.load(); }

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    size_t rows = 0;  // written by its owner only
  };

  Slot &own() {
    const std::thread::id me = std::this_thread::get_id();
    for (size_t i = 0; i < kSlots; ++i) {
      std::thread::id owner = m_owners[i].load(std::memory_order_acquire);
      if (owner == me) return m_slots[i];
      if (owner == std::thread::id() && m_owners[i].compare_exchange_strong(owner, me)) return m_slots[i];
    }
    std::fprintf(stderr, "pipeline: more than %zu threads delivered rows\n", kSlots);
    std::abort();
  }

  const size_t m_total, m_rowsPerMessage;
  // Read at every row, written once per thread: apart from the counters.
  std::atomic<std::thread::id> m_owners[kSlots];
  Slot m_slots[kSlots];
  alignas(64) std::atomic<size_t> m_counted{0};
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_done = false;
  Clock::time_point m_end;
};

// What the rows of several loops go to: the agent's sigEvent, with a
// receiver connected directly, or a subscriber registered with the engine.
enum class Road { Signal, Subscriber };

// Runs `loops` poll loops over as many topics (see HeldTopics), each vgroup
// holding `messagesPerVgroup` messages of `message`'s rows, to a receiver
// that counts them on each loop's thread.
inline Figures runLoops(const standin::Message &message, int messagesPerVgroup, int loops, Road road) {
  Figures figures;
  figures.rows = HeldTopics::rowsFor(message, messagesPerVgroup, loops);
  RowTally tally(figures.rows, rowsOf(message));
  struct Counter : EventSubInterface {
    explicit Counter(RowTally &tally) : tally(tally) {}
    void SubCB(std::string, std::string) override { tally.count(); }
    RowTally &tally;
  } counter(tally);
  HeldTopics topics(message, messagesPerVgroup, loops, road == Road::Subscriber ? &counter : nullptr);
  if (road == Road::Signal)
    QObject::connect(
        &topics.agent(), &Quorvel::sigEvent, &topics.agent(),
        [&tally](const std::string &, const std::string &) { tally.count(); }, Qt::DirectConnection);
  topics.publish();
  const Clock::time_point start = topics.release();
  Clock::time_point end;
  if (!tally.waitForAll(std::chrono::seconds(300), end)) {
    std::fprintf(stderr, "pipeline: %zu of %zu rows came to %d loops within 300 s\n", tally.counted(), figures.rows,
                 loops);
    std::exit(1);
  }
  // Each loop's first row passed the gate before the start.
  figures.rowsPerSecond = double(figures.rows - size_t(loops)) / std::chrono::duration<double>(end - start).count();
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
  HeldTopics topics(message, messages);
  figures.rows = topics.rows();

  QObject::connect(&topics.agent(), &Quorvel::sigEvent, &topics.agent(),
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
  // Destroyed before the topics: queued rows still waiting go with it.
  QObject mainThreadContext;
  if (receiver == Receiver::Queued) {
    QObject::connect(&topics.agent(), &Quorvel::sigEvent, &mainThreadContext, handle, Qt::QueuedConnection);
  } else {
    auto *buffer = new QuorvelRowBuffer(&topics.agent(), QuorvelRowBuffer::kDefaultCapacity, &mainThreadContext);
    takeOnRowsReady(*buffer, batches, handle);
  }

  topics.publish();
  // What earlier runs freed goes back to the system first, so that the
  // figure before consumption is this run's own.
  malloc_trim(0);
  figures.residentBefore = residentBytes();
  ResidentPeak peak;
  const Clock::time_point start = topics.release();
  deadline = start + limit;
  mainLoop.exec();
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.residentPeak = peak.stop();
  figures.emitted = emitted.load();
  return figures;
}

}  // namespace pipeline
