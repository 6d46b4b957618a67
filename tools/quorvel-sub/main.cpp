// quorvel-sub: watch TDengine topics through the Quorvel module and print
// every row as it arrives.
#include "Demo.h"
#include "PasswordSource.h"
#include "Quorvel.h"
#include "RowPrinter.h"

#include <taos.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>

namespace {

struct Options {
  tagSetup setup{};
  std::list<std::string> topics;
  qint64 count = 0;
  double seconds = 0;
  bool demo = false;
};

// How long the demo runs when --for does not say.
constexpr double kDemoSeconds = 5;

[[noreturn]] void failUsage(const char *problem) {
  std::fprintf(stderr, "quorvel-sub: %s\nTry 'quorvel-sub --help' for the options.\n", problem);
  std::exit(2);
}

// Parses the command line; exits with a message on a bad option.
Options parseOptions(const QCoreApplication &app, PasswordChoice &password) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Subscribes to TDengine topics through the Quorvel module and prints every consumed row as one line:\n"
      "the topic name, a tab, and the row as a compact JSON object.\n\n"
      "The password is read from --password-file, from a prompt (--password-prompt), or from the\n"
      "environment variable QUORVEL_PASSWORD, in that order; it is never taken from the command line.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption host({"H", "host"}, "Database server host name or address.", "host", "localhost");
  const QCommandLineOption port({"P", "port"}, "Server port for the connection (0: the client library's default).",
                                "port", "0");
  const QCommandLineOption user({"u", "user"}, "User name to log in with.", "user", "root");
  const QCommandLineOption database({"d", "database"}, "Database the connection opens.", "name", "");
  const QCommandLineOption passwordFile("password-file", "Read the password from the first line of this file.",
                                        "path");
  const QCommandLineOption passwordPrompt("password-prompt", "Ask for the password on the terminal.");
  const QCommandLineOption count({"n", "count"}, "Stop after this many rows.", "rows");
  const QCommandLineOption duration("for", "Stop after this many seconds.", "seconds");
  const QCommandLineOption demo("demo",
                                "Show the module at work: create a database, a meters table and a topic over it, "
                                "insert a reading every 100 ms and print each row as it arrives (5 seconds "
                                "unless --for says otherwise). Needs no topic names.");
  parser.addOptions({host, port, user, database, passwordFile, passwordPrompt, count, duration, demo});
  parser.addPositionalArgument("topics", "Names of the topics to watch (they must exist on the server).",
                               "topic [topic...]");
  parser.process(app);

  Options options;
  bool ok = true;
  options.setup.port = parser.value(port).toUInt(&ok);
  if (!ok || options.setup.port > 65535) failUsage("--port takes a number from 0 to 65535");
  options.setup.addr = parser.value(host).toStdString();
  options.setup.user = parser.value(user).toStdString();
  options.setup.db = parser.value(database).toStdString();
  if (parser.isSet(count)) {
    options.count = parser.value(count).toLongLong(&ok);
    if (!ok || options.count <= 0) failUsage("--count takes a positive number");
  }
  if (parser.isSet(duration)) {
    options.seconds = parser.value(duration).toDouble(&ok);
    if (!ok || options.seconds <= 0) failUsage("--for takes a positive number of seconds");
  }
  for (const QString &topic : parser.positionalArguments()) options.topics.push_back(topic.toStdString());
  options.demo = parser.isSet(demo);
  if (options.demo) {
    if (!options.topics.empty()) failUsage("--demo watches its own topic; name none");
    if (parser.isSet(database)) failUsage("--demo uses its own database; leave out --database");
    options.topics.push_back(Demo::kTopic);
    options.setup.db = Demo::kDatabase;
    if (options.seconds <= 0) options.seconds = kDemoSeconds;
  }
  if (options.topics.empty()) failUsage("name at least one topic");
  password.file = parser.value(passwordFile);
  password.prompt = parser.isSet(passwordPrompt);
  return options;
}

// The module reports a failed connection only in its log; the tool checks
// the settings first, so a user learns the client library's reason at once.
bool checkConnection(const tagSetup &setup) {
  TAOS *connection = taos_connect(setup.addr.c_str(), setup.user.c_str(), setup.password.c_str(),
                                  setup.db.c_str(), uint16_t(setup.port));
  if (!connection) {
    std::fprintf(stderr, "quorvel-sub: cannot connect to %s:%u as %s: %s (code 0x%x)\n", setup.addr.c_str(),
                 setup.port, setup.user.c_str(), taos_errstr(nullptr), unsigned(taos_errno(nullptr)));
    return false;
  }
  taos_close(connection);
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("quorvel-sub");
  QCoreApplication::setApplicationVersion("0.1");

  PasswordChoice passwordChoice;
  Options options = parseOptions(app, passwordChoice);
  const std::optional<QString> password = readPassword(passwordChoice);
  if (!password) return 2;
  // The client library refuses an empty password before it asks the server.
  if (password->isEmpty())
    failUsage("no password: give it in QUORVEL_PASSWORD, with --password-file or with --password-prompt");
  options.setup.password = password->toStdString();

  if (options.demo && !Demo::prepare(options.setup)) return 1;
  if (!checkConnection(options.setup)) return 1;

  RowPrinter printer(options.count);
  Quorvel agent;
  QObject::connect(&agent, &Quorvel::sigEvent, &printer, &RowPrinter::print, Qt::QueuedConnection);
  Demo demo;
  if (options.demo) {
    QObject::connect(&agent, &Quorvel::sigEvent, &demo, &Demo::rowArrived, Qt::QueuedConnection);
    if (options.seconds > 0) QTimer::singleShot(int(options.seconds * 1000), &demo, &Demo::stop);
  } else if (options.seconds > 0) {
    QTimer::singleShot(int(options.seconds * 1000), &app, &QCoreApplication::quit);
  }
  agent.Connect(options.setup);
  agent.Subscribe(options.topics);
  if (options.demo) demo.start();
  return app.exec();
}
