#include "CommitQueue.h"

#include "Log.h"

// The callback itself. Once the last answer is in, unloading may go on and
// unmap the module, while the library's thread that made the call is still
// returning through it: a return into code that is gone crashes the host.
// So releasing the tracker's lock, the step that lets a waiter go on, is
// the callback's very last one, made by a jump into the C library (whose
// return goes straight back to the client library), after which no
// instruction of the module runs on that thread. Elsewhere a few
// instructions of the module still run after the release.
extern "C" pthread_mutex_t *quorvel_record_commit_answer(int32_t code, void *param) {
  using namespace quorvel;
  auto *tracker = static_cast<CommitTracker *>(param);
  tracker->m_lock.lock();
  if (code != 0 && Consumer::saysGone(tracker->m_generation, code, tmq_err2str(code), true)) tracker->m_saidGone = true;
  if (code != 0) {
    if (!tracker->m_failing)
      QUORVEL_WARNING() << "committing a delivered message failed (rows delivered since the last commit may "
                           "come again after a restart):"
                        << tmq_err2str(code);
    tracker->m_failing = true;
  } else if (tracker->m_failing) {
    QUORVEL_INFO() << "delivered messages are committed again";
    tracker->m_failing = false;
  }
  // The last access to the tracker: its owner may delete it as soon as the
  // lock is released and nothing is pending.
  --tracker->m_pending;
  tracker->m_answered.notify_all();
  return tracker->m_lock.native_handle();
}

#if defined(__x86_64__) && defined(__ELF__)
extern "C" void quorvel_commit_answered(tmq_t *, int32_t code, void *param);
// (tmq in %rdi, code in %esi, param in %rdx): quorvel_record_commit_answer
// (code, param) returns the lock, which pthread_mutex_unlock is jumped to
// with, the callback's return address still on the stack.
asm(R"(
  .text
  .p2align 4
  .local quorvel_commit_answered
  .type quorvel_commit_answered, @function
quorvel_commit_answered:
  .cfi_startproc
)"
#if defined(__CET__)
    "  endbr64\n"
#endif
    R"(
  subq $8, %rsp
  .cfi_def_cfa_offset 16
  movl %esi, %edi
  movq %rdx, %rsi
  call quorvel_record_commit_answer
  addq $8, %rsp
  .cfi_def_cfa_offset 8
  movq %rax, %rdi
  jmp pthread_mutex_unlock@PLT
  .cfi_endproc
  .size quorvel_commit_answered, .-quorvel_commit_answered
)");
#else
extern "C" void quorvel_commit_answered(tmq_t *, int32_t code, void *param) {
  pthread_mutex_unlock(quorvel_record_commit_answer(code, param));
}
#endif

namespace quorvel {

void CommitTracker::commit(Consumer &consumer, const TAOS_RES *message) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_pending;
  }
  consumer.commit(message, &quorvel_commit_answered, this);
}

bool CommitTracker::waitForCallbacks(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_answered.wait_for(guard, wait, [this] { return m_pending == 0; });
}

bool CommitTracker::pending() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_pending > 0;
}

CommitQueue::CommitQueue(Consumer &consumer, std::function<void()> committed)
    : m_consumer(consumer),
      m_committed(std::move(committed)),
      m_callbacks(std::make_unique<CommitTracker>(consumer.generation())) {}

void CommitQueue::notDelivered(TAOS_RES *message) {
  if (commitPassesLaterMessages()) {
    m_uncommittable.insert(vgroupOf(message));
    m_withheld.erase(vgroupOf(message));
  }
  keepStartOf(message);
}

bool CommitQueue::delivered(ResultHandle message, std::shared_ptr<MessageReceipt> receipt) {
  if (!receipt && m_unsettled.empty()) {
    commitMessage(message.get(), false);
    return true;
  }
  m_unsettled.push_back({std::move(message), std::move(receipt)});
  return commitSettled();
}

// Where a commit stores the vgroup's current position, a handled message
// whose vgroup has a later message held is not committed: that later one's
// commit will cover it once it is handled.
bool CommitQueue::commitSettled() {
  const bool passesLater = commitPassesLaterMessages();
  while (!m_unsettled.empty()) {
    Unsettled &oldest = m_unsettled.front();
    if (oldest.receipt && !oldest.receipt->settled()) return true;
    if (oldest.receipt && oldest.receipt->dropped()) {
      m_unsettled.clear();
      return false;
    }
    bool laterHeld = false;
    if (passesLater) {
      const VgroupKey vgroup = vgroupOf(oldest.message.get());
      for (size_t i = 1; i < m_unsettled.size() && !laterHeld; ++i) {
        const Unsettled &later = m_unsettled[i];
        // Rows let go unhandled are as good as held: they are to come again.
        laterHeld = later.receipt && (!later.receipt->settled() || later.receipt->dropped()) &&
                    vgroupOf(later.message.get()) == vgroup;
      }
    }
    if (!commitMessage(oldest.message.get(), laterHeld) && !m_uncommittable.count(vgroupOf(oldest.message.get())))
      m_withheld.emplace(vgroupOf(oldest.message.get()), std::chrono::steady_clock::now());
    m_unsettled.pop_front();
  }
  return true;
}

// Commits one delivered message. With `laterHeld` (a later message of its
// vgroup is held by a receiver, and the library's commit would store the
// vgroup's current position), by its end where the library commits an
// offset; false where it cannot, and nothing is committed.
bool CommitQueue::commitMessage(TAOS_RES *message, bool laterHeld) {
  const VgroupKey vgroup = vgroupOf(message);
  if (m_uncommittable.count(vgroup)) return true;
  if (!laterHeld) {
    m_withheld.erase(vgroup);
    m_callbacks->commit(m_consumer, message);
    countCommit();
    return true;
  }
  const char *topic = tmq_get_topic_name(message);
  const int64_t end = tmq_get_vgroup_offset(message);  // the version after the message, in such a library
  if (!Consumer::canCommitOffset() || m_consumer.generation().messageOffsetIsStart || !topic || end < 0) return false;
  const int32_t code = m_consumer.commitOffset(topic, tmq_get_vgroup_id(message), end);
  if (code == 0) {
    m_withheld.erase(vgroup);
    countCommit();
  }
  if (code != 0 && m_consumer.saysGone(code, tmq_err2str(code))) m_saidGone = true;
  if (code != 0)
    QUORVEL_WARNING() << "committing a delivered message failed (rows delivered since the last commit may "
                         "come again after a restart):"
                      << tmq_err2str(code);
  return true;
}

// Where the group has committed nothing in the message's vgroup, its start
// is committed there, so that a consumer that takes the vgroup over reads
// the message again rather than start at "latest". Only where the library
// tells a message's start and commits an offset.
void CommitQueue::keepStartOf(TAOS_RES *message) {
  if (!Consumer::canTellAssignments() || !m_consumer.generation().messageOffsetIsStart) return;
  const char *topic = tmq_get_topic_name(message);
  const int32_t vgId = tmq_get_vgroup_id(message);
  const int64_t start = tmq_get_vgroup_offset(message);
  if (!topic || start < 0 || m_consumer.committed(topic, vgId) >= 0) return;
  const int32_t code = m_consumer.commitOffset(topic, vgId, start);
  if (code != 0)
    QUORVEL_WARNING() << "where a message that was not delivered starts could not be committed; if its vgroup changes "
                         "hands first, its rows may not come again:"
                      << tmq_err2str(code);
}

std::map<VgroupKey, int64_t> CommitQueue::heldStarts() const {
  std::map<VgroupKey, int64_t> starts;
  for (const Unsettled &unsettled : m_unsettled)
    starts.emplace(vgroupOf(unsettled.message.get()), tmq_get_vgroup_offset(unsettled.message.get()));
  return starts;
}

bool CommitQueue::beginSettlingAfter(std::chrono::milliseconds longest) {
  if (m_settling || m_withheld.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  for (const auto &withheld : m_withheld)
    if (now - withheld.second > longest) m_settling = true;
  if (m_settling)
    QUORVEL_INFO() << "rows that receivers hold have kept a vgroup uncommitted for" << int(longest.count())
                   << "ms; the loop polls again once they are handled";
  return m_settling;
}

CommitQueue::Settle CommitQueue::settle() {
  if (!commitSettled()) {
    m_settling = false;
    return Settle::RowsDropped;
  }
  if (m_withheld.empty()) {
    m_settling = false;
    QUORVEL_INFO() << "the rows that receivers held are handled; the loop polls again";
    return Settle::Settled;
  }
  for (const Unsettled &unsettled : m_unsettled)
    if (unsettled.receipt) unsettled.receipt->requestSettle();
  return Settle::Waiting;
}

std::unique_ptr<CommitTracker> CommitQueue::retire(std::chrono::milliseconds wait) {
  if (commitSettled() && !m_unsettled.empty()) {
    QUORVEL_INFO() << m_unsettled.size()
                   << "delivered messages are not committed: a receiver still holds rows of them, which come again";
    std::set<VgroupKey> kept;
    for (const Unsettled &unsettled : m_unsettled)
      if (kept.insert(vgroupOf(unsettled.message.get())).second) keepStartOf(unsettled.message.get());
  }
  m_unsettled.clear();
  m_uncommittable.clear();
  m_withheld.clear();
  m_settling = false;
  m_saidGone = false;
  std::unique_ptr<CommitTracker> callbacks = std::make_unique<CommitTracker>(m_consumer.generation());
  callbacks.swap(m_callbacks);
  if (callbacks->waitForCallbacks(wait)) callbacks.reset();
  return callbacks;
}

}  // namespace quorvel
