// The C calls of commits: a group's committed offsets set from a message or
// an offset, at once or with a callback, the callback of automatic commits,
// and a consumer's position and committed offset in a partition.
#include "CallHandles.h"
#include "Cluster.h"
#include "Records.h"

using namespace standin;

namespace {

// A commit's answer to an asynchronous call: inside the call when the
// library answers at once (nothing to send, or refused), else on the
// library's thread when the server's answer comes.
void answer(tmq_t *tmq, const GroupCoordinator::CommitAnswer &outcome, tmq_commit_cb *cb, void *param) {
  if (outcome.code != 0) setThreadError(outcome.code, errorText(outcome.code));
  if (!cb) return;
  if (outcome.atOnce)
    cb(tmq, outcome.code, param);
  else
    cluster().broker.queueCallback(tmq, cb, outcome.code, param);
}

}  // namespace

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
  if (!tmq) return failedWith(kCodeInvalidParameter);
  const int32_t code = cluster().broker.commit(tmq->consumer, message).code;
  return code ? failedWith(code) : 0;
}

void tmq_commit_async(tmq_t *tmq, const TAOS_RES *msg, tmq_commit_cb *cb, void *param) {
  const Result *message = static_cast<const Result *>(msg);
  record("tmq_commit_async", {pointerText(tmq), message ? message->topic : "all",
                              message ? std::to_string(message->offset) : ""});
  // The message's vgroup and offset are read, and the commit made, now.
  const GroupCoordinator::CommitAnswer outcome =
      tmq ? cluster().broker.commit(tmq->consumer, message) : GroupCoordinator::CommitAnswer{kCodeInvalidParameter, true};
  answer(tmq, outcome, cb, param);
}

int32_t tmq_commit_offset_sync(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset) {
  record("tmq_commit_offset_sync", {pointerText(tmq), textOf(pTopicName), std::to_string(vgId), std::to_string(offset)});
  if (!tmq || !pTopicName) return failedWith(kCodeInvalidParameter);
  const int32_t code = cluster().broker.commitOffset(tmq->consumer, pTopicName, vgId, offset).code;
  return code ? failedWith(code) : 0;
}

void tmq_commit_offset_async(tmq_t *tmq, const char *pTopicName, int32_t vgId, int64_t offset, tmq_commit_cb *cb,
                             void *param) {
  record("tmq_commit_offset_async", {pointerText(tmq), textOf(pTopicName), std::to_string(vgId), std::to_string(offset)});
  const GroupCoordinator::CommitAnswer outcome =
      tmq && pTopicName ? cluster().broker.commitOffset(tmq->consumer, pTopicName, vgId, offset)
                        : GroupCoordinator::CommitAnswer{kCodeInvalidParameter, true};
  answer(tmq, outcome, cb, param);
}

int64_t tmq_position(tmq_t *tmq, const char *pTopicName, int32_t vgId) {
  if (!tmq || !pTopicName) return failedWith(kCodeInvalidParameter);
  const int64_t position = cluster().broker.groups()->position(tmq->consumer, pTopicName, vgId);
  if (position < 0) failedWith(int32_t(position));
  return position;
}

int64_t tmq_committed(tmq_t *tmq, const char *pTopicName, int32_t vgId) {
  if (!tmq || !pTopicName) return failedWith(kCodeInvalidParameter);
  const int64_t committed = cluster().broker.groups()->committed(tmq->consumer, pTopicName, vgId);
  if (committed < 0) failedWith(int32_t(committed));
  return committed;
}

}  // extern "C"
