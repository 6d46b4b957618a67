/* A plain client program in C, the steps of the database's documented
 * flow one per run, so that each runs as a process of its own:
 *
 *   client_flow create                 the database power, the super table meters, the topic topic_meters
 *   client_flow insert FIRST COUNT ROWS   ROWS rows into each of COUNT child tables d<FIRST>...,
 *                                      created by their first insert
 *   client_flow query                  every row with its tbname and tags, in time order
 *   client_flow consume GROUP ROWS [TOPIC]  reads TOPIC (topic_meters) in GROUP from the earliest message
 *                                      until ROWS rows came (10 s at most), or with ROWS 0 until no
 *                                      message came for 1.5 s after the first
 *   client_flow assignment GROUP [TOPIC]  subscribes in GROUP and prints each vgroup's begin and end
 *   client_flow sql STATEMENT          runs one statement
 *
 * It uses the client library's calls as such programs do, and compiles as
 * C and as C++ (client_flow_cxx.cpp). Exit status 0 when the step worked. */
#include <taos.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static TAOS *connectToServer(void) {
  const char *password = getenv("QUORVEL_STANDIN_ROOT_PASSWORD");
  TAOS *taos = taos_connect("localhost", "root", password ? password : "taosdata", NULL, 0);
  if (!taos) fprintf(stderr, "failed to connect: %s\n", taos_errstr(NULL));
  return taos;
}

static int execute(TAOS *taos, const char *sql) {
  TAOS_RES *res = taos_query(taos, sql);
  const int code = taos_errno(res);
  if (code != 0) fprintf(stderr, "failed to run \"%s\": %s\n", sql, taos_errstr(res));
  taos_free_result(res);
  return code;
}

static int create(TAOS *taos) {
  if (execute(taos, "CREATE DATABASE IF NOT EXISTS power") != 0) return 1;
  if (execute(taos,
              "CREATE STABLE IF NOT EXISTS power.meters (ts TIMESTAMP, current FLOAT, voltage INT, phase FLOAT) "
              "TAGS (groupId INT, location BINARY(24))") != 0)
    return 1;
  if (execute(taos, "CREATE TOPIC IF NOT EXISTS topic_meters AS SELECT ts, current, voltage, phase, groupid, location "
                    "FROM power.meters") != 0)
    return 1;
  printf("created power.meters and topic_meters\n");
  return 0;
}

/* One statement for all the child tables, as a batch of a real program:
 * its rows reach a topic as one message per vgroup, a block per table. */
static int insert(TAOS *taos, int first, int count, int rows) {
  static char sql[1 << 20];
  int device, row, at = snprintf(sql, sizeof sql, "INSERT INTO");
  TAOS_RES *res;
  for (device = first; device < first + count && at < (int)sizeof sql - 256; ++device) {
    at += snprintf(sql + at, sizeof sql - (size_t)at, " power.d%d USING power.meters TAGS (%d, 'California.Place%d') VALUES",
                   device, device % 2 + 1, device);
    for (row = 0; row < rows && at < (int)sizeof sql - 128; ++row)
      at += snprintf(sql + at, sizeof sql - (size_t)at, " (%lld, %d.5, %d, 0.%d)", 1700000000000LL + row * 1000LL,
                     10 + row, 200 + device, row % 10);
  }
  res = taos_query(taos, sql);
  if (taos_errno(res) != 0) {
    fprintf(stderr, "failed to insert: %s\n", taos_errstr(res));
    taos_free_result(res);
    return 1;
  }
  printf("inserted %d rows\n", taos_affected_rows(res));
  taos_free_result(res);
  return 0;
}

static int query(TAOS *taos) {
  TAOS_RES *res = taos_query(taos, "SELECT tbname, ts, current, voltage, groupid, location FROM power.meters ORDER BY ts, tbname");
  TAOS_ROW row;
  int rows = 0;
  if (taos_errno(res) != 0) {
    fprintf(stderr, "failed to query: %s\n", taos_errstr(res));
    taos_free_result(res);
    return 1;
  }
  while ((row = taos_fetch_row(res)) != NULL) {
    char text[1024];
    taos_print_row(text, row, taos_fetch_fields(res), taos_num_fields(res));
    printf("%s\n", text);
    ++rows;
  }
  taos_free_result(res);
  printf("queried %d rows\n", rows);
  return 0;
}

static tmq_t *subscribe(const char *group, const char *topic) {
  char error[256] = "";
  tmq_conf_t *conf = tmq_conf_new();
  tmq_t *tmq;
  tmq_list_t *topics;
  int code;
  tmq_conf_set(conf, "group.id", group);
  tmq_conf_set(conf, "auto.offset.reset", "earliest");
  tmq_conf_set(conf, "msg.with.table.name", "true");
  tmq_conf_set(conf, "enable.auto.commit", "false");
  tmq = tmq_consumer_new(conf, error, (int32_t)sizeof error);
  tmq_conf_destroy(conf);
  if (!tmq) {
    fprintf(stderr, "failed to create a consumer: %s (%s)\n", error, taos_errstr(NULL));
    return NULL;
  }
  topics = tmq_list_new();
  tmq_list_append(topics, topic);
  code = tmq_subscribe(tmq, topics);
  tmq_list_destroy(topics);
  if (code != 0) {
    fprintf(stderr, "failed to subscribe: %s\n", tmq_err2str(code));
    tmq_consumer_close(tmq);
    return NULL;
  }
  printf("subscribed\n");
  fflush(stdout);
  return tmq;
}

/* The vgroups of the topic: where each one's log starts and ends. */
static int assignment(const char *group, const char *topic) {
  tmq_topic_assignment *vgroups = NULL;
  int32_t count = 0, i, code;
  tmq_t *tmq = subscribe(group, topic);
  TAOS_RES *msg;
  if (!tmq) return 1;
  /* The first poll takes the consumer's vgroups up. */
  msg = tmq_consumer_poll(tmq, 100);
  if (msg) taos_free_result(msg);
  code = tmq_get_topic_assignment(tmq, topic, &vgroups, &count);
  if (code != 0) {
    fprintf(stderr, "failed to read the assignment: %s\n", tmq_err2str(code));
    tmq_consumer_close(tmq);
    return 1;
  }
  for (i = 0; i < count; ++i)
    printf("vgroup %d begin %lld end %lld\n", vgroups[i].vgId, (long long)vgroups[i].begin, (long long)vgroups[i].end);
  tmq_free_assignment(vgroups);
  tmq_consumer_close(tmq);
  return 0;
}

static int consume(const char *group, int wanted, const char *topic) {
  tmq_t *tmq = subscribe(group, topic);
  int rows = 0, code;
  time_t deadline = time(NULL) + 10;
  int quietPolls = 0;
  if (!tmq) return 1;
  while ((wanted == 0 || rows < wanted) && time(NULL) < deadline) {
    TAOS_RES *msg = tmq_consumer_poll(tmq, 100);
    TAOS_ROW row;
    if (!msg) {
      if (wanted == 0 && rows > 0 && ++quietPolls >= 15) break;
      continue;
    }
    quietPolls = 0;
    printf("message vgroup %d\n", tmq_get_vgroup_id(msg));
    while ((row = taos_fetch_row(msg)) != NULL) {
      char text[1024];
      taos_print_row(text, row, taos_fetch_fields(msg), taos_field_count(msg));
      /* A SELECT topic's messages name no table: "-" then. */
      printf("row %s %s\n", tmq_get_table_name(msg) ? tmq_get_table_name(msg) : "-", text);
      ++rows;
    }
    code = tmq_commit_sync(tmq, msg);
    if (code != 0) fprintf(stderr, "failed to commit: %s\n", tmq_err2str(code));
    taos_free_result(msg);
  }
  tmq_consumer_close(tmq);
  printf("consumed %d rows\n", rows);
  return rows >= wanted ? 0 : 1;
}

int main(int argc, char *argv[]) {
  TAOS *taos;
  int status = 2;
  if (argc >= 2 && strcmp(argv[1], "consume") == 0) {
    if (argc != 4 && argc != 5) return 2;
    status = consume(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : "topic_meters");
    taos_cleanup();
    return status;
  }
  if (argc >= 2 && strcmp(argv[1], "assignment") == 0) {
    if (argc != 3 && argc != 4) return 2;
    status = assignment(argv[2], argc == 4 ? argv[3] : "topic_meters");
    taos_cleanup();
    return status;
  }
  taos = connectToServer();
  if (!taos) return 1;
  if (argc == 2 && strcmp(argv[1], "create") == 0) status = create(taos);
  if (argc == 5 && strcmp(argv[1], "insert") == 0) status = insert(taos, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (argc == 2 && strcmp(argv[1], "query") == 0) status = query(taos);
  if (argc == 3 && strcmp(argv[1], "sql") == 0) status = execute(taos, argv[2]) == 0 ? 0 : 1;
  if (status == 2)
    fprintf(stderr, "usage: client_flow create | insert FIRST COUNT ROWS | query | consume GROUP ROWS [TOPIC] | "
                    "assignment GROUP [TOPIC] | sql STATEMENT\n");
  taos_close(taos);
  taos_cleanup();
  return status;
}
