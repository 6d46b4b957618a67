// quorvel-sub: watch TDengine topics through the Quorvel module and print
// every row as it arrives, with a command-line consumer's habits (kcat's).
#include "ConnectionOptions.h"
#include "Demo.h"
#include "ExitSignals.h"
#include "PasswordSource.h"
#include "PrivateConsumer.h"
#include "Quorvel.h"
#include "QuorvelStatus.h"
#include "QuorvelVersion.h"
#include "RowPrinter.h"
#include "StartPosition.h"
#include "TDengine.h"
#include "ToolEnvironment.h"
#include "TopicCatalog.h"
#include "TopicReport.h"

#include "ClientHandles.h"

#include <taos.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <set>
#include <string>

namespace {

struct Options {
  tagSetup setup{};
  std::list<std::string> topics;
  qint64 count = 0;
  double seconds = 0;
  bool exitAtEnd = false;
  QString format;
  bool envelope = false;
  bool moduleGroup = false;
  std::string group;  // -G; empty: the tool's own
  StartPosition start;
  bool demo = false;
  bool listOnly = false;  // -L
  bool sixTypes = false;  // --six-types
  double statsSeconds = 0;  // --stats: the status snapshot to standard error this often
};

// How long the demo runs when --for does not say.
constexpr double kDemoSeconds = 5;
// How long --exit-at-end waits after the last row (or the start) where the
// module's loops consume (--module-group), whose place the tool cannot see.
constexpr int kQuietMs = 1000;

// Every usage error: a line that says what is wrong, a hint, status 2.
[[noreturn]] void failUsage(const QString &problem) {
  std::fprintf(stderr, "quorvel-sub: %s\nTry 'quorvel-sub --help' for the options.\n", qPrintable(problem));
  std::exit(2);
}

// "1 row", "2 rows".
QString counted(qint64 count, const char *noun) {
  return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun)).arg(count == 1 ? "" : "s");
}

// Parses the command line; exits with status 2 on a bad option.
Options parseOptions(const QCoreApplication &app, PasswordChoice &password) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Subscribes to TDengine topics through the Quorvel module and prints every consumed row as one line:\n"
      "the topic name, a tab, and the row as a compact JSON object (see --format and -J).\n\n"
      "It consumes in a consumer group of its own, so it takes no share of the rows of the hosts that\n"
      "consume through the module's group, and starts at each topic's end (see -o). -G names a group\n"
      "whose place is committed, so that the next run in it goes on from there; --module-group joins\n"
      "the module's group instead.\n\n"
      "Exit status: 0 when the run ended as asked (--count, --for, -e, or Ctrl-C, SIGTERM or SIGHUP,\n"
      "which end it with a summary on standard error; a signal ignored at the start stays ignored);\n"
      "1 when the server, a topic, the password source or the consumer fails; 2 for a usage error.\n\n"
      "The password is read from --password-file, from a prompt (--password-prompt), or from the\n"
      "environment variable QUORVEL_PASSWORD, in that order; it is never taken from the command line.\n"
      "--demo without one, on the client library stand-in's embedded server, uses that server's root\n"
      "password (QUORVEL_STANDIN_ROOT_PASSWORD, else taosdata).");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const ConnectionOptions connection;
  const QCommandLineOption count({"c", "n", "count"}, "Exit after this many rows.", "rows");
  const QCommandLineOption exitAtEnd({"e", "exit-at-end"},
                                     "Exit once every vgroup of the topics has been read to its end (with "
                                     "--module-group: once no row has come for a second).");
  const QCommandLineOption offset({"o", "offset"},
                                  "Where to start in each vgroup: beginning (the oldest message kept), end (only "
                                  "new ones; the default), stored (where the group of -G has committed, and "
                                  "\"latest\" where it has nothing; the default with -G), an offset, or -N (N "
                                  "offsets before each vgroup's end; offsets are log versions), held to what each "
                                  "vgroup keeps.",
                                  "where");
  const QCommandLineOption list("L",
                                "List the topics (all, or those named), each with its database, its query and "
                                "its vgroups' first and next offsets (with -G, the group's committed ones), and "
                                "exit.");
  const QCommandLineOption sixTypes("six-types",
                                    "Write only the six column types the module writes by default (TIMESTAMP, "
                                    "INT, BIGINT, FLOAT, DOUBLE, VARCHAR), leaving out the others; without it, "
                                    "every column type is written (QUORVEL_COLUMN_TYPES=all).");
  const QCommandLineOption group({"G", "group"},
                                 "Consume in this consumer group, committing each message once its rows are "
                                 "written, so that a later run with -o stored goes on after them.",
                                 "name");
  const QCommandLineOption duration("for", "Exit after this many seconds.", "seconds");
  const QCommandLineOption format({"f", "format"},
                                  "Write each row in this form: %t the topic, %s the row, %% a percent sign, "
                                  "\\n \\t \\\\ escapes (default: %t\\t%s\\n).",
                                  "format");
  const QCommandLineOption envelope(
      "J",
      "Write each row as a JSON object: {\"topic\":...,\"database\":...,\"vgroup\":...,\"offset\":...,"
      "\"table\":...,\"received\":...,\"row\":{...}}, with the database, vgroup and offset of the row's "
      "message, its table, and when it was received (milliseconds since the epoch); with --module-group "
      "the four in the middle are null.");
  const QCommandLineOption moduleGroup("module-group",
                                       "Consume in the module's consumer group, which every host shares: this "
                                       "takes a share of their rows.");
  const QCommandLineOption demo("demo",
                                "Show the module at work: create a database, the super table meters and a topic "
                                "over it, insert a reading every 100 ms for one of three devices (child tables) "
                                "and print each row as it arrives (5 seconds unless --for says otherwise). Needs "
                                "no topic names.");
  parser.addOptions(connection.options());
  const QCommandLineOption stats("stats", "Every N seconds, write the module's status snapshot (one JSON line) to "
                                 "standard error.", "N");
  parser.addOptions(
      {count, exitAtEnd, duration, offset, group, list, format, envelope, moduleGroup, sixTypes, demo, stats});
  parser.addPositionalArgument("topics", "Names of the topics to watch (they must exist on the server).",
                               "topic [topic...]");
  if (!parser.parse(app.arguments())) failUsage(parser.errorText());
  if (parser.isSet(help)) parser.showHelp(0);
  if (parser.isSet(version)) parser.showVersion();

  Options options;
  const QString connectionProblem = connection.read(parser, options.setup, password);
  if (!connectionProblem.isEmpty()) failUsage(connectionProblem);
  bool ok = true;
  if (parser.isSet(count)) {
    options.count = parser.value(count).toLongLong(&ok);
    if (!ok || options.count <= 0) failUsage("--count takes a positive number");
  }
  if (parser.isSet(duration)) {
    options.seconds = parser.value(duration).toDouble(&ok);
    if (!ok || options.seconds <= 0) failUsage("--for takes a positive number of seconds");
  }
  if (parser.isSet(stats)) {
    // At most one snapshot a millisecond (a shorter interval would write
    // them without pause), at least one a day (the timer counts in int ms).
    options.statsSeconds = parser.value(stats).toDouble(&ok);
    if (!ok || !(options.statsSeconds >= 0.001 && options.statsSeconds <= 86400))
      failUsage("--stats takes a number of seconds from 0.001 to 86400");
  }
  options.exitAtEnd = parser.isSet(exitAtEnd);
  options.envelope = parser.isSet(envelope);
  options.format = parser.value(format);
  if (options.envelope && parser.isSet(format)) failUsage("-J and --format each choose the form; give one");
  const QString formatProblem = RowPrinter::checkFormat(options.format);
  if (!formatProblem.isEmpty()) failUsage(formatProblem);
  options.moduleGroup = parser.isSet(moduleGroup);
  if (parser.isSet(group)) {
    if (options.moduleGroup) failUsage("-G and --module-group each choose the group; give one");
    const QString groupProblem = PrivateConsumer::checkGroup(parser.value(group));
    if (!groupProblem.isEmpty()) failUsage(groupProblem);
    options.group = parser.value(group).toStdString();
    // A named group goes on where it has committed, unless -o says otherwise.
    options.start = StartPosition(StartPosition::Kind::Stored);
  }
  if (parser.isSet(offset)) {
    if (options.moduleGroup) failUsage("-o needs the tool's own consumer; --module-group starts where the module's loops do");
    const std::optional<StartPosition> start = StartPosition::parse(parser.value(offset));
    if (!start) failUsage("-o takes beginning, end, stored, an offset (a number from 0) or -N (N from 1)");
    if (start->kind() == StartPosition::Kind::Stored && options.group.empty())
      failUsage("-o stored needs a group named with -G: the tool's own group is new at every run");
    options.start = *start;
  }
  for (const QString &topic : parser.positionalArguments()) options.topics.push_back(topic.toStdString());
  options.sixTypes = parser.isSet(sixTypes);
  options.listOnly = parser.isSet(list);
  if (options.listOnly) {
    if (parser.isSet(demo) || options.moduleGroup) failUsage("-L lists the topics; it goes without --demo and --module-group");
    return options;
  }
  options.demo = parser.isSet(demo);
  if (options.demo) {
    if (!options.topics.empty()) failUsage("--demo watches its own topic; name none");
    if (connection.databaseGiven(parser)) failUsage("--demo uses its own database; leave out --database");
    options.topics.push_back(Demo::kTopic);
    options.setup.db = Demo::kDatabase;
    if (options.seconds <= 0) options.seconds = kDemoSeconds;
  }
  if (options.topics.empty()) failUsage("name at least one topic");
  return options;
}

// The module reports a failed connection and a missing topic only in its
// log; the tool checks both first, on a connection of its own, so a user
// learns the client library's reason at once. Status 1 when either fails.
bool checkServer(const tagSetup &setup, const std::list<std::string> &topics) {
  const quorvel::ConnectionHandle connection = quorvel::adoptConnection(taos_connect(
      setup.addr.c_str(), setup.user.c_str(), setup.password.c_str(), setup.db.c_str(), uint16_t(setup.port)));
  if (!connection) {
    std::fprintf(stderr, "quorvel-sub: cannot connect to %s: %s (code 0x%x)\n", connectionText(setup).c_str(),
                 taos_errstr(nullptr), unsigned(taos_errno(nullptr)));
    return false;
  }
  std::string reason;
  const std::optional<std::set<std::string>> existing = quorvel::topicNames(connection.get(), &reason);
  if (!existing) {
    std::fprintf(stderr, "quorvel-sub: the topics could not be listed: %s\n", reason.c_str());
    return false;
  }
  bool all = true;
  for (const std::string &topic : topics)
    if (!existing->count(topic)) {
      std::fprintf(stderr, "quorvel-sub: topic %s does not exist on the server\n", topic.c_str());
      all = false;
    }
  return all;
}

}  // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("quorvel-sub");
  QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION_STRING));

  PasswordChoice passwordChoice;
  Options options = parseOptions(app, passwordChoice);
  // Before the module converts its first row.
  chooseColumnTypes(options.sixTypes);
  const std::optional<std::string> demoPassword =
      options.demo && !passwordGiven(passwordChoice) ? embeddedServerPassword() : std::nullopt;
  if (demoPassword) {
    options.setup.password = *demoPassword;
  } else {
    // A source that cannot be read is no usage error: it says why itself.
    const std::optional<QString> password = readPassword(passwordChoice);
    if (!password) return 1;
    // The client library refuses an empty password before it asks the server.
    if (password->isEmpty())
      failUsage("no password: give it in QUORVEL_PASSWORD, with --password-file or with --password-prompt");
    options.setup.password = password->toStdString();
  }
  if (options.listOnly) return TopicReport::write(options.setup, options.topics, options.group);

  if (options.demo && !Demo::prepare(options.setup)) return 1;
  if (!checkServer(options.setup, options.topics)) return 1;

  // A signal that comes from now on ends the run with the summary.
  ExitSignals::catchUnlessIgnored();
  QElapsedTimer running;
  running.start();

  RowPrinter printer(options.format, options.envelope, options.count);
  // Made before any consumer, so that each samples its lag from its first
  // poll; without --stats none is made, and nothing is sampled.
  std::unique_ptr<QuorvelStatus> moduleStatus =
      options.statsSeconds > 0 ? std::make_unique<QuorvelStatus>() : nullptr;
  QTimer statsTicker;
  QObject::connect(&statsTicker, &QTimer::timeout, &app,
                   [&moduleStatus] { std::fprintf(stderr, "%s\n", qUtf8Printable(moduleStatus->snapshotJson())); });
  if (moduleStatus) statsTicker.start(int(options.statsSeconds * 1000));
  Quorvel agent;
  Demo demo;
  if (options.demo) {
    QObject::connect(&agent, &Quorvel::sigEvent, &demo, &Demo::rowArrived, Qt::QueuedConnection);
    if (options.seconds > 0) QTimer::singleShot(int(options.seconds * 1000), &demo, &Demo::stop);
  } else if (options.seconds > 0) {
    QTimer::singleShot(int(options.seconds * 1000), &app, &QCoreApplication::quit);
  }

  agent.Connect(options.setup);
  std::unique_ptr<PrivateConsumer> consumer;
  QElapsedTimer subscribed;
  if (options.moduleGroup) {
    // Rows are written on the module's poll thread, as they come.
    QObject::connect(
        &agent, &Quorvel::sigEvent, &agent,
        [&printer](const std::string &topic, const std::string &row) {
          printer.print(RowOrigin::receivedNow(), topic, row);
        },
        Qt::DirectConnection);
    agent.Subscribe(options.topics);
  } else {
    // The demo inserts through the module, which needs its connection: a
    // Subscribe with no names gives it and consumes nothing.
    if (options.demo) agent.Subscribe({});
    // The agent receives the rows of the tool's own consumer, which the
    // module converts; the names start no loop of the module's.
    for (const std::string &topic : options.topics) objTD.subscribe(QString::fromStdString(topic), &agent);
    consumer = std::make_unique<PrivateConsumer>(
        options.setup, options.topics, PrivateConsumer::Choice{options.group, options.start, options.exitAtEnd});
    consumer->sendRowsTo(agent, [&printer](const RowOrigin &origin, const std::string &topic, const std::string &row) {
      return printer.print(origin, topic, row);
    });
    if (!consumer->start()) return 1;
  }
  subscribed.start();

  // A signal ends the run, and so does the last row of --count; -e ends it
  // at the topics' end.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &app, [&] {
    const bool atEnd = consumer ? consumer->reachedEnd()
                                : std::min(printer.quietFor(), subscribed.elapsed()) >= kQuietMs;
    if (ExitSignals::caught() || printer.full() || (options.exitAtEnd && atEnd)) app.quit();
  });
  watch.start(50);
  if (options.demo) demo.start();
  const int status = app.exec();
  consumer.reset();
  if (const int signal = ExitSignals::caught())
    std::fprintf(stderr, "quorvel-sub: %s: %s from %s in %.1f s\n", ExitSignals::outcome(signal),
                 qPrintable(counted(printer.printed(), "row")), qPrintable(counted(qint64(printer.topics()), "topic")),
                 double(running.elapsed()) / 1000);
  return status;
}
