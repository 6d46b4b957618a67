// Where a consumed message is taken apart into rows, each turned into its
// JSON text and delivered.
#include "MessageConversion.h"

#include "Log.h"

#include <QString>

#include <pthread.h>

namespace quorvel {

namespace {

// Where a thread looks first: a hash of its own handle, so that threads
// spread over the entries and a poll loop finds the entry it used for its
// last message, whose plan fits its next one. Taken from the thread's
// handle rather than kept in a thread-local variable, whose every access in
// a loaded module is a call.
size_t firstEntryOf(size_t entries) {
  const uint64_t self = uint64_t(pthread_self());
  return size_t((self * 0x9E3779B97F4A7C15ull) >> 58) % entries;
}

}  // namespace

void LeftOutColumns::notice(const std::string &topic, const std::vector<RowWriter::LeftOut> &columns) {
  for (const RowWriter::LeftOut &column : columns) {
    {
      // Looked up without copies first: a topic whose tables take turns
      // brings the same columns again with every block.
      std::lock_guard<std::mutex> locker(m_lock);
      if (m_told.find(std::make_tuple(std::string_view(topic), std::string_view(column.name), column.type)) !=
          m_told.end())
        continue;
      m_told.emplace(topic, column.name, column.type);
    }
    // Whether asking for every type would write it.
    const char *why = isWritten(column.type, ColumnTypes::All) ? "is written only with QUORVEL_COLUMN_TYPES=all"
                                                                : "is not written by this module";
    const QString columnName = QString::fromUtf8(column.name.data(), int(column.name.size()));
    const QString topicName = QString::fromUtf8(topic.data(), int(topic.size()));
    if (const char *type = columnTypeName(column.type))
      QUORVEL_INFO() << "column" << columnName << "of topic" << topicName << "is left out of the rows' texts: its type"
                     << type << why;
    else
      QUORVEL_INFO() << "column" << columnName << "of topic" << topicName
                     << "is left out of the rows' texts: its type code" << int(column.type) << why;
  }
}

ConversionPool::Lease::~Lease() {
  if (m_taken) m_taken->store(false, std::memory_order_release);
}

ConversionPool::Lease ConversionPool::take() {
  const size_t first = firstEntryOf(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    Entry &entry = m_entries[(first + i) % kEntries];
    if (entry.taken.load(std::memory_order_relaxed) || entry.taken.exchange(true, std::memory_order_acquire)) continue;
    if (!entry.conversion) {
      entry.conversion = std::make_unique<Conversion>();
      entry.conversion->leftOut = m_leftOut;
    }
    return Lease(&entry.taken, entry.conversion.get(), nullptr);
  }
  auto own = std::make_unique<Conversion>();
  own->leftOut = m_leftOut;
  Conversion *conversion = own.get();
  return Lease(nullptr, conversion, std::move(own));
}

DeliveryReport convertAndDeliver(Conversion &conversion, TAOS_RES *message, bool untilNoSubscriber) {
  conversion.setTopic(tmq_get_topic_name(message));
  DeliveryReport report;
  conversion.slot.begin();
  struct ReceiptHandOver {
    DeliverySlot &slot;
    DeliveryReport &report;
    // Also when a row's conversion throws: the slot keeps no receipt or
    // task into the next message.
    ~ReceiptHandOver() {
      slot.finishMessage();
      report.receipt = slot.takeReceipt();
    }
  };
  {
    const ReceiptHandOver handOver{conversion.slot, report};
    while (TAOS_ROW row = taos_fetch_row(message)) {
      // Asked anew for every row: rows of one message need not share columns.
      const TAOS_FIELD *fields = taos_fetch_fields(message);
      const int fieldCount = fields ? taos_field_count(message) : 0;
      ++report.rowsFetched;
      const std::string_view text = conversion.writer.write(message, row, fields, fieldCount);
      if (conversion.writer.planNumber() != conversion.noticedPlan) conversion.noticeLeftOut();
      if (conversion.slot.deliver(conversion.topic, text)) {
        ++report.rowsDelivered;
      } else if (untilNoSubscriber) {
        report.end = DeliveryReport::End::NoSubscriber;
        break;
      }
      if (conversion.slot.abandoned()) {
        report.end = DeliveryReport::End::StoppedMidway;
        break;
      }
    }
  }
  return report;
}

DeliveryReport convertAndDeliver(ConversionPool &pool, TAOS_RES *message) {
  const ConversionPool::Lease conversion = pool.take();
  return convertAndDeliver(*conversion, message, false);
}

}  // namespace quorvel
