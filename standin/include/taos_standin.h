// Control interface of the client-library stand-in. Tests and tools use it
// to play the server's side: create topics, publish messages, make chosen
// calls fail, and read back what the code under test called and what it
// still holds. It is not part of the client library's interface (taos.h).
#pragma once

#include <taos.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define STANDIN_API __attribute__((visibility("default")))

namespace standin {

// Error codes the stand-in reports, with the real library's values where
// the module meets them (a set high bit, then the code). Some moved between
// the library's generations; consumerNotExistCode() gives the one of the
// generation in force.
enum ErrorCode : int32_t {
  kCodeFailed = -1,
  kCodeConnectionRefused = int32_t(0x8000000B),  // "Unable to establish connection"
  kCodeNotSupported = int32_t(0x80000100),       // "Operation not supported"
  kCodeInvalidParameter = int32_t(0x80000118),   // "Invalid parameters"
  kCodeInvalidPassLength = int32_t(0x80000208),  // "Invalid password length" (an empty password)
  kCodeInvalidUser = int32_t(0x80000351),        // "Invalid user"
  kCodeAuthFailure = int32_t(0x80000357),        // "Authentication failure"
  kCodeDatabaseExists = int32_t(0x80000386),
  kCodeDatabaseNotExist = int32_t(0x80000388),   // "Database not exist"
  kCodeTopicExists = int32_t(0x800003E0),
  kCodeTopicNotExist = int32_t(0x800003E1),      // "Topic not exist"
  kCodeConsumerNotExist = int32_t(0x800003E6),   // "Consumer not exist", from 3.3 on
  kCodeConsumerNotExist30 = int32_t(0x800003E7), // "Consumer not exist" in the 3.0 generation (3.0 to 3.2)
  kCodeConsumerNotReady = int32_t(0x800003EA),   // "Consumer not ready": tmq_subscribe gave up waiting
  kCodeTopicInUse = int32_t(0x800003EB),
  kCodeVnodeNotLeader = int32_t(0x8000090C),     // a vnode error: "Not leader"
  kCodeVnodeInvalidVgroup = int32_t(0x80000505), // a vnode error: "Invalid vgroup ID"
  kCodeSyntaxError = int32_t(0x80002600),
  kCodeInvalidColumn = int32_t(0x80002602),
  kCodeTableNotExist = int32_t(0x80002603),
  kCodeTableExists = int32_t(0x80002604),
  kCodeNoDatabase = int32_t(0x80002616),
  kCodeWrongValue = int32_t(0x80002634),
  kCodeValueTooLong = int32_t(0x80002653),
  kCodeInvalidMessage = int32_t(0x80004000),     // "Invalid message": a commit of what is no consumed message
  kCodeNoOffsetToReset = int32_t(0x80000A0D),    // "auto.offset.reset" "none" and no committed offset
  kCodeSnapshotOffset = int32_t(0x80004006),     // an offset asked of a message read from a snapshot
  kCodeOffsetOutOfRange = int32_t(0x80004007),   // "Offset out of range": outside [begin, end]
  kCodeVgroupNotOwned = int32_t(0x80004008),     // "VgId does not belong to this consumer"
  kCodeTopicNotOwned = int32_t(0x80004009),      // "Topic does not belong to this consumer"
  kCodeNeedInitialized = int32_t(0x80004010),    // a position, seek or offset commit before a first poll or assignment
  kCodeNoCommitted = int32_t(0x80004011),        // "No committed info"
  kCodeInvalidStatus = int32_t(0x80004017),      // "Invalid status, please subscribe topic first"
  kCodeFetchTimeout = int32_t(0x8000401A),       // "Fetch timeout": a scan found no row of the topic in time
};

// The generations of the client library that the stand-in can behave as;
// they differ in what offsets, polls, commits, a lost consumer and a close
// do (see the README). The setting QUORVEL_STANDIN_CLIENT chooses one for
// the process: "3.0", "3.2" (the 3.1 and 3.2 libraries), "3.3.2" (3.3.0 to
// 3.3.2; "3.3" names it too), "3.3.5" (3.3.3 to 3.3.5) or "newest", the
// default. V3_3 is the older name of V3_3_2.
enum class ClientGeneration { V3_0, V3_2, V3_3_2, V3_3_5, Newest, V3_3 = V3_3_2 };

// Every generation, oldest first.
STANDIN_API std::vector<ClientGeneration> clientGenerations();

// The generation in force: the setting's, or the last one set. A switch
// applies to configurations and consumers built after it (a consumer keeps
// the generation it was built with) and to taos_get_client_info at once.
STANDIN_API ClientGeneration clientGeneration();
STANDIN_API void setClientGeneration(ClientGeneration generation);
// The same by the setting's name ("3.0", "3.2", "3.3.2", "3.3", "3.3.5",
// "newest"); false, and nothing switched, for a name of no generation.
STANDIN_API bool setClientGeneration(const std::string &name);
// The generation a name stands for, as the setting reads it.
STANDIN_API std::optional<ClientGeneration> generationNamed(const std::string &name);
// "3.0", "3.2", "3.3.2", "3.3.5" or "newest", as the setting names them.
STANDIN_API const char *generationName(ClientGeneration generation);
// The version text that taos_get_client_info gives in the generation.
STANDIN_API const char *clientVersion(ClientGeneration generation);
// "Consumer not exist" as the generation in force numbers it.
STANDIN_API int32_t consumerNotExistCode();

// One cell: its raw bytes in the row layout of its column type (native
// byte order for numbers, the text itself for VARCHAR/NCHAR), or no value
// for a NULL cell.
using Cell = std::optional<std::string>;

STANDIN_API Cell nullCell();
STANDIN_API Cell boolCell(bool v);
STANDIN_API Cell int8Cell(int8_t v);
STANDIN_API Cell int16Cell(int16_t v);
STANDIN_API Cell int32Cell(int32_t v);
STANDIN_API Cell int64Cell(int64_t v);
STANDIN_API Cell uint64Cell(uint64_t v);
STANDIN_API Cell floatCell(float v);
STANDIN_API Cell doubleCell(double v);
STANDIN_API Cell textCell(std::string bytes);

STANDIN_API TAOS_FIELD field(const std::string &name, int8_t type, int32_t bytes = 0);

// Rows of one table or piece of storage, all with the same columns.
struct Block {
  Block() = default;
  Block(std::vector<TAOS_FIELD> fields, std::vector<std::vector<Cell>> rows,
        int precision = TSDB_TIME_PRECISION_MILLI, std::string table = {})
      : fields(std::move(fields)), rows(std::move(rows)), precision(precision), table(std::move(table)) {}

  std::vector<TAOS_FIELD> fields;
  std::vector<std::vector<Cell>> rows;
  int precision = TSDB_TIME_PRECISION_MILLI;  // the unit of its TIMESTAMP cells
  std::string table;                          // what tmq_get_table_name gives for it
};

// A data message: its blocks are fetched one after the other.
using Message = std::vector<Block>;

// --- topics and publishing ---------------------------------------------

// What a topic selects: its messages carry table names (tmq_get_table_name)
// when it is over a super table or a database, never for a SELECT topic,
// whatever "msg.with.table.name" says.
enum class TopicKind { Select, SuperTable, Database };

// Creates a topic with the given number of partitions (each partition, a
// vgroup, is served to one consumer of a group), as if over `database`; it
// keeps its messages for the default WAL_RETENTION_PERIOD (3600 s).
// Creating an existing topic does nothing. Topics over one database share
// its vgroups' logs: a message published to one takes a version that every
// topic of the database sees its vgroup's end move past.
STANDIN_API void createTopic(const std::string &name, int partitions = 2, const std::string &database = "test",
                             TopicKind kind = TopicKind::Select);
STANDIN_API void dropAllTopics();
// Appends a message to a partition of the topic (round robin for -1) and
// wakes the consumers that wait for it; it takes one version of the
// vgroup's log. False when the topic does not exist.
STANDIN_API bool publish(const std::string &topic, Message message, int partition = -1);
// Publishes a meta message: TMQ_RES_TABLE_META (no rows) or
// TMQ_RES_METADATA (the rows of an automatically created table, `rows`).
// False when the topic does not exist or the kind is neither.
STANDIN_API bool publishMeta(const std::string &topic, tmq_res_t kind, const Message &rows = {}, int partition = -1);
// Publishes `copies` messages with the same content, stored once, so that a
// load of millions of rows costs the stand-in little memory (a partition
// still keeps at most the log limit of them: setLogLimit).
STANDIN_API bool publishCopies(const std::string &topic, const Message &message, int copies, int partition = -1);
// Writes `versions` versions into a vgroup (its id, from 2) of the
// database without a message for any topic, as writes to tables that no
// topic covers (or rows that a topic's WHERE filters out) do: the vgroup's
// end moves on and a reader's scan passes over them. With a data file the
// write goes there, for every program sharing it. False for a vgroup id
// below 2 or a count below 1.
STANDIN_API bool writeOtherTables(const std::string &database, int32_t vgroup, int64_t versions = 1);

// Waits until at least `count` consumers are subscribed to the topic, no
// group that reads it waits for a rebalance (a member that joined, left or
// was dropped has been dealt with by the server's timer), and each of them
// has polled since it was given its partitions (that poll fixes where a
// partition starts), so that what is published next reaches them.
STANDIN_API bool waitForSubscribers(const std::string &topic, int count, std::chrono::milliseconds timeout);
STANDIN_API int subscriberCount(const std::string &topic);
// How many of the topic's messages its partitions' logs keep now, over all
// partitions. A log is kept as a vgroup's write-ahead log is, by time and
// not by readers: a message stays for its database's WAL_RETENTION_PERIOD
// whatever groups have read or committed, and each partition keeps at most
// the log limit, its oldest dropped first (`begin` of an assignment is the
// oldest kept).
STANDIN_API size_t keptMessages(const std::string &topic);
// How many versions each vgroup's log keeps at most:
// QUORVEL_STANDIN_LOG_LIMIT, else 1000, until changed; 0 goes back to that,
// and so does reset(). A smaller limit drops the oldest at once, with the
// topics' messages there.
STANDIN_API void setLogLimit(size_t messagesPerPartition);
STANDIN_API size_t logLimit();

// --- the server's timing ---------------------------------------------------
//
// The server shares a group's partitions out again on a timer, not at once:
// a member that joins, leaves, closes or is dropped changes the partitions
// at the next tick, every 2 s as on a real server, or every
// QUORVEL_STANDIN_REBALANCE_MS milliseconds. tmq_subscribe returns only
// once the consumer has been given its partitions (it asks every 500 ms, as
// the real library does, and gives up after about 2 minutes). The same
// tick drops the consumers that have not polled within their
// "max.poll.interval.ms".

// The interval of the timer; the next tick comes one interval after the
// call. Zero goes back to the setting (or 2 s), and so does reset().
STANDIN_API void setRebalanceInterval(std::chrono::milliseconds interval);
STANDIN_API std::chrono::milliseconds rebalanceInterval();
// Waits until no group waits for a rebalance; false when one still does at
// the timeout.
STANDIN_API bool waitForRebalance(std::chrono::milliseconds timeout);
// How long tmq_subscribe asks (every 500 ms) for its vgroups before it
// gives up with "Consumer not ready": about 1 h in the 3.0 generation,
// 240 x 500 ms later; zero goes back to that, and so does reset().
STANDIN_API void setSubscribeGiveUp(std::chrono::milliseconds time);
// How long a poll of a consumer that the server lost blocks in recovery in
// the 3.0 to 3.3.2 generations: QUORVEL_STANDIN_RECOVERY_MS, 20 s unless
// set (3.2 and 3.3.2 at most 20 s, 3.0 as long as it says); zero goes back
// to that, and so does reset().
STANDIN_API void setRecoveryTime(std::chrono::milliseconds time);

// --- events a test waits for -----------------------------------------------
//
// Each wait returns as soon as the event has happened (true), or false at
// the timeout; none of them sleeps a fixed time. Counts start at reset().

// The server's rebalances of a group so far: each time its timer shared the
// group's vgroups out again (a member joined, left, closed or was dropped).
// With a data file, the rebalances of the group in every process sharing it.
STANDIN_API uint64_t rebalanceCount(const std::string &group);
// Waits until the group has been rebalanced more than `count` times: take
// rebalanceCount before what makes the group change, then wait past it.
STANDIN_API bool waitForRebalancePast(const std::string &group, uint64_t count, std::chrono::milliseconds timeout);

// The group's committed offset in the topic's vgroup (a log version), or
// nothing when the group has committed none there.
STANDIN_API std::optional<int64_t> committedOffset(const std::string &group, const std::string &topic, int32_t vgroup);
// Waits until the group's committed offset in the topic's vgroup is at
// least `offset`.
STANDIN_API bool waitForCommitted(const std::string &group, const std::string &topic, int32_t vgroup, int64_t offset,
                                  std::chrono::milliseconds timeout);
// Waits until the group has committed in the topic's vgroups at least
// `commits` times (each commit that reached the server and stored an
// offset, automatic ones too); an empty topic counts every topic's.
STANDIN_API uint64_t commitCount(const std::string &group, const std::string &topic = {});
STANDIN_API bool waitForCommits(const std::string &group, uint64_t commits, std::chrono::milliseconds timeout,
                                const std::string &topic = {});

// The polls that have returned: those of the group's consumers (an empty
// group: of every consumer), or of one consumer since it was built. Every
// poll counts, with or without a message or an error.
STANDIN_API uint64_t pollCount(const std::string &group = {});
STANDIN_API uint64_t pollCount(const tmq_t *consumer);
// Waits until that many polls have returned.
STANDIN_API bool waitForPolls(const std::string &group, uint64_t polls, std::chrono::milliseconds timeout);
STANDIN_API bool waitForPolls(const tmq_t *consumer, uint64_t polls, std::chrono::milliseconds timeout);

// Makes the answer to every commit that goes to the server (the callbacks
// of tmq_commit_async and of automatic commits) come `delay` after the
// commit, like a slow server; zero switches it off. A callback still due
// when its consumer closes is never made (3.0) or made with a null tmq_t
// (later generations).
STANDIN_API void delayCommitCallbacks(std::chrono::milliseconds delay);

// A consumed-message handle built directly from blocks, as a poll would hand
// it out; released with taos_free_result like any other. A null topic makes a
// handle for which tmq_get_topic_name gives null.
STANDIN_API TAOS_RES *makeMessage(const char *topic, Message message);

// --- the embedded server ------------------------------------------------
//
// taos_connect and taos_query reach an in-process server with SQLite as its
// storage. It has the one account root, whose password is the value of
// QUORVEL_STANDIN_ROOT_PASSWORD ("taosdata", the real server's default, when
// unset), and no database until one is created. reset() brings it back to
// that state. It answers only for this machine's names and addresses
// (localhost, the host name, loopback and the machine's own addresses) and
// only at its port: 6030, or QUORVEL_STANDIN_PORT, or setServerPort().

// root's password as the server has it now.
STANDIN_API std::string rootPassword();
// The port the server answers at; 0 goes back to the setting or 6030.
STANDIN_API void setServerPort(uint16_t port);
STANDIN_API uint16_t serverPort();

// Adds an account, or sets the password of an existing one.
STANDIN_API void addAccount(const std::string &user, const std::string &password);
// Runs one statement as root, with no database selected (name tables as
// db.table), outside the journal. False, with the server's text in `error`,
// when it fails.
STANDIN_API bool runSql(const std::string &sql, std::string *error = nullptr);

// --- the server's availability --------------------------------------------

// The server is away for `duration` from now: connections, statements and
// consumer creation fail with "Unable to establish connection", and so do
// polls in the newest generation (older ones wait their timeout and give
// null with no error); every consumer whose session timeout the outage
// outlasts is dropped (see the README for what each generation does then).
STANDIN_API void serverOutage(std::chrono::milliseconds duration);
// The session timeout and the poll interval of consumers that do not set
// "session.timeout.ms" and "max.poll.interval.ms" (12 s and 300 s, the real
// server's defaults, until changed; reset() restores them). A consumer that
// has not polled within its poll interval is dropped. Unlike the keys,
// which the library holds to 6 s and more and 1 s and more, these may be
// short.
STANDIN_API void setConsumerDefaults(std::chrono::milliseconds sessionTimeout,
                                     std::chrono::milliseconds maxPollInterval);

// --- failures -------------------------------------------------------------

// The calls that a test can make fail or slow down.
enum class Call {
  TaosConnect,
  TaosQuery,
  TmqConsumerNew,
  TmqListNew,
  TmqListAppend,
  TmqSubscribe,
  TmqConsumerPoll,
  TmqConsumerClose,  // a failed close returns the code and frees nothing, as a newer library does
};

// Makes a call fail: after `after` further calls that succeed, the next
// `times` calls fail (-1: every call from then on) with `code` and `text`.
// A poll made to fail with a vnode's code (kCodeVnodeNotLeader,
// kCodeVnodeInvalidVgroup, any 0x800005xx or 0x800009xx) fails as such an
// error does: the newest generation returns it at once, older ones swallow
// it (null after the whole timeout, the thread's error left as it was).
STANDIN_API void failCall(Call call, int32_t code, const std::string &text = {}, int after = 0, int times = 1);
// Makes tmq_conf_set refuse `key` with `result`, counted as failCall counts.
// False, and nothing switched, for a key that the configuration does not
// know: such a switch would never fire.
[[nodiscard]] STANDIN_API bool failConfigKey(const std::string &key, tmq_conf_res_t result, int after = 0,
                                             int times = 1);
STANDIN_API void clearFailures();

// Makes every such call take at least `delay` before it returns, like a
// slow server; zero switches it off.
STANDIN_API void delayCalls(Call call, std::chrono::milliseconds delay);

// --- observation ----------------------------------------------------------

struct JournalEntry {
  std::string call;
  std::vector<std::string> args;
};

// Every client-library call, in order, with its arguments as text. Polls
// that give no message are left out, so an idle loop does not flood it.
// taos_connect adds the handle it returned (or "null") as a last argument.
STANDIN_API std::vector<JournalEntry> journal();
STANDIN_API std::vector<JournalEntry> journal(const std::string &call);
STANDIN_API void clearJournal();

struct LiveCounts {
  int connections = 0;
  int configurations = 0;
  int lists = 0;
  int consumers = 0;
  int results = 0;
  // Releases of a handle that was not live (a double or foreign release).
  int badReleases = 0;
  // Consumers among `consumers` that the server had dropped when they were
  // closed: the library frees nothing of them (their close fails in the
  // older generations and returns 0 in the newest), so they stay live for
  // the rest of the process, and reset() does not forget them.
  int strandedConsumers = 0;
};
STANDIN_API LiveCounts liveCounts();

// The polls made since reset(), and how many of them failed: returned null
// with an error, most of them at once. A loop that spins shows here.
struct PollCounts {
  long polls = 0;
  long failed = 0;
};
STANDIN_API PollCounts pollCounts();

// Forgets topics, groups, failures and the journal, restores the log limit,
// and goes back to the settings' generation and rebalance interval; handles
// that are still live stay valid and keep being counted.
STANDIN_API void reset();

// Switches the journal on (the default) or off; a load test switches it off
// so that millions of row fetches are not recorded.
STANDIN_API void enableJournal(bool on);

}  // namespace standin
