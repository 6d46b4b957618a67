// A small host library that links the module, for the unload test: it
// creates an agent that counts the rows reaching it and destroys it again.
// The test loads and unloads this library (and with it the module) with
// dlopen and dlclose while the module's loops poll and rows arrive.
#include "Quorvel.h"
#include "QuorvelRowBuffer.h"
#include "TDengine.h"

#include <QString>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {
Quorvel *g_agent = nullptr;
std::atomic<long> g_rows{0};
// The values of column n in the rows of the host's own topic.
std::mutex g_numbersLock;
std::set<long> g_numbers;

void keepNumberOf(const std::string &row) {
  const size_t at = row.find("\"n\":");
  if (at == std::string::npos) return;
  std::lock_guard<std::mutex> guard(g_numbersLock);
  g_numbers.insert(std::strtol(row.c_str() + at + 4, nullptr, 10));
}

// A host that tidies up as it is unloaded: an agent still there goes with
// the library, before the module itself is unloaded.
struct DestroyAgentAtUnload {
  ~DestroyAgentAtUnload() { delete g_agent; }
} g_destroyAgentAtUnload;
}  // namespace

extern "C" __attribute__((visibility("default"))) void hostStart(const char *topic, const char *password) {
  g_agent = new Quorvel;
  QObject::connect(
      g_agent, &Quorvel::sigEvent, g_agent, [](const std::string &, const std::string &) { ++g_rows; },
      Qt::DirectConnection);
  g_agent->Connect(tagSetup{6030, "localhost", "root", password, ""});
  g_agent->Subscribe({topic});
}

extern "C" __attribute__((visibility("default"))) long hostRows() { return g_rows.load(); }

// An agent whose rows go to a buffered receiver of `capacity` rows that the
// host never takes from; hostRows() then counts the rows waiting in it. The
// host leaves both behind when it is unloaded, as a host that forgets to
// tidy up does: only the module's own unloading can let a poll thread go
// that waits for room in the buffer.
QuorvelRowBuffer *g_buffer = nullptr;
extern "C" __attribute__((visibility("default"))) void hostStartBuffered(const char *topic, const char *password,
                                                                         int capacity) {
  auto *agent = new Quorvel;
  g_buffer = new QuorvelRowBuffer(agent, capacity);
  agent->Connect(tagSetup{6030, "localhost", "root", password, ""});
  agent->Subscribe({topic});
}
extern "C" __attribute__((visibility("default"))) long hostRowsWaiting() { return g_buffer ? g_buffer->waiting() : 0; }

// For a test program that does not link the client library: the host makes
// its own table and topic through the module's connection, subscribes, and
// inserts rows the same way.
extern "C" __attribute__((visibility("default"))) void hostStartOwnTopic(const char *password) {
  g_agent = new Quorvel;
  QObject::connect(
      g_agent, &Quorvel::sigEvent, g_agent,
      [](const std::string &, const std::string &row) {
        keepNumberOf(row);
        ++g_rows;
      },
      Qt::DirectConnection);
  g_agent->Connect(tagSetup{6030, "localhost", "root", password, ""});
  g_agent->Subscribe({});  // the connection for the statements
  for (const char *sql : {"CREATE DATABASE IF NOT EXISTS unload", "CREATE TABLE IF NOT EXISTS unload.t (ts TIMESTAMP, n INT)",
                          "CREATE TOPIC IF NOT EXISTS unload_t AS SELECT n FROM unload.t"})
    objTD.exec(QString::fromUtf8(sql));
  g_agent->Subscribe({"unload_t"});
}

// How many of the values from..to of column n have arrived, each counted once.
extern "C" __attribute__((visibility("default"))) long hostDistinctRows(long from, long to) {
  std::lock_guard<std::mutex> guard(g_numbersLock);
  return long(std::distance(g_numbers.lower_bound(from), g_numbers.upper_bound(to)));
}

extern "C" __attribute__((visibility("default"))) void hostInsert(int n) {
  objTD.exec(QStringLiteral("INSERT INTO unload.t VALUES (%1, %1)").arg(1000000 + n));
}

// Destroys the agent; the module's loops keep polling until it is unloaded.
extern "C" __attribute__((visibility("default"))) void hostStopAgent() {
  delete g_agent;
  g_agent = nullptr;
}

// Stops the module's loops: each retires its consumer, as when a loop leaves
// while the agent stays.
extern "C" __attribute__((visibility("default"))) void hostStopLoops() { objTD.stopLoops(); }

// One more poll loop of the group, as a host's second start makes it.
extern "C" __attribute__((visibility("default"))) void hostStartAnotherLoop() { objTD.start(); }

// Takes up to `max` rows from the buffered receiver and says they are
// handled, so that their messages are committed: the number taken.
extern "C" __attribute__((visibility("default"))) long hostTakeRows(int max) {
  if (!g_buffer) return 0;
  const long taken = long(g_buffer->take(max).size());
  g_buffer->acknowledge();
  return taken;
}
