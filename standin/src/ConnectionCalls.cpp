// The C calls of connections and statements: logging in and out, running a
// statement, its error, the library's options and version texts.
#include "CallHandles.h"
#include "Cluster.h"
#include "Generation.h"
#include "Records.h"

using namespace standin;

namespace {

// What the real library logs in with when it is given no password.
constexpr const char *kLibraryDefaultPassword = "taosdata";

// The version text of taos_get_server_info; taos_get_client_info gives the
// generation's own.
constexpr const char *kServerVersion = "3.3.6.0 (embedded stand-in server)";

Result *errorResult(int32_t code, const std::string &text) {
  Result *result = newResult(Result::Kind::Statement);
  result->code = code;
  result->error = text;
  return result;
}

// A meta message carries no code of its own: the real library answers for
// it with the thread's last error, as for a null handle.
bool answersWithThreadError(TAOS_RES *res) {
  return !res || (asMessage(res) && asMessage(res)->resType() == TMQ_RES_TABLE_META);
}

}  // namespace

namespace standin {

int32_t logIn(const std::string &host, uint16_t port, const char *user, const char *pass, const std::string &db,
              Session &session, std::string &error) {
  const std::string secret = pass ? pass : kLibraryDefaultPassword;
  if (secret.empty()) {
    error = errorText(kCodeInvalidPassLength);
    return kCodeInvalidPassLength;
  }
  if (inOutage()) {
    error = errorText(kCodeConnectionRefused);
    return kCodeConnectionRefused;
  }
  if (const int32_t code = cluster().server.reach(host, port, error)) return code;
  return cluster().server.login(user ? user : "root", secret, db, session, error);
}

}  // namespace standin

extern "C" {

TAOS *taos_connect(const char *ip, const char *user, const char *pass, const char *db, uint16_t port) {
  std::vector<std::string> args{textOf(ip), textOf(user), textOf(pass), textOf(db), std::to_string(port)};
  if (auto failure = intercept(Call::TaosConnect)) {
    args.emplace_back("null");
    record("taos_connect", std::move(args));
    setThreadError(failure->code, failure->reported());
    return nullptr;
  }
  Session session;
  std::string error;
  const std::string host = ip && *ip ? ip : "localhost";
  if (const int32_t code = logIn(host, port, user, pass, textOf(db), session, error)) {
    args.emplace_back("null");
    record("taos_connect", std::move(args));
    setThreadError(code, error);
    return nullptr;
  }
  auto *connection = new Connection{host, port ? port : Server::configuredPort(), std::move(session)};
  addLive(connection, HandleKind::Connection);
  args.push_back(pointerText(connection));
  record("taos_connect", std::move(args));
  setThreadError(0, "success");
  return connection;
}

void taos_close(TAOS *taos) {
  record("taos_close", {pointerText(taos)});
  // A consumer's own connection goes with the consumer.
  if (taos && isLive(taos, HandleKind::Connection) && static_cast<Connection *>(taos)->ownedByConsumer) return;
  if (taos && removeLive(taos, HandleKind::Connection)) delete static_cast<Connection *>(taos);
}

TAOS_RES *taos_query(TAOS *taos, const char *sql) {
  record("taos_query", {pointerText(taos), textOf(sql)});
  Result *result;
  if (!taos || !isLive(taos, HandleKind::Connection)) {
    result = errorResult(kCodeInvalidParameter, "Invalid connection");
  } else if (auto failure = intercept(Call::TaosQuery)) {
    result = errorResult(failure->code, failure->reported());
  } else if (inOutage()) {
    result = errorResult(kCodeConnectionRefused, errorText(kCodeConnectionRefused));
  } else if (!sql) {
    result = errorResult(kCodeInvalidParameter, "Invalid parameters");
  } else {
    result = cluster().server.execute(static_cast<Connection *>(taos)->session, sql);
  }
  setThreadError(result->code, result->error);
  return result;
}

int taos_errno(TAOS_RES *res) { return answersWithThreadError(res) ? threadErrorCode() : asResult(res)->code; }

const char *taos_errstr(TAOS_RES *res) {
  return answersWithThreadError(res) ? threadErrorText() : asResult(res)->error.c_str();
}

void taos_free_result(TAOS_RES *res) {
  record("taos_free_result", {pointerText(res)});
  if (res && removeLive(res, HandleKind::Result)) delete asResult(res);
}

TAOS_RES *taos_query_with_reqid(TAOS *taos, const char *sql, int64_t reqId) {
  (void)reqId;  // only for tracing on a real server
  return taos_query(taos, sql);
}

int taos_select_db(TAOS *taos, const char *db) {
  record("taos_select_db", {pointerText(taos), textOf(db)});
  if (!taos || !isLive(taos, HandleKind::Connection) || !db) return kCodeInvalidParameter;
  std::string error;
  const int32_t code = cluster().server.useDatabase(static_cast<Connection *>(taos)->session, db, error);
  setThreadError(code, code ? error : "success");
  return code;
}

// Options that change how the real library reads texts and times, or where
// it finds its configuration: accepted, as the embedded server needs none.
int taos_options(TSDB_OPTION option, const void *arg, ...) {
  record("taos_options", {std::to_string(int(option)), textOf(static_cast<const char *>(arg))});
  return option >= TSDB_OPTION_LOCALE && option < TSDB_MAX_OPTIONS ? 0 : int(kCodeInvalidParameter);
}

int taos_options_connection(TAOS *taos, TSDB_OPTION_CONNECTION option, const void *arg, ...) {
  record("taos_options_connection", {pointerText(taos), std::to_string(int(option))});
  (void)arg;
  if (!taos || !isLive(taos, HandleKind::Connection)) return kCodeInvalidParameter;
  return option >= TSDB_OPTION_CONNECTION_CLEAR && option < TSDB_MAX_OPTIONS_CONNECTION ? 0 : int(kCodeInvalidParameter);
}

const char *taos_get_server_info(TAOS *taos) {
  return taos && isLive(taos, HandleKind::Connection) ? kServerVersion : nullptr;
}

// Built with STANDIN_CLIENT_VERSION_TEXT, the stand-in gives that text in
// every generation: it then passes for another client library by its
// version, as a host's check of which library it loaded needs.
const char *taos_get_client_info(void) {
#ifdef STANDIN_CLIENT_VERSION_TEXT
  return STANDIN_CLIENT_VERSION_TEXT;
#else
  return currentGeneration().clientVersion();
#endif
}

void taos_cleanup(void) {
  // The stand-in's server and broker live for the whole process, as their
  // threads may still run while it exits; there is nothing to release.
  record("taos_cleanup", {});
}

}  // extern "C"
