/*
 * Closes a consumer on a second thread while the caller waits for a limited time. Both hold the
 * shared Closing, so its lock and flags outlive whichever leaves first. The caller then either
 * joins the thread, or marks the close abandoned, pins the module in memory and detaches it.
 */
#include "ConsumerClose.h"

#include "Log.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>

namespace {

constexpr int kCloseAttempts = 3;
constexpr std::chrono::milliseconds kPauseBetweenAttempts{200};

struct Closing {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;  // the loop has stopped waiting: nothing more is logged
};

// When attempts fail at once, the three of them cost two pauses, 400 ms, well within the caller's
// 1000 ms. After abandonment a failed attempt is the last.
void closeWithRetries(tmq_t *consumer, Closing &closing) {
  for (int attempt = 1;; ++attempt) {
    const int32_t code = tmq_consumer_close(consumer);
    if (code == 0) return;
    {
      std::lock_guard<std::mutex> guard(closing.lock);
      if (closing.abandoned) return;
      if (attempt == kCloseAttempts) {
        QUORVEL_LOG() << "the consumer could not be closed; it is left to the client library:" << tmq_err2str(code);
        return;
      }
      if (attempt == 1) QUORVEL_LOG() << "closing the consumer failed; trying again:" << tmq_err2str(code);
    }
    // Sleeps without the lock, which the caller needs in order to wake at its timeout and set
    // `abandoned`.
    std::this_thread::sleep_for(kPauseBetweenAttempts);
  }
}

}  // namespace

void quorvel::keepModuleLoaded() {
  Dl_info info{};
  // Opening the library once more, never to be closed, with RTLD_NODELETE:
  // its code stays where it is whatever the host unloads.
  if (dladdr(reinterpret_cast<void *>(&keepModuleLoaded), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void quorvel::closeConsumer(ConsumerHandle consumer) {
  if (!consumer) return;
  auto closing = std::make_shared<Closing>();
  // release() hands the raw handle to the thread; otherwise the owner's deleter would close the
  // consumer a second time.
  std::thread closer([closing, raw = consumer.release()] {
    closeWithRetries(raw, *closing);
    std::lock_guard<std::mutex> guard(closing->lock);
    closing->done = true;
    closing->finished.notify_all();
  });
  std::unique_lock<std::mutex> guard(closing->lock);
  if (closing->finished.wait_for(guard, kConsumerCloseWait, [&] { return closing->done; })) {
    guard.unlock();
    closer.join();
    return;
  }
  closing->abandoned = true;
  guard.unlock();
  // Comes before the detach, while the thread is still held here: from then on nothing waits for
  // it, and it runs this module's code.
  keepModuleLoaded();
  QUORVEL_LOG() << "closing the consumer takes longer than" << int(kConsumerCloseWait.count())
                << "ms; it goes on in the background";
  closer.detach();
}
