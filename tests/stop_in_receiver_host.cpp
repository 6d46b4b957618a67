// A host whose receiver, connected to sigEvent with Qt::DirectConnection,
// stops the engine's poll loops from inside the signal, so on the poll
// thread, at the first row of a message of five; for the fault test, which
// runs it with a deadline. stopLoops must return there; the loop must then
// end without delivering or committing the rest of that message, and a new
// Subscribe must start a loop that delivers all five rows again. It says
// each step on its standard error, and exits 0 when all went as it should.
#include "HostSteps.h"
#include "NumberedRows.h"
#include "Quorvel.h"
#include "Settings.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

const char *const kHostName = "stop-in-receiver host";

namespace {

constexpr int kRows = 5;


// One message of the rows {"n":0} to {"n":4}.
standin::Message numberedRows() {
  standin::Block block{{standin::field("n", TSDB_DATA_TYPE_INT)}, {}};
  for (int n = 0; n < kRows; ++n) block.rows.push_back({standin::int32Cell(n)});
  return {block};
}

// The commits that named a message, or an offset past the start of the
// topic's one vgroup; the loop's commit of where it starts (the consumer's
// positions as a whole, or offset 0 of the vgroup) names neither.
size_t messageCommits() {
  size_t commits = 0;
  for (const char *call : {"tmq_commit_sync", "tmq_commit_async"})
    for (const standin::JournalEntry &entry : standin::journal(call))
      if (entry.args.size() > 1 && entry.args[1] != "all") ++commits;
  for (const char *call : {"tmq_commit_offset_sync", "tmq_commit_offset_async"})
    for (const standin::JournalEntry &entry : standin::journal(call))
      if (entry.args.size() < 4 || entry.args[3] != "0") ++commits;
  return commits;
}

class Receiver {
 public:
  // Rows go to the first loop's list until the host starts the second loop.
  std::atomic<bool> secondLoop{false};
  std::atomic<bool> stopReturned{false};

  void receive(const std::string &msg) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (secondLoop) {
      m_second.push_back(numberOf(msg));
      return;
    }
    m_first.push_back(numberOf(msg));
    if (m_first.size() > 1) return;
    guard.unlock();
    step("the first row arrived; the receiver stops the loops");
    objTD.stopLoops();
    step("stopLoops returned in the receiver");
    stopReturned = true;
  }
  std::vector<int> first() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_first;
  }
  std::vector<int> second() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_second;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<int> m_first, m_second;
};

int run() {
  standin::createTopic("meters", 1);
  Receiver receiver;  // outlives the agent, which may deliver to it until it goes
  Quorvel agent;
  QObject::connect(
      &agent, &Quorvel::sigEvent, &agent, [&](const std::string &, const std::string &msg) { receiver.receive(msg); },
      Qt::DirectConnection);
  agent.Connect(localSettings(""));
  agent.Subscribe({"meters"});
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  REQUIRE(standin::publish("meters", numberedRows()));
  step("published one message of 5 rows; waiting for stopLoops to return in the receiver");
  REQUIRE(waitUntil([&] { return receiver.stopReturned.load(); }, 60s));  // a hang meets the test's deadline first

  // The loop ends as the receiver returns: its consumer closes.
  REQUIRE(waitUntil([] { return standin::liveCounts().consumers == 0; }));
  step("the first loop has ended");
  REQUIRE(receiver.first() == std::vector<int>{0});
  REQUIRE(messageCommits() == 0);

  // A new loop resumes where the group committed last: before the message.
  receiver.secondLoop = true;
  agent.Subscribe({"meters"});
  REQUIRE(waitUntil([&] { return receiver.second().size() >= size_t(kRows); }));
  objTD.stopLoops();
  REQUIRE(receiver.second() == range(0, kRows));
  step("the new loop delivered the 5 rows again");
  return 0;
}

}  // namespace

// The receiver ends the process from inside the signal, on the poll thread:
// the module's static objects go while that loop is still in the call.
int exitInReceiver() {
  standin::createTopic("meters", 1);
  Quorvel agent;
  QObject::connect(
      &agent, &Quorvel::sigEvent, &agent,
      [](const std::string &, const std::string &) {
        step("the first row arrived; the receiver ends the process");
        std::exit(0);
      },
      Qt::DirectConnection);
  agent.Connect(localSettings(""));
  agent.Subscribe({"meters"});
  REQUIRE(standin::waitForSubscribers("meters", 1, 10s));
  REQUIRE(standin::publish("meters", numberedRows()));
  std::promise<void>().get_future().wait();  // until the receiver ends the process; a hang meets the test's deadline
  return 1;
}

//   quorvel-stop-in-receiver-host [exit]
int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "exit") return exitInReceiver();
  return run();
}
