#include "ToolEnvironment.h"

#include <QByteArray>
#include <QtGlobal>

#include <dlfcn.h>

namespace {

// A call that only the stand-in's library has (standin::clientGeneration()):
// where it is missing, the library in the process is another one, which
// reaches real servers.
constexpr const char *kStandinOnlySymbol = "_ZN7standin16clientGenerationEv";

}  // namespace

void chooseColumnTypes(bool sixTypes) {
  if (sixTypes)
    qunsetenv(kColumnTypesVariable);
  else if (qEnvironmentVariableIsEmpty(kColumnTypesVariable))
    qputenv(kColumnTypesVariable, "all");
}

std::optional<std::string> embeddedServerPassword() {
#ifdef QUORVEL_TOOLS_EMBEDDED_SERVER
  if (!dlsym(RTLD_DEFAULT, kStandinOnlySymbol)) return std::nullopt;
  const QByteArray configured = qgetenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  return configured.isEmpty() ? std::string("taosdata") : configured.toStdString();
#else
  return std::nullopt;
#endif
}
