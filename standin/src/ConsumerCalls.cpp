// The C calls of consumers: their configuration, building and closing one,
// topic lists, subscriptions, polls, the partitions a consumer holds and
// where a consumed message comes from.
#include "CallHandles.h"
#include "Cluster.h"
#include "Configuration.h"
#include "Records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace standin;

// A list handle and the C array made from it. The pointers in array borrow the strings in names,
// so a change to names leaves an array handed out earlier out of date. The array is mutable
// because tmq_list_to_c_array takes a const list.
struct tmq_list_t {
  std::vector<std::string> names;
  mutable std::vector<char *> array;  // what tmq_list_to_c_array gives, made anew at each call
};

namespace {

// The fallback stands in for a missing key, not for bad text: "5000" gives 5000 ms, while text
// that does not begin with a number gives 0 ms, because strtoll finds nothing to convert.
std::chrono::milliseconds millisecondsOf(const std::string *setting, std::chrono::milliseconds otherwise) {
  return setting ? std::chrono::milliseconds(std::strtoll(setting->c_str(), nullptr, 10)) : otherwise;
}

// What tmq_subscribe does after its request, as the real library does: it
// asks whether the server has given the consumer its vgroups, and asks
// again every 500 ms, until it gives up (Broker::subscribeGiveUp).
constexpr std::chrono::milliseconds kSubscribeRetry{500};

// Errors of a vnode (a leader that moved, a vgroup that is not there): the
// vnode and sync ranges of the codes.
bool isVnodeError(int32_t code) {
  // The codes are negative as int32_t, so they are masked as unsigned bits. 0x80000503 &
  // 0xFFFFFF00 is 0x80000500 and matches; 0x80000603 gives 0x80000600 and does not.
  const uint32_t bits = uint32_t(code);
  return (bits & 0xFFFFFF00u) == 0x80000500u || (bits & 0xFFFFFF00u) == 0x80000900u;
}

}  // namespace

extern "C" {

// The new handle is entered among the live ones, which is what lets tmq_conf_destroy recognise and
// free it.
tmq_conf_t *tmq_conf_new(void) {
  record("tmq_conf_new", {});
  auto *conf = new tmq_conf_t;
  addLive(conf, HandleKind::Configuration);
  return conf;
}

// A failure set for a key comes before the check for a null value and before the entry check, so
// it is answered even when the value would have been refused.
tmq_conf_res_t tmq_conf_set(tmq_conf_t *conf, const char *key, const char *value) {
  record("tmq_conf_set", {textOf(key), textOf(value)});
  if (!conf || !key) return TMQ_CONF_INVALID;
  if (auto failure = configFailureFor(key)) return tmq_conf_res_t(failure->code);
  if (!value) return TMQ_CONF_INVALID;
  // Keys and enumerated values are compared without regard to case.
  const std::string name = configKeyOf(key);
  std::string kept = value;
  const tmq_conf_res_t check = checkConfigEntry(name, kept, currentGeneration());
  // A refused entry leaves the configuration as it was. A key set twice is appended twice, not
  // replaced, so the order in which conf->find searches decides which value counts.
  if (check == TMQ_CONF_OK) conf->entries.emplace_back(name, kept);
  return check;
}

// The delete depends on removeLive knowing the handle, so destroying a configuration a second time
// does not free it twice.
void tmq_conf_destroy(tmq_conf_t *conf) {
  record("tmq_conf_destroy", {pointerText(conf)});
  if (conf && removeLive(conf, HandleKind::Configuration)) delete conf;
}

// Checks the configuration, logs in, copies the settings and only then allocates the handle. The
// failures return before that allocation, so fail has nothing to release.
tmq_t *tmq_consumer_new(tmq_conf_t *conf, char *errstr, int32_t errstrLen) {
  record("tmq_consumer_new", {pointerText(conf), errstr ? "buffer" : "no buffer", std::to_string(errstrLen)});
  // The buffer gets the library's own words; the thread's error the reason.
  auto fail = [&](int32_t code, const std::string &text, const std::string &written) -> tmq_t * {
    setThreadError(code, text);
    // The length passed to snprintf cuts a long text and still ends it with a zero byte. The "%s"
    // keeps a percent sign in the text from being read as a format.
    if (errstr && errstrLen > 0) std::snprintf(errstr, size_t(errstrLen), "%s", written.c_str());
    return nullptr;
  };
  if (!conf) return fail(kCodeInvalidParameter, errorText(kCodeInvalidParameter), errorText(kCodeInvalidParameter));
  // Comes before the group check, so a failure set by a test is reported even for a configuration
  // without a group.
  if (auto failure = intercept(Call::TmqConsumerNew))
    return fail(failure->code, failure->reported(), failure->reported());
  const std::string *group = conf->find("group.id");
  if (!group || group->empty()) return fail(kCodeInvalidParameter, errorText(kCodeInvalidParameter), "group is empty");
  // The consumer logs in at once, with what the configuration says or the
  // library's defaults.
  const std::string *ip = conf->find("td.connect.ip");
  const std::string *port = conf->find("td.connect.port");
  // A missing user or password is passed on as null, which logIn turns into "root" and the default
  // password. A password that is present but empty stays empty, and logIn refuses it for its
  // length.
  const std::string *user = conf->find("td.connect.user");
  const std::string *pass = conf->find("td.connect.pass");
  Session session;
  std::string error;
  if (const int32_t code = logIn(ip && !ip->empty() ? *ip : "localhost", uint16_t(port ? std::atoi(port->c_str()) : 0),
                                 user ? user->c_str() : nullptr, pass ? pass->c_str() : nullptr, "", session, error))
    return fail(code, error, "init tscObj failed");

  ConsumerSettings settings;
  settings.generation = currentGeneration();
  // The generation supplies the starting point when auto.offset.reset is not set; the key below
  // overrides it. Of its values, "earliest" and "none" are matched by name and the rest fall to
  // Latest.
  settings.offsetReset = settings.generation.defaultsToEarliest() ? OffsetReset::Earliest : OffsetReset::Latest;
  settings.groupId = *group;
  if (const std::string *client = conf->find("client.id")) settings.clientId = *client;
  if (const std::string *reset = conf->find("auto.offset.reset"))
    settings.offsetReset = *reset == "earliest" ? OffsetReset::Earliest
                           : *reset == "none"   ? OffsetReset::None
                                                : OffsetReset::Latest;
  // The comparison is with "true" exactly, so other text turns automatic commits off. A missing
  // key keeps the default that ConsumerSettings began with.
  if (const std::string *commit = conf->find("enable.auto.commit")) settings.autoCommit = *commit == "true";
  // Here and in the next three lines the fallback is the field's present value, so a missing key
  // keeps the default.
  settings.autoCommitInterval = millisecondsOf(conf->find("auto.commit.interval.ms"), settings.autoCommitInterval);
  settings.sessionTimeout = millisecondsOf(conf->find("session.timeout.ms"), settings.sessionTimeout);
  settings.maxPollInterval = millisecondsOf(conf->find("max.poll.interval.ms"), settings.maxPollInterval);
  settings.fetchMaxWait = millisecondsOf(conf->find("fetch.max.wait.ms"), settings.fetchMaxWait);
  settings.autoCommitCallback = conf->autoCommitCallback;
  settings.autoCommitParam = conf->autoCommitParam;
  // The handle is made first with a null consumer, because newConsumer needs the handle's address.
  // It is entered as live last, once it has its consumer.
  auto *tmq = new tmq_t{nullptr, Connection{ip && !ip->empty() ? *ip : "localhost", uint16_t(port ? std::atoi(port->c_str()) : 0), session, true}};
  tmq->consumer = cluster().broker.newConsumer(std::move(settings), tmq);
  addLive(tmq, HandleKind::Consumer);
  return tmq;
}

tmq_list_t *tmq_list_new(void) {
  record("tmq_list_new", {});
  if (auto failure = intercept(Call::TmqListNew)) {
    failedWith(failure->code, failure->text);
    return nullptr;
  }
  auto *list = new tmq_list_t;
  addLive(list, HandleKind::List);
  return list;
}

// The name is copied into the list, so the caller may reuse its buffer. Duplicates are kept here,
// in the order they were added.
int32_t tmq_list_append(tmq_list_t *list, const char *name) {
  record("tmq_list_append", {pointerText(list), textOf(name)});
  if (!list || !name) return failedWith(kCodeInvalidParameter);
  if (auto failure = intercept(Call::TmqListAppend)) return failedWith(failure->code, failure->text);
  list->names.emplace_back(name);
  return 0;
}

// -1 tells a null list from an empty one, which gives 0.
int32_t tmq_list_get_size(const tmq_list_t *list) { return list ? int32_t(list->names.size()) : -1; }

// The array and its strings stay the list's: the caller must not free them, and they hold until
// the next such call, a change to the list or its end. An empty list gives null, as a null one
// does.
char **tmq_list_to_c_array(const tmq_list_t *list) {
  if (!list) return nullptr;
  // Without this a second call would append the names again and return them twice.
  list->array.clear();
  for (const std::string &name : list->names) list->array.push_back(const_cast<char *>(name.c_str()));
  return list->array.empty() ? nullptr : list->array.data();
}

// *topics must be null or a list on entry. Null gets a new list, which the caller frees with
// tmq_list_destroy; a list passed in has its names replaced, not added to.
int32_t tmq_subscription(tmq_t *tmq, tmq_list_t **topics) {
  record("tmq_subscription", {pointerText(tmq)});
  if (!tmq || !topics) return failedWith(kCodeInvalidParameter);
  if (!*topics) {
    *topics = new tmq_list_t;
    // Without this entry tmq_list_destroy would not recognise the list and would leave it
    // allocated.
    addLive(*topics, HandleKind::List);
  }
  (*topics)->names = cluster().broker.groups()->subscription(tmq->consumer);
  return 0;
}

void tmq_list_destroy(tmq_list_t *list) {
  record("tmq_list_destroy", {pointerText(list)});
  if (list && removeLive(list, HandleKind::List)) delete list;
}

// Hands the topics to the broker, then blocks until the consumer has been given its vgroups or the
// time is up. Giving up does not take the subscription back: this path returns the code and calls
// nothing that would undo it.
int32_t tmq_subscribe(tmq_t *tmq, const tmq_list_t *topic_list) {
  std::vector<std::string> args{pointerText(tmq)};
  if (topic_list) args.insert(args.end(), topic_list->names.begin(), topic_list->names.end());
  record("tmq_subscribe", std::move(args));
  if (!tmq || !topic_list) return failedWith(kCodeInvalidParameter);
  if (auto failure = intercept(Call::TmqSubscribe)) return failedWith(failure->code, failure->text);
  if (cluster().follower) cluster().follower->follow();
  if (const int32_t code = cluster().broker.subscribe(tmq->consumer, topic_list->names)) return failedWith(code);
  // An empty list unsubscribes: nothing to be given.
  if (topic_list->names.empty()) return 0;
  // The server gives the consumer its vgroups at its next rebalance.
  const auto giveUp = std::chrono::steady_clock::now() + cluster().broker.subscribeGiveUp(tmq->consumer);
  for (;;) {
    // The wait of zero makes this a plain question. The pauses come from the sleep below, so the
    // first answer is taken at once.
    const int32_t code = cluster().broker.awaitAssignment(tmq->consumer, std::chrono::milliseconds(0));
    if (code == 0) return 0;
    // The next retry is added before comparing, so the loop does not sleep past the deadline. With
    // 1200 ms to give up, it asks at about 0, 500 and 1000 ms and fails at 1000, as 1500 is past
    // 1200. A code other than "not ready" ends the loop at once.
    if (code != kCodeConsumerNotReady || std::chrono::steady_clock::now() + kSubscribeRetry > giveUp)
      return failedWith(code);
    std::this_thread::sleep_for(kSubscribeRetry);
  }
}

int32_t tmq_unsubscribe(tmq_t *tmq) {
  record("tmq_unsubscribe", {pointerText(tmq)});
  if (!tmq) return failedWith(kCodeInvalidParameter);
  const int32_t code = cluster().broker.unsubscribe(tmq->consumer);
  return code ? failedWith(code) : 0;
}

// Set failures are answered first, then an outage, then the broker's own answer. Null alone does
// not tell a quiet poll from a failed one. The thread's error does, but in a generation that does
// not clear it, that error may date from an earlier call.
TAOS_RES *tmq_consumer_poll(tmq_t *tmq, int64_t timeout) {
  if (!tmq) return nullptr;
  // Read from the consumer, which took its generation when it was built, and not from
  // currentGeneration, which may have changed since.
  const Generation generation = tmq->consumer->settings.generation;
  // The newest library clears the thread's error at the start of every
  // poll; older ones leave it as an earlier call set it.
  if (generation.pollClearsError()) setThreadError(0, "success");
  // A broker answer with an error code is counted before failed runs. Without this flag that one
  // poll would be counted twice, and a test waiting for a number of polls would go on too early.
  bool counted = false;  // in the test's counts of returned polls
  const auto failed = [&](int32_t code, const std::string &text) -> TAOS_RES * {
    if (!counted) cluster().broker.countPoll(tmq->consumer);
    record("tmq_consumer_poll", {pointerText(tmq), std::to_string(timeout), "failed"});
    countPoll(true);
    setThreadError(code, text);
    return nullptr;
  };
  // Trouble that an older library swallows: the poll waits its timeout.
  const auto swallowed = [&]() -> TAOS_RES * {
    // Sleeping the timeout keeps a host's poll loop from spinning. The thread's error is not
    // touched, so the trouble looks like a poll that found no message.
    sleepThrough(std::chrono::milliseconds(timeout));
    cluster().broker.countPoll(tmq->consumer);
    countPoll(false);
    return nullptr;
  };
  if (auto failure = intercept(Call::TmqConsumerPoll)) {
    if (isVnodeError(failure->code) && !generation.returnsVnodeErrors()) return swallowed();
    return failed(failure->code, failure->reported());
  }
  if (inOutage()) {
    // The outage's code is not in the ranges isVnodeError tests, so the generation alone decides
    // here whether the host sees the refusal.
    if (!generation.returnsVnodeErrors()) return swallowed();
    return failed(kCodeConnectionRefused, errorText(kCodeConnectionRefused));
  }
  const Broker::PollAnswer answer = cluster().broker.poll(tmq->consumer, std::chrono::milliseconds(timeout));
  cluster().broker.countPoll(tmq->consumer);
  counted = true;
  if (answer.code != 0) return failed(answer.code, errorText(answer.code));
  // A poll that finds nothing writes no record, so a host idling in its loop does not fill the
  // journal; a failed poll is recorded with the word "failed".
  if (answer.message) {
    record("tmq_consumer_poll", {pointerText(tmq), std::to_string(timeout), pointerText(answer.message)});
  }
  countPoll(false);
  return answer.message;
}

int32_t tmq_consumer_close(tmq_t *tmq) {
  record("tmq_consumer_close", {pointerText(tmq)});
  // Tested before tmq is dereferenced, since the address of a closed consumer may point to freed
  // memory.
  if (!tmq || !isLive(tmq, HandleKind::Consumer)) {
    if (tmq) removeLive(tmq, HandleKind::Consumer);  // counted as a bad release
    return failedWith(kCodeInvalidParameter);
  }
  // A close that fails leaves the consumer as it was, as a newer library
  // does when it cannot unsubscribe.
  if (auto failure = intercept(Call::TmqConsumerClose)) return failedWith(failure->code, failure->reported());
  // A consumer the server lost: 3.0 to 3.3.2 free it (3.2 and 3.3.2 after
  // 2 s); 3.3.5 fails with "Topic does not belong to this consumer" and the
  // newest returns 0, and neither frees anything: it stays.
  if (cluster().broker.isDropped(tmq->consumer)) {
    const Generation generation = tmq->consumer->settings.generation;
    // Leaving here skips the whole release below: the handle is marked as stranded and not
    // deleted, whichever of the two answers the generation gives.
    if (!generation.closeOfLostFrees()) {
      markStranded(tmq);
      return generation.closeOfLostFails() ? failedWith(kCodeTopicNotOwned) : 0;
    }
    if (generation.closeOfLostSleeps()) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  // The live entries go before the memory does. The connection is a member of tmq, so an entry
  // left behind would let taos_query accept an address inside a freed object. The broker closes
  // the consumer while the handle it was given at newConsumer still exists.
  removeLive(tmq, HandleKind::Consumer);
  // The connection was entered as live at its first hand-out, so one that was not handed out has
  // no entry to remove.
  if (tmq->connectionHandedOut) removeLive(&tmq->connection, HandleKind::Connection);
  cluster().broker.closeConsumer(tmq->consumer);
  delete tmq;
  return 0;
}

// Copies the broker's list into a C array that the caller releases with tmq_free_assignment. One
// entry more than needed is allocated, so three vgroups take four entries and none still takes
// one: calloc of zero entries may return null, which would look like a lack of memory.
int32_t tmq_get_topic_assignment(tmq_t *tmq, const char *pTopicName, tmq_topic_assignment **assignment,
                                 int32_t *numOfAssignment) {
  record("tmq_get_topic_assignment", {pointerText(tmq), textOf(pTopicName)});
  if (!tmq || !pTopicName || !assignment || !numOfAssignment) return failedWith(kCodeInvalidParameter);
  std::vector<tmq_topic_assignment> vgroups;
  // A failure here leaves both of the caller's outputs untouched.
  if (const int32_t code = cluster().broker.assignment(tmq->consumer, pTopicName, vgroups)) return failedWith(code);
  *numOfAssignment = int32_t(vgroups.size());
  *assignment = static_cast<tmq_topic_assignment *>(std::calloc(vgroups.size() + 1, sizeof(tmq_topic_assignment)));
  if (!*assignment) return kCodeFailed;
  std::copy(vgroups.begin(), vgroups.end(), *assignment);
  return 0;
}

// Matches the calloc in tmq_get_topic_assignment, so the array must not come from new. Null is
// accepted, as free ignores it.
void tmq_free_assignment(tmq_topic_assignment *pAssignment) { std::free(pAssignment); }

// The topic's name is checked for null here; whether the vgroup and offset fit is left to the
// broker, whose code becomes the thread's error.
int32_t tmq_offset_seek(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset) {
  record("tmq_offset_seek", {pointerText(tmq), textOf(pTopicName), std::to_string(vgId), std::to_string(offset)});
  if (!tmq || !pTopicName) return failedWith(kCodeInvalidParameter);
  const int32_t code = cluster().broker.seek(tmq->consumer, pTopicName, vgId, offset);
  return code ? failedWith(code) : 0;
}

// Gives the address of the connection inside the consumer, the same one at each call. It ends with
// tmq_consumer_close; taos_close leaves a consumer's own connection alone.
TAOS *tmq_get_connect(tmq_t *tmq) {
  if (!tmq || !isLive(tmq, HandleKind::Consumer)) return nullptr;
  // Entering it once, at the first request, is what makes taos_query and the other connection
  // calls accept the pointer.
  if (!tmq->connectionHandedOut) {
    tmq->connectionHandedOut = true;
    addLive(&tmq->connection, HandleKind::Connection);
  }
  return &tmq->connection;
}

// The text belongs to the message and ends with it. Null stands both for a result that is not a
// message and for a message without a topic.
const char *tmq_get_topic_name(TAOS_RES *res) {
  // journaling() is asked first so that the pointer's text is not built when no journal is kept.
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

// Like the offset call below, answers -1 for a result that is not a message.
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
  // A code without a known text gives an empty string instead of null, so a caller can print the
  // answer unchecked.
  const char *text = knownErrorText(code);
  return text ? text : "";
}

}  // extern "C"
