// What a consumer of numbered rows (one INT column "n") polls, for the
// stand-in's own tests.
#pragma once

#include "OwnedHandles.h"

#include <taos.h>

#include <algorithm>
#include <cstring>
#include <vector>

// The numbers of every message the consumer can poll now, in arrival order.
// The first poll after a consumer is given a partition fixes where it starts.
inline std::vector<int> drain(tmq_t *consumer) {
  std::vector<int> seen;
  while (OwnedResult msg{tmq_consumer_poll(consumer, 20)}) {
    while (TAOS_ROW row = taos_fetch_row(msg.get())) {
      int32_t n;
      std::memcpy(&n, row[0], sizeof n);
      seen.push_back(n);
    }
  }
  return seen;
}

// Only the order within a partition is promised.
inline std::vector<int> sorted(std::vector<int> numbers) {
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}
