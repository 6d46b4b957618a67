// What a message's rows are turned into texts with: a row writer, whose
// layout plan carries over to the next message with the same columns, a
// delivery slot and the topic's name. Each poll loop keeps one for its
// consumer's messages; for msgProcess, which a host may call on any thread,
// each engine keeps a few, and a calling thread takes one for a message and
// gives it back. Either way a message costs no lock, allocation or copy
// that the one before it on the same columns and topic did not need. A
// live topic often brings one row per message: then these fixed costs are
// what a row costs.
#pragma once

#include "RowWriter.h"
#include "SubscriberDelivery.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvel {

// Tells the log, once per topic and column, of each column that the rows'
// texts leave out because of its type, so that a user who misses a column
// learns why (and, where it is so, that QUORVEL_COLUMN_TYPES=all writes it).
// Asked only when a writer's plan or the topic changes, never per row; may
// be shared by conversions on several threads.
class LeftOutColumns {
 public:
  void notice(const std::string &topic, const std::vector<RowWriter::LeftOut> &columns);

 private:
  std::mutex m_lock;
  std::set<std::tuple<std::string, std::string, uint8_t>, std::less<>> m_told;  // topic, column, type
};

struct Conversion {
  RowWriter writer;
  DeliverySlot slot;
  std::string topic;
  std::shared_ptr<LeftOutColumns> leftOut = std::make_shared<LeftOutColumns>();
  uint64_t noticedPlan = 0;  // the writer's plan whose columns left out were told of for `topic`

  // Tells of the columns that the writer's current plan leaves out, unless
  // that was done for this plan and topic.
  void noticeLeftOut() {
    noticedPlan = writer.planNumber();
    if (!writer.leftOut().empty()) leftOut->notice(topic, writer.leftOut());
  }

  // Keeps the topic's name, copying it only when it differs from the last:
  // compared byte by byte in line, since a topic's name is short and a
  // call to strcmp costs as much as the comparison.
  void setTopic(const char *name) {
    if (!name) name = "";
    const char *kept = topic.c_str();
    size_t i = 0;
    while (name[i] == kept[i] && name[i] != '\0') ++i;
    if (name[i] != kept[i]) {
      topic.assign(name);
      noticedPlan = 0;
    }
  }
};

class ConversionPool {
 public:
  // A conversion held by one thread until the lease ends.
  class Lease {
   public:
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease();
    Conversion &operator*() const { return *m_conversion; }

   private:
    friend class ConversionPool;
    Lease(std::atomic<bool> *taken, Conversion *conversion, std::unique_ptr<Conversion> own)
        : m_taken(taken), m_conversion(conversion), m_own(std::move(own)) {}
    std::atomic<bool> *m_taken;
    Conversion *m_conversion;
    std::unique_ptr<Conversion> m_own;  // when every pooled one was taken
  };

  // A free pooled conversion (the one this thread took last, if it is
  // free), or, when all are taken, one of its own for this message.
  Lease take();

 private:
  struct Entry {
    std::atomic<bool> taken{false};
    std::unique_ptr<Conversion> conversion;  // made by the first thread that takes the entry
  };
  // As many as a host runs poll loops, and a few more.
  static constexpr size_t kEntries = 16;
  std::array<Entry, kEntries> m_entries;
  // One for all of the pool's conversions, so that a column is told of once
  // whichever thread converts.
  std::shared_ptr<LeftOutColumns> m_leftOut = std::make_shared<LeftOutColumns>();
};

// Turns every row of a consumed message into one compact JSON text and
// hands it, with the topic name, to the registered subscriber, with
// `conversion`, which a poll loop keeps for its consumer's messages (so
// that a message of one row costs no more than that row and the check of
// its columns). Stops after the row whose subscriber gave the message up
// (abandonMessageOnThisThread(): StoppedMidway). With `untilNoSubscriber`,
// it also stops at the first row that finds no subscriber (NoSubscriber);
// without, such rows are converted and dropped. The report says how many
// rows were fetched and delivered, and gives the message's receipt when a
// receiver holds rows of it.
DeliveryReport convertAndDeliver(Conversion &conversion, TAOS_RES *message, bool untilNoSubscriber);

// The same with a conversion taken from `pool`, for a caller that keeps
// none (msgProcess, on whatever thread the host calls it): rows that find
// no subscriber are dropped.
DeliveryReport convertAndDeliver(ConversionPool &pool, TAOS_RES *message);

}  // namespace quorvel
