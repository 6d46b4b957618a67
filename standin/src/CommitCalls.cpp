// The C calls of commits: a group's committed offsets set from a message or
// an offset, at once or with a callback, the callback of automatic commits,
// and a consumer's position and committed offset in a partition.
#include "CallHandles.h"
#include "Cluster.h"
#include "Records.h"

using namespace standin;

extern "C" {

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

}  // extern "C"
