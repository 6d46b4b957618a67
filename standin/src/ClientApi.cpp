// The client library's C calls, served by the records, the results and the
// broker of this stand-in.
#include <taos.h>

#include "Cluster.h"
#include "Configuration.h"
#include "Records.h"
#include "Results.h"

#include <cstdio>
#include <cstring>
#include <set>

using namespace standin;

namespace {

// What the real library logs in with when it is given no password.
constexpr const char *kLibraryDefaultPassword = "taosdata";

struct Connection {
  std::string host;
  uint16_t port;
  Session session;
};

}  // namespace

struct tmq_conf_t {
  std::vector<std::pair<std::string, std::string>> entries;  // in the order they were set
  tmq_commit_cb *autoCommitCallback = nullptr;
  void *autoCommitParam = nullptr;

  const std::string *find(const std::string &key) const {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->first == key) return &it->second;
    return nullptr;
  }
};

struct tmq_list_t {
  std::vector<std::string> names;
};

struct tmq_t {
  Consumer *consumer;
};

namespace {

std::string textOf(const char *s) { return s ? std::string(s) : std::string(); }

Result *asResult(TAOS_RES *res) { return static_cast<Result *>(res); }

// The handle as a consumed message, or null for a statement result or none.
Result *asMessage(TAOS_RES *res) {
  Result *result = asResult(res);
  return result && result->kind == Result::Kind::Message ? result : nullptr;
}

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
  auto *connection = new Connection{host, port ? port : kDefaultServerPort, std::move(session)};
  addLive(connection, HandleKind::Connection);
  args.push_back(pointerText(connection));
  record("taos_connect", std::move(args));
  setThreadError(0, "success");
  return connection;
}

void taos_close(TAOS *taos) {
  record("taos_close", {pointerText(taos)});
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

TAOS_ROW taos_fetch_row(TAOS_RES *res) {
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

int taos_num_fields(TAOS_RES *res) { return taos_field_count(res); }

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
  if (auto failure = configFailureFor(key)) return tmq_conf_res_t(failure->code);
  if (!value) return TMQ_CONF_INVALID;
  const tmq_conf_res_t check = checkConfigEntry(key, value);
  if (check == TMQ_CONF_OK) conf->entries.emplace_back(key, value);
  return check;
}

void tmq_conf_destroy(tmq_conf_t *conf) {
  record("tmq_conf_destroy", {pointerText(conf)});
  if (conf && removeLive(conf, HandleKind::Configuration)) delete conf;
}

tmq_t *tmq_consumer_new(tmq_conf_t *conf, char *errstr, int32_t errstrLen) {
  record("tmq_consumer_new", {pointerText(conf), errstr ? "buffer" : "no buffer", std::to_string(errstrLen)});
  auto fail = [&](int32_t code, const std::string &text) -> tmq_t * {
    setThreadError(code, text);
    if (errstr && errstrLen > 0) std::snprintf(errstr, size_t(errstrLen), "%s", text.c_str());
    return nullptr;
  };
  if (!conf) return fail(kCodeInvalidParameter, errorText(kCodeInvalidParameter));
  if (auto failure = intercept(Call::TmqConsumerNew))
    return fail(failure->code, failure->reported());
  const std::string *group = conf->find("group.id");
  if (!group || group->empty()) return fail(kCodeNoGroupId, errorText(kCodeNoGroupId));
  // The consumer logs in at once, with what the configuration says or the
  // library's defaults.
  const std::string *ip = conf->find("td.connect.ip");
  const std::string *port = conf->find("td.connect.port");
  const std::string *user = conf->find("td.connect.user");
  const std::string *pass = conf->find("td.connect.pass");
  Session session;
  std::string error;
  if (const int32_t code = logIn(ip && !ip->empty() ? *ip : "localhost", uint16_t(port ? std::atoi(port->c_str()) : 0),
                                 user ? user->c_str() : nullptr, pass ? pass->c_str() : nullptr, "", session, error))
    return fail(code, error);

  ConsumerSettings settings;
  settings.groupId = *group;
  if (const std::string *client = conf->find("client.id")) settings.clientId = *client;
  if (const std::string *reset = conf->find("auto.offset.reset"))
    settings.offsetReset = *reset == "earliest" ? OffsetReset::Earliest : OffsetReset::Latest;
  if (const std::string *commit = conf->find("enable.auto.commit")) settings.autoCommit = *commit == "true";
  settings.autoCommitInterval = millisecondsOf(conf->find("auto.commit.interval.ms"), settings.autoCommitInterval);
  settings.sessionTimeout = millisecondsOf(conf->find("session.timeout.ms"), settings.sessionTimeout);
  settings.maxPollInterval = millisecondsOf(conf->find("max.poll.interval.ms"), settings.maxPollInterval);
  if (const std::string *names = conf->find("msg.with.table.name")) settings.withTableName = *names == "true";
  settings.autoCommitCallback = conf->autoCommitCallback;
  settings.autoCommitParam = conf->autoCommitParam;
  auto *tmq = new tmq_t{nullptr};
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
  list->names.emplace_back(name);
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
  return cluster().broker.subscribe(tmq->consumer, topic_list->names);
}

int32_t tmq_unsubscribe(tmq_t *tmq) {
  record("tmq_unsubscribe", {pointerText(tmq)});
  if (!tmq) return kCodeInvalidParameter;
  return cluster().broker.unsubscribe(tmq->consumer);
}

TAOS_RES *tmq_consumer_poll(tmq_t *tmq, int64_t timeout) {
  if (!tmq) return nullptr;
  const auto failed = [&](int32_t code, const std::string &text) -> TAOS_RES * {
    record("tmq_consumer_poll", {pointerText(tmq), std::to_string(timeout), "failed"});
    countPoll(true);
    setThreadError(code, text);
    return nullptr;
  };
  if (auto failure = intercept(Call::TmqConsumerPoll))
    return failed(failure->code, failure->reported());
  if (inOutage()) return failed(kCodeConnectionRefused, errorText(kCodeConnectionRefused));
  Result *message = cluster().broker.poll(tmq->consumer, std::chrono::milliseconds(timeout));
  if (message) {
    record("tmq_consumer_poll", {pointerText(tmq), std::to_string(timeout), pointerText(message)});
  } else if (threadErrorCode() != 0) {
    return failed(threadErrorCode(), threadErrorText());
  }
  countPoll(false);
  return message;
}

int32_t tmq_consumer_close(tmq_t *tmq) {
  record("tmq_consumer_close", {pointerText(tmq)});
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
  removeLive(tmq, HandleKind::Consumer);
  cluster().broker.closeConsumer(tmq->consumer);
  delete tmq;
  return 0;
}

void tmq_conf_set_auto_commit_cb(tmq_conf_t *conf, tmq_commit_cb *cb, void *param) {
  record("tmq_conf_set_auto_commit_cb", {pointerText(conf)});
  if (!conf) return;
  conf->autoCommitCallback = cb;
  conf->autoCommitParam = param;
}

int32_t tmq_commit_sync(tmq_t *tmq, const TAOS_RES *msg) {
  const Result *message = static_cast<const Result *>(msg);
  record("tmq_commit_sync", {pointerText(tmq), message ? message->topic : "all",
                             message ? std::to_string(message->offset) : ""});
  if (!tmq) return kCodeInvalidParameter;
  return cluster().broker.commit(tmq->consumer, message);
}

void tmq_commit_async(tmq_t *tmq, const TAOS_RES *msg, tmq_commit_cb *cb, void *param) {
  const Result *message = static_cast<const Result *>(msg);
  record("tmq_commit_async", {pointerText(tmq), message ? message->topic : "all",
                              message ? std::to_string(message->offset) : ""});
  // The commit is made now; its callback follows on the stand-in's thread.
  const int32_t code = tmq ? cluster().broker.commit(tmq->consumer, message) : int32_t(kCodeInvalidParameter);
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

int64_t tmq_position(tmq_t *tmq, const char *pTopicName, int32_t vgId) {
  if (!tmq || !pTopicName) return kCodeInvalidParameter;
  return cluster().broker.position(tmq->consumer, pTopicName, vgId);
}

int64_t tmq_committed(tmq_t *tmq, const char *pTopicName, int32_t vgId) {
  if (!tmq || !pTopicName) return kCodeInvalidParameter;
  return cluster().broker.committed(tmq->consumer, pTopicName, vgId);
}

const char *tmq_get_topic_name(TAOS_RES *res) {
  if (journaling()) record("tmq_get_topic_name", {pointerText(res)});
  Result *message = asMessage(res);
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
  return text ? text : "";
}

}  // extern "C"
