// What of a consumer's messages the commit queue commits, and when: in the
// order they were polled, never past a row that a receiver holds or let
// go, and, where a commit stores the vgroup's current position (3.0), never
// past a later message of the vgroup that is held. Each case polls one-row
// messages from a real consumer of the stand-in, one at a time as a loop
// does, hands them to the queue as delivered, held or not delivered, lets
// the held rows be handled or dropped, retires the queue and reads the
// group's committed offset from the server.
#include "CommitQueue.h"
#include "GenerationRows.h"
#include "Log.h"
#include "NumberedRows.h"
#include "Settings.h"
#include "taos_standin.h"

#include <QtTest>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using quorvel::CommitQueue;
using quorvel::Consumer;
using quorvel::MessageReceipt;
using quorvel::RowHold;

namespace {

const std::string kGroup = "queue-group";
const std::string kTopic = "meters";
// What a case expects the group to have committed: nothing, the start of
// the first message, or the end of the message with this index.
constexpr int kNothing = -2;
constexpr int kStartOfFirst = -1;

Consumer subscribedConsumer() {
  quorvel::ConsumerSettings settings;
  const tagSetup setup = localSettings();
  settings.host = setup.addr;
  settings.user = setup.user;
  settings.password = setup.password;
  settings.group = kGroup;
  settings.clientId = "queue-client";
  std::string reason;
  Consumer consumer = Consumer::create(settings, &reason);
  if (!consumer) qWarning() << "no consumer:" << reason.c_str();
  const quorvel::TopicListHandle topics = quorvel::topicListOf({kTopic});
  if (consumer && consumer.subscribe(topics.get()) != 0) return Consumer();
  return consumer;
}

// The next message the consumer polls, waited for poll by poll.
quorvel::ResultHandle nextMessage(Consumer &consumer) {
  for (int polls = 0; polls < 100; ++polls) {
    quorvel::PollOutcome outcome = consumer.poll(100ms);
    if (outcome.message) return std::move(outcome.message);
  }
  return quorvel::ResultHandle();
}

}  // namespace

class TestCommitQueue : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void commitsFollowWhatIsHandled_data();
  void commitsFollowWhatIsHandled();
};

void TestCommitQueue::init() {
  standin::reset();
  QVERIFY(standin::runSql("CREATE DATABASE power"));
  standin::createTopic(kTopic, 1);
}

void TestCommitQueue::commitsFollowWhatIsHandled_data() {
  // One letter per message, in the order polled: d delivered, h delivered
  // and held by a receiver, n not delivered (no receiver took its rows).
  QTest::addColumn<QString>("messages");
  // One letter per held message, in order: c handled, x let go unhandled,
  // k still held when the queue retires.
  QTest::addColumn<QString>("holds");
  // What commitSettled() says once the holds have ended as told.
  QTest::addColumn<bool>("settled");
  // What is committed after the queue retired, where a commit stores the
  // message's end (3.1 on) and where it stores the vgroup's current
  // position (3.0).
  QTest::addColumn<int>("committedByEnd");
  QTest::addColumn<int>("committedByPosition");
  // Whether the queue settles (polls nothing until held rows are handled)
  // because a vgroup's commit is held back.
  QTest::addColumn<bool>("settlesByEnd");
  QTest::addColumn<bool>("settlesByPosition");

  QTest::newRow("delivered-in-order") << "ddd" << "" << true << 2 << 2 << false << false;
  QTest::newRow("held-row-holds-later-commits") << "dhd" << "k" << true << 0 << 0 << false << false;
  QTest::newRow("held-row-handled") << "dhd" << "c" << true << 2 << 2 << false << false;
  QTest::newRow("held-row-let-go") << "dhd" << "x" << false << 0 << 0 << false << false;
  QTest::newRow("held-row-let-go-first") << "hd" << "x" << false << kNothing << kNothing << false << false;
  // The first held message is handled, the second of its vgroup still held:
  // a commit of the first would pass the second where it stores the
  // vgroup's position, and 3.0 cannot commit an offset of its own.
  QTest::newRow("handled-before-held") << "hh" << "ck" << true << 0 << kNothing << false << true;
  QTest::newRow("both-held-handled") << "hh" << "cc" << true << 1 << 1 << false << false;
  // A message whose rows reached nobody: where the group has no place yet
  // its start becomes it; no later commit passes it.
  QTest::newRow("not-delivered") << "dn" << "" << true << 0 << 0 << false << false;
  QTest::newRow("not-delivered-first") << "n" << "" << true << kStartOfFirst << kNothing << false << false;
  // Retired while a receiver holds the only message: its start is kept
  // where the library tells it, so it comes again to the next consumer.
  QTest::newRow("retired-while-held") << "h" << "k" << true << kStartOfFirst << kNothing << false << false;
}

void TestCommitQueue::commitsFollowWhatIsHandled() {
  QFETCH(QString, messages);
  QFETCH(QString, holds);
  QFETCH(bool, settled);
  const bool byPosition = standin::clientGeneration() == standin::ClientGeneration::V3_0;
  int committedThrough;
  bool settles;
  if (byPosition) {
    QFETCH(int, committedByPosition);
    QFETCH(bool, settlesByPosition);
    committedThrough = committedByPosition;
    settles = settlesByPosition;
  } else {
    QFETCH(int, committedByEnd);
    QFETCH(bool, settlesByEnd);
    committedThrough = committedByEnd;
    settles = settlesByEnd;
  }

  Consumer consumer = subscribedConsumer();
  QVERIFY(consumer);
  // The server counts the consumer in once a poll has fixed where it starts.
  for (int polls = 0; polls < 50 && !standin::waitForSubscribers(kTopic, 1, 0ms); ++polls)
    QVERIFY(!consumer.poll(100ms).message);
  QVERIFY(standin::waitForSubscribers(kTopic, 1, 0ms));
  int committed = 0;
  CommitQueue queue(consumer, [&committed] { ++committed; });

  std::vector<int64_t> offsets;
  int32_t vgroup = 0;
  std::vector<RowHold> held;
  for (int i = 0; i < messages.size(); ++i) {
    QVERIFY(standin::publish(kTopic, numbered(i)));
    quorvel::ResultHandle message = nextMessage(consumer);
    QVERIFY(message);
    offsets.push_back(tmq_get_vgroup_offset(message.get()));
    vgroup = tmq_get_vgroup_id(message.get());
    switch (messages[i].toLatin1()) {
      case 'd': QVERIFY(queue.delivered(std::move(message), nullptr)); break;
      case 'h': {
        auto receipt = std::make_shared<MessageReceipt>();
        held.emplace_back(receipt);
        QVERIFY(queue.delivered(std::move(message), receipt));
        break;
      }
      case 'n': queue.notDelivered(message.get()); break;
      default: QFAIL("an unknown letter");
    }
  }
  QCOMPARE(holds.size(), int(held.size()));
  for (int i = 0; i < holds.size(); ++i) {
    if (holds[i] == 'c') held[size_t(i)].confirm();
    if (holds[i] != 'k') held[size_t(i)] = RowHold();
  }
  QCOMPARE(queue.commitSettled(), settled);
  QCOMPARE(queue.beginSettlingAfter(0ms), settles);
  QCOMPARE(queue.settling(), settles);
  QVERIFY2(!queue.retire(5s), "commits still unanswered");
  QVERIFY(!queue.settling());
  held.clear();

  // One version per one-row message: 3.0 tells a message's end, later
  // generations its start.
  const auto endOf = [&](int index) { return byPosition ? offsets[size_t(index)] : offsets[size_t(index)] + 1; };
  const std::optional<int64_t> stored = standin::committedOffset(kGroup, kTopic, vgroup);
  if (committedThrough == kNothing) {
    QVERIFY2(!stored, qPrintable(QString::number(stored.value_or(0))));
    QCOMPARE(committed, 0);
  } else {
    const int64_t expected = committedThrough == kStartOfFirst ? endOf(0) - 1 : endOf(committedThrough);
    QVERIFY(stored);
    QCOMPARE(*stored, expected);
  }
}

QTEST_GUILESS_MAIN(TestCommitQueue)
#include "tst_commit_queue.moc"
