/* The client library's C interface, as the module uses it: connections,
 * statements, row access and the message-queue (TMQ) consumer.
 *
 * This is the project's stand-in for the database's client library. Names,
 * types, constants and struct layouts are those of the real library, so code
 * built against this header also runs against the real libtaos.so. */
#ifndef TAOS_H
#define TAOS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Keeps these functions exported even when a library is built with hidden visibility as its
   default. */
#define TAOS_API __attribute__((visibility("default")))
#else
#define TAOS_API
#endif

/* Connections and results are both plain void, so the compiler does not notice when one is passed
   for the other. */
typedef void TAOS;
typedef void TAOS_RES;
/* One pointer per column, null for a NULL cell. Text cells carry no terminator to rely on; their
   sizes come from taos_fetch_lengths. */
typedef void **TAOS_ROW;

/* The layout is part of the binary interface: with usual alignment, type sits at offset 65, bytes
   at 68 after two bytes of padding, and the whole takes 72. */
typedef struct TAOS_FIELD {
  /* Room for 64 bytes and a terminator; a reader that cannot count on the terminator must bound
     its scan by the array's size. */
  char name[65];
  int8_t type;
  int32_t bytes;
} TAOS_FIELD;

#define TSDB_DATA_TYPE_NULL 0
#define TSDB_DATA_TYPE_BOOL 1
#define TSDB_DATA_TYPE_TINYINT 2
#define TSDB_DATA_TYPE_SMALLINT 3
#define TSDB_DATA_TYPE_INT 4
#define TSDB_DATA_TYPE_BIGINT 5
#define TSDB_DATA_TYPE_FLOAT 6
#define TSDB_DATA_TYPE_DOUBLE 7
#define TSDB_DATA_TYPE_VARCHAR 8
/* The same number as VARCHAR, so a switch that lists both does not compile. */
#define TSDB_DATA_TYPE_BINARY TSDB_DATA_TYPE_VARCHAR
#define TSDB_DATA_TYPE_TIMESTAMP 9
#define TSDB_DATA_TYPE_NCHAR 10
#define TSDB_DATA_TYPE_UTINYINT 11
#define TSDB_DATA_TYPE_USMALLINT 12
#define TSDB_DATA_TYPE_UINT 13
#define TSDB_DATA_TYPE_UBIGINT 14
#define TSDB_DATA_TYPE_JSON 15
#define TSDB_DATA_TYPE_VARBINARY 16
#define TSDB_DATA_TYPE_DECIMAL 17
#define TSDB_DATA_TYPE_BLOB 18
#define TSDB_DATA_TYPE_MEDIUMBLOB 19
#define TSDB_DATA_TYPE_GEOMETRY 20

/* The time unit of a block's TIMESTAMP cells (taos_result_precision). */
#define TSDB_TIME_PRECISION_MILLI 0
/* The same instant is 1700000000000 in milliseconds and 1700000000000000 in microseconds, so a
   cell means nothing without its block's precision. */
#define TSDB_TIME_PRECISION_MICRO 1
#define TSDB_TIME_PRECISION_NANO 2

/* Incomplete types: callers hold only pointers and leave creation and release to the library's
   functions. */
typedef struct tmq_t tmq_t;
typedef struct tmq_conf_t tmq_conf_t;
typedef struct tmq_list_t tmq_list_t;

/* Success is zero and both refusals are negative. */
typedef enum tmq_conf_res_t {
  TMQ_CONF_UNKNOWN = -2,
  TMQ_CONF_INVALID = -1,
  TMQ_CONF_OK = 0
} tmq_conf_res_t;

/* No kind has the value 0. METADATA carries rows as well as table metadata, so handling only DATA
   passes those rows by. */
typedef enum tmq_res_t {
  TMQ_RES_INVALID = -1,
  TMQ_RES_DATA = 1,
  TMQ_RES_TABLE_META = 2,
  TMQ_RES_METADATA = 3
} tmq_res_t;

/* Library-wide options (taos_options). */
typedef enum {
  /* Values follow from position, LOCALE being 0 and TSDB_MAX_OPTIONS 7; an entry put in between
     would renumber those after it. */
  TSDB_OPTION_LOCALE,
  TSDB_OPTION_CHARSET,
  TSDB_OPTION_TIMEZONE,
  TSDB_OPTION_CONFIGDIR,
  TSDB_OPTION_SHELL_ACTIVITY_TIMER,
  TSDB_OPTION_USE_ADAPTER,
  TSDB_OPTION_DRIVER,
  TSDB_MAX_OPTIONS
} TSDB_OPTION;

/* Options of one connection (taos_options_connection). */
typedef enum {
  /* Starting at -1 makes CHARSET 0 and the closing maximum 4. */
  TSDB_OPTION_CONNECTION_CLEAR = -1,
  TSDB_OPTION_CONNECTION_CHARSET,
  TSDB_OPTION_CONNECTION_TIMEZONE,
  TSDB_OPTION_CONNECTION_USER_IP,
  TSDB_OPTION_CONNECTION_USER_APP,
  TSDB_MAX_OPTIONS_CONNECTION
} TSDB_OPTION_CONNECTION;

/* One vgroup of a topic that a consumer holds (tmq_get_topic_assignment). */
typedef struct tmq_topic_assignment {
  int32_t vgId;
  int64_t currentOffset;
  /* The oldest offset still kept; it moves up as the log drops old messages. */
  int64_t begin;
  int64_t end;
} tmq_topic_assignment;

/* Called when a commit has finished, on a thread of the library. */
typedef void(tmq_commit_cb(tmq_t *tmq, int32_t code, void *param));

/* Connection and statements. */
TAOS_API TAOS *taos_connect(const char *ip, const char *user, const char *pass, const char *db, uint16_t port);
TAOS_API void taos_close(TAOS *taos);
/* A failed statement can also return a result, so check taos_errno and release the result in
   either case. */
TAOS_API TAOS_RES *taos_query(TAOS *taos, const char *sql);
/* With null it gives the calling thread's last error, which is how a failed taos_connect is
   explained. */
TAOS_API int taos_errno(TAOS_RES *res);
TAOS_API const char *taos_errstr(TAOS_RES *res);
/* Ends the life of the rows and field descriptions obtained from the result; copy what is needed
   before. */
TAOS_API void taos_free_result(TAOS_RES *res);
/* Null marks the end of the rows. A row's pointers belong to the result and should not be kept
   past the next fetch. */
TAOS_API TAOS_ROW taos_fetch_row(TAOS_RES *res);
TAOS_API TAOS_FIELD *taos_fetch_fields(TAOS_RES *res);
TAOS_API int taos_field_count(TAOS_RES *res);
/* Describes the row fetched last, so ask again after each taos_fetch_row. */
TAOS_API int *taos_fetch_lengths(TAOS_RES *res);
TAOS_API int taos_num_fields(TAOS_RES *res);
TAOS_API int taos_result_precision(TAOS_RES *res);
TAOS_API int taos_affected_rows(TAOS_RES *res);
TAOS_API void taos_cleanup(void);
TAOS_API int taos_print_row(char *str, TAOS_ROW row, TAOS_FIELD *fields, int num_fields);
TAOS_API TAOS_RES *taos_query_with_reqid(TAOS *taos, const char *sql, int64_t reqId);
TAOS_API int taos_options(TSDB_OPTION option, const void *arg, ...);
TAOS_API int taos_options_connection(TAOS *taos, TSDB_OPTION_CONNECTION option, const void *arg, ...);
TAOS_API const char *taos_get_server_info(TAOS *taos);
TAOS_API const char *taos_get_client_info(void);
TAOS_API int taos_select_db(TAOS *taos, const char *db);

/* Message-queue consumer. */
TAOS_API tmq_conf_t *tmq_conf_new(void);
/* Values are text even for numbers, such as "300000" for a poll interval of 300 s. A refusal shows
   only in the return value. */
TAOS_API tmq_conf_res_t tmq_conf_set(tmq_conf_t *conf, const char *key, const char *value);
/* tmq_consumer_new does not take the configuration over, so the caller destroys it whether or not
   a consumer was made. */
TAOS_API void tmq_conf_destroy(tmq_conf_t *conf);
TAOS_API void tmq_conf_set_auto_commit_cb(tmq_conf_t *conf, tmq_commit_cb *cb, void *param);
/* Returns null on failure and writes the reason to errstr, a buffer of the caller's that holds
   errstrLen bytes. */
TAOS_API tmq_t *tmq_consumer_new(tmq_conf_t *conf, char *errstr, int32_t errstrLen);
TAOS_API tmq_list_t *tmq_list_new(void);
TAOS_API int32_t tmq_list_append(tmq_list_t *list, const char *name);
TAOS_API void tmq_list_destroy(tmq_list_t *list);
TAOS_API int32_t tmq_list_get_size(const tmq_list_t *list);
TAOS_API char **tmq_list_to_c_array(const tmq_list_t *list);
/* Hands out a list through topics, which the caller releases with tmq_list_destroy. */
TAOS_API int32_t tmq_subscription(tmq_t *tmq, tmq_list_t **topics);
TAOS_API int32_t tmq_subscribe(tmq_t *tmq, const tmq_list_t *topic_list);
TAOS_API int32_t tmq_unsubscribe(tmq_t *tmq);
/* Waits up to timeout milliseconds. A message that is not null must be released with
   taos_free_result. */
TAOS_API TAOS_RES *tmq_consumer_poll(tmq_t *tmq, int64_t timeout);
TAOS_API int32_t tmq_consumer_close(tmq_t *tmq);
TAOS_API const char *tmq_get_topic_name(TAOS_RES *res);
TAOS_API tmq_res_t tmq_get_res_type(TAOS_RES *res);
TAOS_API const char *tmq_get_db_name(TAOS_RES *res);
TAOS_API int32_t tmq_get_vgroup_id(TAOS_RES *res);
TAOS_API int64_t tmq_get_vgroup_offset(TAOS_RES *res);
TAOS_API const char *tmq_get_table_name(TAOS_RES *res);
TAOS_API const char *tmq_err2str(int32_t code);
/* A null msg commits what the consumer has consumed so far instead of a single message. */
TAOS_API int32_t tmq_commit_sync(tmq_t *tmq, const TAOS_RES *msg);
/* Returns before the outcome is known; cb receives it later, so param must stay valid until then. */
TAOS_API void tmq_commit_async(tmq_t *tmq, const TAOS_RES *msg, tmq_commit_cb *cb, void *param);
TAOS_API int32_t tmq_commit_offset_sync(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset);
TAOS_API void tmq_commit_offset_async(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset,
                                      tmq_commit_cb *cb, void *param);
TAOS_API int64_t tmq_position(tmq_t *tmq, const char *pTopicName, int32_t vgId);
TAOS_API int64_t tmq_committed(tmq_t *tmq, const char *pTopicName, int32_t vgId);
/* Allocates the array and stores its length in numOfAssignment; release it with
   tmq_free_assignment, not free(). */
TAOS_API int32_t tmq_get_topic_assignment(tmq_t *tmq, const char *pTopicName, tmq_topic_assignment **assignment,
                                          int32_t *numOfAssignment);
TAOS_API void tmq_free_assignment(tmq_topic_assignment *pAssignment);
TAOS_API int32_t tmq_offset_seek(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset);
TAOS_API TAOS *tmq_get_connect(tmq_t *tmq);

#ifdef __cplusplus
}
#endif

#endif /* TAOS_H */
