// Runs one of the tests' programs as a child process with a deadline, so
// that a scenario which hangs fails its test instead of hanging it, and one
// which takes its process down does not take the test with it. A child still
// running at the deadline is killed.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

struct ChildOutcome {
  bool started = false;
  bool finished = false;  // ended by itself before the deadline
  QProcess::ExitStatus status = QProcess::NormalExit;
  int exitCode = -1;  // for a crash, the signal that ended it
  qint64 elapsedMs = 0;
  QByteArray output;  // its standard output and error, merged

  bool succeeded() const { return finished && status == QProcess::NormalExit && exitCode == 0; }

  // How it ended and what it printed, for a failure message.
  QString describe() const {
    QString how;
    if (!started)
      how = QStringLiteral("the child did not start");
    else if (!finished)
      how = QStringLiteral("the child was still running at its deadline, after %1 ms, and was killed").arg(elapsedMs);
    else if (status == QProcess::CrashExit)
      how = QStringLiteral("the child crashed (signal %1) after %2 ms").arg(exitCode).arg(elapsedMs);
    else
      how = QStringLiteral("the child exited with code %1 after %2 ms").arg(exitCode).arg(elapsedMs);
    return how + QStringLiteral("; its output:\n") + QString::fromLocal8Bit(output);
  }
};

inline ChildOutcome runChild(const QString &program, const QStringList &arguments, int deadlineMs,
                             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
  ChildOutcome outcome;
  QProcess child;
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.setProcessEnvironment(environment);
  QElapsedTimer timer;
  timer.start();
  child.start(program, arguments);
  outcome.started = child.waitForStarted();
  if (!outcome.started) {
    outcome.output = child.errorString().toLocal8Bit();
    return outcome;
  }
  outcome.finished = child.waitForFinished(deadlineMs);
  outcome.elapsedMs = timer.elapsed();
  if (!outcome.finished) {
    child.kill();
    child.waitForFinished(5000);
  }
  outcome.status = child.exitStatus();
  outcome.exitCode = child.exitCode();
  outcome.output = child.readAll();
  return outcome;
}
