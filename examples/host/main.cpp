// A small host of the module: a database, a table and a topic over it are
// made through the module's connection, three readings are inserted, and
// the rows that come back are printed by a receiver on the main thread, to
// which they arrive queued. Run it against the stand-in's embedded server
// or a real one on this machine; the root password comes from
// QUORVEL_PASSWORD.
#include <Quorvel.h>
#include <TDengine.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  const QByteArray password = qgetenv("QUORVEL_PASSWORD");
  if (password.isEmpty()) {
    std::fprintf(stderr, "example-host: set QUORVEL_PASSWORD to the server's root password\n");
    return 2;
  }

  Quorvel agent;
  QObject receiver;  // lives on the main thread: rows arrive there queued
  int rows = 0;
  QObject::connect(&agent, &Quorvel::sigEvent, &receiver, [&](const std::string &topic, const std::string &row) {
    std::printf("%s\t%s\n", topic.c_str(), row.c_str());
    if (++rows == 3) app.quit();
  });

  agent.Connect(tagSetup{0, "localhost", "root", password.toStdString(), ""});
  agent.Subscribe({});  // opens the connection that the statements below use
  for (const char *sql : {"CREATE DATABASE IF NOT EXISTS example",
                          "CREATE TABLE IF NOT EXISTS example.meters (ts TIMESTAMP, current FLOAT, voltage INT)",
                          "CREATE TOPIC IF NOT EXISTS example_meters AS SELECT ts, current, voltage FROM example.meters"})
    objTD.exec(QString::fromUtf8(sql));
  // Returns once the new consumer has subscribed and polled: what is
  // inserted from now on arrives.
  agent.Subscribe({"example_meters"});
  for (int i = 0; i < 3; ++i)
    objTD.exec(QStringLiteral("INSERT INTO example.meters VALUES (NOW + %1a, 10.5, %2)").arg(i).arg(220 + i));

  QTimer::singleShot(10000, &app, [&app] {
    std::fprintf(stderr, "example-host: no rows within 10 s\n");
    app.exit(1);
  });
  return app.exec();
}
