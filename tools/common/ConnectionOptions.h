// The command-line options by which quorvel-sub and quorvel-view reach a
// server: host, port, user, database and where the password comes from;
// and how the tools name the server they tried.
#pragma once

#include "PasswordSource.h"
#include "ZIdevInterface.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <string>

class ConnectionOptions {
 public:
  ConnectionOptions();

  // The options, in the order --help lists them.
  QList<QCommandLineOption> options() const;
  // Reads them from a parsed command line into `setup` (all but the
  // password) and `password`; the problem, for a usage error, or empty.
  QString read(const QCommandLineParser &parser, tagSetup &setup, PasswordChoice &password) const;
  // Whether --database was given (the demo uses a database of its own).
  bool databaseGiven(const QCommandLineParser &parser) const { return parser.isSet(m_database); }

 private:
  QCommandLineOption m_host, m_port, m_user, m_database, m_passwordFile, m_passwordPrompt;
};

// The port the client library tries for `port`: the port itself, or its
// default, 6030, for 0.
unsigned portTried(uint32_t port);

// "host:port as user", with the port that the client library tries, for
// every message about a connection or a login.
std::string connectionText(const tagSetup &setup);
