/*
 * Turns the program's arguments into one ViewOptions, or ends the process on the spot. Options are
 * declared first, both the viewer's own and those ConnectionOptions supplies, then parsed in one
 * go, then read and checked one after another. The first problem found goes to failUsage(), which
 * does not return, so each later step can rely on the earlier checks having passed. The order
 * matters near the end: --demo fills in the topic and the database, and the picture's rule that
 * topics be named is tested after that.
 */
#include "CommandLine.h"

#include "ConnectionOptions.h"
#include "Demo.h"
#include "TimerSeconds.h"

#include <QCommandLineParser>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMostRowsKept = 100000;

}  // namespace

// Writes to stderr, so standard output stays free of usage errors. Callers depend on it never
// returning: parseCommandLine() uses values straight after a failed check would have ended here,
// such as the number behind --after.
void failUsage(const QString &problem) {
  std::fprintf(stderr, "quorvel-view: %s\nTry 'quorvel-view --help' for the options.\n", qPrintable(problem));
  std::exit(2);
}

// Fields whose option is absent either keep the default of ViewOptions (after stays 5) or take the
// parser's own default (keep gets the text "1000"). A default changed in one place must be changed
// in the other, and in the help text.
ViewOptions parseCommandLine(const QStringList &arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Watches TDengine topics through the Quorvel module in a window: a chart of the numeric columns\n"
      "of the latest rows (tags left out unless chosen), a line per column and child table against\n"
      "each row's time, above a table of those rows. Where a topic's messages name no tables (a\n"
      "SELECT topic), lines are told apart by the rows' tags (see --series-by). A row's time is the\n"
      "first TIMESTAMP column of the topic's table that the row carries (learnt from the server), else\n"
      "its arrival. Without topic names, a dialog offers the server's topics. Space pauses the window\n"
      "and resumes it; the Columns menu hides and shows a column's lines.\n\n"
      "It consumes in a consumer group of its own, as quorvel-sub does. A topic that does not exist\n"
      "is an error (status 1); a usage error gives status 2. At exit it prints the rows received and\n"
      "shown, the chart's points, the columns and where the rows' time came from.\n\n"
      "The password is read from --password-file, from a prompt (--password-prompt), or from the\n"
      "environment variable QUORVEL_PASSWORD, in that order; it is never taken from the command line.\n"
      "--demo without one, on the client library stand-in's embedded server, uses that server's root\n"
      "password (QUORVEL_STANDIN_ROOT_PASSWORD, else taosdata).");
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const ConnectionOptions connection;
  const QCommandLineOption keep({"k", "keep"}, "Show the latest this many rows (default 1000).", "rows", "1000");
  const QCommandLineOption demo("demo",
                                "Show the module at work, as quorvel-sub --demo does: create a database, the super "
                                "table meters and a topic over it, insert a reading every 100 ms and watch the "
                                "topic. Needs no topic names.");
  const QCommandLineOption seriesBy("series-by",
                                    "Tell the chart's lines apart by this tag's values (the demo: location), "
                                    "even where messages name their tables.",
                                    "tag");
  const QCommandLineOption columns("columns",
                                   "Plot these columns (a comma-separated list; tags too), instead of every "
                                   "numeric column that is not a tag.",
                                   "names");
  const QCommandLineOption sixTypes("six-types",
                                    "Take only the six column types the module writes by default (TIMESTAMP, "
                                    "INT, BIGINT, FLOAT, DOUBLE, VARCHAR); without it, every column type "
                                    "(QUORVEL_COLUMN_TYPES=all).");
  const QCommandLineOption screenshot("screenshot", "Write a picture of the window to this file (PNG), then exit.",
                                      "file");
  const QCommandLineOption after("after",
                                 "With --screenshot: take the picture this many seconds after the first rows are "
                                 "shown (default 5).",
                                 "seconds");
  parser.addOptions(connection.options());
  parser.addOptions({keep, seriesBy, columns, sixTypes, demo, screenshot, after});
  parser.addPositionalArgument("topics", "Names of the topics to watch (they must exist on the server).",
                               "[topic...]");
  // parse() only reports a failure, where process() would print and exit by itself, so an unknown
  // option ends with this program's message and status 2. It comes before the help test: --help
  // beside an unknown option is an error, while --help beside --keep 0 still prints the help,
  // since values are checked further down.
  if (!parser.parse(arguments)) failUsage(parser.errorText());
  if (parser.isSet(help)) parser.showHelp(0);
  if (parser.isSet(version)) parser.showVersion();

  ViewOptions options;
  // Fills the setup and the password choice and returns the problem as text, empty when there is
  // none. It runs before the --demo block, which then replaces the database in the setup.
  const QString connectionProblem = connection.read(parser, options.setup, options.password);
  if (!connectionProblem.isEmpty()) failUsage(connectionProblem);
  bool ok = true;
  // Text that is no number, or one too large for an int, clears ok; 0 and 100001 convert but fall
  // outside the range, and 1 and 100000 are the last values accepted.
  options.keep = parser.value(keep).toInt(&ok);
  if (!ok || options.keep < 1 || options.keep > kMostRowsKept)
    failUsage(QStringLiteral("--keep takes a number from 1 to %1").arg(kMostRowsKept));
  options.topics = parser.positionalArguments();
  options.seriesBy = parser.value(seriesBy).trimmed();
  // An empty seriesBy means that the option was not given, so a blank name is refused here instead
  // of passing for that.
  if (parser.isSet(seriesBy) && options.seriesBy.isEmpty()) failUsage("--series-by takes a tag's name");
  // Blank names are dropped twice over: the split skips empty parts, and the trimmed test skips
  // parts of spaces only. "a, ,b" gives a and b; "," gives nothing and is refused below, since an
  // empty list would mean every numeric column.
  for (const QString &name : parser.value(columns).split(',', Qt::SkipEmptyParts))
    if (!name.trimmed().isEmpty()) options.columns << name.trimmed();
  if (parser.isSet(columns) && options.columns.isEmpty()) failUsage("--columns takes a comma-separated list of names");
  options.sixTypes = parser.isSet(sixTypes);
  options.demo = parser.isSet(demo);
  // The demo's topic and database are fixed, so a topic or a database given by the user is a usage
  // error, not silently overridden.
  if (options.demo) {
    if (!options.topics.isEmpty()) failUsage("--demo watches its own topic; name none");
    if (connection.databaseGiven(parser)) failUsage("--demo uses its own database; leave out --database");
    options.topics << QString::fromLatin1(Demo::kTopic);
    options.setup.db = Demo::kDatabase;
    // Its devices' tag of their own: groupid is shared by two of them.
    options.fallbackTag = QString::fromLatin1(Demo::kDeviceTag);
  }
  options.screenshot = parser.value(screenshot);
  if (parser.isSet(after)) {
    if (options.screenshot.isEmpty()) failUsage("--after goes with --screenshot");
    // Empty when the text is not an acceptable number of seconds; the message below states the
    // range.
    const std::optional<double> seconds = timerSeconds(parser.value(after), true);
    if (!seconds)
      failUsage(QStringLiteral("--after takes a number of seconds from 0 to %1").arg(kMostTimerSeconds));
    options.after = *seconds;
  }
  // A picture is taken without anyone at the window: no dialog may wait.
  if (!options.screenshot.isEmpty() && options.topics.isEmpty())
    failUsage("--screenshot needs the topics on the command line (or --demo)");
  return options;
}
