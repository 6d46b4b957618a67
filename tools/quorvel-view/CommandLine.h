// quorvel-view's command line: the tools' connection options, the topics,
// and what the window keeps, plots and pictures.
#pragma once

#include "PasswordSource.h"
#include "ZIdevInterface.h"

#include <QString>
#include <QStringList>

struct ViewOptions {
  tagSetup setup{};  // the password is read later, from `password`
  PasswordChoice password;
  QStringList topics;  // empty: chosen in a dialog from the server's list
  int keep = 1000;     // the latest rows shown in the table and the chart
  bool demo = false;
  QString seriesBy;     // the tag that tells lines apart; empty: the table, else every tag
  QString fallbackTag;  // the tag that tells lines apart where no table is named (the demo's)
  QStringList columns;  // the columns to plot; empty: the numeric ones that are not tags
  bool sixTypes = false;
  QString screenshot;  // a picture of the window to write, then exit
  double after = 5;    // seconds from the first rows shown to the picture
};

// Parses the arguments (the program's name first). Prints the help or the
// version and exits with status 0 when asked; exits with status 2, after a
// line that says what is wrong, on a usage error.
ViewOptions parseCommandLine(const QStringList &arguments);

// A usage error: a line that says what is wrong, a hint to --help, status 2.
[[noreturn]] void failUsage(const QString &problem);
