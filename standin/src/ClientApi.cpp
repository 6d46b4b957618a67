// The client library's C calls, served by the records, the results and the
// broker of this stand-in.
#include <taos.h>

#include "Cluster.h"
#include "Configuration.h"
#include "Records.h"
#include "Results.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

using namespace standin;

namespace {

// What the real library logs in with when it is given no password.
constexpr const char *kLibraryDefaultPassword = "taosdata";

// What a TAOS handle points to. taos_connect allocates one on its own, while a consumer holds one
// as a member of its tmq_t, so only the first sort may be deleted through the handle.
struct Connection {
  std::string host;
  uint16_t port;
  // Filled by logIn, then handed to the server with each statement, so two connections can have
  // different databases in use.
  Session session;
  bool ownedByConsumer = false;  // what tmq_get_connect hands out; closed with its consumer
};

// The version texts of taos_get_client_info and taos_get_server_info.
constexpr const char *kClientVersion = "3.3.6.0";
constexpr const char *kServerVersion = "3.3.6.0 (embedded stand-in server)";

}  // namespace

// Settings as the program gave them. Setting a key twice keeps both entries, and find decides
// which one counts.
struct tmq_conf_t {
  std::vector<std::pair<std::string, std::string>> entries;  // in the order they were set
  tmq_commit_cb *autoCommitCallback = nullptr;
  void *autoCommitParam = nullptr;

  // Searches from the back, so the last setting of a key wins: group.id set to "a" and then to "b"
  // gives "b". Null means the key was never set, which differs from a key set to empty text. The
  // pointer leads into entries and holds only until another entry is added or the configuration is
  // destroyed.
  const std::string *find(const std::string &key) const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  }
};

struct tmq_list_t {
  std::vector<std::string> names;
  // The pointers lead into the strings of names, so they go stale when names changes. Mutable
  // because tmq_list_to_c_array receives a const list.
  mutable std::vector<char *> array;  // what tmq_list_to_c_array gives, made anew at each call
};

// The connection is a member and not an allocation of its own: it ends when the tmq_t is deleted
// and must never be deleted by itself.
struct tmq_t {
  Consumer *consumer;
  Connection connection;  // the consumer's login, handed out by tmq_get_connect
  // Tells tmq_consumer_close whether the connection was ever registered as a live handle, so that
  // it removes only what was added.
  bool connectionHandedOut = false;
};

namespace {

// A std::string must not be built from a null pointer, so null becomes empty text. In the records
// a null argument therefore looks the same as an empty one.
std::string textOf(const char *s) { return s ? std::string(s) : std::string(); }

Result *asResult(TAOS_RES *res) { return static_cast<Result *>(res); }

// The handle as a consumed message, or null for a statement result or none.
Result *asMessage(TAOS_RES *res) {
  Result *result = asResult(res);
  return result && result->kind == Result::Kind::Message ? result : nullptr;
}

// A failed statement still yields a result: the caller reads the code and text with taos_errno and
// taos_errstr, and has to free it like a successful one.
Result *errorResult(int32_t code, const std::string &text) {
  Result *result = newResult(Result::Kind::Statement);
  result->code = code;
  result->error = text;
  return result;
}


// Logs in as the real library does, for a connection or a consumer: it
// checks the password's length itself, then the server has to answer at the
// host and port, then the account and the database have to be right.
int32_t logIn(const std::string &host, uint16_t port, const char *user, const char *pass, const std::string &db,
              Session &session, std::string &error) {
  // Only a null password is replaced by the default. An empty one stays empty and is refused just
  // below, before the server is asked.
  const std::string secret = pass ? pass : kLibraryDefaultPassword;
  if (secret.empty()) {
    error = errorText(kCodeInvalidPassLength);
    return kCodeInvalidPassLength;
  }
  // Tested before the host and port are tried, so during an outage a login is refused whatever
  // address it names.
  if (inOutage()) {
    error = errorText(kCodeConnectionRefused);
    return kCodeConnectionRefused;
  }
  if (const int32_t code = cluster().server.reach(host, port, error)) return code;
  // A null user becomes root, but an empty user name is passed on as it is and has to match an
  // account.
  return cluster().server.login(user ? user : "root", secret, db, session, error);
}

// An absent setting keeps the fallback. Text is read as a decimal count, so "500" gives 500 ms,
// and text that does not begin with a number gives 0.
std::chrono::milliseconds millisecondsOf(const std::string *setting, std::chrono::milliseconds otherwise) {
  return setting ? std::chrono::milliseconds(std::strtoll(setting->c_str(), nullptr, 10)) : otherwise;
}

// A meta message carries no code of its own: the real library answers for
// it with the thread's last error, as for a null handle.
bool answersWithThreadError(TAOS_RES *res) {
  return !res || (asMessage(res) && asMessage(res)->resType() == TMQ_RES_TABLE_META);
}

}  // namespace

extern "C" {

// Each path records the call once, after its outcome is known, because the last recorded argument
// is the outcome: the new handle, or "null" on failure. The thread error is set on success too,
// which clears an earlier failure.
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
  // Null and empty both mean the local host.
  const std::string host = ip && *ip ? ip : "localhost";
  if (const int32_t code = logIn(host, port, user, pass, textOf(db), session, error)) {
    args.emplace_back("null");
    record("taos_connect", std::move(args));
    setThreadError(code, error);
    return nullptr;
  }
  // The port went to logIn as given; the default replaces 0 only in what the connection remembers.
  auto *connection = new Connection{host, port ? port : kDefaultServerPort, std::move(session)};
  // Later calls accept the handle only while it is registered here; taos_close takes it out again.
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
  // removeLive answers true only for a registered handle, so a second close of the same connection
  // deletes nothing.
  if (taos && removeLive(taos, HandleKind::Connection)) delete static_cast<Connection *>(taos);
}

// The checks run in a fixed order: handle, planned failure, outage, statement text. Whichever
// applies first decides the error, and a result object is returned for it rather than null.
TAOS_RES *taos_query(TAOS *taos, const char *sql) {
  record("taos_query", {pointerText(taos), textOf(sql)});
  Result *result;
  // The handle is looked up before it is cast, since a closed connection's memory must not be
  // read.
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
  // Copies the outcome to the thread, so taos_errno(nullptr) right after the call agrees with
  // taos_errno on the result.
  setThreadError(result->code, result->error);
  return result;
}

int taos_errno(TAOS_RES *res) { return answersWithThreadError(res) ? threadErrorCode() : asResult(res)->code; }

// For a statement result or a data message the text belongs to the result and ends with
// taos_free_result, so a caller that needs it longer has to copy it.
const char *taos_errstr(TAOS_RES *res) {
  return answersWithThreadError(res) ? threadErrorText() : asResult(res)->error.c_str();
}

void taos_free_result(TAOS_RES *res) {
  record("taos_free_result", {pointerText(res)});
  // Deletes only what is still registered as a result, so freeing twice has no second effect on
  // memory.
  if (res && removeLive(res, HandleKind::Result)) delete asResult(res);
}

TAOS_ROW taos_fetch_row(TAOS_RES *res) {
  // Asks first whether a journal is kept, because this runs once per row and building the argument
  // texts would cost time for nothing. The other calls made while reading results do the same.
  if (journaling()) record("taos_fetch_row", {pointerText(res)});
  return res ? asResult(res)->fetchRow() : nullptr;
}

TAOS_FIELD *taos_fetch_fields(TAOS_RES *res) {
  if (journaling()) record("taos_fetch_fields", {pointerText(res)});
  return res ? asResult(res)->fields() : nullptr;
}

int taos_field_count(TAOS_RES *res) {
  if (journaling()) record("taos_field_count", {pointerText(res)});
  return res ? asResult(res)->fieldCount() : 0;
}

int *taos_fetch_lengths(TAOS_RES *res) {
  if (journaling()) record("taos_fetch_lengths", {pointerText(res)});
  return res ? asResult(res)->lengths() : nullptr;
}

// Goes through taos_field_count, so the journal shows that name for this call.
int taos_num_fields(TAOS_RES *res) { return taos_field_count(res); }

TAOS_RES *taos_query_with_reqid(TAOS *taos, const char *sql, int64_t reqId) {
  (void)reqId;  // only for tracing on a real server
  // Recorded as taos_query, and subject to the same planned failures.
  return taos_query(taos, sql);
}

int taos_select_db(TAOS *taos, const char *db) {
  record("taos_select_db", {pointerText(taos), textOf(db)});
  if (!taos || !isLive(taos, HandleKind::Connection) || !db) return kCodeInvalidParameter;
  std::string error;
  // On success the session itself carries the new database, so the statements that follow on this
  // connection use it.
  const int32_t code = cluster().server.useDatabase(static_cast<Connection *>(taos)->session, db, error);
  setThreadError(code, code ? error : "success");
  return code;
}

// Options that change how the real library reads texts and times, or where
// it finds its configuration: accepted, as the embedded server needs none.
int taos_options(TSDB_OPTION option, const void *arg, ...) {
  // The argument is read as zero-terminated text, so it has to be null or point to such text.
  record("taos_options", {std::to_string(int(option)), textOf(static_cast<const char *>(arg))});
  // TSDB_MAX_OPTIONS is the bound after the last option and is itself refused.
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

const char *taos_get_client_info(void) { return kClientVersion; }

void taos_cleanup(void) {
  // The stand-in's server and broker live for the whole process, as their
  // threads may still run while it exits; there is nothing to release.
  record("taos_cleanup", {});
}

// The row as text, cells separated by a space: numbers in decimal, a
// TIMESTAMP as its count, NULL as "NULL", text as its bytes (its length is
// in the 2 bytes before it).
int taos_print_row(char *str, TAOS_ROW row, TAOS_FIELD *fields, int num_fields) {
  if (!str) return 0;
  std::string text;
  char number[64];
  // A null row or null fields skips the loop, leaving an empty string in the buffer and a return
  // value of 0.
  for (int i = 0; row && fields && i < num_fields; ++i) {
    if (i) text += ' ';
    const char *cell = static_cast<const char *>(row[i]);
    if (!cell) {
      text += "NULL";
      continue;
    }
    // The argument serves only to choose the type to read. The bytes are copied because a cell
    // need not be aligned for that type.
    auto read = [cell](auto value) {
      std::memcpy(&value, cell, sizeof value);
      return value;
    };
    switch (uint8_t(fields[i].type)) {
      case TSDB_DATA_TYPE_BOOL:
      case TSDB_DATA_TYPE_TINYINT: std::snprintf(number, sizeof number, "%d", int(read(int8_t()))); break;
      case TSDB_DATA_TYPE_UTINYINT: std::snprintf(number, sizeof number, "%u", unsigned(read(uint8_t()))); break;
      case TSDB_DATA_TYPE_SMALLINT: std::snprintf(number, sizeof number, "%d", int(read(int16_t()))); break;
      case TSDB_DATA_TYPE_USMALLINT: std::snprintf(number, sizeof number, "%u", unsigned(read(uint16_t()))); break;
      case TSDB_DATA_TYPE_INT: std::snprintf(number, sizeof number, "%d", read(int32_t())); break;
      case TSDB_DATA_TYPE_UINT: std::snprintf(number, sizeof number, "%u", read(uint32_t())); break;
      case TSDB_DATA_TYPE_BIGINT:
      case TSDB_DATA_TYPE_TIMESTAMP: std::snprintf(number, sizeof number, "%lld", static_cast<long long>(read(int64_t()))); break;
      case TSDB_DATA_TYPE_UBIGINT:
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(read(uint64_t())));
        break;
      // Fixed decimals: a FLOAT of 1.5 is written as 1.50000, and a DOUBLE of 1.5 as 1.500000000.
      case TSDB_DATA_TYPE_FLOAT: std::snprintf(number, sizeof number, "%.5f", double(read(float()))); break;
      case TSDB_DATA_TYPE_DOUBLE: std::snprintf(number, sizeof number, "%.9f", read(double())); break;
      default: {
        // Text cells have no terminating zero to rely on, so the length in front of the cell
        // decides how much is taken. The continue moves on to the next cell; falling through would
        // append the number left in the buffer by an earlier one.
        uint16_t length = 0;
        std::memcpy(&length, cell - sizeof length, sizeof length);
        text.append(cell, length);
        continue;
      }
    }
    text += number;
  }
  // The caller must provide room for the whole text and its terminating zero, as no buffer size is
  // passed. Cells 7, NULL and "ab" give "7 NULL ab": 10 bytes are copied and 9 is returned.
  std::memcpy(str, text.c_str(), text.size() + 1);
  return int(text.size());
}

int taos_result_precision(TAOS_RES *res) { return res ? asResult(res)->precision() : TSDB_TIME_PRECISION_MILLI; }

int taos_affected_rows(TAOS_RES *res) { return res ? asResult(res)->affectedRows : 0; }

tmq_conf_t *tmq_conf_new(void) {
  record("tmq_conf_new", {});
  auto *conf = new tmq_conf_t;
  addLive(conf, HandleKind::Configuration);
  return conf;
}

tmq_conf_res_t tmq_conf_set(tmq_conf_t *conf, const char *key, const char *value) {
  record("tmq_conf_set", {textOf(key), textOf(value)});
  if (!conf || !key) return TMQ_CONF_INVALID;
  // Comes before the null check on the value, so a failure planned for this key is reported even
  // when no value is given.
  if (auto failure = configFailureFor(key)) return tmq_conf_res_t(failure->code);
  if (!value) return TMQ_CONF_INVALID;
  const tmq_conf_res_t check = checkConfigEntry(key, value);
  // Only accepted entries are kept, so the values that tmq_consumer_new finds have all passed the
  // check.
  if (check == TMQ_CONF_OK) conf->entries.emplace_back(key, value);
  return check;
}

void tmq_conf_destroy(tmq_conf_t *conf) {
  record("tmq_conf_destroy", {pointerText(conf)});
  // May follow tmq_consumer_new at once: the consumer's settings are copies and keep no pointer to
  // the configuration.
  if (conf && removeLive(conf, HandleKind::Configuration)) delete conf;
}

// Nothing is allocated until the last check has passed, so a failure has nothing to undo. The
// configuration stays with the caller, who still has to destroy it.
tmq_t *tmq_consumer_new(tmq_conf_t *conf, char *errstr, int32_t errstrLen) {
  record("tmq_consumer_new", {pointerText(conf), errstr ? "buffer" : "no buffer", std::to_string(errstrLen)});
  auto fail = [&](int32_t code, const std::string &text) -> tmq_t * {
    setThreadError(code, text);
    // The text is cut to fit and always terminated: a length of 8 keeps 7 characters.
    if (errstr && errstrLen > 0) std::snprintf(errstr, size_t(errstrLen), "%s", text.c_str());
    return nullptr;
  };
  if (!conf) return fail(kCodeInvalidParameter, errorText(kCodeInvalidParameter));
  if (auto failure = intercept(Call::TmqConsumerNew))
    return fail(failure->code, failure->reported());
  const std::string *group = conf->find("group.id");
  // Checked before the login, so a missing or empty group is reported even when the server cannot
  // be reached.
  if (!group || group->empty()) return fail(kCodeNoGroupId, errorText(kCodeNoGroupId));
  // The consumer logs in at once, with what the configuration says or the
  // library's defaults.
  const std::string *ip = conf->find("td.connect.ip");
  const std::string *port = conf->find("td.connect.port");
  const std::string *user = conf->find("td.connect.user");
  const std::string *pass = conf->find("td.connect.pass");
  Session session;
  std::string error;
  // The database is empty, so the consumer's session begins with none in use. An absent user or
  // password is passed as null, for which logIn fills in its defaults.
  if (const int32_t code = logIn(ip && !ip->empty() ? *ip : "localhost", uint16_t(port ? std::atoi(port->c_str()) : 0),
                                 user ? user->c_str() : nullptr, pass ? pass->c_str() : nullptr, "", session, error))
    return fail(code, error);

  ConsumerSettings settings;
  settings.groupId = *group;
  if (const std::string *client = conf->find("client.id")) settings.clientId = *client;
  // Only the exact text "earliest" selects the beginning; another value that was set means latest.
  // Without the setting the default of ConsumerSettings stands.
  if (const std::string *reset = conf->find("auto.offset.reset"))
    settings.offsetReset = *reset == "earliest" ? OffsetReset::Earliest : OffsetReset::Latest;
  if (const std::string *commit = conf->find("enable.auto.commit")) settings.autoCommit = *commit == "true";
  // Each default is passed in as the fallback, so an absent setting leaves the field unchanged.
  settings.autoCommitInterval = millisecondsOf(conf->find("auto.commit.interval.ms"), settings.autoCommitInterval);
  settings.sessionTimeout = millisecondsOf(conf->find("session.timeout.ms"), settings.sessionTimeout);
  settings.maxPollInterval = millisecondsOf(conf->find("max.poll.interval.ms"), settings.maxPollInterval);
  if (const std::string *names = conf->find("msg.with.table.name")) settings.withTableName = *names == "true";
  settings.autoCommitCallback = conf->autoCommitCallback;
  settings.autoCommitParam = conf->autoCommitParam;
  // Made before its consumer, because newConsumer needs the tmq_t's address; the consumer pointer
  // is null until the next statement fills it. The final true marks the connection as owned by the
  // consumer, which keeps taos_close from deleting it.
  auto *tmq = new tmq_t{nullptr, Connection{ip && !ip->empty() ? *ip : "localhost", uint16_t(port ? std::atoi(port->c_str()) : 0), session, true}};
  tmq->consumer = cluster().broker.newConsumer(std::move(settings), tmq);
  addLive(tmq, HandleKind::Consumer);
  setThreadError(0, "success");
  return tmq;
}

tmq_list_t *tmq_list_new(void) {
  record("tmq_list_new", {});
  if (auto failure = intercept(Call::TmqListNew)) {
    setThreadError(failure->code, failure->text);
    return nullptr;
  }
  auto *list = new tmq_list_t;
  addLive(list, HandleKind::List);
  return list;
}

int32_t tmq_list_append(tmq_list_t *list, const char *name) {
  record("tmq_list_append", {pointerText(list), textOf(name)});
  if (!list || !name) return kCodeInvalidParameter;
  if (auto failure = intercept(Call::TmqListAppend)) return failure->code;
  // The name is copied, so the caller may release its own text afterwards.
  list->names.emplace_back(name);
  return 0;
}

// Tells a null list (-1) from an empty one (0).
int32_t tmq_list_get_size(const tmq_list_t *list) { return list ? int32_t(list->names.size()) : -1; }

// The array and its texts belong to the list: the caller must neither free nor change them. They
// hold until the next call of this function, a change to the list or its destruction. An empty
// list gives null.
char **tmq_list_to_c_array(const tmq_list_t *list) {
  if (!list) return nullptr;
  list->array.clear();
  for (const std::string &name : list->names) list->array.push_back(const_cast<char *>(name.c_str()));
  return list->array.empty() ? nullptr : list->array.data();
}

// With a null *topics it makes a list that the caller must destroy; with an existing list it
// replaces the names instead of adding to them.
int32_t tmq_subscription(tmq_t *tmq, tmq_list_t **topics) {
  record("tmq_subscription", {pointerText(tmq)});
  if (!tmq || !topics) return kCodeInvalidParameter;
  if (!*topics) {
    *topics = new tmq_list_t;
    // Without this registration tmq_list_destroy would not delete the list.
    addLive(*topics, HandleKind::List);
  }
  (*topics)->names = cluster().broker.subscription(tmq->consumer);
  return 0;
}

void tmq_list_destroy(tmq_list_t *list) {
  record("tmq_list_destroy", {pointerText(list)});
  if (list && removeLive(list, HandleKind::List)) delete list;
}

int32_t tmq_subscribe(tmq_t *tmq, const tmq_list_t *topic_list) {
  std::vector<std::string> args{pointerText(tmq)};
  if (topic_list) args.insert(args.end(), topic_list->names.begin(), topic_list->names.end());
  record("tmq_subscribe", std::move(args));
  if (!tmq || !topic_list) return kCodeInvalidParameter;
  if (auto failure = intercept(Call::TmqSubscribe)) return failure->code;
  // There is a follower only when the server shares a data file. It runs before the subscription,
  // so that the broker first catches up with that file.
  if (cluster().follower) cluster().follower->follow();
  return cluster().broker.subscribe(tmq->consumer, topic_list->names);
}

int32_t tmq_unsubscribe(tmq_t *tmq) {
  record("tmq_unsubscribe", {pointerText(tmq)});
  if (!tmq) return kCodeInvalidParameter;
  return cluster().broker.unsubscribe(tmq->consumer);
}

// A poll that brings nothing in time is counted but not recorded, so an idle polling loop does not
// fill the journal.
TAOS_RES *tmq_consumer_poll(tmq_t *tmq, int64_t timeout) {
  if (!tmq) return nullptr;
  const auto failed = [&](int32_t code, const std::string &text) -> TAOS_RES * {
    record("tmq_consumer_poll", {pointerText(tmq), std::to_string(timeout), "failed"});
    // A call with a consumer is counted once: here as failed, or at the end of the function as
    // succeeded.
    countPoll(true);
    setThreadError(code, text);
    return nullptr;
  };
  if (auto failure = intercept(Call::TmqConsumerPoll))
    return failed(failure->code, failure->reported());
  if (inOutage()) return failed(kCodeConnectionRefused, errorText(kCodeConnectionRefused));
  Result *message = cluster().broker.poll(tmq->consumer, std::chrono::milliseconds(timeout));
  // Null from the broker can mean either that no message came or that the poll failed, and only
  // the thread error tells them apart. The broker must therefore leave that error at 0 when the
  // time simply runs out.
  if (message) {
    record("tmq_consumer_poll", {pointerText(tmq), std::to_string(timeout), pointerText(message)});
  } else if (threadErrorCode() != 0) {
    // The text is copied into a std::string before the thread error is set again, so the thread's
    // own buffer is not read while it is being replaced.
    return failed(threadErrorCode(), threadErrorText());
  }
  countPoll(false);
  return message;
}

int32_t tmq_consumer_close(tmq_t *tmq) {
  record("tmq_consumer_close", {pointerText(tmq)});
  // An unregistered handle may already have been deleted, so the function returns without reading
  // its members.
  if (!tmq || !isLive(tmq, HandleKind::Consumer)) {
    if (tmq) removeLive(tmq, HandleKind::Consumer);  // counted as a bad release
    return kCodeInvalidParameter;
  }
  // A close that fails leaves the consumer as it was, as a newer library
  // does when it cannot unsubscribe.
  if (auto failure = intercept(Call::TmqConsumerClose)) {
    setThreadError(failure->code, failure->reported());
    return failure->code;
  }
  // The handles are withdrawn first, so calls that look them up refuse them from here on. The
  // broker then lets go of the consumer before the tmq_t, whose address it was given, is deleted.
  removeLive(tmq, HandleKind::Consumer);
  if (tmq->connectionHandedOut) removeLive(&tmq->connection, HandleKind::Connection);
  cluster().broker.closeConsumer(tmq->consumer);
  delete tmq;
  return 0;
}

void tmq_conf_set_auto_commit_cb(tmq_conf_t *conf, tmq_commit_cb *cb, void *param) {
  record("tmq_conf_set_auto_commit_cb", {pointerText(conf)});
  if (!conf) return;
  // Read once, by tmq_consumer_new: a callback set afterwards does not reach consumers that
  // already exist.
  conf->autoCommitCallback = cb;
  conf->autoCommitParam = param;
}

int32_t tmq_commit_sync(tmq_t *tmq, const TAOS_RES *msg) {
  const Result *message = static_cast<const Result *>(msg);
  record("tmq_commit_sync", {pointerText(tmq), message ? message->topic : "all",
                             message ? std::to_string(message->offset) : ""});
  if (!tmq) return kCodeInvalidParameter;
  // A null message is passed on as it is; the record shows it as "all".
  return cluster().broker.commit(tmq->consumer, message);
}

void tmq_commit_async(tmq_t *tmq, const TAOS_RES *msg, tmq_commit_cb *cb, void *param) {
  const Result *message = static_cast<const Result *>(msg);
  record("tmq_commit_async", {pointerText(tmq), message ? message->topic : "all",
                              message ? std::to_string(message->offset) : ""});
  // The commit is made now; its callback follows on the stand-in's thread.
  const int32_t code = tmq ? cluster().broker.commit(tmq->consumer, message) : int32_t(kCodeInvalidParameter);
  // Captured by value, because the function has returned by the time the callback may run. A
  // refused commit reaches the callback too, with its code, even when the consumer is null.
  if (cb) cluster().broker.runAsync([tmq, code, cb, param] { cb(tmq, code, param); });
}

int32_t tmq_commit_offset_sync(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset) {
  record("tmq_commit_offset_sync", {pointerText(tmq), textOf(pTopicName), std::to_string(vgId), std::to_string(offset)});
  if (!tmq || !pTopicName) return kCodeInvalidParameter;
  return cluster().broker.commitOffset(tmq->consumer, pTopicName, vgId, offset);
}

void tmq_commit_offset_async(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset, tmq_commit_cb *cb,
                             void *param) {
  record("tmq_commit_offset_async", {pointerText(tmq), textOf(pTopicName), std::to_string(vgId), std::to_string(offset)});
  const int32_t code = tmq && pTopicName ? cluster().broker.commitOffset(tmq->consumer, pTopicName, vgId, offset)
                                         : int32_t(kCodeInvalidParameter);
  if (cb) cluster().broker.runAsync([tmq, code, cb, param] { cb(tmq, code, param); });
}

// Offset and error share the return value; error codes are negative, so the sign tells them apart.
int64_t tmq_position(tmq_t *tmq, const char *pTopicName, int32_t vgId) {
  if (!tmq || !pTopicName) return kCodeInvalidParameter;
  return cluster().broker.position(tmq->consumer, pTopicName, vgId);
}

int64_t tmq_committed(tmq_t *tmq, const char *pTopicName, int32_t vgId) {
  if (!tmq || !pTopicName) return kCodeInvalidParameter;
  return cluster().broker.committed(tmq->consumer, pTopicName, vgId);
}

int32_t tmq_get_topic_assignment(tmq_t *tmq, const char *pTopicName, tmq_topic_assignment **assignment,
                                 int32_t *numOfAssignment) {
  record("tmq_get_topic_assignment", {pointerText(tmq), textOf(pTopicName)});
  if (!tmq || !pTopicName || !assignment || !numOfAssignment) return kCodeInvalidParameter;
  std::vector<tmq_topic_assignment> vgroups;
  // On an error from the broker the caller's two outputs are left untouched.
  if (const int32_t code = cluster().broker.assignment(tmq->consumer, pTopicName, vgroups)) return code;
  *numOfAssignment = int32_t(vgroups.size());
  *assignment = static_cast<tmq_topic_assignment *>(std::calloc(vgroups.size() + 1, sizeof(tmq_topic_assignment)));
  // Allocated with calloc because tmq_free_assignment releases it with free. The extra element
  // keeps the size above zero, so null can only mean that memory ran out: 3 vgroups allocate 4
  // elements and fill 3, and none still gives an array to free.
  if (!*assignment) return kCodeFailed;
  std::copy(vgroups.begin(), vgroups.end(), *assignment);
  return 0;
}

void tmq_free_assignment(tmq_topic_assignment *pAssignment) { std::free(pAssignment); }

int32_t tmq_offset_seek(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset) {
  record("tmq_offset_seek", {pointerText(tmq), textOf(pTopicName), std::to_string(vgId), std::to_string(offset)});
  if (!tmq || !pTopicName) return kCodeInvalidParameter;
  return cluster().broker.seek(tmq->consumer, pTopicName, vgId, offset);
}

// Gives the same pointer at every call while the consumer is open. The connection is registered
// only the first time, and tmq_consumer_close withdraws it.
TAOS *tmq_get_connect(tmq_t *tmq) {
  if (!tmq || !isLive(tmq, HandleKind::Consumer)) return nullptr;
  if (!tmq->connectionHandedOut) {
    tmq->connectionHandedOut = true;
    addLive(&tmq->connection, HandleKind::Connection);
  }
  return &tmq->connection;
}

const char *tmq_get_topic_name(TAOS_RES *res) {
  if (journaling()) record("tmq_get_topic_name", {pointerText(res)});
  Result *message = asMessage(res);
  // The text belongs to the message and goes with it. A statement result gives null, as does a
  // message marked as having no topic.
  return message && message->hasTopic ? message->topic.c_str() : nullptr;
}

tmq_res_t tmq_get_res_type(TAOS_RES *res) {
  Result *message = asMessage(res);
  return message ? message->resType() : TMQ_RES_INVALID;
}

const char *tmq_get_db_name(TAOS_RES *res) {
  Result *message = asMessage(res);
  return message ? message->database.c_str() : nullptr;
}

int32_t tmq_get_vgroup_id(TAOS_RES *res) {
  Result *message = asMessage(res);
  // -1 stands for a null handle or a statement result, neither of which came from a vgroup.
  return message ? message->vgroup : -1;
}

int64_t tmq_get_vgroup_offset(TAOS_RES *res) {
  Result *message = asMessage(res);
  return message ? message->offset : -1;
}

const char *tmq_get_table_name(TAOS_RES *res) {
  Result *message = asMessage(res);
  return message ? message->tableName() : nullptr;
}

const char *tmq_err2str(int32_t code) {
  record("tmq_err2str", {std::to_string(code)});
  const char *text = knownErrorText(code);
  // An unknown code gives empty text rather than null, so a caller can print the answer without a
  // check.
  return text ? text : "";
}

}  // extern "C"
