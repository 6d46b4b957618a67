// How the rows of one delivered message fare with receivers that keep them
// to hand them on later (QuorvelRowBuffer). Such a receiver holds every row
// it keeps; the message is committed only once no row is held any more,
// and not at all when a row was let go without being handled: then its
// rows have to come again.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

// A receiver that holds rows of a message, asked to have them handled soon:
// the loop waits for them and polls nothing meanwhile.
class SettleRequest {
 public:
  virtual ~SettleRequest() = default;
  virtual void settleRequested() = 0;
};

class MessageReceipt {
 public:
  // Whether no row of the message is held any more.
  bool settled() const { return m_held.load(std::memory_order_acquire) == 0; }
  // Whether a row was let go without being handled.
  bool dropped() const { return m_dropped.load(std::memory_order_acquire); }

  // A receiver that holds rows of the message says so, to be asked by
  // requestSettle() (once for all its rows of the message).
  void heldBy(const std::shared_ptr<SettleRequest> &holder) {
    std::lock_guard<std::mutex> guard(m_holdersLock);
    for (const std::weak_ptr<SettleRequest> &known : m_holders)
      if (!known.owner_before(holder) && !holder.owner_before(known)) return;
    m_holders.push_back(holder);
  }
  // Asks the receivers that still hold rows of the message to have them handled.
  void requestSettle() {
    std::vector<std::shared_ptr<SettleRequest>> holders;
    {
      std::lock_guard<std::mutex> guard(m_holdersLock);
      for (const std::weak_ptr<SettleRequest> &known : m_holders)
        if (std::shared_ptr<SettleRequest> holder = known.lock()) holders.push_back(std::move(holder));
    }
    for (const std::shared_ptr<SettleRequest> &holder : holders) holder->settleRequested();
  }

 private:
  friend class RowHold;
  std::atomic<int> m_held{0};
  std::atomic<bool> m_dropped{false};
  std::mutex m_holdersLock;
  std::vector<std::weak_ptr<SettleRequest>> m_holders;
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
  // The receipt of the row's message; null for an empty hold.
  const std::shared_ptr<MessageReceipt> &receipt() const { return m_receipt; }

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

// How the delivery of one consumed message went: what convertAndDeliver()
// gives back, and what a poll loop commits by.
struct DeliveryReport {
  // How the message ended.
  enum class End {
    Complete,       // every row reached the subscriber
    StoppedMidway,  // its delivery was given up from inside a subscriber's call (its loop was stopped there)
    NoSubscriber,   // a row found no subscriber registered
    NoReceiver,     // the subscriber is an agent with nothing connected to its sigEvent, before or after the rows
  };
  End end = End::Complete;
  int rowsFetched = 0;    // rows taken from the message
  int rowsDelivered = 0;  // of those, rows that reached a subscriber
  // The receipt of the message's rows that receivers still hold to hand
  // them on later; null when none holds any.
  std::shared_ptr<MessageReceipt> receipt;
};

}  // namespace quorvel
