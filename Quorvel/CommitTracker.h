// The commits of one consumer whose callbacks the client library has not
// made yet. The callbacks run on a thread of the library and may come after
// the consumer's loop has gone, so a tracker lives until the last of them
// has come, or until nothing can come any more (see Lingering.h for one
// that outlives its loop).
#pragma once

#include "Consumer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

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
  static void committed(tmq_t *, int32_t code, void *param);

  const LibraryGeneration &m_generation;
  mutable std::mutex m_lock;
  std::condition_variable m_answered;
  int m_pending = 0;
  bool m_failing = false;
  std::atomic<bool> m_saidGone{false};
};

}  // namespace quorvel
