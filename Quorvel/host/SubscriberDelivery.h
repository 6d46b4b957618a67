// Where a row reaches the registered subscriber, and where a departing
// subscriber waits until no thread is calling it any more.
//
// The thread's delivery state. A subscriber is called through the fixed
// SubCB(topic, text), which carries nothing of the message, its loop or
// its delivery; yet a receiver inside that call has to reach them (to hold
// the row, to run something once the message is delivered, to stop its own
// loop, to know whether its wait is to end). So, and only so, the module
// keeps two thread-local variables, each set while the thread is inside:
// - the slot that is calling a subscriber on this thread (see DeliverySlot;
//   SubscriberDelivery.cpp), through which the functions below reach the
//   message being delivered, and which DeliverySlot::deliver() sets around
//   each SubCB call;
// - the loop that runs on this thread (LoopGroup.cpp), through which a
//   receiver that calls stopLoops() stops its own loop, and a receiver's
//   wait learns that its loop is to stop.
// Everything else of a delivery goes by value: convertAndDeliver() gives
// back one DeliveryReport (MessageReceipt.h) with the rows delivered, how
// the message ended and the receipt of the rows still held.
#pragma once

#include "MessageReceipt.h"
#include "ZIdevInterface.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Something a receiver does once the message being delivered on its thread
// has been delivered whole (a buffered receiver tells its own thread then,
// once for the message's rows rather than once for each).
class MessageEndTask {
 public:
  virtual ~MessageEndTask() = default;
  virtual void messageDelivered() = 0;
};

// Delivers rows to the registered subscriber on behalf of one thread.
// While a slot calls a subscriber, it shows which one, so that
// forgetSubscriber() can wait for the call to return. A slot is used by one
// thread at a time (the engine keeps them with its conversions, see
// MessageConversion.h) and goes before the module's slot list does.
class DeliverySlot {
 public:
  DeliverySlot();
  ~DeliverySlot();
  DeliverySlot(const DeliverySlot &) = delete;
  DeliverySlot &operator=(const DeliverySlot &) = delete;

  // Hands one row to the current subscriber, if there is one, as copies of
  // the topic and the text; false when there is none. A subscriber that
  // throws costs that row alone: the exception is logged (once for a run of
  // them) and the row counts as delivered.
  bool deliver(const std::string &topic, std::string_view text);

  // Who would take a row now: nobody registered, a registered agent with
  // nothing connected to its sigEvent, or a receiver (a connected agent, or
  // a subscriber of the host's own, which counts as one).
  enum class Reach { NoSubscriber, NoReceiver, Receiver };
  Reach reach();

  // The receipt of the message being delivered: made by the first receiver
  // that holds one of its rows (holdRowBeingDelivered()), null when none
  // did. Taken once the message's rows are delivered; begin() starts the
  // next message.
  void begin() {
    m_abandoned = false;
    m_receipt.reset();
  }
  std::shared_ptr<MessageReceipt> takeReceipt() { return std::move(m_receipt); }
  // Runs what receivers asked to do once the message is delivered
  // (runAfterThisMessage()); in line for the usual case of nothing asked.
  void finishMessage() {
    if (!m_afterMessage.empty()) runMessageEndTasks();
  }

  // Whether the delivery of the current message was given up from inside a
  // subscriber's call (see abandonMessageOnThisThread()); cleared by begin().
  bool abandoned() const { return m_abandoned; }

 private:
  // Every live slot, so that a departing subscriber can see which threads
  // are calling it; guarded by s_slotsLock. s_slotsChanged is notified
  // when a slot stops calling a subscriber while forgetSubscriber() waits
  // (s_forgetting counts those waits). Defined with the module's static
  // objects.
  static std::mutex s_slotsLock;
  static std::vector<DeliverySlot *> s_slots;
  static std::condition_variable s_slotsChanged;
  static std::atomic<int> s_forgetting;

  friend void forgetSubscriber(EventSubInterface *subscriber);
  friend void abandonMessageOnThisThread();
  friend RowHold holdRowBeingDelivered();
  friend bool deliveryInterrupted();
  friend bool runAfterThisMessage(std::shared_ptr<MessageEndTask> task);
  friend void runMessageEndTasksNow();
  friend void wakeInterruptibleWaits();
  friend class InterruptibleWait;
  // Ends the announcement of the subscriber being called, and tells a
  // forgetSubscriber() that waits for it.
  void clearTarget();
  void subscriberThrew(const std::string &topic, const char *what);
  void runMessageEndTasks();

  std::atomic<EventSubInterface *> m_target{nullptr};
  // Used on the delivering thread only:
  bool m_abandoned = false;
  std::shared_ptr<MessageReceipt> m_receipt;
  std::vector<std::shared_ptr<MessageEndTask>> m_afterMessage;
  int m_throws = 0;  // rows in a row whose subscriber threw
  // The wait of a receiver inside this slot's call, if one waits (see
  // InterruptibleWait); guarded by s_slotsLock.
  std::mutex *m_waitLock = nullptr;
  std::condition_variable *m_waitChanged = nullptr;
};

// Called from inside a subscriber's call: the rest of the message that is
// being delivered on this thread is not delivered. Does nothing on a thread
// that delivers nothing.
void abandonMessageOnThisThread();

// Called by a receiver from inside a subscriber's call: a hold on the row
// being delivered on this thread, which keeps its message from being
// committed until the hold ends (see MessageReceipt.h). Empty on a thread
// that delivers nothing.
RowHold holdRowBeingDelivered();

// Called by a receiver from inside a subscriber's call: runs `task` once
// the message being delivered on this thread is delivered (once, however
// often it is asked for in a row). False, and nothing kept, on a thread
// that delivers nothing: the receiver then does it at once.
bool runAfterThisMessage(std::shared_ptr<MessageEndTask> task);
// Runs now what was to run once the message being delivered on this thread
// is delivered: for a receiver that is about to wait.
void runMessageEndTasksNow();

// Called by a receiver that waits from inside a subscriber's call: whether
// the wait is to end, because the loop of this thread is being stopped (the
// module is unloaded, the engine goes, the host stops the loops) or the
// subscriber being called has left the registry (the agent is destroyed or
// replaced). False on a thread that delivers nothing.
bool deliveryInterrupted();

// While it lives, a receiver's wait inside a subscriber's call, on
// `changed` under `lock`, is woken whenever what deliveryInterrupted()
// looks at changes, so that the receiver waits on a notification rather
// than looking again now and then. Made and ended without `lock` held
// (lock order: the slots' lock before a receiver's lock, never the other
// way round); does nothing on a thread that delivers nothing.
class InterruptibleWait {
 public:
  InterruptibleWait(std::mutex &lock, std::condition_variable &changed);
  ~InterruptibleWait();
  InterruptibleWait(const InterruptibleWait &) = delete;
  InterruptibleWait &operator=(const InterruptibleWait &) = delete;

 private:
  DeliverySlot *m_slot;
};

// Wakes every receiver that waits inside a subscriber's call (see
// InterruptibleWait): called, with no lock of the engine, the loops or the
// registry held, by whoever changes what deliveryInterrupted() looks at,
// once it has changed (the loops are asked to stop, the registered
// subscriber changes).
void wakeInterruptibleWaits();

// Takes `subscriber` out of the registry when it is the registered one, then
// waits until no other thread is inside one of its SubCB calls. A call
// running on the calling thread itself (a subscriber that destroys itself
// from its own callback) is not waited for.
void forgetSubscriber(EventSubInterface *subscriber);

}  // namespace quorvel
