// A host program that unloads the module while the answer to a commit is
// still due, for the commit rules' unload case:
//
//   quorvel-unload-commit-host DELAY_MS
//
// The server answers commits DELAY_MS after they were made. The host loads
// the host library (and with it the module), receives a row, and unloads it
// at once, with its loop still running: dlclose has to return within its
// bound whatever the library's generation does with the answer. A library
// that never calls back once the consumer is closed (before 3.3.3) leaves
// nothing to wait for; a later one calls back, and unloading waits for it
// within its bound. Like a host that uses the module through a plug-in of
// its own, it links Qt and the client library but not the module; it
// registers std::string itself, so that the module unloads. Exits 0 when
// all went as it should.
#include "HostSteps.h"
#include "NumberedRows.h"
#include "taos_standin.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaType>

#include <cstdlib>
#include <string>

#include <dlfcn.h>

using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::string)

const char *const kHostName = "unload-commit host";

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  REQUIRE(argc == 2);
  const auto delay = std::chrono::milliseconds(std::atoll(argv[1]));
  qRegisterMetaType<std::string>("std::string");
  standin::createTopic("meters", 1);
  void *host = dlopen(QUORVEL_UNLOAD_HOST, RTLD_NOW | RTLD_LOCAL);
  REQUIRE(host);
  auto start = reinterpret_cast<void (*)(const char *, const char *)>(dlsym(host, "hostStart"));
  auto rows = reinterpret_cast<long (*)()>(dlsym(host, "hostRows"));
  REQUIRE(start && rows);
  start("meters", standin::rootPassword().c_str());
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  standin::delayCommitCallbacks(delay);
  const size_t commitsBefore = standin::journal("tmq_commit_async").size();
  REQUIRE(standin::publish("meters", numbered(0)));
  REQUIRE(waitUntil([&] { return rows() > 0 && standin::journal("tmq_commit_async").size() > commitsBefore; }));
  step("unloading while the commit's answer is due");
  QElapsedTimer timer;
  timer.start();
  REQUIRE(dlclose(host) == 0);
  const qint64 took = timer.elapsed();
  std::fprintf(stderr, "%s: dlclose returned after %lld ms\n", kHostName, static_cast<long long>(took));
  // Within the bound of a loop's leaving and of the wait for callbacks.
  REQUIRE(took < 5000);
  REQUIRE(!dlopen(QUORVEL_MODULE, RTLD_NOW | RTLD_NOLOAD));
  return 0;
}
