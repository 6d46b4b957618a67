// A host program that loads the host library (and with it the module) with
// dlopen, starts it and unloads it again, for the unload tests that need a
// process of their own: one that may hang or crash, or that depends on what
// the process-wide metatype registry held before.
//
//   quorvel-unloading-host slow-close    the consumer takes 2 s to close as the module is unloaded
//   quorvel-unloading-host host-first    the host registers std::string before it loads the module
//   quorvel-unloading-host module-first  the host registers std::string after the module has
//   quorvel-unloading-host slow-commits  the loops leave while their commits' answers take 3 s,
//                                        then the module is unloaded
//   quorvel-unloading-host full-buffer   the module is unloaded while its poll thread waits for
//                                        room in a full buffered receiver that nobody takes from
//   quorvel-unloading-host retry-waiting     the server is not up; the module is unloaded while
//                                            it waits to connect again
//   quorvel-unloading-host retry-connecting  the same while an attempt is inside the client
//                                            library, which takes 2 s to answer it
//   quorvel-unloading-host retry-handing-over  the same once an attempt has connected, while the
//                                              retry hands its connection over
//   quorvel-unloading-host mid-CASE      the module is unloaded in the middle of one of the cases
//                                        of the generation matrix: idle, pause, drop,
//                                        failed-subscription, rebalance, buffered-commit
//
// Like a host that uses the module through a plug-in of its own, it links
// Qt and the client library (the stand-in, which plays the server) but not
// the module. It says each step on its standard error, and exits 0 when all
// went as it should.
#include "HostSteps.h"
#include "NumberedRows.h"
#include "taos_standin.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <dlfcn.h>

using namespace std::chrono_literals;

// The host's own declaration: queued connections and QVariant of the host
// use std::string through it.
Q_DECLARE_METATYPE(std::string)

const char *const kHostName = "unloading host";

namespace {

// Emits a signal of the host's own that carries a std::string.
class TextSender : public QObject {
  Q_OBJECT

 signals:
  void text(const std::string &text);
};


bool moduleLoaded() { return dlopen(QUORVEL_MODULE, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

void registerStringType() { qRegisterMetaType<std::string>("std::string"); }

using StartFunction = void (*)(const char *topic, const char *password);
using RowsFunction = long (*)();

// The consumer takes 2 s to close when the module is unloaded, longer than
// the module waits for a close before it goes on without it.
int unloadWhileTheConsumerIsSlowToClose() {
  registerStringType();
  standin::createTopic("meters", 1);
  void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  auto start = reinterpret_cast<StartFunction>(dlsym(host, "hostStart"));
  REQUIRE(start);
  start("meters", standin::rootPassword().c_str());
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  standin::delayCalls(standin::Call::TmqConsumerClose, 2s);
  step("unloading while the consumer takes 2 s to close");
  REQUIRE(dlclose(host) == 0);
  step("dlclose returned");
  REQUIRE(!moduleLoaded());
  REQUIRE(standin::liveCounts().consumers == 0);
  return 0;
}

// The server takes 3 s to answer commits, longer than a leaving loop waits
// for their callbacks: the loops leave with commits unanswered (their
// consumers close meanwhile), and then the module is unloaded, which waits
// for those callbacks. A 3.0 library never makes them once the consumer is
// closed; later ones make them, with a null consumer.
int unloadAfterCommitsWereLeftUnanswered() {
  registerStringType();
  standin::createTopic("meters", 1);
  void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  auto start = reinterpret_cast<StartFunction>(dlsym(host, "hostStart"));
  auto rows = reinterpret_cast<RowsFunction>(dlsym(host, "hostRows"));
  auto stopLoops = reinterpret_cast<void (*)()>(dlsym(host, "hostStopLoops"));
  REQUIRE(start && rows && stopLoops);
  start("meters", standin::rootPassword().c_str());
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  standin::delayCommitCallbacks(3s);
  REQUIRE(standin::publish("meters", numbered(0)));
  REQUIRE(waitUntil([&] { return rows() > 0; }));
  step("the loops leave with a commit unanswered");
  stopLoops();
  step("unloading");
  REQUIRE(dlclose(host) == 0);
  step("dlclose returned");
  REQUIRE(!moduleLoaded());
  return 0;
}

// A buffered receiver of 5 rows is full, its poll thread waits for room,
// and the host unloads the module without deleting its agent or buffer:
// the unload ends that wait, and returns.
int unloadWhileABufferIsFull() {
  registerStringType();
  standin::createTopic("meters", 1);
  void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  auto start = reinterpret_cast<void (*)(const char *, const char *, int)>(dlsym(host, "hostStartBuffered"));
  auto waiting = reinterpret_cast<RowsFunction>(dlsym(host, "hostRowsWaiting"));
  REQUIRE(start && waiting);
  start("meters", standin::rootPassword().c_str(), 5);
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  for (int n = 0; n < 20; ++n) REQUIRE(standin::publish("meters", numbered(n)));
  REQUIRE(waitUntil([&] { return waiting() == 5; }));
  // The poll thread goes on to the sixth row and waits for room: no event
  // tells when it is there, so it is given time.
  std::this_thread::sleep_for(100ms);
  step("unloading while the poll thread waits for room in the buffer");
  REQUIRE(dlclose(host) == 0);
  step("dlclose returned");
  REQUIRE(standin::liveCounts().consumers == 0);
  return 0;
}

// The server is not up when the host starts (it answers at another port),
// so the module keeps trying to connect. Unloading ends that: at once while
// it waits between attempts; after the attempt while one is inside the
// client library (the module's code must stay until it returns), which
// closes the connection it gets.
std::atomic<bool> g_connectingAgain{false};
QtMessageHandler g_previousHandler = nullptr;
void watchForAttempts(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (message.contains(QLatin1String("connecting again"))) g_connectingAgain.store(true);
  if (g_previousHandler) g_previousHandler(type, context, message);
}

// Loads the host (into `host`) with `watch` as the message handler and
// lets it start while the server answers at another port, so that the
// module retries. 0, or 1 after a failed step (as REQUIRE returns).
int startHostWhileTheServerIsAway(QtMessageHandler watch, void *&host) {
  registerStringType();
  g_previousHandler = qInstallMessageHandler(watch);
  standin::createTopic("meters", 1);
  standin::setServerPort(6041);
  host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  auto start = reinterpret_cast<StartFunction>(dlsym(host, "hostStart"));
  REQUIRE(start);
  start("meters", standin::rootPassword().c_str());
  return 0;
}

// Unloads the host and checks that the module is gone with nothing of the
// client library left open; `took` is how long dlclose took. 0, or 1 after
// a failed step.
int unloadLeavingNothingOpen(void *host, std::chrono::milliseconds &took) {
  const auto began = std::chrono::steady_clock::now();
  REQUIRE(dlclose(host) == 0);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::fprintf(stderr, "unloading host: dlclose returned after %lld ms\n", static_cast<long long>(took.count()));
  REQUIRE(!moduleLoaded());
  REQUIRE(standin::liveCounts().connections == 0);
  REQUIRE(standin::liveCounts().consumers == 0);
  qInstallMessageHandler(g_previousHandler);
  return 0;
}

int unloadWhileRetryingToConnect(bool attemptUnderWay) {
  void *host = nullptr;
  if (const int failed = startHostWhileTheServerIsAway(watchForAttempts, host)) return failed;
  REQUIRE(standin::liveCounts().connections == 0);
  if (attemptUnderWay) {
    standin::delayCalls(standin::Call::TaosConnect, 2s);
    REQUIRE(waitUntil([] { return g_connectingAgain.load(); }));
    standin::setServerPort(0);  // the attempt under way will connect
    step("unloading while an attempt to connect takes 2 s");
  } else {
    step("unloading while the module waits to connect again");
  }
  std::chrono::milliseconds took{};
  if (const int failed = unloadLeavingNothingOpen(host, took)) return failed;
  // The wait between attempts is cut short; an attempt is waited for, no longer.
  REQUIRE(took < (attemptUnderWay ? 10s : 1s));
  return 0;
}

// The server comes up while the module retries; a host's message handler
// takes its time over the line that says the retry has connected (it holds
// the retry there, as a slow log would). The module is unloaded meanwhile:
// the retry's thread then runs the poll loop, or leaves, and unloading
// returns; a new thread would have waited for the dynamic loader's lock,
// which unloading holds, and unloading for that thread.
std::atomic<bool> g_handingOver{false};
void slowOverTheConnectedLine(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (message.contains(QLatin1String("connected to host"))) {
    g_handingOver.store(true);
    std::this_thread::sleep_for(500ms);
  }
  if (g_previousHandler) g_previousHandler(type, context, message);
}

int unloadWhileTheRetryHandsOver() {
  void *host = nullptr;
  if (const int failed = startHostWhileTheServerIsAway(slowOverTheConnectedLine, host)) return failed;
  standin::setServerPort(0);  // the next attempt connects
  REQUIRE(waitUntil([] { return g_handingOver.load(); }));
  step("unloading while the retry hands its connection over");
  std::chrono::milliseconds took{};
  return unloadLeavingNothingOpen(host, took);
}

// The host uses std::string as a metatype after the module is gone: the
// type it registered, or found registered, must still work.
int useTheStringTypeAfterAnUnload(bool hostFirst) {
  if (hostFirst) registerStringType();
  standin::createTopic("meters", 1);
  void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  if (!hostFirst) {
    std::fprintf(stderr, "unloading host: the module has %sregistered std::string before the host\n",
                 QMetaType::type("std::string") == QMetaType::UnknownType ? "not " : "");
    registerStringType();
  }
  auto start = reinterpret_cast<StartFunction>(dlsym(host, "hostStart"));
  auto rows = reinterpret_cast<RowsFunction>(dlsym(host, "hostRows"));
  REQUIRE(start && rows);
  start("meters", standin::rootPassword().c_str());
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  REQUIRE(standin::publish("meters", numbered(0)));
  REQUIRE(waitUntil([&] { return rows() > 0; }));
  REQUIRE(dlclose(host) == 0);
  step("unloaded");
  // Having registered nothing, the module has nothing that outlives it.
  if (hostFirst) REQUIRE(!moduleLoaded());

  const int type = QMetaType::type("std::string");
  REQUIRE(type != QMetaType::UnknownType);
  const std::string text = "a text of the host's";
  step("copying a std::string through the metatype");
  void *copy = QMetaType::create(type, &text);
  REQUIRE(copy && *static_cast<std::string *>(copy) == text);
  QMetaType::destroy(type, copy);
  step("sending a std::string through a queued signal of the host's");
  TextSender sender;
  QObject receiver;
  std::string received;
  QObject::connect(
      &sender, &TextSender::text, &receiver, [&](const std::string &value) { received = value; }, Qt::QueuedConnection);
  emit sender.text(text);
  QCoreApplication::sendPostedEvents();
  REQUIRE(received == text);
  return 0;
}

// The module is unloaded in the middle of a case of the generation matrix
// (the client library's generation is the setting's): dlclose returns, the
// module is gone, and no consumer that could be closed is left.
int unloadInTheMiddleOf(const std::string &what) {
  registerStringType();
  REQUIRE(standin::runSql("CREATE DATABASE power"));
  REQUIRE(standin::runSql("CREATE TABLE power.other (ts TIMESTAMP, v INT)"));
  standin::createTopic("meters", what == "rebalance" ? 2 : 1, "power");
  void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  auto start = reinterpret_cast<StartFunction>(dlsym(host, "hostStart"));
  auto startBuffered = reinterpret_cast<void (*)(const char *, const char *, int)>(dlsym(host, "hostStartBuffered"));
  auto rows = reinterpret_cast<RowsFunction>(dlsym(host, "hostRows"));
  auto waiting = reinterpret_cast<RowsFunction>(dlsym(host, "hostRowsWaiting"));
  auto takeRows = reinterpret_cast<long (*)(int)>(dlsym(host, "hostTakeRows"));
  auto startAnother = reinterpret_cast<void (*)()>(dlsym(host, "hostStartAnotherLoop"));
  auto stopLoops = reinterpret_cast<void (*)()>(dlsym(host, "hostStopLoops"));
  REQUIRE(start && startBuffered && rows && waiting && takeRows && startAnother && stopLoops);
  const std::string password = standin::rootPassword();
  if (what == "idle") {
    start("meters", password.c_str());
    REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
    REQUIRE(standin::waitForPolls(std::string(), standin::pollCount() + 10, 10s));
  } else if (what == "pause") {
    start("meters", password.c_str());
    REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
    for (int n = 0; n < 20; ++n) REQUIRE(standin::publish("meters", numbered(n)));
    REQUIRE(waitUntil([&] { return rows() == 20; }));
    for (int n = 0; n < 10; ++n) {
      REQUIRE(standin::runSql("INSERT INTO power.other VALUES (" + std::to_string(1700000000000LL + n) + ", 1)"));
      REQUIRE(standin::waitForPolls(std::string(), standin::pollCount() + 1, 10s));
    }
  } else if (what == "drop") {
    standin::setConsumerDefaults(100ms, 300s);
    start("meters", password.c_str());
    REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
    REQUIRE(standin::publish("meters", numbered(0)));
    REQUIRE(waitUntil([&] { return rows() == 1; }));
    standin::serverOutage(300ms);  // outlasts the session: the server drops the consumer
    REQUIRE(standin::waitForPolls(std::string(), standin::pollCount() + 3, 30s));
  } else if (what == "failed-subscription") {
    standin::failCall(standin::Call::TmqSubscribe, standin::kCodeConnectionRefused, "", 0, -1);
    start("meters", password.c_str());
    REQUIRE(waitUntil([] { return !standin::journal("tmq_subscribe").empty(); }));
  } else if (what == "rebalance") {
    standin::delayCommitCallbacks(2s);
    start("meters", password.c_str());
    REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
    for (int n = 0; n < 40; ++n) REQUIRE(standin::publish("meters", numbered(n), n % 2));
    REQUIRE(waitUntil([&] { return rows() == 40; }));
    startAnother();  // unloaded while the group shares its vgroups out again
  } else if (what == "buffered-commit") {
    standin::delayCommitCallbacks(2s);
    startBuffered("meters", password.c_str(), 100);
    REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
    for (int n = 0; n < 20; ++n) REQUIRE(standin::publish("meters", numbered(n)));
    REQUIRE(waitUntil([&] { return waiting() == 20; }));
    REQUIRE(takeRows(10) == 10);  // committed, with the answer 2 s away
    REQUIRE(standin::waitForPolls(std::string(), standin::pollCount() + 1, 10s));
    step("the loops leave with the commit unanswered");
    stopLoops();
  } else {
    std::fprintf(stderr, "unloading host: no case %s\n", what.c_str());
    return 2;
  }
  step("unloading");
  REQUIRE(dlclose(host) == 0);
  step("dlclose returned");
  REQUIRE(!moduleLoaded());
  const standin::LiveCounts live = standin::liveCounts();
  REQUIRE(live.consumers - live.strandedConsumers == 0);
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  const char *mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "slow-close") == 0) return unloadWhileTheConsumerIsSlowToClose();
  if (std::strcmp(mode, "host-first") == 0) return useTheStringTypeAfterAnUnload(true);
  if (std::strcmp(mode, "module-first") == 0) return useTheStringTypeAfterAnUnload(false);
  if (std::strcmp(mode, "slow-commits") == 0) return unloadAfterCommitsWereLeftUnanswered();
  if (std::strcmp(mode, "full-buffer") == 0) return unloadWhileABufferIsFull();
  if (std::strcmp(mode, "retry-waiting") == 0) return unloadWhileRetryingToConnect(false);
  if (std::strcmp(mode, "retry-connecting") == 0) return unloadWhileRetryingToConnect(true);
  if (std::strcmp(mode, "retry-handing-over") == 0) return unloadWhileTheRetryHandsOver();
  if (std::strncmp(mode, "mid-", 4) == 0) return unloadInTheMiddleOf(mode + 4);
  std::fprintf(stderr, "usage: %s slow-close|host-first|module-first|slow-commits|full-buffer|retry-waiting|"
               "retry-connecting|retry-handing-over|mid-CASE\n", argv[0]);
  return 2;
}

#include "unloading_host.moc"
