// Where a consumed message is taken apart into rows, each turned into its
// JSON text and delivered.
#include "TDengine.h"

#include "RowWriter.h"
#include "SubscriberDelivery.h"

int TDengine::msgProcess(TAOS_RES *msg) {
  int rows = 0;
  const char *topicName = tmq_get_topic_name(msg);
  const std::string topic = topicName ? topicName : std::string();
  quorvel::DeliverySlot delivery;
  quorvel::RowWriter writer;

  while (TAOS_ROW row = taos_fetch_row(msg)) {
    // Asked anew for every row: rows of one message need not share columns.
    const TAOS_FIELD *fields = taos_fetch_fields(msg);
    const int numOfFields = fields ? taos_field_count(msg) : 0;
    ++rows;
    delivery.deliver(topic, writer.write(msg, row, fields, numOfFields));
  }
  return rows;
}
