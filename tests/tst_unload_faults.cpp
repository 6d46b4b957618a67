// Unloading the module where a host meets it going wrong: while the
// consumer is slow to close, and when the host uses std::string as a
// metatype too. Each case runs in a host program of its own
// (quorvel-unloading-host) with a deadline: an unload that hangs is killed
// there and fails the test, a crash after it is the child's, and every case
// starts from an empty metatype registry, which is process-wide.
#include "ChildProcess.h"

#include <QtTest>


namespace {

// Far longer than a case takes (a few seconds) on a slow machine.
constexpr int kDeadlineMs = 30000;

ChildOutcome runHost(const QString &mode, int deadlineMs = kDeadlineMs) {
  return runChild(QStringLiteral(QUORVEL_UNLOADING_HOST), {mode}, deadlineMs);
}

}  // namespace

class TestUnloadFaults : public QObject {
  Q_OBJECT

 private slots:
  void unloadReturnsWhileTheConsumerIsSlowToClose();
  void theHostsStringTypeWorksAfterTheUnload_data();
  void theHostsStringTypeWorksAfterTheUnload();
  void unloadAfterCommitsWereLeftUnanswered();
  void unloadLetsAPollThreadGoThatWaitsForAFullBuffer();
  void unloadEndsTheRetryToConnect_data();
  void unloadEndsTheRetryToConnect();
};

// dlclose returns once the consumer has closed, and then the module is gone
// and so is the consumer (the host program checks the last two). The wait
// is logged once, with how long it took.
void TestUnloadFaults::unloadReturnsWhileTheConsumerIsSlowToClose() {
  const ChildOutcome outcome = runHost(QStringLiteral("slow-close"));
  QVERIFY2(outcome.succeeded(), qPrintable(outcome.describe()));
  QCOMPARE(outcome.output.count("unloading the module waited"), 1);
  qInfo("the host ended after %lld ms", static_cast<long long>(outcome.elapsedMs));
}

void TestUnloadFaults::theHostsStringTypeWorksAfterTheUnload_data() {
  QTest::addColumn<QString>("order");
  // Registered before the module: the host's type, and the module unloads.
  QTest::newRow("host-first") << "host-first";
  // Registered after the module's own registration: the module may stay
  // loaded so that the type's functions are still there.
  QTest::newRow("module-first") << "module-first";
}

// After the unload, the host copies a std::string through the metatype and
// through a queued signal of its own.
void TestUnloadFaults::theHostsStringTypeWorksAfterTheUnload() {
  QFETCH(QString, order);
  const ChildOutcome outcome = runHost(order);
  QVERIFY2(outcome.succeeded(), qPrintable(outcome.describe()));
}

// Loops that left while their commits' answers were slow (3 s): the unload
// waits for those callbacks, which later libraries make once the answers
// come. A case takes about 4 s; a hang is killed at 15 s.
void TestUnloadFaults::unloadAfterCommitsWereLeftUnanswered() {
  const ChildOutcome outcome = runHost(QStringLiteral("slow-commits"), 15000);
  QVERIFY2(outcome.succeeded(), qPrintable(outcome.describe()));
  qInfo("the host ended after %lld ms", static_cast<long long>(outcome.elapsedMs));
}

// The host leaves its agent and a full buffered receiver behind: only the
// unload can end the poll thread's wait for room. A hang is killed at 15 s.
void TestUnloadFaults::unloadLetsAPollThreadGoThatWaitsForAFullBuffer() {
  const ChildOutcome outcome = runHost(QStringLiteral("full-buffer"), 15000);
  QVERIFY2(outcome.succeeded(), qPrintable(outcome.describe()));
}

void TestUnloadFaults::unloadEndsTheRetryToConnect_data() {
  QTest::addColumn<QString>("mode");
  // dlclose cuts the wait between attempts short (the host requires < 1 s).
  QTest::newRow("waiting") << "retry-waiting";
  // dlclose returns once the attempt inside the client library has (2 s),
  // and its connection is closed.
  QTest::newRow("connecting") << "retry-connecting";
  // dlclose comes as the retry hands a connection over (a host's log
  // handler holds it there): it returns, and the loop that the retry ran is
  // gone with its consumer.
  QTest::newRow("handing-over") << "retry-handing-over";
}

void TestUnloadFaults::unloadEndsTheRetryToConnect() {
  QFETCH(QString, mode);
  const ChildOutcome outcome = runHost(mode, 15000);
  QVERIFY2(outcome.succeeded(), qPrintable(outcome.describe()));
  qInfo("the host ended after %lld ms", static_cast<long long>(outcome.elapsedMs));
}

QTEST_GUILESS_MAIN(TestUnloadFaults)
#include "tst_unload_faults.moc"
