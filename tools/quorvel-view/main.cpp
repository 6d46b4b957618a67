// quorvel-view: watch TDengine topics through the Quorvel module in a
// window, a live chart above a table of the latest rows.
#include "CommandLine.h"
#include "Demo.h"
#include "ExitSignals.h"
#include "PasswordSource.h"
#include "PrivateConsumer.h"
#include "Quorvel.h"
#include "QuorvelVersion.h"
#include "RowInbox.h"
#include "ServerCatalog.h"
#include "TDengine.h"
#include "TimerSeconds.h"
#include "ToolEnvironment.h"
#include "TopicPicker.h"
#include "ViewerWindow.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace {

// How often a signal that ends the run is looked for.
constexpr int kSignalCheckMs = 100;

// The schemas of the topics to watch; false, with a line for each topic
// that does not exist, when one is missing.
bool schemasOf(const QStringList &topics, const ServerCatalog &catalog, const std::vector<TopicListing> &listed,
               std::map<QString, TopicSchema> &schemas) {
  bool all = true;
  for (const QString &topic : topics) {
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&](const TopicListing &listing) { return listing.name == topic.toStdString(); });
    if (found == listed.end()) {
      std::fprintf(stderr, "quorvel-view: topic %s does not exist on the server\n", qPrintable(topic));
      all = false;
    } else {
      schemas[topic] = catalog.schemaOf(*found);
    }
  }
  return all;
}

// What the window showed, on standard output, as the program ends.
void printSummary(const ViewerWindow &window) {
  const QString comma = QStringLiteral(", ");
  std::printf("rows received: %lld\nrows shown: %d\npoints: %d\ncolumns: %s\ntime: %s\nlatest time: %s\n",
              static_cast<long long>(window.rowsReceived()), window.rowsShown(), window.pointCount(),
              qPrintable(window.columns().join(comma)), qPrintable(window.timeSummary()),
              qPrintable(window.latestTime()));
  std::printf("series: %s\nplotted: %s\ntime labels: %s\n", qPrintable(window.series().join(comma)),
              qPrintable(window.plotted().join(comma)), qPrintable(window.timeLabels().join(comma)));
  for (const QString &column : window.plotted())
    std::printf("axis %s: %s\n", qPrintable(column), qPrintable(window.axisLabels(column).join(comma)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char *argv[]) {
  ViewOptions options;
  {
    // The command line is read before the window system is reached, so
    // that --help and usage errors need no display.
    QCoreApplication commandLine(argc, argv);
    QCoreApplication::setApplicationName("quorvel-view");
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION_STRING));
    options = parseCommandLine(commandLine.arguments());
  }
  // Before the module converts its first row.
  chooseColumnTypes(options.sixTypes);
  const std::optional<std::string> demoPassword =
      options.demo && !passwordGiven(options.password) ? embeddedServerPassword() : std::nullopt;
  if (demoPassword) {
    options.setup.password = *demoPassword;
  } else {
    const std::optional<QString> password = readPassword(options.password);
    if (!password) return 1;
    // The client library refuses an empty password before it asks the server.
    if (password->isEmpty())
      failUsage("no password: give it in QUORVEL_PASSWORD, with --password-file or with --password-prompt");
    options.setup.password = password->toStdString();
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("quorvel-view");
  QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION_STRING));

  if (options.demo && !Demo::prepare(options.setup)) return 1;
  std::map<QString, TopicSchema> schemas;
  {
    const ServerCatalog catalog(options.setup);
    if (!catalog.connected()) return 1;
    const std::optional<std::vector<TopicListing>> listed = catalog.topics();
    if (!listed) return 1;
    if (options.topics.isEmpty()) {
      if (listed->empty()) {
        std::fprintf(stderr, "quorvel-view: the server has no topics to watch\n");
        return 1;
      }
      options.topics = pickTopics(*listed);
      if (options.topics.isEmpty()) return 0;
    }
    if (!schemasOf(options.topics, catalog, *listed, schemas)) return 1;
  }

  // The agent converts the rows of the viewer's own consumer, which hands
  // each, with its table, to the inbox; the names start no loop of the
  // module's. The demo inserts through the module, which needs its
  // connection: a Subscribe with no names gives it and consumes nothing.
  Quorvel agent;
  agent.Connect(options.setup);
  if (options.demo) agent.Subscribe({});
  std::list<std::string> topics;
  for (const QString &topic : options.topics) {
    objTD.subscribe(topic, &agent);
    topics.push_back(topic.toStdString());
  }
  RowInbox inbox;
  auto window = std::make_unique<ViewerWindow>(&inbox, schemas, options.keep,
                                               SeriesRule{options.seriesBy, options.fallbackTag}, options.columns);
  window->resize(1000, 700);
  auto consumer = std::make_unique<PrivateConsumer>(options.setup, topics);
  consumer->sendRowsTo(agent, [&inbox](const RowOrigin &origin, const std::string &topic, const std::string &row) {
    return inbox.put({topic, origin.table, row, origin.receivedMs});
  });
  if (!consumer->start()) return 1;

  Demo demo;
  if (options.demo) demo.start();
  int status = 0;
  if (!options.screenshot.isEmpty()) {
    // The picture shows rows: its time counts from the first ones shown.
    QObject::connect(window.get(), &ViewerWindow::firstRowsShown, &app, [&] {
      QTimer::singleShot(timerMilliseconds(options.after), &app, [&] {
        if (!window->picture().save(options.screenshot)) {
          std::fprintf(stderr, "quorvel-view: the picture could not be written to %s\n", qPrintable(options.screenshot));
          status = 1;
        }
        app.quit();
      });
    });
  }
  // Ctrl-C, SIGTERM and SIGHUP end the run as closing the window does.
  ExitSignals::catchUnlessIgnored();
  QTimer signalWatch;
  QObject::connect(&signalWatch, &QTimer::timeout, &app, [&] {
    if (ExitSignals::caught()) app.quit();
  });
  signalWatch.start(kSignalCheckMs);

  window->show();
  const int exitStatus = app.exec();
  printSummary(*window);
  // A consumer's thread that waits for room is let go, and ends.
  inbox.close();
  consumer.reset();
  window.reset();
  return status != 0 ? status : exitStatus;
}
