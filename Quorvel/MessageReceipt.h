// How the rows of one delivered message fare with receivers that keep them
// to hand them on later (QuorvelRowBuffer). Such a receiver holds every row
// it keeps; the message is committed only once no row is held any more,
// and not at all when a row was let go without being handled: then its
// rows have to come again.
#pragma once

#include <atomic>
#include <memory>

namespace quorvel {

class MessageReceipt {
 public:
  // Whether no row of the message is held any more.
  bool settled() const { return m_held.load(std::memory_order_acquire) == 0; }
  // Whether a row was let go without being handled.
  bool dropped() const { return m_dropped.load(std::memory_order_acquire); }

 private:
  friend class RowHold;
  std::atomic<int> m_held{0};
  std::atomic<bool> m_dropped{false};
};

// One held row of a message. It ends handled once confirm() was called,
// and dropped otherwise; an empty hold (of a row that no loop delivers)
// does nothing.
class RowHold {
 public:
  RowHold() = default;
  explicit RowHold(std::shared_ptr<MessageReceipt> receipt) : m_receipt(std::move(receipt)) {
    if (m_receipt) m_receipt->m_held.fetch_add(1, std::memory_order_relaxed);
  }
  RowHold(RowHold &&other) noexcept : m_receipt(std::move(other.m_receipt)), m_handled(other.m_handled) {}
  RowHold &operator=(RowHold &&other) noexcept {
    if (this != &other) {
      release();
      m_receipt = std::move(other.m_receipt);
      m_handled = other.m_handled;
    }
    return *this;
  }
  RowHold(const RowHold &) = delete;
  RowHold &operator=(const RowHold &) = delete;
  ~RowHold() { release(); }

  // The host has handled the row.
  void confirm() { m_handled = true; }

 private:
  void release() {
    if (!m_receipt) return;
    if (!m_handled) m_receipt->m_dropped.store(true, std::memory_order_release);
    m_receipt->m_held.fetch_sub(1, std::memory_order_acq_rel);
    m_receipt.reset();
  }

  std::shared_ptr<MessageReceipt> m_receipt;
  bool m_handled = false;
};

}  // namespace quorvel
