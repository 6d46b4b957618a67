// What of a consumer's messages may be committed, and when. A message is
// committed only once its rows are handled: delivered to a receiver and,
// where a receiver holds rows to hand them on later (MessageReceipt.h),
// handled by the host. Delivered messages are committed in the order they
// were polled. Where the library's commit stores the vgroup's current
// position rather than the message's end (LibraryGeneration::
// commitStoresCurrentPosition, 3.0), a commit would also pass every later
// message of the vgroup polled so far: then a message is committed only
// when no later one of its vgroup is held, a vgroup with a message that was
// not delivered is not committed at all until the consumer goes, and a
// vgroup held back for long makes the loop settle (poll nothing until the
// receivers have handled what they hold).
#pragma once

#include "ClientHandles.h"
#include "Consumer.h"
#include "MessageReceipt.h"
#include "VgroupKey.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <pthread.h>

// Records one answer to a commit of the tracker `param`, and gives back the
// tracker's lock, still held: releasing it is the callback's last step (see
// CommitQueue.cpp).
extern "C" __attribute__((visibility("hidden"))) pthread_mutex_t *quorvel_record_commit_answer(int32_t code,
                                                                                            void *param);

namespace quorvel {

// The commits of one consumer whose callbacks the client library has not
// made yet. The callbacks run on a thread of the library and may come after
// the consumer's loop has gone, so a tracker lives until the last of them
// has come, or until nothing can come any more (see Lingering.h for one
// that outlives its loop).
class CommitTracker {
 public:
  // For the consumers of a library of `generation`.
  explicit CommitTracker(const LibraryGeneration &generation = libraryGeneration()) : m_generation(generation) {}

  // Commits `message` on `consumer` and counts the commit until its callback.
  void commit(Consumer &consumer, const TAOS_RES *message);

  // Waits up to `wait` until every commit has been called back; true then.
  bool waitForCallbacks(std::chrono::milliseconds wait);
  bool pending() const;
  // Whether a callback may still come once the consumer is closed: the
  // library's generation calls back after close, and some are pending.
  bool mayCallBackAfterClose() const { return m_generation.callsBackAfterClose && pending(); }
  // Whether a commit's answer said that the server has dropped the consumer.
  bool saidGone() const { return m_saidGone.load(); }

 private:
  friend pthread_mutex_t *::quorvel_record_commit_answer(int32_t code, void *param);

  const LibraryGeneration &m_generation;
  mutable std::mutex m_lock;
  std::condition_variable m_answered;
  int m_pending = 0;
  bool m_failing = false;
  std::atomic<bool> m_saidGone{false};
};

class CommitQueue {
 public:
  // Commits on `consumer`, the loop's own, which the loop replaces in
  // place (see retire()); `committed`, when given, is called for each
  // message committed.
  explicit CommitQueue(Consumer &consumer, std::function<void()> committed = {});

  // A data message whose rows did not all reach a receiver: no commit may
  // pass it, and where the group has no place in its vgroup yet, its start
  // becomes it, so that its rows come again.
  void notDelivered(TAOS_RES *message);
  // A message whose rows all reached a receiver (`receipt` when one holds
  // some), or a meta message: committed now, or once it and every message
  // polled before it are handled. False when a receiver let rows go
  // unhandled (see commitSettled()).
  bool delivered(ResultHandle message, std::shared_ptr<MessageReceipt> receipt);
  // Commits the delivered messages whose rows are handled, oldest first, up
  // to the first that a receiver still holds rows of. A message with a row
  // that was let go unhandled (its buffer went, or its loop was stopped
  // before the host took it) is not committed, nor is any after it: false
  // then, and the consumer is to be rebuilt, so that it resumes where the
  // group committed last and those rows come again.
  bool commitSettled();

  // Where the group starts in the vgroups with messages whose rows a
  // receiver still holds: the start of the oldest of them (log versions).
  std::map<VgroupKey, int64_t> heldStarts() const;
  // Whether a vgroup has a message that was not delivered and that no
  // commit may pass.
  bool anyUncommittable() const { return !m_uncommittable.empty(); }

  // Settling (see above): whether the loop settles now; whether a vgroup
  // has been held back for longer than `longest`, which begins settling
  // (true when it begins now); and, while settling, one step: commits what
  // is handled and asks the receivers to have the host come back for the
  // rest.
  bool settling() const { return m_settling; }
  bool beginSettlingAfter(std::chrono::milliseconds longest);
  enum class Settle { Waiting, Settled, RowsDropped };
  Settle settle();

  // Whether an answer to a commit said that the server has dropped the
  // consumer.
  bool saidGone() const { return m_saidGone || m_callbacks->saidGone(); }

  // The consumer goes: what is handled is committed; messages with rows
  // that are not are released unanswered (before their consumer goes) and
  // come again, from where each of their vgroups starts if the group has
  // no place there. The commits' callbacks are waited for up to `wait`;
  // their tracker is given back when some are still due (null else), and
  // the queue starts afresh for the consumer that comes next.
  std::unique_ptr<CommitTracker> retire(std::chrono::milliseconds wait);

 private:
  struct Unsettled {
    ResultHandle message;
    std::shared_ptr<MessageReceipt> receipt;  // null: no row of it is held
  };

  bool commitPassesLaterMessages() const { return m_consumer.generation().commitStoresCurrentPosition; }
  bool commitMessage(TAOS_RES *message, bool laterHeld);
  void keepStartOf(TAOS_RES *message);
  void countCommit() {
    if (m_committed) m_committed();
  }

  Consumer &m_consumer;
  std::function<void()> m_committed;
  std::unique_ptr<CommitTracker> m_callbacks;
  // Delivered messages that are not committed yet, oldest first: those whose
  // rows a receiver still holds, and every one after the first of them, so
  // that a commit never passes rows that are not handled yet.
  std::deque<Unsettled> m_unsettled;
  // Where a commit stores the vgroup's current position: the vgroups with a
  // message that was not delivered, and since when a vgroup's commit has
  // been held back because later messages of it are held by a receiver.
  std::set<VgroupKey> m_uncommittable;
  std::map<VgroupKey, std::chrono::steady_clock::time_point> m_withheld;
  bool m_settling = false;
  bool m_saidGone = false;
};

}  // namespace quorvel
