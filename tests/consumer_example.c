/* The steps of the database's published consumer example, in a program of
 * our own, checking that each step ends as the example says:
 *
 *   1. create the database power, the super table meters and the topic
 *      topic_meters over it;
 *   2. insert a row into one child table (d1001) from a thread, one a second;
 *   3. a consumer of group1 ("latest", automatic commit) consumes 50
 *      messages;
 *   4. it reads its assignment of the topic and seeks every vgroup back to
 *      the assignment's begin, then consumes 50 messages again: the log's
 *      first 50 rows, which it reads from the write-ahead log at once;
 *   5. it consumes 50 more, committing each by hand;
 *   6. it unsubscribes and closes, and the thread stops.
 *
 *   consumer_example [INTERVAL_MS]
 *
 * INTERVAL_MS (else QUORVEL_EXAMPLE_INTERVAL_MS, else 1000) is how often the
 * thread inserts a row; the test runs it with 20. Every row carries its
 * number (1, 2, ...) as its voltage, so the program can tell which rows came
 * and in which order: one table's rows come in order, none lost. Exit status
 * 0 when every step ended as it should. */
#define _POSIX_C_SOURCE 200809L

#include <taos.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MESSAGES_PER_PASS 50
#define POLL_TIMEOUT_MS 5000

static const char *kTopic = "topic_meters";

/* What the inserting thread shares with the consumer. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_running = 1;
static int g_inserted = 0;  /* the number of the last row inserted */
static int g_begun = 0;     /* the number of the last row whose insert has begun */
static int g_insertFailed = 0;
static int g_autoCommits = 0;

static const char *rootPassword(void) {
  const char *password = getenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  return password ? password : "taosdata";
}

static int execute(TAOS *taos, const char *sql) {
  TAOS_RES *res = taos_query(taos, sql);
  const int code = taos_errno(res);
  if (code != 0) fprintf(stderr, "failed to run \"%s\": %s\n", sql, taos_errstr(res));
  taos_free_result(res);
  return code;
}

static int prepare(void) {
  static const char *statements[] = {
      "DROP TOPIC IF EXISTS topic_meters",
      "DROP DATABASE IF EXISTS power",
      "CREATE DATABASE power PRECISION 'ms' WAL_RETENTION_PERIOD 3600",
      /* One statement over two lines: the parentheses say that the two literals are joined on purpose. */
      ("CREATE STABLE power.meters (ts TIMESTAMP, current FLOAT, voltage INT, phase FLOAT) "
       "TAGS (groupId INT, location BINARY(24))"),
      "CREATE TOPIC topic_meters AS SELECT ts, current, voltage, phase, groupid, location FROM power.meters",
  };
  size_t i;
  int status = 0;
  TAOS *taos = taos_connect("localhost", "root", rootPassword(), NULL, 6030);
  if (!taos) {
    fprintf(stderr, "failed to connect: %s\n", taos_errstr(NULL));
    return 1;
  }
  for (i = 0; i < sizeof statements / sizeof statements[0] && status == 0; ++i)
    if (execute(taos, statements[i]) != 0) status = 1;
  taos_close(taos);
  return status;
}

static int stillRunning(void) {
  int running;
  pthread_mutex_lock(&g_lock);
  running = g_running;
  pthread_mutex_unlock(&g_lock);
  return running;
}

static int rowsBegun(void) {
  int begun;
  pthread_mutex_lock(&g_lock);
  begun = g_begun;
  pthread_mutex_unlock(&g_lock);
  return begun;
}

static void *insertRows(void *arg) {
  const int interval = *(const int *)arg;
  struct timespec pause;
  int n;
  TAOS *taos = taos_connect("localhost", "root", rootPassword(), NULL, 6030);
  if (!taos) {
    fprintf(stderr, "the inserting thread failed to connect: %s\n", taos_errstr(NULL));
    pthread_mutex_lock(&g_lock);
    g_insertFailed = 1;
    pthread_mutex_unlock(&g_lock);
    return NULL;
  }
  pause.tv_sec = interval / 1000;
  pause.tv_nsec = (long)(interval % 1000) * 1000000L;
  for (n = 1; stillRunning(); ++n) {
    char sql[256];
    snprintf(sql, sizeof sql,
             "INSERT INTO power.d1001 USING power.meters TAGS (2, 'California.SanFrancisco') "
             "VALUES (NOW + %da, 10.30000, %d, 0.31000)",
             n, n);
    pthread_mutex_lock(&g_lock);
    g_begun = n;
    pthread_mutex_unlock(&g_lock);
    if (execute(taos, sql) != 0) {
      pthread_mutex_lock(&g_lock);
      g_insertFailed = 1;
      pthread_mutex_unlock(&g_lock);
      break;
    }
    pthread_mutex_lock(&g_lock);
    g_inserted = n;
    pthread_mutex_unlock(&g_lock);
    nanosleep(&pause, NULL);
  }
  taos_close(taos);
  return NULL;
}

static void autoCommitted(tmq_t *tmq, int32_t code, void *param) {
  (void)tmq;
  (void)param;
  pthread_mutex_lock(&g_lock);
  if (code == 0) ++g_autoCommits;
  pthread_mutex_unlock(&g_lock);
  if (code != 0) fprintf(stderr, "an automatic commit failed: %s\n", tmq_err2str(code));
}

static tmq_t *buildConsumer(void) {
  char error[256] = "";
  tmq_conf_t *conf = tmq_conf_new();
  tmq_t *tmq;
  const char *keys[][2] = {
      {"enable.auto.commit", "true"}, {"auto.commit.interval.ms", "1000"}, {"group.id", "group1"},
      {"client.id", "client1"},       {"td.connect.ip", "localhost"},      {"td.connect.port", "6030"},
      {"td.connect.user", "root"},    {"td.connect.pass", rootPassword()}, {"auto.offset.reset", "latest"},
      {"msg.with.table.name", "true"},
  };
  size_t i;
  for (i = 0; i < sizeof keys / sizeof keys[0]; ++i)
    if (tmq_conf_set(conf, keys[i][0], keys[i][1]) != TMQ_CONF_OK) {
      fprintf(stderr, "failed to set %s to %s\n", keys[i][0], keys[i][1]);
      tmq_conf_destroy(conf);
      return NULL;
    }
  tmq_conf_set_auto_commit_cb(conf, autoCommitted, NULL);
  tmq = tmq_consumer_new(conf, error, (int32_t)sizeof error);
  tmq_conf_destroy(conf);
  if (!tmq) fprintf(stderr, "failed to create a consumer: %s (%s)\n", error, taos_errstr(NULL));
  return tmq;
}

/* What one pass saw: the numbers of its rows, in the order they came. */
typedef struct {
  int count;
  int numbers[MESSAGES_PER_PASS * 4];
} Pass;

/* The voltage (the row's number) of every row of the message. */
static int readRows(TAOS_RES *msg, Pass *pass) {
  TAOS_ROW row;
  int rows = 0;
  while ((row = taos_fetch_row(msg)) != NULL) {
    TAOS_FIELD *fields = taos_fetch_fields(msg);
    const int columns = taos_field_count(msg);
    int c, number = -1;
    for (c = 0; c < columns; ++c)
      if (strcmp(fields[c].name, "voltage") == 0 && row[c]) memcpy(&number, row[c], sizeof number);
    if (pass->count < (int)(sizeof pass->numbers / sizeof pass->numbers[0])) pass->numbers[pass->count++] = number;
    ++rows;
  }
  return rows;
}

/* Consumes `wanted` messages, each committed by hand when `commitEach`. */
static int consume(tmq_t *tmq, int wanted, int commitEach, Pass *pass) {
  int messages;
  for (messages = 0; messages < wanted; ++messages) {
    TAOS_RES *msg = tmq_consumer_poll(tmq, POLL_TIMEOUT_MS);
    if (!msg) {
      fprintf(stderr, "no message within %d ms after %d messages (%s)\n", POLL_TIMEOUT_MS, messages,
              taos_errstr(NULL));
      return 1;
    }
    if (strcmp(tmq_get_topic_name(msg), kTopic) != 0 || tmq_get_res_type(msg) != TMQ_RES_DATA) {
      fprintf(stderr, "a message of %s of kind %d\n", tmq_get_topic_name(msg), (int)tmq_get_res_type(msg));
      taos_free_result(msg);
      return 1;
    }
    readRows(msg, pass);
    if (commitEach) {
      const int32_t vgroup = tmq_get_vgroup_id(msg);
      const int64_t offset = tmq_get_vgroup_offset(msg);
      const int32_t code = tmq_commit_sync(tmq, msg);
      if (code != 0 || tmq_committed(tmq, kTopic, vgroup) != offset + 1) {
        fprintf(stderr, "committing offset %lld of vgroup %d: %s, committed %lld\n", (long long)offset, vgroup,
                tmq_err2str(code), (long long)tmq_committed(tmq, kTopic, vgroup));
        taos_free_result(msg);
        return 1;
      }
    }
    taos_free_result(msg);
  }
  return 0;
}

/* The rows of a pass are numbered first, first + 1, ... with none missing:
 * one table's rows, in order. */
static int consecutive(const Pass *pass, int first, const char *name) {
  int i;
  if (pass->count != MESSAGES_PER_PASS) {
    fprintf(stderr, "%s: %d rows in %d messages\n", name, pass->count, MESSAGES_PER_PASS);
    return 0;
  }
  for (i = 0; i < pass->count; ++i)
    if (pass->numbers[i] != first + i) {
      fprintf(stderr, "%s: row %d is number %d, not %d\n", name, i, pass->numbers[i], first + i);
      return 0;
    }
  printf("%s: %d messages, rows %d to %d\n", name, MESSAGES_PER_PASS, pass->numbers[0],
         pass->numbers[pass->count - 1]);
  return 1;
}

/* Seeks every vgroup of the consumer's assignment back to its begin. */
static int seekToBegin(tmq_t *tmq, int *seekedVgroups) {
  tmq_topic_assignment *assignment = NULL;
  int32_t count = 0, i;
  int32_t code = tmq_get_topic_assignment(tmq, kTopic, &assignment, &count);
  if (code != 0) {
    fprintf(stderr, "failed to read the assignment: %s\n", tmq_err2str(code));
    return 1;
  }
  for (i = 0; i < count; ++i) {
    printf("vgroup %d: begin %lld, current %lld, end %lld\n", assignment[i].vgId, (long long)assignment[i].begin,
           (long long)assignment[i].currentOffset, (long long)assignment[i].end);
    code = tmq_offset_seek(tmq, kTopic, assignment[i].vgId, assignment[i].begin);
    if (code != 0) {
      fprintf(stderr, "failed to seek vgroup %d to %lld: %s\n", assignment[i].vgId, (long long)assignment[i].begin,
              tmq_err2str(code));
      tmq_free_assignment(assignment);
      return 1;
    }
  }
  tmq_free_assignment(assignment);
  *seekedVgroups = (int)count;
  return 0;
}

int main(int argc, char *argv[]) {
  const char *setting = getenv("QUORVEL_EXAMPLE_INTERVAL_MS");
  int interval = argc > 1 ? atoi(argv[1]) : setting ? atoi(setting) : 1000;
  int status = 1, vgroups = 0, begunAtSeek = 0, insertFailed;
  pthread_t inserter;
  tmq_t *tmq = NULL;
  tmq_list_t *topics;
  int32_t code;
  static Pass first, again, committed;

  if (interval <= 0) interval = 1000;
  if (prepare() != 0) return 1;
  if (pthread_create(&inserter, NULL, insertRows, &interval) != 0) return 1;

  tmq = buildConsumer();
  if (!tmq) goto stop;
  topics = tmq_list_new();
  tmq_list_append(topics, kTopic);
  code = tmq_subscribe(tmq, topics);
  tmq_list_destroy(topics);
  if (code != 0) {
    fprintf(stderr, "failed to subscribe: %s\n", tmq_err2str(code));
    goto close;
  }
  printf("subscribed to %s\n", kTopic);

  /* Step 3: from where the group starts ("latest"), 50 rows in order. */
  if (consume(tmq, MESSAGES_PER_PASS, 0, &first) != 0 || !consecutive(&first, first.numbers[0], "first pass"))
    goto close;

  /* Step 4: back to the start of the log, which holds every row inserted
   * (the database keeps them for an hour, read or not): the rows from the
   * first one on, all of them inserted before the seek. */
  begunAtSeek = rowsBegun();
  if (seekToBegin(tmq, &vgroups) != 0) goto close;
  if (vgroups < 1) {
    fprintf(stderr, "the assignment holds no vgroup\n");
    goto close;
  }
  if (consume(tmq, MESSAGES_PER_PASS, 0, &again) != 0 || !consecutive(&again, 1, "after the seek")) goto close;
  if (again.numbers[again.count - 1] > begunAtSeek) {
    fprintf(stderr, "after the seek: row %d was inserted after the seek (row %d then)\n", again.numbers[again.count - 1],
            begunAtSeek);
    goto close;
  }

  /* Step 5: on from there, each message committed by hand. */
  if (consume(tmq, MESSAGES_PER_PASS, 1, &committed) != 0 ||
      !consecutive(&committed, MESSAGES_PER_PASS + 1, "committed by hand"))
    goto close;
  status = 0;

close:
  code = tmq_unsubscribe(tmq);
  if (code != 0) {
    fprintf(stderr, "failed to unsubscribe: %s\n", tmq_err2str(code));
    status = 1;
  }
  code = tmq_consumer_close(tmq);
  if (code != 0) {
    fprintf(stderr, "failed to close the consumer: %s\n", tmq_err2str(code));
    status = 1;
  }
stop:
  pthread_mutex_lock(&g_lock);
  g_running = 0;
  pthread_mutex_unlock(&g_lock);
  pthread_join(inserter, NULL);
  pthread_mutex_lock(&g_lock);
  insertFailed = g_insertFailed;
  pthread_mutex_unlock(&g_lock);
  if (insertFailed) status = 1;
  taos_cleanup();
  pthread_mutex_lock(&g_lock);
  printf("consumer example: %s (%d vgroups, %d rows inserted, %d automatic commits)\n",
         status == 0 ? "every step ended as it should" : "FAILED", vgroups, g_inserted, g_autoCommits);
  pthread_mutex_unlock(&g_lock);
  return status;
}
