#include "ConnectionOptions.h"

namespace {

// The port the client library connects to when it is given none.
constexpr unsigned kClientDefaultPort = 6030;

}  // namespace

ConnectionOptions::ConnectionOptions()
    : m_host({"H", "host"}, "Database server host name or address.", "host", "localhost"),
      m_port({"P", "port"}, "Server port (0: the client library's default, 6030).", "port", "0"),
      m_user({"u", "user"}, "User name to log in with.", "user", "root"),
      m_database({"d", "database"}, "Database the connection opens.", "name", ""),
      m_passwordFile("password-file", "Read the password from the first line of this file.", "path"),
      m_passwordPrompt("password-prompt", "Ask for the password on the terminal.") {}

QList<QCommandLineOption> ConnectionOptions::options() const {
  return {m_host, m_port, m_user, m_database, m_passwordFile, m_passwordPrompt};
}

QString ConnectionOptions::read(const QCommandLineParser &parser, tagSetup &setup, PasswordChoice &password) const {
  bool ok = true;
  setup.port = parser.value(m_port).toUInt(&ok);
  if (!ok || setup.port > 65535) return QStringLiteral("--port takes a number from 0 to 65535");
  setup.addr = parser.value(m_host).toStdString();
  setup.user = parser.value(m_user).toStdString();
  setup.db = parser.value(m_database).toStdString();
  password.file = parser.value(m_passwordFile);
  password.prompt = parser.isSet(m_passwordPrompt);
  return QString();
}

unsigned portTried(uint32_t port) { return port == 0 ? kClientDefaultPort : unsigned(port); }

std::string connectionText(const tagSetup &setup) {
  return setup.addr + ":" + std::to_string(portTried(setup.port)) + " as " + setup.user;
}
