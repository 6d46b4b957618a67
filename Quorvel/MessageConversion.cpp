// Where a consumed message is taken apart into rows, each turned into its
// JSON text and delivered.
#include "MessageConversion.h"

#include "TDengine.h"

namespace quorvel {

namespace {

// Where this thread looks first: threads spread over the entries, and a
// poll loop finds the entry it used for its last message, whose plan fits
// its next one. A plain number, so that a thread's exit runs nothing of the
// module.
thread_local size_t t_firstEntry = SIZE_MAX;
std::atomic<size_t> g_threadsSeen{0};

}  // namespace

ConversionPool::Lease::~Lease() {
  if (m_taken) m_taken->store(false, std::memory_order_release);
}

ConversionPool::Lease ConversionPool::take() {
  if (t_firstEntry == SIZE_MAX) t_firstEntry = g_threadsSeen.fetch_add(1, std::memory_order_relaxed) % kEntries;
  for (size_t i = 0; i < kEntries; ++i) {
    const size_t index = (t_firstEntry + i) % kEntries;
    Entry &entry = m_entries[index];
    if (entry.taken.load(std::memory_order_relaxed) || entry.taken.exchange(true, std::memory_order_acquire)) continue;
    t_firstEntry = index;
    if (!entry.conversion) entry.conversion = std::make_unique<Conversion>();
    return Lease(&entry.taken, entry.conversion.get(), nullptr);
  }
  auto own = std::make_unique<Conversion>();
  Conversion *conversion = own.get();
  return Lease(nullptr, conversion, std::move(own));
}

}  // namespace quorvel

int TDengine::msgProcess(TAOS_RES *msg) {
  const quorvel::ConversionPool::Lease conversion = m_conversions->take();
  conversion->setTopic(tmq_get_topic_name(msg));
  int rows = 0;
  while (TAOS_ROW row = taos_fetch_row(msg)) {
    // Asked anew for every row: rows of one message need not share columns.
    const TAOS_FIELD *fields = taos_fetch_fields(msg);
    const int numOfFields = fields ? taos_field_count(msg) : 0;
    ++rows;
    conversion->slot.deliver(conversion->topic, conversion->writer.write(msg, row, fields, numOfFields));
  }
  return rows;
}
