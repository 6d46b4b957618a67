// The soak: 8 poll loops of the module over 4 topics while the stand-in
// publishes numbered rows, with a receiver of sigEvent that checks every row.
// Loops join the group and, now and then, all leave and come back while rows
// flow (--steady keeps the same loops). Prints rows published and delivered,
// and those lost, doubled (a vgroup that changes hands starts at the group's
// last commit) and out of order within the module's consumer group, the rate
// and the resident memory; exits non-zero when a row was lost or came out of
// order.
//
//   quorvel-soak [--rows N] [--loops N] [--steady]
#include "Quorvel.h"
#include "ResidentMemory.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <QCoreApplication>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTopics = 4;
constexpr int kPartitions = 4;
constexpr int kRowsPerMessage = 100;
// The publisher waits while this many rows are published and not delivered,
// as a server's producers are held back by a consumer that falls behind.
constexpr long long kBacklogLimit = 200000;

std::string topicName(int topic) { return "soak" + std::to_string(topic); }

// A member of a row's text written as "name":digits.
bool numberAfter(const std::string &text, const char *key, long long &value) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return false;
  char *end = nullptr;
  value = std::strtoll(text.c_str() + at + std::strlen(key), &end, 10);
  return end && (*end == ',' || *end == '}');
}

// What the receiver saw, per topic and partition.
class Tally {
 public:
  explicit Tally(long long rowsPerTopic) {
    for (auto &topic : m_topics) topic.seen.assign(size_t(rowsPerTopic), 0);
  }

  void count(const std::string &topic, const std::string &text) {
    long long seq = -1, part = -1;
    const int index = topic.size() == 5 ? topic[4] - '0' : -1;
    if (index < 0 || index >= kTopics || !numberAfter(text, "\"seq\":", seq) || !numberAfter(text, "\"part\":", part) ||
        part < 0 || part >= kPartitions) {
      ++m_malformed;
      return;
    }
    Topic &t = m_topics[size_t(index)];
    std::lock_guard<std::mutex> guard(t.lock);
    if (seq < 0 || size_t(seq) >= t.seen.size()) {
      ++m_malformed;
      return;
    }
    ++m_delivered;
    if (t.seen[size_t(seq)]++) {
      ++m_doubled;  // a row delivered again, from a commit on
      return;
    }
    // Rows of one partition were published in the order of their numbers;
    // the first delivery of each keeps that order.
    long long &last = t.lastInPartition[size_t(part)];
    if (seq < last) ++m_outOfOrder;
    last = std::max(last, seq);
  }

  long long delivered() const { return m_delivered; }
  long long doubled() const { return m_doubled; }
  long long outOfOrder() const { return m_outOfOrder; }
  long long malformed() const { return m_malformed; }
  long long distinct() {
    long long n = 0;
    for (Topic &t : m_topics) {
      std::lock_guard<std::mutex> guard(t.lock);
      for (uint8_t seen : t.seen) n += seen != 0;
    }
    return n;
  }

 private:
  struct Topic {
    std::mutex lock;
    std::vector<uint8_t> seen;
    std::array<long long, kPartitions> lastInPartition{-1, -1, -1, -1};
  };
  std::array<Topic, kTopics> m_topics;
  std::atomic<long long> m_delivered{0}, m_doubled{0}, m_outOfOrder{0}, m_malformed{0};
};

standin::Message numberedRows(long long firstSeq, int partition) {
  using namespace standin;
  Block block{{field("seq", TSDB_DATA_TYPE_BIGINT), field("part", TSDB_DATA_TYPE_INT), field("ts", TSDB_DATA_TYPE_TIMESTAMP),
               field("current", TSDB_DATA_TYPE_FLOAT), field("location", TSDB_DATA_TYPE_VARCHAR)},
              {}};
  for (long long seq = firstSeq; seq < firstSeq + kRowsPerMessage; ++seq)
    block.rows.push_back({int64Cell(seq), int32Cell(partition), int64Cell(1766412000000LL + seq),
                          floatCell(10.0f + float(seq % 100) / 10), textCell("California.SanFrancisco")});
  return {block};
}

}  // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  long long rows = 10000000;
  int loops = 8;
  bool churn = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--steady")) churn = false;
    if (i + 1 < argc && !std::strcmp(argv[i], "--rows")) rows = std::atoll(argv[i + 1]);
    if (i + 1 < argc && !std::strcmp(argv[i], "--loops")) loops = std::atoi(argv[i + 1]);
  }
  // Whole messages, the same number for every topic.
  const long long messagesPerTopic = std::max(1LL, rows / (kRowsPerMessage * kTopics));
  const long long rowsPerTopic = messagesPerTopic * kRowsPerMessage;
  const long long total = rowsPerTopic * kTopics;

  standin::enableJournal(false);
  std::list<std::string> topics;
  for (int t = 0; t < kTopics; ++t) {
    standin::createTopic(topicName(t), kPartitions);
    topics.push_back(topicName(t));
  }
  Tally tally(rowsPerTopic);
  long residentAtStart = 0, residentAtEnd = 0;
  size_t keptAtEnd = 0;  // the messages the stand-in's logs hold at the end
  double seconds = 0;
  {
    Quorvel agent;
    QObject::connect(
        &agent, &Quorvel::sigEvent, &agent,
        [&tally](const std::string &topic, const std::string &msg) { tally.count(topic, msg); }, Qt::DirectConnection);
    agent.Connect(tagSetup{6030, "localhost", "root", standin::rootPassword(), ""});
    agent.Subscribe(topics);
    for (int i = 1; i < loops; ++i) objTD.start();
    for (const std::string &topic : topics)
      if (!standin::waitForSubscribers(topic, loops, std::chrono::seconds(30))) {
        std::fprintf(stderr, "soak: the loops did not subscribe\n");
        return 1;
      }
    residentAtStart = residentBytes() / 1024;

    const auto start = std::chrono::steady_clock::now();
    std::thread publisher([&] {
      for (long long m = 0; m < messagesPerTopic; ++m) {
        const int partition = int(m % kPartitions);
        for (int t = 0; t < kTopics; ++t) {
          while ((m * kTopics + t) * kRowsPerMessage - tally.delivered() > kBacklogLimit)
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // until the backlog is below its limit
          standin::publish(topicName(t), numberedRows(m * kRowsPerMessage, partition), partition);
        }
      }
    });
    // Loops join the group; every fourth round all of them leave and as many
    // come back.
    std::atomic<bool> publishing{true};
    long long rebalances = 0;
    std::thread churner([&] {
      for (int round = 0; churn && publishing; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the churn's pace: a change every 250 ms
        if (!publishing) break;
        if (round % 4 == 3) {
          objTD.stopLoops();
          for (int i = 0; i < loops; ++i) objTD.start();
        } else {
          objTD.start();
        }
        ++rebalances;
      }
    });
    publisher.join();
    publishing = false;
    churner.join();
    if (churn) std::printf("soak: %lld times loops joined or all left and came back\n", rebalances);
    // Wait for the last rows; a stall of ten seconds ends the wait.
    long long before = -1;
    auto lastProgress = std::chrono::steady_clock::now();
    while (tally.delivered() < total && std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // looks at the tally now and then
      if (tally.delivered() != before) {
        before = tally.delivered();
        lastProgress = std::chrono::steady_clock::now();
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    residentAtEnd = residentBytes() / 1024;
    for (const std::string &topic : topics) keptAtEnd += standin::keptMessages(topic);
    objTD.stopLoops();
  }

  const long long lost = total - tally.distinct();
  std::printf("soak: %d poll loops over %d topics of %d partitions, one consumer group (the module's)\n", loops,
              kTopics, kPartitions);
  std::printf("  rows published  %lld\n  rows delivered  %lld\n  lost            %lld\n  doubled         %lld\n"
              "  out of order    %lld\n  malformed       %lld\n",
              total, tally.delivered(), lost, tally.doubled(), tally.outOfOrder(), tally.malformed());
  std::printf("  rate            %.0f rows/s over %.1f s\n", double(tally.delivered()) / seconds, seconds);
  std::printf("  resident memory %.1f MiB at the start, %.1f MiB at the end\n", residentAtStart / 1024.0,
              residentAtEnd / 1024.0);
  // The stand-in keeps each vgroup's messages as a write-ahead log does,
  // whatever has been read: up to its log limit, part of the figure above.
  std::printf("  the stand-in's logs keep %zu messages at the end (at most %zu per vgroup)\n", keptAtEnd,
              standin::logLimit());
  const bool whole = lost == 0 && tally.outOfOrder() == 0 && tally.malformed() == 0;
  if (!whole) {
    std::printf("  ROWS WERE LOST OR DISORDERED\n");
  } else if (tally.doubled() == 0) {
    std::printf("  no row was lost: every row arrived exactly once, in order within its partition\n");
  } else {
    std::printf("  no row was lost: every row arrived at least once, in order within its partition\n");
  }
  return whole ? 0 : 1;
}
